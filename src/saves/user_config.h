// The player's machine settings and the save location: the user
// configuration file qzcfg.dat and the save-location file qzsfs.dat, both
// beside the game, read once at start-up into the runtime state. The
// configuration tool (tools/qzcfg) writes them through the same table of
// settings, so the runtime and the tool always agree on what each word
// means.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime_state.h"

namespace qz {

inline constexpr int kConfigWords = 32;
inline constexpr size_t kConfigFileBytes = kConfigWords * 4;
inline constexpr const char* kUserConfigFile = "qzcfg.dat";
inline constexpr const char* kSaveLocationFile = "qzsfs.dat";
// The word of qzsfs.dat that holds the save-folder selection.
inline constexpr int kSaveLocationWord = 21;
// The fixed part of the save folder below a user folder, filled with the
// software and game names.
inline constexpr const char* kSaveSubpathFormat = "\\%s_SaveData\\%s\\save\\";
inline constexpr const char* kSaveSoftwareName = "MySoftware";
inline constexpr const char* kSaveGameName = "MyGame";

using ConfigWords = std::array<uint32_t, kConfigWords>;

// Reads up to 128 bytes of a configuration file as 32 little-endian words;
// the words a short file lacks read as 0. False (and every word 0) when the
// file is missing, is not a regular file or cannot be read.
bool read_config_words(const std::string& path, ConfigWords& words);
// Writes the 32 words (128 bytes) to `path` through a new file beside it
// that replaces the old one only once it is complete. 0, or an errno value.
int write_config_words(const std::string& path, const ConfigWords& words);

// The files of a game folder (native path); found without regard to case
// like every game file, else named in lower case.
std::string user_config_path(const std::string& game_folder_native);
std::string save_location_path(const std::string& game_folder_native);

// Applies qzcfg.dat to the state: `words` is null when there is no file
// (every setting keeps its default). Each word is compared with the values
// it accepts; any other value leaves its setting as it was.
void apply_user_configuration(const ConfigWords* words, RuntimeState& s);
// Applies qzsfs.dat (word 21, selection 0-3; anything else is ignored) and
// builds the save folder from the selection and the user folders.
void apply_save_location(const ConfigWords* words, RuntimeState& s);

// The save folder of a selection: the text scripts see (Shift-JIS, '\'
// separators, ending in '\') and the native path (empty for selection 0:
// "save" in the project folder, known only once the project folder is).
std::string save_folder_text(int selection, const RuntimeState& s);
std::string save_folder_native_path(int selection, const RuntimeState& s);
// The save folder as a native path now: selection 0 below project_folder.
std::string current_save_folder_native();
// Creates the save folder with every level it lacks: in the user's data
// folder private to the user (0700, as the XDG rules ask), in the game
// folder as the umask says. True when it exists afterwards.
bool make_save_folder();

// Start-up step 2, in this order: the user configuration, then the save
// location, both from the game folder. Neither can fail.
int read_user_configuration();
int read_save_location();

// The readers of system variables 98 (save folder), 105 (selection) and
// 114 (the free user option).
void install_configuration_system_variables();

// ---- The table of settings the tool shows and sets -------------------------

struct ConfigChoice {
    uint32_t value;
    const char* name;     // what the tool accepts and shows
    const char* meaning;  // one line for the player
};

struct ConfigSetting {
    const char* name;     // e.g. "drawing_method"
    bool in_save_location_file;  // qzsfs.dat instead of qzcfg.dat
    int word;
    uint32_t default_value;  // what a new file holds: the runtime's default
    const char* meaning;
    std::vector<ConfigChoice> choices;
};

// Every setting either file holds, in word order (qzcfg.dat first).
const std::vector<ConfigSetting>& config_settings();
const ConfigSetting* find_config_setting(std::string_view name);
// The words of a new file: every setting at its default.
ConfigWords default_config_words(bool save_location_file);
// The choice whose name or number is `text` (case ignored). Null when the
// setting has no such choice.
const ConfigChoice* find_config_choice(const ConfigSetting& setting, std::string_view text);
// The choice a word value selects, or null for a value the runtime ignores.
const ConfigChoice* choice_of_value(const ConfigSetting& setting, uint32_t value);

}  // namespace qz
