#include "saves/file_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/report.h"
#include "base/runtime_state.h"
#include "base/sjis.h"
#include "graphics/layer.h"
#include "platform/child_process.h"
#include "platform/desktop_apps.h"
#include "platform/services.h"
#include "saves/atomic_file.h"
#include "saves/command_support.h"
#include "saves/csv_fields.h"
#include "saves/script_paths.h"
#include "saves/user_config.h"
#include "saves/windows_arguments.h"
#include "script/arguments.h"
#include "script/variables.h"
#include "storage/file_source.h"

namespace qz {

namespace {

// Largest file CSV_READ reads straight from the save folder.
constexpr size_t kMaxDirectRead = 256u * 1024 * 1024;
constexpr int kErrFileNotFound = 104060;

std::string text_argument(const ArgumentSlots& a, int id) {
    int p = a.position(id);
    return p ? normalise_script_file_name(a.arg_text[size_t(p)]) : std::string();
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && to_lower_ascii_copy(s.substr(s.size() - tail.size())) == tail;
}

// Resolves a script's name; a name that would leave the game and save
// folders is reported (not fatal) and false returned.
bool resolve_or_report(int opcode, const std::string& name, ScriptPath& out) {
    if (resolve_script_path(name, out)) return true;
    report_error_at(kErrPathOutside, false, {script_command_name(opcode), name});
    return false;
}

bool is_regular(const std::string& host) {
    struct stat st {};
    return ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::string& host) {
    struct stat st {};
    return ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Loads a data file for CSV_READ: inside the game folder through the file
// source chain (so it may come from a pack), in the save folder from the
// disk. 0, or -1 after a report.
int load_data_file(const ScriptPath& path, const std::string& name, std::string& out) {
    if (path.in_game) {
        FileRequest request;
        if (open_data_file(request, path.game_relative, true, true) != 0) return -1;
        out.assign(reinterpret_cast<const char*>(request.data), size_t(std::max(request.size, 0)));
        release_request_data(request);
        return 0;
    }
    if (!is_regular(path.host) || !read_small_file(path.host, out, kMaxDirectRead)) {
        report_error(kErrFileNotFound, false, {name});
        return -1;
    }
    return 0;
}

// Whether the chain finds `name` in any source; an archive that cannot be
// opened counts as not found.
bool chain_has(const std::string& name) {
    FileRequest request;
    return probe_sources(request, name, false) > 0;
}

// Existence of a file of `kind` (1 file, 2 image, 3 sound).
bool file_exists(const ScriptPath& path, int kind) {
    static const char* const kImageExt[] = {"", ".bmp", ".png", ".jpg", ".gif", ".psd"};
    static const char* const kSoundExt[] = {"", ".ogg", ".wav"};
    std::vector<const char*> exts{""};
    if (kind == 2) exts.assign(std::begin(kImageExt), std::end(kImageExt));
    if (kind == 3) exts.assign(std::begin(kSoundExt), std::end(kSoundExt));
    for (const char* ext : exts) {
        if (path.in_game ? chain_has(path.game_relative + ext) : is_regular(path.host + ext)) return true;
    }
    return false;
}

// ---- saving a layer as an image file -----------------------------------------------

int save_layer_image(const std::string& name, NamedNode* node, int format, int64_t quality_value, bool quality_given) {
    static const char* const kExt[] = {".bmp", ".png", ".jpg"};
    std::string file = name;
    if (!ends_with(file, kExt[format])) file += kExt[format];
    ScriptPath path;
    if (!resolve_or_report(kOpFileOperation, file, path)) return -1;
    // Pictures saved beside the saves (thumbnails) may come before the
    // first save has made the folder.
    if (path.in_save_folder) make_save_folder();
    Layer& layer = *layer_of(node);
    PixelView view{layer.pixels, layer.pixels ? layer.width : 0, layer.pixels ? layer.height : 0};
    if (format == 0) return write_bmp_file(view, path.host) == 0 ? 0 : -1;
    if (format == 1) {
        const int level = quality_given ? int(std::clamp<int64_t>(quality_value, 0, 9)) : 5;
        std::vector<uint8_t> opaque;
        if (!layer.has_alpha && layer.pixels) {
            // A layer without transparency is written opaque; its alpha bytes
            // carry nothing, and the layer itself is left as it is.
            const size_t bytes = size_t(layer.width) * size_t(layer.height) * 4;
            opaque.assign(layer.pixels, layer.pixels + bytes);
            for (size_t i = 3; i < bytes; i += 4) opaque[i] = 255;
            view.pixels = opaque.data();
        }
        return write_png_file(view, path.host, level) == 0 ? 0 : -1;
    }
    const int quality = quality_given ? int(std::clamp<int64_t>(quality_value, 1, 100)) : 90;
    return write_jpeg_file(view, path.host, quality) == 0 ? 0 : -1;
}

// ---- starting programs and documents --------------------------------------------------

// Whether a name is an address (a scheme of two or more letters and a
// colon: "https:", "mailto:"); a single letter is a drive.
bool is_address(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
        ++i;
    return i >= 2 && i < s.size() && s[i] == ':' && std::isalpha(static_cast<unsigned char>(s[0]));
}

// The native path of a program or document a script names: inside the game
// and save folders as every name, an absolute path of this system as it
// stands, or a bare program name from the search path.
std::string outside_target(const std::string& name) {
    ScriptPath path;
    if (resolve_script_path(name, path) && path.exists) return path.host;
    std::string utf8;
    if (!cp932_to_utf8_strict(name, utf8)) return {};
    std::replace(utf8.begin(), utf8.end(), '\\', '/');
    if (!utf8.empty() && utf8[0] == '/') {
        struct stat st {};
        return ::stat(utf8.c_str(), &st) == 0 ? utf8 : std::string();
    }
    if (utf8.find('/') == std::string::npos) {
        std::string program = find_program(utf8);
        // Programs named for the other system keep their ".exe".
        if (program.empty() && ends_with(utf8, ".exe")) program = find_program(utf8.substr(0, utf8.size() - 4));
        return program;
    }
    return {};
}

void wait_for(ChildProcess& child) {
    RuntimeState& s = runtime_state();
    const FileCommandHooks& h = file_command_hooks();
    while (!child.finished()) {
        if (s.quit_requested || !s.running) return;  // the child runs on
        // With a frame thread the main thread keeps taking the events.
        if (h.pump && !s.frame_thread_mode && !h.pump()) return;
        ::usleep(useconds_t(std::max(h.poll_ms, 1)) * 1000);
    }
}

void run_with_shell(const std::string& name, const std::string& parameters, bool wait) {
    std::string utf8_name;
    ChildProcess child;
    bool started = false;
    if (is_address(name)) {
        if (cp932_to_utf8_strict(name, utf8_name)) started = open_with_desktop(utf8_name, child);
    } else {
        std::string path_name = name;
        slash_to_backslash(path_name);
        const std::string target = outside_target(path_name);
        if (target.empty()) return;
        if (is_executable_file(target)) {
            std::vector<std::string> args;
            for (const std::string& a : split_windows_arguments(parameters)) args.push_back(cp932_to_utf8(a));
            const RuntimeState& s = runtime_state();
            started = child.start(target, args, s.project_folder_native);
        }
        // Anything else - a document, a folder, a file the system cannot run
        // - goes to the desktop's own program for it.
        if (!started) started = open_with_desktop(target, child);
    }
    if (started && wait) wait_for(child);
}

// Stores a number result into the query's target. Returns false after a
// reported type error.
bool store_flag(int32_t var, int64_t element, int64_t value) {
    return variable_store().store_int(var, element, value) != StoreResult::Failed;
}

}  // namespace

FileCommandHooks& file_command_hooks() {
    static FileCommandHooks h;
    return h;
}

int CSV_READ() {
    if (fetch_arguments(kOpCsvRead) != 0) return -1;
    const ArgumentSlots& a = argument_slots();
    const std::string name = text_argument(a, 0);
    const int tp = a.position(3);
    const int32_t target = tp ? a.arg_var[size_t(tp)] : 0;
    const int64_t element = tp ? a.arg_element[size_t(tp)] : 0;
    if (!a.given(1) && !a.given(2)) return 0;
    ScriptPath path;
    if (!resolve_or_report(kOpCsvRead, name, path)) return -1;
    std::string text;
    if (load_data_file(path, name, text) != 0) return -1;
    VariableStore& store = variable_store();
    if (a.given(2)) {
        if (!tp || store.type(target) != VarType::Text) {
            report_error_at(kErrTypeMismatch, true);
            return -1;
        }
        std::string with_end = text + "\r\n";
        int64_t k = 0;
        const int64_t count = store.element_count(target);
        split_csv_fields(with_end, [&](std::string_view field) {
            // Fields beyond the array are dropped without a word.
            if (k < count) store.store_text(target, k, field);
            ++k;
        });
    }
    if (a.given(1) && tp) {
        if (store.store_int(target, element, count_csv_fields(text)) == StoreResult::Failed) return -1;
    }
    return 0;
}

int FILE_OPERATION() {
    if (fetch_arguments(kOpFileOperation) != 0) return -1;
    const ArgumentSlots& a = argument_slots();
    // 1. The names.
    const std::string file = text_argument(a, 0);
    const std::string dest = text_argument(a, 1);
    std::string folder = text_argument(a, 2);
    if (a.given(2) && (folder.empty() || find_last_sjis(folder, '\\') != folder.size() - 1)) folder.push_back('\\');
    auto value = [&](int id) { return a.arg_value[size_t(a.position(id))]; };
    // 2. The image format: 0 BMP, 1 PNG, 2 JPEG.
    int format = 1;
    if (a.given(12)) format = value(12) == 1 ? 0 : 1;
    if (a.given(13) && value(13) == 1) format = 1;
    if (a.given(14) && value(14) == 1) format = 2;
    // 3. Preloading never ends the command, whatever its outcome.
    for (int id : {15, 16}) {
        if (!a.given(id)) continue;
        const int64_t group = value(id);
        if (group < 1 || group > kCacheGroups) continue;
        ScriptPath path;
        if (!resolve_or_report(kOpFileOperation, file, path)) return -1;
        if (path.in_game) preload_into_cache(int(group) - 1, path.game_relative, id == 15 ? MEDIA_IMAGE : MEDIA_SOUND);
    }
    // 4. A layer as an image file.
    if (a.given(10)) {
        NamedNode* node = nullptr;
        if (find_layer_argument(kOpFileOperation, 10, 11, node) != 0) return -1;
        if (save_layer_image(file, node, format, a.given(9) ? value(9) : 0, a.given(9)) != 0) return -1;
    }
    // 5. Folders, every level; failures (an existing folder) are ignored.
    if (a.given(3) && a.given(2)) {
        ScriptPath path;
        if (!resolve_or_report(kOpFileOperation, folder, path)) return -1;
        make_folders(path.host);
    }
    // 6. Copy, replacing the destination; failures are ignored.
    if (a.given(4)) {
        ScriptPath from, to;
        if (!resolve_or_report(kOpFileOperation, file, from) || !resolve_or_report(kOpFileOperation, dest, to))
            return -1;
        if (from.exists && is_regular(from.host) && !to.rest.empty()) copy_file_replacing(from.host, to.host);
    }
    // 7. Delete: only save files, and only empty folders.
    if (a.given(5)) {
        if (a.given(0)) {
            std::string save = file;
            if (!ends_with(save, ".sd")) save += ".sd";
            ScriptPath path;
            if (!resolve_or_report(kOpFileOperation, save, path)) return -1;
            if (path.exists && is_regular(path.host)) ::unlink(path.host.c_str());
        }
        if (a.given(2)) {
            ScriptPath path;
            if (!resolve_or_report(kOpFileOperation, folder, path)) return -1;
            // The game folder and the save folder themselves stay.
            if (path.exists && !path.rest.empty() && is_folder(path.host)) ::rmdir(path.host.c_str());
        }
    }
    // 8. Open (6) or run and wait (7) with the desktop.
    if ((a.given(6) || a.given(7)) && !file.empty()) {
        // The name as the script wrote it: a program or document may lie
        // anywhere, and its letter case matters on this system.
        const std::string original = a.arg_text[size_t(a.position(0))];
        const std::string params = a.given(8) ? a.arg_text[size_t(a.position(8))] : std::string();
        run_with_shell(original, params, !a.given(6));
    }
    return 0;
}

int FILE_QUERY() {
    if (fetch_arguments(kOpFileQuery) != 0) return -1;
    const ArgumentSlots& a = argument_slots();
    int kind = -1;
    for (int id = 3; id >= 0 && kind < 0; --id)
        if (a.given(id)) kind = id;
    const int tp = a.position(7);
    if (!tp) return 0;
    const int32_t target = a.arg_var[size_t(tp)];
    const int64_t element = a.arg_element[size_t(tp)];
    const std::string name = kind >= 0 ? text_argument(a, kind) : std::string();
    VariableStore& store = variable_store();
    if (!a.given(4) && !a.given(5) && !a.given(6)) return 0;
    ScriptPath path;
    if (!resolve_or_report(kOpFileQuery, name, path)) return 0;
    if (a.given(4)) {
        bool found = false;
        if (kind == 0)
            found = path.exists && is_folder(path.host);
        else if (kind > 0)
            found = file_exists(path, kind);
        store_flag(target, element, found ? 1 : 0);
        return 0;
    }
    if (a.given(5)) {
        int64_t size = 0;
        struct stat st {};
        if (kind == 1 && path.exists && ::stat(path.host.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            size = int64_t(st.st_size);
        store_flag(target, element, size);
        return 0;
    }
    // The program that opens the file.
    std::string program;
    if (kind > 0 && path.exists && is_regular(path.host)) program = associated_program(path.host);
    if (store.type(target) == VarType::Text)
        store.store_text(target, element, kind > 0 ? utf8_to_cp932(program) : std::string());
    else
        store_flag(target, element, 0);
    return 0;
}

}  // namespace qz
