// The command catalog: the one table of every command the runtime carries
// out, with its opcode, its name and its declared arguments in id order.
// The command list qzc.qbn is written from it, the assembler and the
// disassembler read it, and tests and the runtime can look commands up in
// it by name or opcode.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/records.h"

namespace qz {

// Argument kinds as the argument fetch understands them.
inline constexpr uint8_t kArgNumber = 0;
inline constexpr uint8_t kArgText = 1;
inline constexpr uint8_t kArgRaw = 2;

struct CatalogArgument {
    std::string name;
    uint8_t kind = kArgNumber;
    uint8_t range_code = 0;
    // The range code is our choice: the command's description gives the
    // accepted values in words, not as a code.
    bool range_chosen = false;
    // The argument names a variable that receives a result; a plain
    // variable there is written as a target reference.
    bool is_target = false;
    // A placeholder for an id the command does not read.
    bool unused = false;
    // Control-flow target: the record's length field holds an instruction
    // index instead of bytecode.
    bool is_jump_target = false;
};

struct CatalogCommand {
    uint8_t opcode = 0;
    std::string name;      // the name written to qzc.qbn
    std::string asm_name;  // unique name in assembler text (often the same)
    std::vector<CatalogArgument> args;  // index = argument id

    // Id of the argument called `arg_name`, or -1.
    int find_argument(std::string_view arg_name) const;
};

// The 92 assigned commands, by ascending opcode.
const std::vector<CatalogCommand>& command_catalog();

// Lookup by opcode (nullptr for an unassigned opcode) and by assembler name
// (case-sensitive; the shared names NOP and CHECKED_NOP find opcodes 9 and 7).
const CatalogCommand* find_catalog_command(int opcode);
const CatalogCommand* find_catalog_command(std::string_view asm_name);

// Number of command records qzc.qbn carries: the highest assigned opcode + 1.
int catalog_command_count();

// The declarations of qzc.qbn, indexed by opcode. Opcodes without a command
// get the name "RESERVED_<n>" and no arguments.
std::vector<CommandDecl> catalog_command_decls();

// The errno texts (0..36) written after the command records.
const std::array<std::string, 37>& catalog_errno_texts();

}  // namespace qz
