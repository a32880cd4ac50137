/*
 * Turns two small files of 32-bit words into start-up settings and a save folder, and writes such
 * files back. Reading gives an array of words, and the apply functions copy the values they accept
 * into the shared runtime state. A missing file travels between the two as a null pointer, which
 * is not the same as a file of zeros. The save folder is kept as a script text and a native path
 * built side by side, so the user folders must be in the state before the save location is read.
 * The settings table describes the same words separately and must be changed together with the
 * apply functions.
 */
#include "saves/user_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/sjis.h"
#include "platform/game_fs.h"
#include "saves/atomic_file.h"
#include "script/system_variables.h"

namespace qz {

namespace {

// The rates word 23 can select. The sound_rate choices in the settings table list the same six
// plus 0, so a new rate has to be added in both places.
constexpr uint32_t kSoundRates[] = {11025, 22050, 32000, 44100, 48000, 96000};

// Yields a path whether or not the file exists: the one the lookup found, or else the name
// directly below the folder, where a new file can be created. An empty folder becomes ".", since
// "/" plus the name alone would point into the root directory.
std::string file_in_game_folder(const std::string& folder, const char* name) {
    std::string host;
    if (resolve_game_path(name, host, folder) == GamePathResult::found) return host;
    return (folder.empty() ? std::string(".") : folder) + "/" + name;
}

// Folds only the ASCII letters A to Z, whatever the locale; other bytes must match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x + 32);
        if (y >= 'A' && y <= 'Z') y = char(y + 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace

bool read_config_words(const std::string& path, ConfigWords& words) {
    // Cleared before anything can fail, so an early return never leaves the caller with old
    // values.
    words.fill(0);
    // The file is opened without blocking, so that a pipe or device put in
    // its place cannot stop the start-up, and read only when it is a
    // regular file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    // The check uses the open descriptor rather than the path, so the file examined is the very
    // one read below.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    uint8_t bytes[kConfigFileBytes] = {};
    size_t have = 0;
    while (have < sizeof bytes) {
        // One read may deliver less than asked for, so the loop goes on until the buffer is full
        // or the data ends. Bytes not reached keep the 0 of the initializer, and anything past 128
        // bytes is ignored.
        ssize_t n = ::read(fd, bytes + have, sizeof bytes - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    ::close(fd);
    for (int i = 0; i < kConfigWords; ++i) {
        const uint8_t* b = bytes + i * 4;
        // Assembled byte by byte so the result does not depend on the machine's byte order: 44 AC
        // 00 00 in hexadecimal gives 0xAC44, which is 44100. The casts come before the shifts
        // because a promoted byte would be a signed int.
        words[static_cast<size_t>(i)] = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    return true;
}

int write_config_words(const std::string& path, const ConfigWords& words) {
    uint8_t bytes[kConfigFileBytes];
    for (int i = 0; i < kConfigWords; ++i) {
        const uint32_t w = words[static_cast<size_t>(i)];
        for (int k = 0; k < 4; ++k) bytes[i * 4 + k] = static_cast<uint8_t>(w >> (8 * k));
    }
    return write_file_replacing(path, bytes, sizeof bytes, 0666);
}

std::string user_config_path(const std::string& game_folder_native) {
    return file_in_game_folder(game_folder_native, kUserConfigFile);
}

std::string save_location_path(const std::string& game_folder_native) {
    return file_in_game_folder(game_folder_native, kSaveLocationFile);
}

// Null returns before the fixed texture and sampler values at the end as well, so those are
// assigned only when a file was read. A short file is not null: its absent words count as 0 and
// are acted on, so an empty file switches SSE off, caps the threads at one and selects drawing
// method 0.
void apply_user_configuration(const ConfigWords* words, RuntimeState& s) {
    if (!words) return;
    const ConfigWords& w = *words;
    if (w[0] <= 1) s.video_backend = int(w[0]);
    if (w[2] <= 1) s.sse_switch = w[2] == 1;
    if (w[3] <= 1) s.sse2_switch = w[3] == 1;
    // Multi-threading off caps the composition workers at one; any other
    // value leaves the cap as it is.
    if (w[4] == 0) s.thread_cap = 1;
    // The sense is inverted here: 0 in the file turns the mode change on.
    if (w[6] <= 1) s.display_mode_change = w[6] == 0;
    // The state numbers the modes one step further round than the file: 0, 1, 2, 3 become 1, 2, 3,
    // 0, so "fit" is stored as 1 and "none" as 0.
    if (w[7] <= 3) s.fullscreen_scaling_mode = int((w[7] + 1) % 4);
    // One word sets several fields that must agree. File values 0, 1, 2, 3 give renderer levels 3,
    // 2, 1, 0, and only 3 turns bilinear scaling off. The processor methods also clear gpu_forced,
    // while the graphics ones leave it as they find it.
    switch (w[8]) {
        case 0:
        case 1:
            s.drawing_method = int(w[8]);
            s.renderer_level = w[8] == 0 ? 3 : 2;
            s.bilinear_scaling = true;
            s.gpu_requested = true;
            break;
        case 2:
        case 3:
            s.drawing_method = int(w[8]);
            s.renderer_level = w[8] == 2 ? 1 : 0;
            s.bilinear_scaling = w[8] == 2;
            s.gpu_requested = false;
            s.gpu_forced = false;
            break;
        default:
            break;
    }
    if (w[9] <= 1) s.title_double_click = int(w[9]);
    if (w[10] <= 1) s.user_option = int(w[10]);
    if (w[12] <= 1) s.skip_hardware_vertex = w[12] == 1;
    if (w[13] <= 1) s.texture_format = w[13] == 0 ? 21 : 26;
    if (w[14] <= 1) s.texture_dither = w[14] == 1;
    if (w[22] <= 1) s.desktop_composition_off = w[22] == 1;
    // A value outside the list, including the 0 of the "default" choice, matches nothing and keeps
    // the present rate.
    for (uint32_t rate : kSoundRates)
        if (w[23] == rate) s.sound_output_rate = int(rate);
    if (w[24] == 1 || w[24] == 2) s.sound_output_channels = int(w[24]);
    // Whatever the file says, these follow once it has been applied.
    s.texture_tile_width = 512;
    s.texture_tile_height = 256;
    s.sampler_mag_filter = 1;
    s.sampler_min_filter = 1;
    s.sampler_mip_filter = 0;
    s.alt_texture_transfer = 0;
}

std::string save_folder_text(int selection, const RuntimeState& s) {
    if (selection < 1 || selection > 3) return "save\\";
    char sub[128];
    // The subpath begins with a backslash, which is why the base loses its trailing ones first.
    // With an appdata_folder of D:\data\, selection 3 gives D:\data\My
    // Games\MySoftware_SaveData\MyGame\save\.
    std::snprintf(sub, sizeof sub, kSaveSubpathFormat, kSaveSoftwareName, kSaveGameName);
    // Both user folders of the selections, the application-data folder and
    // the documents folder, are the user's data folder on this platform, the
    // place where programs keep what they save.
    std::string base = s.appdata_folder;
    while (!base.empty() && base.back() == '\\') base.pop_back();
    if (selection == 3) base += "\\My Games";
    return base + sub;
}

// Must name the same folder as save_folder_text, so a change to the layout belongs in both. This
// form has no trailing separator.
std::string save_folder_native_path(int selection, const RuntimeState& s) {
    if (selection < 1 || selection > 3) return {};
    std::string base = s.appdata_folder_native;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (selection == 3) base += "/My Games";
    return base + "/" + kSaveSoftwareName + "_SaveData/" + kSaveGameName + "/save";
}

std::string current_save_folder_native() {
    const RuntimeState& s = runtime_state();
    // An empty path stands for the game-folder selection. It is resolved on each call, so a
    // project folder set later is still picked up.
    if (!s.save_folder_native.empty()) return s.save_folder_native;
    std::string project = s.project_folder_native.empty() ? std::string(".") : s.project_folder_native;
    while (project.size() > 1 && project.back() == '/') project.pop_back();
    return project + "/save";
}

bool make_save_folder() {
    return make_folders(current_save_folder_native(), runtime_state().save_folder_native.empty() ? 0777 : 0700);
}

// A null or out-of-range word keeps the earlier selection, yet both paths are rebuilt in every
// case, so they follow the selection and user folders held at that moment.
void apply_save_location(const ConfigWords* words, RuntimeState& s) {
    if (words && (*words)[kSaveLocationWord] <= 3) s.save_folder_selection = int((*words)[kSaveLocationWord]);
    s.save_folder = save_folder_text(s.save_folder_selection, s);
    s.save_folder_native = save_folder_native_path(s.save_folder_selection, s);
}

int read_user_configuration() {
    RuntimeState& s = runtime_state();
    ConfigWords words;
    const bool present = read_config_words(user_config_path(s.module_folder_native), words);
    // The array is all zeros when reading fails; passing null instead keeps those zeros from being
    // taken as settings.
    apply_user_configuration(present ? &words : nullptr, s);
    return 0;
}

int read_save_location() {
    RuntimeState& s = runtime_state();
    ConfigWords words;
    const bool present = read_config_words(save_location_path(s.module_folder_native), words);
    apply_save_location(present ? &words : nullptr, s);
    return 0;
}

void install_configuration_system_variables() {
    // The readers look at the runtime state when a variable is read, not when they are installed,
    // so later changes show through.
    set_system_variable_text_reader(98, [](int64_t, std::string& out) {
        out = runtime_state().save_folder;
        return true;
    });
    set_system_variable_reader(105, [](int64_t) -> int64_t { return runtime_state().save_folder_selection; });
    set_system_variable_reader(114, [](int64_t) -> int64_t { return runtime_state().user_option; });
}

// ---- The table of settings ---------------------------------------------------

const std::vector<ConfigSetting>& config_settings() {
    // Built once on first use and kept until the program ends, so the pointers the find functions
    // return into it stay valid.
    static const std::vector<ConfigSetting> table = {
        {"video_backend", false, 0, 1, "how movies are played",
         {{1, "full", "the full movie player (default)"}, {0, "simple", "the simple movie player"}}},
        {"sse", false, 2, 1, "processor switch: SSE instructions for drawing",
         {{1, "on", "use them when the processor has them (default)"}, {0, "off", "plain instructions only"}}},
        {"sse2", false, 3, 1, "processor switch: SSE2 and newer instructions for drawing",
         {{1, "on", "use them when the processor has them (default)"}, {0, "off", "plain instructions only"}}},
        {"threads", false, 4, 1, "drawing threads",
         {{1, "multi", "up to 4 threads, one per processor (default)"}, {0, "single", "one thread"}}},
        {"fullscreen_mode_change", false, 6, 0, "entering full screen",
         {{0, "on", "switch the display to the best matching mode (default)"},
          {1, "off", "keep the display's own mode"}}},
        {"fullscreen_scaling", false, 7, 0, "the picture in full screen",
         {{0, "fit", "fit inside the screen, keeping its shape (default)"},
          {1, "cover", "cover the screen, keeping its shape"},
          {2, "stretch", "stretch to the whole screen"},
          {3, "none", "no scaling"}}},
        {"drawing_method", false, 8, 2, "how frames are drawn",
         {{0, "gpu", "graphics processor, first setting"},
          {1, "gpu2", "graphics processor, second setting"},
          {2, "cpu", "processor, smooth (bilinear) scaling (default)"},
          {3, "cpu-nearest", "processor, sharp (nearest) scaling"}}},
        {"title_double_click", false, 9, 0, "double-click on the title bar",
         {{0, "off", "the desktop's own action (default)"}, {1, "on", "the game's action"}}},
        {"user_option", false, 10, 0, "the game's own option (system variable 114)",
         {{0, "0", "off (default)"}, {1, "1", "on"}}},
        {"skip_hardware_vertex", false, 12, 0, "graphics processor: vertex processing",
         {{0, "off", "on the graphics processor (default)"}, {1, "on", "start with mixed processing"}}},
        {"textures_16bit", false, 13, 0, "graphics processor: texture colours",
         {{0, "off", "32-bit textures (default)"}, {1, "on", "16-bit textures"}}},
        {"texture_dither", false, 14, 1, "graphics processor: dithering of 16-bit textures",
         {{1, "on", "dither (default)"}, {0, "off", "no dithering"}}},
        {"desktop_composition_off", false, 22, 0, "turn the desktop's compositing off while playing",
         {{0, "off", "leave it (default)"}, {1, "on", "turn it off"}}},
        {"sound_rate", false, 23, 0, "sound output: samples per second",
         {{0, "default", "44100 (default)"},
          {11025, "11025", "11025 Hz"},
          {22050, "22050", "22050 Hz"},
          {32000, "32000", "32000 Hz"},
          {44100, "44100", "44100 Hz"},
          {48000, "48000", "48000 Hz"},
          {96000, "96000", "96000 Hz"}}},
        {"sound_channels", false, 24, 0, "sound output: channels",
         {{0, "default", "stereo (default)"}, {1, "mono", "one channel"}, {2, "stereo", "two channels"}}},
        {"save_location", true, kSaveLocationWord, 0, "where the game keeps its saves",
         {{0, "game", "the folder save in the game folder (default)"},
          {1, "appdata", "the user's data folder: MySoftware_SaveData/MyGame/save"},
          {2, "documents", "the user's data folder as well on this system"},
          {3, "mygames", "the user's data folder: My Games/MySoftware_SaveData/MyGame/save"}}},
    };
    return table;
}

const ConfigSetting* find_config_setting(std::string_view name) {
    for (const ConfigSetting& s : config_settings())
        if (equals_ignoring_case(s.name, name)) return &s;
    return nullptr;
}

// Words without a setting stay 0. For the user configuration this gives 1 in words 0, 2, 3, 4 and
// 14, 2 in word 8 and 0 elsewhere; for the save-location file every word is 0.
ConfigWords default_config_words(bool save_location_file) {
    ConfigWords w{};
    for (const ConfigSetting& s : config_settings())
        if (s.in_save_location_file == save_location_file) w[static_cast<size_t>(s.word)] = s.default_value;
    return w;
}

const ConfigChoice* find_config_choice(const ConfigSetting& setting, std::string_view text) {
    for (const ConfigChoice& c : setting.choices)
        if (equals_ignoring_case(c.name, text)) return &c;
    // Numbers are tried only after all names, so a name made of digits wins over a value. The text
    // must be the plain decimal form: "2" finds "stretch" for fullscreen_scaling, "02" finds
    // nothing.
    for (const ConfigChoice& c : setting.choices)
        if (std::to_string(c.value) == text) return &c;
    return nullptr;
}

const ConfigChoice* choice_of_value(const ConfigSetting& setting, uint32_t value) {
    for (const ConfigChoice& c : setting.choices)
        if (c.value == value) return &c;
    return nullptr;
}

}  // namespace qz
