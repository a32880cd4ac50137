/*
 * Looks up names in the script's command list, turns layer arguments into tree nodes and shows
 * message boxes. An opcode or argument id outside the list gives an empty name, so the result can
 * go straight into an error report.
 */
#include "saves/command_support.h"

#include "base/report.h"
#include "base/sjis.h"
#include "graphics/layer.h"
#include "platform/platform.h"
#include "script/arguments.h"
#include "script/script_set.h"

namespace qz {

std::string script_command_name(int opcode) {
    const auto& cmds = script_set().commands;
    return (opcode >= 0 && size_t(opcode) < cmds.size()) ? cmds[size_t(opcode)].name : std::string();
}

std::string script_argument_name(int opcode, int id) {
    const auto& cmds = script_set().commands;
    if (opcode < 0 || size_t(opcode) >= cmds.size()) return {};
    const auto& args = cmds[size_t(opcode)].args;
    return (id >= 0 && size_t(id) < args.size()) ? args[size_t(id)].name : std::string();
}

int find_layer_argument(int opcode, int name_id, int number_id, NamedNode*& node) {
    node = nullptr;
    const ArgumentSlots& a = argument_slots();
    std::string name = a.arg_text[size_t(a.position(name_id))];
    // Position 0 means the number was not given. The name "face" with number 3 becomes "face.3".
    if (int p = a.position(number_id)) name += "." + std::to_string(a.arg_value[size_t(p)]);
    std::string path;
    if (resolve_path(path, name, current_layer_folder()) < 0) return -1;
    // The lookup hands back only a node, so comparing the report counts before and after it shows
    // whether it has already reported; otherwise one mistake would be reported twice.
    const size_t before = fatal_report_count() + report_count();
    if (layer_root()) node = find_node(layer_root(), path, kFindLeaf);
    // A missing folder on the way has been reported by the lookup.
    if (!node && fatal_report_count() + report_count() != before) return -1;
    if (!node) {
        report_error_at(kErrLayerNotFound, true, {script_command_name(opcode), path});
        return -1;
    }
    return 0;
}

void show_message(std::string_view caption_utf8, std::string_view text_utf8) {
    platform().message_box(utf8_to_cp932(caption_utf8), utf8_to_cp932(text_utf8), StandardButtons::Ok);
}

}  // namespace qz
