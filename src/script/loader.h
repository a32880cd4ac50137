// Loading of the compiled script set: the configuration at start-up, the
// rest of the set in a fixed order, and script bodies on first use. Every
// loader returns 0, or a negative value after reporting its error.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "script/script_set.h"

namespace qz {

// How compiled files are read. The reader returns 0 with the bytes, or the
// error to report: 104060 (not found), 104010 (read failure), 901040 (a
// pack could not be opened; `detail` names it), or kReadErrorReported when
// the source has reported the failure itself.
//
// By default files come through the file source chain (preload cache,
// hand-off table, loose files and packs). set_script_file_folder() with a
// folder switches the default to loose files below that folder (names
// matched without regard to ASCII case), as tools and tests use it; an
// empty folder switches back to the chain.
struct FileReadResult {
    int error = 0;
    std::string detail;
};
inline constexpr int kReadErrorReported = -1;
using ScriptFileReader = std::function<FileReadResult(std::string_view name, std::vector<uint8_t>& out)>;
void set_script_file_reader(ScriptFileReader reader);  // nullptr: the default
void set_script_file_folder(const std::string& folder_utf8);
// The two default readers, for callers that want one explicitly.
FileReadResult read_script_file_from_chain(std::string_view name, std::vector<uint8_t>& out);
FileReadResult read_script_file_from_folder(const std::string& folder_utf8, std::string_view name,
                                            std::vector<uint8_t>& out);

// Points the "SYSTEM" task at a label once the set is loaded. The scheduler
// installs it (point_task_at); it returns false when the SYSTEM task node
// cannot be found, which fails the load. Without a hook the set loads and
// the pointing step is left out.
using SystemTaskPointer = std::function<bool(const LabelRecord& label, ScriptBody* body)>;
void set_system_task_pointer(SystemTaskPointer pointer);

// Initialises variables from qzv.qbn: key -1 the globals (scope 1 and 3),
// key n the variables of script n (scope 2). The variable store installs
// it; without one nothing is initialised.
using VariableInitialiser = std::function<int(int key)>;
void set_variable_initialiser(VariableInitialiser init);

// qzcfg.qbn into compiled_config(). 0 or negative after reporting.
int load_compiled_config();
// The set in its load order, then SYSTEM is pointed at SYSTEM_START.
int load_script_set();
// Loads body n on first use. Returns 1 when the body is ready, a negative
// value when it cannot be loaded (reported once, with the file name; not
// fatal, since the game can go on without that script); the slot is then
// marked missing and tasks pointed at it must not run. The body that
// load_script_set() loads for SYSTEM_START is fatal when missing.
int load_script_body(uint32_t n);
// The body of script n when it is loaded and usable, else nullptr.
ScriptBody* loaded_script_body(uint32_t n);
// Label index of `name` (case-sensitive) or -1.
int find_label(std::string_view name);

// Forgets the loaded set (tests, and a relaunch).
void reset_script_set();

// Texture size rule: the smallest of 256, 512, 1024, 2048 that is at least
// `screen`, else 4096.
int32_t texture_size_for(int32_t screen);

}  // namespace qz
