// The one list of every opcode and the handler that carries it out, across
// all subsystems. It sits above them so that it can name every handler while
// the virtual machine itself depends on none of them.
#pragma once

namespace qz {

// Fills the machine's command table: every slot first gets the
// invalid-command handler, then the assigned opcodes get their handlers.
// Idempotent.
void fill_command_table();

}  // namespace qz
