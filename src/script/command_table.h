// The 119-slot opcode table as the machine sees it: the handler that the
// loader binds for each opcode byte. Slots without a command keep the
// invalid-command handler (error 900050, fatal). Which handler carries out
// each opcode is decided in one place above every subsystem, the shell's
// opcode table (shell/opcode_table.h), which fills this one at start-up.
#pragma once
#include <array>
#include <cstdint>

#include "script/command_types.h"

namespace qz {

// Puts the invalid-command handler into every slot.
void clear_command_table();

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
