// Fuzzes the disassembler with arbitrary script-body files inside an
// otherwise valid set: bad offsets, lengths, targets and bytecode must give
// a text form or a clear error, never a crash.
#include <cstdint>
#include <string>

#include "asm/asm_assembler.h"
#include "asm/asm_disassembler.h"
#include "format/qbn_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const qz::CompiledSetModel base = [] {
        qz::CompiledSetModel m;
        std::vector<qz::AsmDiagnostic> d;
        qz::assemble_project(qz::asm_input_from_memory("script \"m.qzs\"\nint n\ntext s\n",
                                                       {{"m.qzs", "SYSTEM_START:\nA:\nreturn\n"}}),
                             m, d);
        return m;
    }();
    qz::CompiledSetModel m = base;
    qz::ScriptBodyModel body;
    if (!qz::read_script_body(qz::Bytes(data, size), body)) return 0;
    m.bodies[0] = std::move(body);
    qz::DisassembledProject dis;
    std::string error;
    qz::disassemble_set(m, dis, error);
    return 0;
}
