/*
 * Maps opcode bytes to handlers, with the invalid-command handler standing in for unassigned slots
 * and out-of-range opcodes so that a lookup returns something callable.
 */
#include "script/command_table.h"
#include "script/scheduler.h"

#include "base/report.h"

namespace qz {

namespace {

// Every slot starts with the invalid-command handler; the shell's opcode
// table sets the assigned ones at start-up.
std::array<CommandHandler, kOpcodeSlots> g_table = [] {
    std::array<CommandHandler, kOpcodeSlots> t{};
    t.fill(invalid_command_handler);
    return t;
}();

}  // namespace

int invalid_command_handler() {
    report_error_at(kErrInvalidCommand, true);
    return -1;
}

int NOP() { return 0; }

void clear_command_table() { g_table.fill(invalid_command_handler); }

CommandHandler command_handler(uint8_t opcode) {
    if (opcode >= kOpcodeSlots) return invalid_command_handler;
    CommandHandler h = g_table[opcode];
    // A slot can be null only before the table's initialiser has run, for instance during another
    // unit's static initialisation.
    return h ? h : invalid_command_handler;
}

void set_command_handler(uint8_t opcode, CommandHandler handler) {
    if (opcode >= kOpcodeSlots) return;
    g_table[opcode] = handler ? handler : invalid_command_handler;
}

int opcode_of_handler(CommandHandler handler) {
    // Scans upwards, so a handler held in slots 5 and 9 yields 5.
    for (int op = 0; op < kOpcodeSlots; ++op)
        if (g_table[static_cast<size_t>(op)] == handler) return op;
    return -1;
}

}  // namespace qz
