// Loop programs: the fast path of a while loop (BLOCK_BEGIN ...
// BLOCK_CONTINUE BLOCK_END) or a counted loop (LOOP ... LOOP_END) whose body
// holds only assignments to integer and float variables of simple shapes,
// calls, if blocks (with elif and else) around them, break and continue
// with a constant count, and loops of the same kind inside (each through
// its own fast path). Its variables are checked once when the
// loop is entered (number, type, dimensions), and its rounds then run over
// the variables' storage directly, instruction by instruction as the
// scheduler would run them, with the task's position, its block stack and
// the evaluator's facts made exact whenever control leaves the program. A
// call whose values are all numbers and whose routine is a few such
// assignments and then its return is run by the program itself (the call,
// the assignments and the return); any other call runs through its own
// fast path and the routine through the fast paths of its instructions,
// and the program goes on after it only when the routine has returned
// there and nothing else happened, else control leaves the program where
// the routine stopped.
#pragma once
#include <bit>
#include <cstdint>
#include <memory>

#include "script/cached_body.h"
#include "script/evaluator_cached.h"

namespace qz {

struct ScriptBody;
struct CachedExpr;
struct Task;
struct LoopProgram;

// Builds the program of the while loop whose head (BLOCK_BEGIN) is at
// `head` and whose BLOCK_END is at `end`; null when the loop does not
// qualify. `decode_call` decodes the fast path of a CALL in the body,
// `decode_loop` that of a BLOCK_BEGIN (a while loop inside the body).
std::shared_ptr<LoopProgram> decode_loop_program(ScriptBody& body, uint32_t head, uint32_t end,
                                                 const CachedExpr& condition, CachedDecoder decode_call,
                                                 CachedDecoder decode_loop);

// Builds the program of the counted loop whose body runs from `first` up to
// its LOOP_END at `loop_end`; null when the loop does not qualify.
std::shared_ptr<LoopProgram> decode_counted_program(ScriptBody& body, uint32_t first, uint32_t loop_end,
                                                    CachedDecoder decode_call, CachedDecoder decode_loop);

// Builds the program of the routine whose entry is instruction `entry`:
// its instructions up to its first return outside its blocks, of the kinds
// a loop's body may hold, and returns (through their own fast paths, made
// by `decode_return`); null when the routine does not qualify.
std::shared_ptr<LoopProgram> decode_routine_program(ScriptBody& body, uint32_t entry, CachedDecoder decode_call,
                                                    CachedDecoder decode_loop, CachedDecoder decode_return);

// The count of BLOCK_BREAK, BLOCK_CONTINUE, LOOP_BREAK and LOOP_CONTINUE:
// absent (1) or a constant whose facts the instruction leaves
// (flow_cached.cpp); false when the general handler must fetch it.
struct CountArgument {
    int64_t n = 1;
    bool evaluated = false;  // the constant was given: its facts are left
    CachedExpr expr;
};
bool decode_count_argument(CachedDecodeContext& c, CountArgument& out);
// Leaves the evaluator's facts as the count's fetch leaves them.
void commit_count_facts(const CountArgument& count);

// The fast path of a LOOP (flow_cached.cpp): the general handler, then the
// rounds through the loop's program when its body qualifies.
bool decode_loop_start(CachedDecodeContext& c, DispatchEntry& entry);
// Whether a LOOP's decoded fast path runs its rounds through a program.
bool loop_start_has_program(const void* decoded);

enum class LoopResult {
    kUnusable,  // a variable is not as at load: nothing was changed, run the loop the usual way
    kLeft,      // the task's state is exact at an instruction boundary: the scheduler goes on from pc
};

// The values of a call or return when all of them are numbers, read from
// its decoded form (flow_cached.cpp), so that a loop program can run the
// call and the return at its routine's entry itself. A float value is
// carried as the bits of its double (float_bits) wherever values travel as
// integers.
struct PassView {
    uint8_t count = 0;  // the value count the frame records
    bool write_values = false;
    uint8_t n = 0;  // values written: 0 .. n - 1
    uint32_t floats = 0;  // bit i: value i is a float
    const CachedExpr* const* expr = nullptr;  // per value; null: the constant in k
    const int64_t* k = nullptr;
    const CachedFacts* facts = nullptr;  // the facts the evaluations leave; null: unchanged
};

inline int64_t float_bits(double d) { return std::bit_cast<int64_t>(d); }
inline double bits_float(int64_t b) { return std::bit_cast<double>(b); }

// Writes values 0 .. n - 1 of a pass into one side of a frame: each into
// the integers or, when its bit in `floats` is set, the floats.
inline void write_numbers(size_t n, uint32_t floats, const int64_t* v, int64_t* ints, double* fl,
                          uint8_t* given) {
    for (size_t i = 0; i < n; ++i) {
        if (floats >> i & 1)
            fl[i] = bits_float(v[i]);
        else
            ints[i] = v[i];
        given[i] = 1;
    }
}

struct CallView {
    PassView pass;
    uint32_t label = 0;  // resolved at load
    int32_t return_index = 0;
    int32_t line = 0;
};

// False when the call's values are not all numbers.
bool call_view(const void* call_decoded, CallView& out);
// The same for a return's decoded form.
bool return_view(const void* return_decoded, PassView& out);
// The program of the routine at label `label` (null: none), built when
// first asked for and again after any cached form has been rebuilt.
const LoopProgram* routine_program(uint32_t label);
// The return at instruction `entry` of a loaded body, when it has a fast
// path whose values are all numbers.
bool entry_return_view(const ScriptBody& body, int32_t entry, PassView& out);

// Runs the rounds of a loop whose head has just run with its condition
// true (the block is open, pc at the first body instruction), or of a
// counted loop whose LOOP_END has just begun another round. When a call
// inside yields, its value goes to `yield` (else 0) and the result is kLeft.
LoopResult run_loop_program(const LoopProgram& program, Task& task, int& yield);

// Runs a routine a call has just entered (pc at its entry, the call level
// its own) through its program, until control leaves it: through its
// return, or where the general way must go on. A call inside that yields
// leaves its value in `yield`.
LoopResult run_routine_program(const LoopProgram& program, Task& task, int& yield);

// Whether a loop or routine program is running now (further up the stack).
bool programs_running();

}  // namespace qz
