// The control-flow and task commands: jumps, calls, returns, conditional
// blocks, counted loops, task creation and removal, task queries, waits and
// the program exit. Each is a command handler bound to its opcode slot.
#pragma once
#include <cstdint>

namespace qz {

// Opcodes of these commands.
inline constexpr int kOpElseIf = 11;
inline constexpr int kOpExitProgram = 14;
inline constexpr int kOpJump = 43;
inline constexpr int kOpCall = 44;
inline constexpr int kOpBlockBegin = 45;
inline constexpr int kOpBlockSkipToEnd = 46;
inline constexpr int kOpBlockBreak = 47;
inline constexpr int kOpBlockContinue = 48;
inline constexpr int kOpBlockEnd = 49;
inline constexpr int kOpLoop = 56;
inline constexpr int kOpLoopBreak = 57;
inline constexpr int kOpLoopContinue = 58;
inline constexpr int kOpLoopEnd = 59;
inline constexpr int kOpReturn = 77;
inline constexpr int kOpTask = 93;
inline constexpr int kOpTaskEnd = 94;
inline constexpr int kOpTaskInfo = 95;
inline constexpr int kOpWait = 102;

int ELSE_IF();
int EXIT_PROGRAM();
int JUMP();
int CALL();
int BLOCK_BEGIN();
int BLOCK_SKIP_TO_END();
int BLOCK_BREAK();
int BLOCK_CONTINUE();
int BLOCK_END();
int LOOP();
int LOOP_BREAK();
int LOOP_CONTINUE();
int LOOP_END();
int RETURN();
int TASK();
int TASK_END();
int TASK_INFO();
int WAIT();

// Registers the fast paths of these commands over the cached form
// (flow_cached.cpp); done once at static initialisation.
void register_flow_fast_paths();

}  // namespace qz
