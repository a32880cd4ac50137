// Operating-system services that every backend shares: the file system
// facts start-up needs, the user's special folders, and starting other
// programs. Paths here are native UTF-8 paths with '/'; the game's Shift-JIS
// names go through the game file-system layer (game_fs.h) instead.
#pragma once
#include <string>
#include <vector>

namespace qz {

class FileSystem {
public:
    // Absolute path of the running executable ("" when unknown).
    std::string executable_path() const;
    // Canonical absolute form of an existing path (symbolic links and "..",
    // "." resolved); "" when the path does not exist.
    std::string canonical_path(const std::string& path) const;
    bool is_directory(const std::string& path) const;
    bool is_regular_file(const std::string& path) const;
    bool set_current_folder(const std::string& path) const;
    std::string current_folder() const;
    // True when a new file can be created in `folder` and removed again.
    bool can_create_temporary_file(const std::string& folder) const;

    // The user's application-data folder ($XDG_DATA_HOME, else
    // ~/.local/share) and documents folder (XDG_DOCUMENTS_DIR of
    // ~/.config/user-dirs.dirs, else ~/Documents when it exists, else the
    // home folder). No trailing '/'.
    std::string user_data_folder() const;
    std::string documents_folder() const;
    std::string home_folder() const;
};

class ProcessLauncher {
public:
    // Starts `program` with the arguments `args` (not counting the program
    // name), without a shell: nothing in the arguments is interpreted. The
    // child does not inherit the runtime's locks. Returns the process id, or
    // -1 when the program could not be started. The child is not waited for
    // and is not left as a zombie.
    int launch(const std::string& program, const std::vector<std::string>& args,
               const std::string& working_folder = "") const;
};

// Reads a text file of at most max_bytes; false when it cannot be read or is
// larger.
bool read_small_file(const std::string& path, std::string& out, size_t max_bytes);

}  // namespace qz
