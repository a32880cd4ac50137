// The Unix command line of qzrun:
//   qzrun [GAME_FOLDER] [ARGUMENT...] [--headless] [--frames N]
//         [--screenshot FILE.png] [--dump-state FILE.json] [--input FILE]
//         [--audio-out FILE.wav] [--seed N] [--help] [--version]
// Positional words that begin with '/' and are a switch of the runtime
// ("/qzcfg", "/info" in any letter case, or a one-letter switch such as
// "/s" or "/p", optionally followed by ':' and a value) are game arguments,
// not folders. The first other positional word before any switch is the
// game folder; the remaining words are game arguments. "--" ends the
// options: every word after it is positional.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qz {

// The random seed of a headless run that names none.
inline constexpr uint32_t kHeadlessSeed = 1;

struct Options {
    std::string game_folder;  // as given; empty = choose automatically
    // Index of the game folder in the argument list, -1 when none was given.
    int game_folder_index = -1;
    std::vector<std::string> game_arguments;
    bool headless = false;
    bool frames_given = false;
    uint64_t frames = 0;
    std::string screenshot;
    std::string dump_state;
    std::string input_file;
    // Headless only: the sound that would have been heard, as a WAV file.
    std::string audio_out;
    // Seed of the scripts' random numbers; headless runs without one use
    // kHeadlessSeed so that they repeat exactly.
    bool seed_given = false;
    uint32_t seed = 0;
    bool help = false;
    bool version = false;
};

// False with a message in `error` when the command line is malformed.
bool parse_command_line(const std::vector<std::string>& args, Options& out, std::string& error);
std::string usage_text();
std::string version_text();

// True for the runtime switches that are game arguments (see above).
bool is_runtime_switch(const std::string& word);

}  // namespace qz
