// The disassembler: turns a compiled script set back into the assembler's
// text form, a project file plus one source file per script, so that
// assembling the result gives the same compiled files again.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "format/qbn_model.h"

namespace qz {

struct DisassembledProject {
    std::string project_text;
    // Script sources by the relative path the project file names (UTF-8, '/').
    std::vector<std::pair<std::string, std::string>> scripts;
    // What could not be given back exactly (foreign sets only).
    std::vector<std::string> warnings;
};

// Disassembles `model`. The result is checked by assembling it again;
// instructions whose readable form would not give the same bytes are
// written field by field instead.
bool disassemble_set(const CompiledSetModel& model, DisassembledProject& out, std::string& error);

// Reads every file of a compiled set through `read_file` (given names such
// as "qzbin\\qzc.qbn"; false when the file is missing).
bool read_compiled_set(const std::function<bool(const std::string& name, std::vector<uint8_t>& data)>& read_file,
                       CompiledSetModel& out, std::string& error);

// Compares two models file by file through the writer; returns the names of
// the files whose bytes differ.
std::vector<std::string> compare_compiled_sets(const CompiledSetModel& a, const CompiledSetModel& b);

}  // namespace qz
