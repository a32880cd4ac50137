/*
 * Sorts the words of the command line into an Options record and supplies the help and version
 * texts. parse_command_line makes one pass from left to right and takes each word as an option, a
 * runtime switch, the game folder or a game argument, with is_runtime_switch deciding the words
 * that begin with a slash. The first malformed word ends the pass with a message, and whatever was
 * stored before it stays in the record.
 */
#include "shell/command_line.h"

#include <cerrno>
#include <cstdlib>

#include "base/sjis.h"

namespace qz {

// Works on a lower-cased copy, so "/S" and "/s:1" both match. "/save" does not, because its third
// character is not ':', which lets an absolute path such as "/home/game" still be taken as the
// game folder.
bool is_runtime_switch(const std::string& w) {
    if (w.size() < 2 || w[0] != '/') return false;
    std::string l = to_lower_ascii_copy(w);
    if (l == "/qzcfg" || l == "/info") return true;
    bool letter = (l[1] >= 'a' && l[1] <= 'z');
    return letter && (l.size() == 2 || l[2] == ':');
}

std::string usage_text() {
    return "Usage: qzrun [GAME_FOLDER] [ARGUMENT...] [OPTIONS]\n"
           "Plays the game in GAME_FOLDER (default: the program's own folder when it\n"
           "holds a game, else the bundled demo).\n"
           "\n"
           "Options:\n"
           "  --headless            run without a display (virtual clock, scripted input)\n"
           "  --frames N            end after N frames\n"
           "  --screenshot FILE     write the main window's last frame as PNG at exit\n"
           "  --dump-state FILE     write the runtime state as JSON at exit\n"
           "  --input FILE          scripted input and dialog answers (headless only)\n"
           "  --audio-out FILE      write the sound that would have been heard as a\n"
           "                        16-bit WAV file (headless only)\n"
           "  --seed N              seed of the scripts' random numbers (0-4294967295);\n"
           "                        headless runs use 1 unless told, windowed runs the clock\n"
           "  --help                show this help and exit\n"
           "  --version             show the version and exit\n"
           "\n"
           "Runtime switches (any letter case, as the first game argument):\n"
           "  /info                 show the licence notices and exit\n"
           "  /qzcfg                start the configuration tool and exit\n"
           "\n"
           "Exit status: 0 normal end; 1 no game, start-up failed or a fatal error\n"
           "before the first frame; 2 malformed command line; 3 the game reported\n"
           "script errors (any error when headless, a fatal one in a window).\n";
}

std::string version_text() { return std::string("qzrun ") + QZ_VERSION + "\n"; }

bool parse_command_line(const std::vector<std::string>& args, Options& out, std::string& error) {
    out = Options{};
    bool options_ended = false;
    bool seen_positional = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!options_ended && a == "--") {
            options_ended = true;
            continue;
        }
        // A lone "-" has size 1, so it falls through and is treated as a positional word.
        if (!options_ended && a.size() > 1 && a[0] == '-') {
            std::string name = a, value;
            bool has_inline = false;
            // Only names with two dashes are split, and at the first '=': "--input=a=b" gives the
            // value "a=b", while "-h=1" stays whole and ends as an unknown option.
            if (size_t eq = a.find('='); a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
                name = a.substr(0, eq);
                value = a.substr(eq + 1);
                has_inline = true;
            }
            // Without an inline value this takes the next word and advances i past it, even when
            // that word starts with '-': "--input --headless" names a file "--headless" and does
            // not switch headless on. An empty value is refused in both forms, so an empty string
            // in Options can mean "not given".
            auto take_value = [&](std::string& into) {
                if (!has_inline) {
                    if (i + 1 >= args.size()) {
                        error = name + " needs a value";
                        return false;
                    }
                    value = args[++i];
                }
                if (value.empty()) {
                    error = name + " needs a non-empty value";
                    return false;
                }
                into = value;
                return true;
            };
            auto no_value = [&]() {
                if (has_inline) error = name + " takes no value";
                return !has_inline;
            };
            if (name == "--headless") {
                if (!no_value()) return false;
                out.headless = true;
            } else if (name == "--help" || name == "-h") {
                if (!no_value()) return false;
                out.help = true;
            } else if (name == "--version") {
                if (!no_value()) return false;
                out.version = true;
            } else if (name == "--frames" || name == "--seed") {
                std::string v;
                if (!take_value(v)) return false;
                // strtoull sets errno on overflow but does not clear it on success, so an old
                // value would make a good number fail.
                errno = 0;
                char* end = nullptr;
                unsigned long long n = std::strtoull(v.c_str(), &end, 10);
                const bool seed = name == "--seed";
                const unsigned long long limit = seed ? 0xFFFFFFFFull : (1ull << 62);
                // strtoull accepts leading spaces and a sign and would turn "-1" into a huge
                // number, hence the test for a leading digit. *end rejects trailing characters as
                // in "12x", and the limit keeps a seed of 4294967296 from becoming 0 in the cast
                // to 32 bits.
                if (v[0] < '0' || v[0] > '9' || errno || !end || *end || n > limit) {
                    error = seed ? "--seed needs a whole number from 0 to 4294967295, not '" + v + "'"
                                 : "--frames needs a whole number of frames, not '" + v + "'";
                    return false;
                }
                if (seed) {
                    out.seed_given = true;
                    out.seed = static_cast<uint32_t>(n);
                } else {
                    out.frames_given = true;
                    out.frames = n;
                }
            } else if (name == "--screenshot") {
                if (!take_value(out.screenshot)) return false;
            } else if (name == "--dump-state") {
                if (!take_value(out.dump_state)) return false;
            } else if (name == "--input") {
                if (!take_value(out.input_file)) return false;
            } else if (name == "--audio-out") {
                if (!take_value(out.audio_out)) return false;
            } else {
                error = "unknown option " + name;
                return false;
            }
            continue;
        }
        // A positional word.
        if (!options_ended && is_runtime_switch(a)) {
            seen_positional = true;
            out.game_arguments.push_back(a);
            continue;
        }
        if (!seen_positional) {
            seen_positional = true;
            // An empty game_folder means "choose automatically", so an empty word must not be
            // stored as a given folder.
            if (a.empty()) {
                error = "the game folder name is empty";
                return false;
            }
            out.game_folder = a;
            // Counts options and their values too: in "--frames 5 demo" the index is 2.
            out.game_folder_index = static_cast<int>(i);
        } else {
            out.game_arguments.push_back(a);
        }
    }
    // Tested after the loop so that --headless may also follow the option that needs it.
    if (!out.input_file.empty() && !out.headless) {
        error = "--input needs --headless";
        return false;
    }
    if (!out.audio_out.empty() && !out.headless) {
        error = "--audio-out needs --headless";
        return false;
    }
    return true;
}

}  // namespace qz
