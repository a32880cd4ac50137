// The files of an assembled set, as the loader asks for them. Kept apart
// from the runtime test, whose headers cannot be combined with the file
// constants in one translation unit.
#include <map>
#include <string>
#include <vector>

#include "script/qbn_constants.h"
#include "script/qbn_model.h"
#include "script/qbn_writer.h"

namespace qz {

std::map<std::string, std::vector<uint8_t>> compiled_set_files(const CompiledSetModel& m) {
    std::map<std::string, std::vector<uint8_t>> files;
    files[std::string(kConfigFileName)] = write_config(m.config);
    files[std::string(kMessagesFileName)] = write_messages(m.messages);
    files[std::string(kCommandsFileName)] = write_command_list(m.commands);
    files[std::string(kVarTableFileName)] = write_var_table(m.var_table);
    files[std::string(kScriptListFileName)] = write_script_list(m.scripts);
    files[std::string(kVariablesFileName)] = write_variable_defs(m.variables);
    files[std::string(kLabelsFileName)] = write_labels(m.labels);
    for (const auto& [n, b] : m.bodies) files[script_body_file_name(n)] = write_script_body(b);
    return files;
}

}  // namespace qz
