// Loop programs: the fast path of a while loop (BLOCK_BEGIN ... BLOCK_CONTINUE
// BLOCK_END) whose body holds only assignments to integer and float
// variables of simple shapes and calls. Its variables are checked once when
// the loop is entered (number, type, dimensions), and its rounds then run
// over the variables' storage directly, instruction by instruction as the
// scheduler would run them, with the task's position and the evaluator's
// facts made exact whenever control leaves the program. A call runs through
// its own fast path; the program goes on after it only when the routine
// has returned at once (it starts with its return) and nothing else
// happened, else control leaves the program at the routine's entry.
#pragma once
#include <cstdint>
#include <memory>

#include "script/cached_body.h"

namespace qz {

struct ScriptBody;
struct CachedExpr;
struct Task;
struct LoopProgram;

// Builds the program of the while loop whose head (BLOCK_BEGIN) is at
// `head` and whose BLOCK_END is at `end`; null when the loop does not
// qualify. `decode_call` decodes the fast path of a CALL in the body.
std::shared_ptr<LoopProgram> decode_loop_program(ScriptBody& body, uint32_t head, uint32_t end,
                                                 const CachedExpr& condition, CachedDecoder decode_call);

enum class LoopResult {
    kUnusable,  // a variable is not as at load: nothing was changed, run the loop the usual way
    kLeft,      // the task's state is exact at an instruction boundary: the scheduler goes on from pc
};

// Runs the rounds of a loop whose head has just run with its condition
// true (the block is open, pc at the first body instruction). When a call
// inside yields, its value goes to `yield` (else 0) and the result is kLeft.
LoopResult run_loop_program(const LoopProgram& program, Task& task, int& yield);

}  // namespace qz
