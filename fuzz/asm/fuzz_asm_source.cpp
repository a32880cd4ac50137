// Fuzzes the assembler with arbitrary script text. Whatever assembles must
// disassemble, and the disassembly must assemble to the same files.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "asm/asm_assembler.h"
#include "asm/asm_disassembler.h"

namespace {
// Declares scalars of each of the three types, plus a two-dimensional int array and a text array,
// so fuzzed code has variables to name.
const char* kProject =
    "script \"main.qzs\"\nscript \"b.qzs\"\nint n = 1\nfloat f = 2.5\ntext s = \"x\"\nint a[3, 4]\ntext t[5]\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    qz::CompiledSetModel m;
    std::vector<qz::AsmDiagnostic> d;
    // Only main.qzs is fuzzed; b.qzs stays fixed and supplies label B in a second script. Text the
    // assembler rejects ends the run here, so later failures abort.
    if (!qz::assemble_project(qz::asm_input_from_memory(kProject, {{"main.qzs", text}, {"b.qzs", "B:\nreturn\n"}}), m,
                              d))
        return 0;
    qz::DisassembledProject dis;
    std::string error;
    if (!qz::disassemble_set(m, dis, error)) std::abort();
    // Keyed by script name, the form asm_input_from_memory takes its sources in.
    std::map<std::string, std::string> sources(dis.scripts.begin(), dis.scripts.end());
    qz::CompiledSetModel again;
    if (!qz::assemble_project(qz::asm_input_from_memory(dis.project_text, sources), again, d)) std::abort();
    // An empty result means no differences.
    if (!qz::compare_compiled_sets(m, again).empty()) std::abort();
    return 0;
}
