// qzasm: assembles a project (project file plus script sources) into a
// compiled script set.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "asm/asm_assembler.h"
#include "asm/asm_output.h"
#include "asm/command_catalog.h"
#include "format/qbn_writer.h"

namespace {

// Text goes to stderr, which leaves stdout to the --commands listing. The exit code is the
// caller's choice: 0 after -h, 2 after a bad command line.
void usage() {
    std::fprintf(stderr,
                 "usage: qzasm PROJECT.qzp [-o GAME_FOLDER] [--loose | --pack FILE.qpf]\n"
                 "  Assembles the project and its scripts into a compiled script set.\n"
                 "  -o GAME_FOLDER  where to write (default: the project's folder)\n"
                 "  --loose         write the loose files GAME_FOLDER/qzbin/*.qbn\n"
                 "  --pack FILE     write the compiled set packed into FILE (a .qpf archive)\n"
                 "  Without --loose or --pack the set is packed into GAME_FOLDER/qzbin.qpf.\n"
                 "usage: qzasm --commands\n"
                 "  Lists every command with its arguments (id, name, kind, range code).\n");
}

// The catalog in the form the language documentation shows it.
void print_commands() {
    for (const auto& c : qz::command_catalog()) {
        std::printf("%3d %s", c.opcode, c.asm_name.c_str());
        if (c.asm_name != c.name) std::printf(" (%s)", c.name.c_str());
        std::printf(":");
        // Tracks the comma separately from i because unused arguments are skipped. With argument 0
        // unused and 1 and 2 in use, the line reads ": 1 x, 2 y": no leading comma, and the
        // numbers stay the real argument positions.
        bool first = true;
        for (size_t i = 0; i < c.args.size(); ++i) {
            const auto& a = c.args[i];
            if (a.unused) continue;
            std::printf("%s %zu %s", first ? "" : ",", i, a.name.c_str());
            first = false;
            // The jump test comes first, so a jump target shows ":target" whatever its kind. Kinds
            // other than text and raw get no mark.
            if (a.is_jump_target) std::printf(":target");
            else if (a.kind == qz::kArgText) std::printf(":text");
            else if (a.kind == qz::kArgRaw) std::printf(":raw");
            // Independent of the kind mark, so ":text:result" can occur.
            if (a.is_target) std::printf(":result");
            // Code 0 prints nothing; code 3 with range_chosen set prints "/3*".
            if (a.range_code) std::printf("/%d%s", a.range_code, a.range_chosen ? "*" : "");
        }
        std::printf("\n");
    }
}

}  // namespace

// Exit codes: 0 for success, 1 when reading, assembling or writing fails, 2 for a bad command
// line.
int main(int argc, char** argv) {
    std::string project, out_folder, pack_file;
    bool loose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // The bound check keeps argv[++i] inside the array. An -o that ends the line fails it and
        // falls through to the unknown-option branch.
        if (a == "-o" && i + 1 < argc) out_folder = argv[++i];
        else if (a == "--loose") loose = true;
        else if (a == "--pack" && i + 1 < argc) pack_file = argv[++i];
        else if (a == "--commands") {
            print_commands();
            return 0;
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "qzasm: unknown option %s\n", a.c_str());
            usage();
            return 2;
        } else if (project.empty()) project = a;
        else {
            usage();
            return 2;
        }
    }
    if (project.empty() || (loose && !pack_file.empty())) {
        usage();
        return 2;
    }
    bool read_ok = false;
    const qz::AsmInput input = qz::asm_input_from_file(project, &read_ok);
    if (!read_ok) {
        std::fprintf(stderr, "qzasm: cannot read %s\n", project.c_str());
        return 1;
    }
    qz::CompiledSetModel model;
    std::vector<qz::AsmDiagnostic> diags;
    const bool ok = qz::assemble_project(input, model, diags);
    // Printed before ok is tested, so messages from a successful run are shown too.
    for (const auto& d : diags) std::fprintf(stderr, "%s\n", d.text().c_str());
    if (!ok) return 1;
    if (out_folder.empty()) {
        // "proj/a.qzp" gives "proj"; a bare "a.qzp" has an empty parent, which becomes the current
        // folder.
        out_folder = std::filesystem::path(project).parent_path().string();
        if (out_folder.empty()) out_folder = ".";
    }
    std::string error;
    if (loose) {
        if (!qz::write_compiled_set(model, out_folder, &error)) {
            std::fprintf(stderr, "qzasm: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    // A path from --pack is used as given, without joining it to out_folder.
    if (pack_file.empty()) pack_file = (std::filesystem::path(out_folder) / "qzbin.qpf").string();
    if (!qz::write_compiled_set_pack(model, pack_file, &error)) {
        std::fprintf(stderr, "qzasm: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
