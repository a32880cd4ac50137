// qzrun entry point: reads the command line, chooses the platform backend
// and hands over to the shell.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/headless/headless_platform.h"
#include "platform/sdl2/sdl2_platform.h"
#include "shell/command_line.h"
#include "shell/shell.h"
#include "shell/wiring.h"

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

    qz::Options options;
    std::string error;
    if (!qz::parse_command_line(args, options, error)) {
        std::fprintf(stderr, "qzrun: %s\n\n%s", error.c_str(), qz::usage_text().c_str());
        return qz::kExitUsage;
    }
    if (options.help) {
        std::fputs(qz::usage_text().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::fputs(qz::version_text().c_str(), stdout);
        return 0;
    }

    std::unique_ptr<qz::Platform> backend;
    qz::HeadlessPlatform* headless_backend = nullptr;
    std::string audio_out;
    if (options.headless) {
        auto headless = std::make_unique<qz::HeadlessPlatform>();
        if (!options.input_file.empty() && !headless->load_input_script(options.input_file, error)) {
            std::fprintf(stderr, "qzrun: %s\n", error.c_str());
            return qz::kExitUsage;
        }
        if (!options.audio_out.empty()) {
            // The game folder becomes the working folder before the sound
            // starts: the name is taken from where the program was started.
            std::error_code ec;
            audio_out = std::filesystem::absolute(options.audio_out, ec).string();
            if (ec) audio_out = options.audio_out;
            headless->set_audio_capture_file(audio_out);
        }
        headless_backend = headless.get();
        backend = std::move(headless);
    } else {
        // Without a display SDL may still start on a driver nobody can see;
        // say how to play without one instead of leaving the user waiting.
        auto unset = [](const char* name) {
            const char* v = std::getenv(name);
            return !v || !*v;
        };
        if (unset("DISPLAY") && unset("WAYLAND_DISPLAY") && unset("SDL_VIDEODRIVER"))
            std::fprintf(stderr,
                         "qzrun: no display found (DISPLAY and WAYLAND_DISPLAY are not set); the window may not be "
                         "visible.\n       To play without a display: qzrun --headless --frames 300 --screenshot "
                         "shot.png\n");
        backend = qz::create_sdl2_platform(&error);
        if (!backend) {
            std::fprintf(stderr, "qzrun: %s\n", error.c_str());
            return qz::kExitStartupFailed;
        }
    }
    qz::install_runtime_hooks();
    int status = qz::run_program(options, *backend, args);
    if (headless_backend && !audio_out.empty()) {
        std::string why = headless_backend->audio_capture_error();
        if (why.empty() && !headless_backend->audio_capture_opened()) {
            // Sound was off (or the run ended before it started): nothing
            // was heard, and the file says so.
            qz::WavWriter empty;
            if (!empty.open(audio_out, 44100, 2) || !empty.close()) why = empty.error();
        }
        if (!why.empty()) {
            std::fprintf(stderr, "qzrun: cannot write the audio output %s: %s\n", audio_out.c_str(), why.c_str());
            if (status == 0) status = 1;
        }
    }
    return status;
}
