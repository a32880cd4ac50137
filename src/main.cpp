// qzrun entry point: reads the command line, chooses the platform backend
// and hands over to the shell.
#include <cstdio>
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
    if (options.headless) {
        auto headless = std::make_unique<qz::HeadlessPlatform>();
        if (!options.input_file.empty() && !headless->load_input_script(options.input_file, error)) {
            std::fprintf(stderr, "qzrun: %s\n", error.c_str());
            return qz::kExitUsage;
        }
        backend = std::move(headless);
    } else {
        backend = qz::create_sdl2_platform();
    }
    qz::install_runtime_hooks();
    return qz::run_program(options, *backend, args);
}
