#include "saves/script_paths.h"

#include <vector>

#include "base/runtime_state.h"
#include "base/sjis.h"
#include "platform/game_fs.h"
#include "saves/user_config.h"

namespace qz {

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

// Whether `name` starts with the folder text `folder` (which ends in '\'),
// ASCII letters compared without regard to case, double-byte characters
// byte for byte. `rest` receives what follows; a name equal to the folder
// without its last '\' names the folder itself.
bool starts_with_folder(std::string_view name, std::string_view folder, std::string_view& rest) {
    if (folder.empty()) return false;
    size_t i = 0;
    while (i < folder.size()) {
        if (i >= name.size()) {
            // The folder named without its trailing separator.
            if (i + 1 == folder.size() && folder[i] == '\\') {
                rest = {};
                return true;
            }
            return false;
        }
        const size_t n = sjis_char_length(folder, i);
        if (n == 2) {
            if (i + 1 >= name.size() || name[i] != folder[i] || name[i + 1] != folder[i + 1]) return false;
        } else if (fold(name[i]) != fold(folder[i])) {
            return false;
        }
        i += n;
    }
    rest = name.substr(folder.size());
    return true;
}

std::string with_separator(std::string text) {
    if (!text.empty() && find_last_sjis(text, '\\') != text.size() - 1) text.push_back('\\');
    return text;
}

}  // namespace

std::string normalise_script_file_name(std::string_view name) {
    std::string s(name);
    to_lower_ascii(s);
    slash_to_backslash(s);
    return s;
}

bool resolve_script_path(std::string_view name, ScriptPath& out) {
    out = ScriptPath{};
    const RuntimeState& s = runtime_state();
    const std::string project_native = s.project_folder_native.empty() ? game_folder() : s.project_folder_native;
    struct Root {
        ScriptRoot kind;
        std::string text;
        std::string native;
    };
    std::vector<Root> roots;
    // The save folder first: when it lies outside the game folder it is
    // named by its absolute text.
    if (!s.save_folder_native.empty()) roots.push_back({ScriptRoot::save, with_separator(s.save_folder), s.save_folder_native});
    if (!s.project_folder.empty()) roots.push_back({ScriptRoot::project, with_separator(s.project_folder), project_native});
    if (!s.module_folder.empty() && !s.module_folder_native.empty())
        roots.push_back({ScriptRoot::project, with_separator(s.module_folder), s.module_folder_native});

    std::string_view rest = name;
    std::string base = project_native;
    ScriptRoot kind = ScriptRoot::project;
    if (!name.empty() && (name[0] == '\\' || name[0] == '/')) {
        bool matched = false;
        for (const Root& r : roots) {
            std::string_view tail;
            if (starts_with_folder(name, r.text, tail)) {
                rest = tail;
                base = r.native;
                kind = r.kind;
                matched = true;
                break;
            }
        }
        if (!matched) return false;
    }
    std::vector<std::string> parts;
    if (!split_game_name(rest, parts)) return false;
    out.root = kind;
    out.rest = std::string(rest);
    out.exists = resolve_game_path(rest, out.host, base) == GamePathResult::found;
    const std::string save = current_save_folder_native() + "/";
    out.in_save_folder = kind == ScriptRoot::save || out.host.compare(0, save.size(), save) == 0;
    // The file source chain takes names relative to the game folder.
    if (kind == ScriptRoot::project && base == game_folder()) {
        // The same components as split_game_name found, in Shift-JIS.
        std::vector<std::string> sjis_parts;
        size_t start = 0;
        for (size_t i = 0; i <= rest.size(); i += (i < rest.size() ? sjis_char_length(rest, i) : 1)) {
            if (i < rest.size() && rest[i] != '\\' && rest[i] != '/') continue;
            std::string part(rest.substr(start, i - start));
            start = i + 1;
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (!sjis_parts.empty()) sjis_parts.pop_back();
                continue;
            }
            sjis_parts.push_back(std::move(part));
        }
        for (size_t i = 0; i < sjis_parts.size(); ++i) {
            if (i) out.game_relative.push_back('\\');
            out.game_relative += sjis_parts[i];
        }
        out.in_game = true;
    }
    return true;
}

}  // namespace qz
