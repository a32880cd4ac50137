/*
 * Converts native paths to Shift-JIS and derives an instance's names, each built from the folder
 * or from the path made out of it.
 */
#include "shell/identity.h"

#include "base/sjis.h"

namespace qz {

std::string native_to_sjis_path(std::string_view native) {
    std::string s = utf8_to_cp932(native);
    slash_to_backslash(s);
    return s;
}

InstanceNames derive_instance_names(std::string_view game_folder, std::string_view program_name) {
    InstanceNames n;
    n.module_folder = native_to_sjis_path(game_folder);
    // A Shift-JIS trail byte can equal '\', so comparing only the last byte could mistake half a
    // character for a separator. The empty case comes first because size() - 1 would wrap around.
    if (n.module_folder.empty() || find_last_sjis(n.module_folder, '\\') != n.module_folder.size() - 1)
        n.module_folder.push_back('\\');
    n.module_path = n.module_folder + utf8_to_cp932(program_name);
    // Only the path is lower-cased; the folder, and the mutex name copied from it, keep their
    // letter case.
    to_lower_ascii(n.module_path);
    n.window_class_name = n.module_path;
    replace_byte_sjis(n.window_class_name, '\\', ':');
    n.folder_mutex_name = n.module_folder;
    replace_byte_sjis(n.folder_mutex_name, '\\', ':');
    return n;
}

}  // namespace qz
