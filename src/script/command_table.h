// The 119-slot opcode table: the one place that tells which handler carries
// out each opcode. Slots without a command keep the invalid-command handler
// (error 900050, fatal).
#pragma once
#include <array>
#include <cstdint>

#include "script/command_types.h"

namespace qz {

// Fills the table: every slot first gets the invalid-command handler, then
// the assigned opcodes get their handlers. Idempotent.
void fill_command_table();

// The handler bound to an opcode byte; values 119..255 get the
// invalid-command handler.
CommandHandler command_handler(uint8_t opcode);

int invalid_command_handler();
int NOP();

// Replaces one slot's handler (tests and integration). Opcodes outside the
// table are ignored.
void set_command_handler(uint8_t opcode, CommandHandler handler);

// The opcode the table holds `handler` in (the first such slot), -1 if none.
int opcode_of_handler(CommandHandler handler);

}  // namespace qz
