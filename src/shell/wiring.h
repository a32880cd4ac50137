// Connects the subsystems that exist to the shell's hooks: storage, the
// compiled script set, the scheduler, the variable store and the error
// reporter. qzrun calls install_runtime_hooks() before run_program().
#pragma once

namespace qz {

void install_runtime_hooks();

}  // namespace qz
