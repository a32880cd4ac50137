// Where the file commands may reach: names that scripts give are resolved
// inside the game folder (the project folder the names are relative to) and
// the save folder. A name may be relative, or absolute when it starts with
// one of those folders as the scripts see them (system variables 96, 97 and
// 98); anything that would lead elsewhere - "..", other absolute paths,
// drive letters - is refused.
#pragma once
#include <string>
#include <string_view>

namespace qz {

enum class ScriptRoot { none, project, save };

struct ScriptPath {
    ScriptRoot root = ScriptRoot::none;
    // The native path (the missing part, if any, as written).
    std::string host;
    bool exists = false;
    // For names inside the game folder: the name relative to it, as the
    // file source chain takes it (Shift-JIS, '\' separators). Empty for the
    // save folder outside the game folder.
    std::string game_relative;
    bool in_game = false;
    // The name lies in the save folder (whichever root named it).
    bool in_save_folder = false;
    // The name relative to its root (Shift-JIS); empty for the root itself.
    std::string rest;
};

// Resolves a normalised script name (lower case, '\' separators). False
// when the name would leave the game and save folders or cannot be a file
// name on this system.
bool resolve_script_path(std::string_view name, ScriptPath& out);

// Error number of a refused name (our own numbering): the command name and
// the name.
inline constexpr int kErrPathOutside = 102190;

// The normalisation of every file and folder name of the file commands:
// ASCII capitals to lower case, '/' to '\', double-byte characters kept.
std::string normalise_script_file_name(std::string_view name);

}  // namespace qz
