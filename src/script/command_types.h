// The handler contract shared by every command: a function without
// parameters that returns 0 to go on with the next instruction of the same
// task, or any other value (-1 after a reported error) to stop the task for
// this pass.
#pragma once

namespace qz {

using CommandHandler = int (*)();

inline constexpr int kOpcodeSlots = 119;

}  // namespace qz
