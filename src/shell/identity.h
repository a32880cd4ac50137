// The names that identify a running instance. On this platform one runtime
// plays many games, so the game folder plays the part of the program's
// folder: the program path is the game folder followed by the runtime's
// file name, and every name below derives from that.
#pragma once
#include <string>
#include <string_view>

namespace qz {

struct InstanceNames {
    std::string module_path;        // lower-cased, '\' separators
    std::string module_folder;      // '\' separators, ends in '\'
    std::string window_class_name;  // module_path, '\' -> ':'
    std::string folder_mutex_name;  // module_folder, '\' -> ':'
};

// game_folder: absolute native UTF-8 path; program_name: the runtime's file
// name (UTF-8). Shift-JIS double-byte characters are never split: their
// trail bytes are left alone by the lower-casing and the replacements.
InstanceNames derive_instance_names(std::string_view game_folder, std::string_view program_name);

// A native UTF-8 path as a Shift-JIS path with '\' separators.
std::string native_to_sjis_path(std::string_view native);

}  // namespace qz
