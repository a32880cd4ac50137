// qzcfg: shows and changes the player's settings of a game - the user
// configuration qzcfg.dat and the save location qzsfs.dat beside the game -
// by name, so that nobody needs a hex editor to change the drawing method,
// the drawing threads or the sound format. "qzrun GAME /qzcfg" starts it in
// the game folder with the argument "/qzcfg": then it asks what to change
// when it runs in a terminal, and only shows the settings otherwise.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "base/runtime_state.h"
#include "platform/services.h"
#include "saves/user_config.h"

using namespace qz;

namespace {

// Edits named settings that live as words in two small files, one for the configuration and one
// for the save location. main() settles the folder and the command, load() reads both files into
// one Files value, apply() changes words in memory and raises a flag for the file concerned, and
// save() writes the flagged files. A "set" with one bad assignment therefore writes nothing. Exit
// status is 0 for success, 1 for a failed write or removal and 2 for bad arguments.
const char* kUsage =
    "usage: qzcfg [GAME_FOLDER] [show]\n"
    "       qzcfg [GAME_FOLDER] set NAME=VALUE...\n"
    "       qzcfg [GAME_FOLDER] reset\n"
    "       qzcfg [GAME_FOLDER] settings\n"
    "       qzcfg /qzcfg\n"
    "\n"
    "show      every setting of the game with its value (the default)\n"
    "set       changes settings, e.g. drawing_method=cpu-nearest threads=single\n"
    "          sound_rate=48000 save_location=appdata; VALUE is a choice's name\n"
    "          or number\n"
    "reset     removes the settings files: every setting back to its default\n"
    "settings  every setting with all its choices\n"
    "/qzcfg    as started by qzrun: asks what to change (in a terminal)\n"
    "\n"
    "GAME_FOLDER is the folder holding the game (default: the current folder).\n"
    "The settings are written to qzcfg.dat and qzsfs.dat in that folder.\n";

// One game's settings in memory. The words are filled whether or not the files exist, so readers
// need no check of the flags; those only tell show() what to print about each file.
struct Files {
    std::string folder;
    std::string config_path, location_path;
    bool config_present = false, location_present = false;
    ConfigWords config{}, location{};
};

Files load(const std::string& folder) {
    Files f;
    f.folder = folder;
    f.config_path = user_config_path(folder);
    f.location_path = save_location_path(folder);
    f.config_present = read_config_words(f.config_path, f.config);
    f.location_present = read_config_words(f.location_path, f.location);
    // Words of a missing file are what the runtime does without it.
    if (!f.config_present) f.config = default_config_words(false);
    if (!f.location_present) f.location = default_config_words(true);
    return f;
}

// The setting's table entry decides both which file's words are read and the index in them.
// apply() writes with the same selection, so the two must stay in step.
uint32_t word_of(const Files& f, const ConfigSetting& s) {
    return (s.in_save_location_file ? f.location : f.config)[size_t(s.word)];
}

// A stored word need not match a choice, for instance after the file was edited by hand. If 7 is
// no choice of the setting, the result is "7 (not a choice: the default applies)".
std::string value_text(const ConfigSetting& s, uint32_t v) {
    const ConfigChoice* c = choice_of_value(s, v);
    if (c) return c->name;
    return std::to_string(v) + " (not a choice: the default applies)";
}

std::string save_folder_of(const Files& f) {
    RuntimeState s;
    FileSystem fs;
    s.appdata_folder_native = fs.user_data_folder();
    // The result is dereferenced without a test, so the settings table has to keep an entry of
    // exactly this name.
    const ConfigSetting* loc = find_config_setting("save_location");
    const int selection = int(word_of(f, *loc));
    // A number above 3 is replaced by 0 before the lookup. An empty path means that the selection
    // has no folder of its own, and the saves then go to "save" below the game folder.
    std::string native = save_folder_native_path(selection <= 3 ? selection : 0, s);
    return native.empty() ? f.folder + "/save" : native;
}

void show(const Files& f) {
    std::printf("Settings of the game in %s\n", f.folder.c_str());
    std::printf("  %s: %s\n", kUserConfigFile, f.config_present ? "present" : "not present (defaults)");
    std::printf("  %s: %s\n\n", kSaveLocationFile, f.location_present ? "present" : "not present (defaults)");
    for (const ConfigSetting& s : config_settings()) {
        const uint32_t v = word_of(f, s);
        const ConfigChoice* c = choice_of_value(s, v);
        // value_text() builds a temporary string that lives until printf returns, so passing its
        // c_str() here is fine. A word that matches no choice gets an empty meaning.
        std::printf("  %-24s %-14s %s\n", s.name, value_text(s, v).c_str(), c ? c->meaning : "");
    }
    std::printf("\nSaves go to %s\n", save_folder_of(f).c_str());
}

void list_settings() {
    for (const ConfigSetting& s : config_settings()) {
        std::printf("%s  (%s, word %d): %s\n", s.name, s.in_save_location_file ? kSaveLocationFile : kUserConfigFile,
                    s.word, s.meaning);
        for (const ConfigChoice& c : s.choices)
            std::printf("    %-12s = %-6u %s\n", c.name, c.value, c.meaning);
    }
}

// Returns the exit status and writes only the files whose flag is set, so changing one kind of
// setting does not create the other file. The configuration goes first: when the location then
// fails, the configuration has already been written.
int save(Files& f, bool config, bool location) {
    if (config) {
        if (int e = write_config_words(f.config_path, f.config)) {
            std::fprintf(stderr, "qzcfg: cannot write %s: %s\n", f.config_path.c_str(), std::strerror(e));
            return 1;
        }
        // Set only after the write succeeded, so that a following show() reports the file as
        // present.
        f.config_present = true;
    }
    if (location) {
        if (int e = write_config_words(f.location_path, f.location)) {
            std::fprintf(stderr, "qzcfg: cannot write %s: %s\n", f.location_path.c_str(), std::strerror(e));
            return 1;
        }
        f.location_present = true;
    }
    return 0;
}

// Applies one NAME=VALUE; false (with a message) when either is unknown.
bool apply(Files& f, const std::string& assignment, bool& config, bool& location) {
    // The first '=' divides the text and later ones stay in the value: "a=b=c" gives the name "a"
    // and the value "b=c".
    const size_t eq = assignment.find('=');
    if (eq == std::string::npos) {
        std::fprintf(stderr, "qzcfg: expected NAME=VALUE, got '%s'\n", assignment.c_str());
        return false;
    }
    const std::string name = assignment.substr(0, eq), value = assignment.substr(eq + 1);
    const ConfigSetting* s = find_config_setting(name);
    if (!s) {
        std::fprintf(stderr, "qzcfg: no setting '%s' (qzcfg settings lists them)\n", name.c_str());
        return false;
    }
    // Name and value are both looked up before anything is stored, so a refused assignment leaves
    // the words and the flags as they were.
    const ConfigChoice* c = find_config_choice(*s, value);
    if (!c) {
        std::fprintf(stderr, "qzcfg: %s takes one of:", s->name);
        for (const ConfigChoice& k : s->choices) std::fprintf(stderr, " %s", k.name);
        std::fprintf(stderr, "\n");
        return false;
    }
    (s->in_save_location_file ? f.location : f.config)[size_t(s->word)] = c->value;
    (s->in_save_location_file ? location : config) = true;
    // The flags are raised here but never cleared, which lets main() pass one pair through several
    // assignments and call save() once at the end.
    return true;
}

int reset(const Files& f) {
    int rc = 0;
    // Both files are tried even when the first cannot be removed. A file that does not exist
    // counts as removed, so a second reset also succeeds.
    for (const std::string& p : {f.config_path, f.location_path}) {
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
            std::fprintf(stderr, "qzcfg: cannot remove %s: %s\n", p.c_str(), std::strerror(errno));
            rc = 1;
        }
    }
    return rc;
}

// The questions of "/qzcfg" in a terminal: a setting by number, then one of
// its choices; each change is written at once.
int interactive(Files& f) {
    const auto& settings = config_settings();
    for (;;) {
        show(f);
        std::printf("\n");
        for (size_t i = 0; i < settings.size(); ++i) std::printf("  %2zu  %s\n", i + 1, settings[i].name);
        std::printf("Number of the setting to change (Enter to finish): ");
        std::fflush(stdout);
        std::string line;
        if (!std::getline(std::cin, line) || line.empty()) return 0;
        // atoi gives 0 for text that is no number, and a negative number becomes a huge size_t.
        // The range test below refuses both and the questions start again.
        const size_t n = size_t(std::atoi(line.c_str()));
        if (n < 1 || n > settings.size()) continue;
        const ConfigSetting& s = settings[n - 1];
        std::printf("%s: %s\n", s.name, s.meaning);
        for (const ConfigChoice& c : s.choices) std::printf("    %-12s %s\n", c.name, c.meaning);
        std::printf("New value: ");
        std::fflush(stdout);
        if (!std::getline(std::cin, line)) return 0;
        bool config = false, location = false;
        // A refused value has already been reported by apply(); the loop shows the settings again.
        // An accepted change stays in f, so the next round starts from it.
        if (!apply(f, std::string(s.name) + "=" + line, config, location)) continue;
        if (int rc = save(f, config, location)) return rc;
        std::printf("Saved.\n\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!args.empty() && args[0] == "--version") {
        std::printf("qzcfg %s\n", QZ_VERSION);
        return 0;
    }
    FileSystem fs;
    std::string folder = fs.current_folder();
    bool started_by_runtime = false;
    if (!args.empty()) {
        std::string lower = args[0];
        // The copy in lower case serves only to recognise "/qzcfg" in any case; the folder and the
        // commands are taken from args[0] as typed. tolower needs a value in the range of unsigned
        // char, hence the cast.
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "/qzcfg") {
            started_by_runtime = true;
            args.erase(args.begin());
        } else if (args[0] != "show" && args[0] != "set" && args[0] != "reset" && args[0] != "settings") {
            // A first argument that is no command must be a folder, so a mistyped command is
            // reported as a missing folder. A folder called "set" has to be given as "./set".
            if (!fs.is_directory(args[0])) {
                std::fprintf(stderr, "qzcfg: no game folder %s\n", args[0].c_str());
                return 2;
            }
            folder = fs.canonical_path(args[0]);
            // With the folder taken off, the command is in args[0] whether or not a folder was
            // given: "GAME set threads=single" leaves two entries, and the assignments start at
            // index 1.
            args.erase(args.begin());
        }
    }
    Files f = load(folder);
    if (started_by_runtime) {
        // Input and output must both be terminals. With either one redirected the questions would
        // wait unseen or read unintended input, so the settings are only shown. Further arguments
        // after "/qzcfg" are ignored.
        if (::isatty(0) && ::isatty(1)) return interactive(f);
        show(f);
        return 0;
    }
    const std::string command = args.empty() ? "show" : args[0];
    if (command == "show" && args.size() <= 1) {
        show(f);
        return 0;
    }
    if (command == "settings" && args.size() == 1) {
        list_settings();
        return 0;
    }
    if (command == "reset" && args.size() == 1) return reset(f);
    if (command == "set" && args.size() >= 2) {
        bool config = false, location = false;
        for (size_t i = 1; i < args.size(); ++i)
            if (!apply(f, args[i], config, location)) return 2;
        if (int rc = save(f, config, location)) return rc;
        show(f);
        return 0;
    }
    std::fputs(kUsage, stderr);
    return 2;
}
