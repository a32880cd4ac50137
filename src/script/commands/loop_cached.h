// Loop programs: the fast path of a while loop (BLOCK_BEGIN ... BLOCK_CONTINUE
// BLOCK_END) whose body holds only assignments to integer and float
// variables of simple shapes. Its variables are checked once when the loop
// is entered (number, type, dimensions), and its rounds then run over the
// variables' storage directly, instruction by instruction as the scheduler
// would run them, with the task's position and the evaluator's facts made
// exact whenever control leaves the program.
#pragma once
#include <cstdint>
#include <memory>

namespace qz {

struct ScriptBody;
struct CachedExpr;
struct Task;
struct LoopProgram;

// Builds the program of the while loop whose head (BLOCK_BEGIN) is at
// `head` and whose BLOCK_END is at `end`; null when the loop does not
// qualify.
std::shared_ptr<LoopProgram> decode_loop_program(const ScriptBody& body, uint32_t head, uint32_t end,
                                                 const CachedExpr& condition);

enum class LoopResult {
    kUnusable,  // a variable is not as at load: nothing was changed, run the loop the usual way
    kLeft,      // the task's state is exact at an instruction boundary: the scheduler goes on from pc
};

// Runs the rounds of a loop whose head has just run with its condition
// true (the block is open, pc at the first body instruction).
LoopResult run_loop_program(const LoopProgram& program, Task& task);

}  // namespace qz
