// qzdis: turns a compiled script set (a game folder, its qzbin folder or a
// pack archive) back into the assembler's text form.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "asm/asm_disassembler.h"
#include "asm/asm_output.h"

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: qzdis GAME_FOLDER|QZBIN_FOLDER|PACK.qpf [-o OUT_FOLDER]\n"
                 "  Writes OUT_FOLDER/project.qzp and one source file per script.\n"
                 "  Without -o everything is printed to standard output.\n");
}

}  // namespace

// Exit codes: 0 for success, 1 when reading, disassembling or writing fails, 2 for a bad command
// line. Each stage fills its output for the next and runs only if the one before succeeded.
int main(int argc, char** argv) {
    std::string input, out_folder;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-o" && i + 1 < argc) out_folder = argv[++i];
        else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            // Reached by every other word starting with '-', including a lone "-" and an -o with
            // no folder after it.
            std::fprintf(stderr, "qzdis: unknown option %s\n", a.c_str());
            usage();
            return 2;
        } else if (input.empty()) input = a;
        else {
            usage();
            return 2;
        }
    }
    if (input.empty()) {
        usage();
        return 2;
    }
    qz::CompiledSetModel model;
    std::string error;
    if (!qz::read_compiled_set_from(input, model, error)) {
        std::fprintf(stderr, "qzdis: %s\n", error.c_str());
        return 1;
    }
    qz::DisassembledProject out;
    if (!qz::disassemble_set(model, out, error)) {
        std::fprintf(stderr, "qzdis: %s\n", error.c_str());
        return 1;
    }
    // Warnings do not stop the run or change the exit code. They go to stderr so they never mix
    // with the source text that may follow on stdout.
    for (const auto& w : out.warnings) std::fprintf(stderr, "qzdis: warning: %s\n", w.c_str());
    if (out_folder.empty()) {
        // Each text gets a "// ==== path" line in front, which marks where one file ends and the
        // next begins in the single stream.
        std::printf("// ==== project.qzp\n%s", out.project_text.c_str());
        for (const auto& [path, text] : out.scripts) std::printf("// ==== %s\n%s", path.c_str(), text.c_str());
        return 0;
    }
    if (!qz::write_disassembly(out, out_folder, error)) {
        std::fprintf(stderr, "qzdis: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
