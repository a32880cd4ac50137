// The game's view of the file system. Games name their files with
// Shift-JIS text relative to the game folder, with '\' separators, and were
// written for a file system that ignores case. This layer turns such a name
// into a UTF-8 host path with '/' separators, finds each component without
// regard to ASCII case, and refuses names that would leave the game folder.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

// The folder game-relative names start from (UTF-8 host path). The start-up
// sets it once; until then it is ".", the working folder.
void set_game_folder(const std::string& folder_utf8);
std::string game_folder();

// Splits a game-relative Shift-JIS name into UTF-8 components: '\' and '/'
// both separate, empty and "." components are dropped and ".." removes the
// previous component. Returns false (the name is refused) when the name is
// absolute (leading separator, a drive letter), contains ':' or a NUL byte,
// would climb above its starting folder, or is not valid code page 932.
bool split_game_name(std::string_view sjis_name, std::vector<std::string>& components_utf8);

// The same components joined with '/', without touching the disk.
bool game_name_to_relative_utf8(std::string_view sjis_name, std::string& relative_utf8);

enum class GamePathResult {
    found,      // every component exists; host_path names the object
    not_found,  // some component does not exist; host_path is the best guess
    refused,    // the name is not acceptable (see split_game_name)
};

// Resolves a game-relative name below `base_utf8` (the game folder when
// empty). Each component is first tried as written; when that misses, the
// folder is listed and the first name that equals it ignoring ASCII case (in
// byte order of the names on disk) is taken. When nothing is found the
// missing components are appended as written, so the path can be used to
// create the object.
GamePathResult resolve_game_path(std::string_view sjis_name, std::string& host_path,
                                 const std::string& base_utf8 = {});

struct GameFileInfo {
    bool exists = false;
    bool is_folder = false;
    bool is_regular = false;
    uint64_t size = 0;
};

// Looks a game-relative name up and reports what it is. A refused name
// does not exist.
GameFileInfo stat_game_file(std::string_view sjis_name, const std::string& base_utf8 = {});

// Compares two UTF-8 names ignoring ASCII case only (UTF-8 never uses a
// byte below 0x80 inside a longer character, so no folding can go wrong).
bool utf8_equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace qz
