// Files in and out of the assembler tools: a compiled set packed into an
// archive, a compiled set read from a folder or an archive, and a
// disassembly written as a project folder.
#pragma once
#include <filesystem>
#include <string>

#include "asm/asm_disassembler.h"
#include "format/qbn_model.h"

namespace qz {

// Writes every file of the set into one pack archive under the names
// qzbin\*.qbn. False with `error` set on failure.
bool write_compiled_set_pack(const CompiledSetModel& model, const std::filesystem::path& pack_file,
                             std::string* error = nullptr);

// Reads a compiled set from a game folder (its loose qzbin/ files and its
// archives, as the runtime finds them), a qzbin folder, a pack archive, or
// a program file with an appended archive.
bool read_compiled_set_from(const std::filesystem::path& input, CompiledSetModel& out, std::string& error);
// The game-folder case alone: through the runtime's file source chain.
bool read_compiled_set_from_game(const std::filesystem::path& folder, CompiledSetModel& out, std::string& error);

// Writes project.qzp and the scripts under `folder`. Script paths that
// would leave the folder are refused.
bool write_disassembly(const DisassembledProject& project, const std::filesystem::path& folder, std::string& error);

}  // namespace qz
