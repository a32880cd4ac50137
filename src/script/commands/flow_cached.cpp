// Fast paths of the control-flow commands over the cached form, beside the
// general handlers in flow_commands.cpp: conditional blocks, counted-loop
// ends, and calls and returns with their parameters and results written
// straight into the call frames. Each fast path checks, before it changes
// anything, every condition under which the general handler would report an
// error or take another way (a depth at its limit, a label resolved only at
// run time, a body not loaded yet, an evaluation the cached form hands to
// the general evaluator); in all those cases the general handler runs the
// instruction. Like the general handlers they leave the argument slots of
// other commands alone: these commands' arguments are read from their
// decoded form, not from the slots.
#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime_state.h"
#include "script/cached_body.h"
#include "script/commands/flow_commands.h"
#include "script/commands/loop_cached.h"
#include "script/evaluator_cached.h"
#include "script/loader.h"
#include "script/scheduler.h"
#include "script/script_set.h"
#include "script/task.h"

namespace qz {

namespace {

Task& current() { return *scheduler_state().current_task; }

// The runtime state, reached once when the first fast path is decoded.
RuntimeState* g_runtime = nullptr;

bool decode_call(CachedDecodeContext& c, DispatchEntry& entry);
bool decode_block_begin(CachedDecodeContext& c, DispatchEntry& entry);

// ---- Conditional blocks -----------------------------------------------------

struct BlockForm {
    int32_t pc = 0;
    int32_t else_target = 0;
    int32_t end_target = 0;
    // A while loop: no else target, BLOCK_CONTINUE without arguments just
    // before the end, BLOCK_END at the end.
    bool loop = false;
    CachedExpr condition;
    // The loop's program when its body holds only simple assignments.
    std::shared_ptr<LoopProgram> program;
};

// BLOCK_BEGIN once, as the general handler does it. False when the general
// handler must run the instruction (nothing changed then).
inline bool begin_once(const BlockForm& f, Task& t) {
    if (t.block_depth + 1 >= kMaxBlockDepth) return false;
    BlockEntry& e = t.block_stack[size_t(t.block_depth)];
    e.loop_depth = uint8_t(t.loop_depth);
    e.head = f.pc;
    e.end = f.end_target;
    t.block_depth = int8_t(t.block_depth + 1);
    // As the general handler: the value counts even after a failed
    // evaluation (its error is reported and fatal).
    if (cached_as_int(f.condition) == 0) t.pc = f.else_target ? f.else_target : e.end;
    return true;
}

// Whether loops may run their rounds here instead of through the
// scheduler: exactly what the scheduler would do between instructions
// (count them in debug mode, choose the pause wrapper's table) must not be
// needed.
inline bool loop_runner_allowed() {
    const SchedulerState& st = scheduler_state();
    return !g_runtime->debug_mode && (st.keep_running_inactive || st.paused == 0);
}

// Runs a loop's rounds the way the scheduler would run them, without going
// back to it: the fast entries of the instructions from `lo` to `hi` - 1 in
// the task's current body, and the loop's own instruction at `head`
// (`head_step` does its work) whenever control comes back to it. Returns
// when control leaves the loop, meets an instruction without a fast path,
// moves to another body, when a fast path yields (its value is returned)
// or quitting is requested (0); the scheduler then goes on from `pc`.
template <class HeadStep>
int run_loop(Task& t, int32_t lo, int32_t hi, int32_t head, HeadStep head_step) {
    SchedulerState& st = scheduler_state();
    const std::atomic<bool>& quit = g_runtime->quit_requested;
    ScriptBody* const body = t.body;
    const DispatchEntry* const dispatch = body->dispatch.data();
    for (;;) {
        if (quit.load(std::memory_order_relaxed)) return 0;
        const int32_t k = t.pc;
        if (k == head) {
            t.pc = k + 1;
            st.current_pc = k;
            if (!head_step()) {
                // The general handler runs the loop's instruction.
                t.pc = k;
                return 0;
            }
            continue;
        }
        if (k < lo || k >= hi) return 0;
        const DispatchEntry& d = dispatch[k];
        if (!d.fast) return 0;
        t.pc = k + 1;
        st.current_pc = k;
        const int yield = d.fast(d.decoded);
        if (yield != 0) return yield;
        if (t.body != body) return 0;
    }
}

int block_begin_fast(const void* decoded) {
    const BlockForm& f = *static_cast<const BlockForm*>(decoded);
    Task& t = current();
    if (!begin_once(f, t)) return BLOCK_BEGIN();
    // A while loop whose condition held: its rounds run here.
    if (!f.loop || t.pc != f.pc + 1 || !loop_runner_allowed()) return 0;
    if (f.program) {
        int yield = 0;
        if (run_loop_program(*f.program, t, yield) == LoopResult::kLeft) return yield;
    }
    return run_loop(t, f.pc + 1, f.end_target, f.pc, [&] { return begin_once(f, t); });
}

// The bytecode a record points at, bounded as the general handlers bound
// it; false when it lies outside the expression data.
bool record_code(const ScriptBody& body, const ArgumentRecord& r, const uint8_t*& p, uint32_t& n) {
    const size_t size = body.expr_data.size();
    if (r.offset > size || r.length > size - r.offset) return false;
    p = body.expr_data.data() + r.offset;
    n = r.length;
    return true;
}

bool decode_block_begin(CachedDecodeContext& c, DispatchEntry& entry) {
    if (c.record_count() < 3) return false;
    const ArgumentRecord* r = c.records();
    const uint8_t* p;
    uint32_t n;
    if (!record_code(c.body, r[0], p, n)) return false;
    auto form = std::make_shared<BlockForm>();
    form->pc = int32_t(c.pc);
    form->else_target = int32_t(r[1].length);
    form->end_target = int32_t(r[2].length);
    const ScriptBody& b = c.body;
    const uint32_t end = r[2].length;
    form->loop = form->else_target == 0 && end > c.pc + 1 && end < b.instruction_count &&
                 b.opcodes[end - 1] == kOpBlockContinue && b.arg_counts[end - 1] == 0 &&
                 b.opcodes[end] == kOpBlockEnd;
    g_runtime = &runtime_state();
    form->condition = decode_cached_expression(p, n, r[0].eval_type, CachedEntry::Int);
    if (form->loop && form->condition.cached())
        form->program = decode_loop_program(c.body, c.pc, uint32_t(form->end_target), form->condition, &decode_call,
                                            &decode_block_begin);
    entry.fast = &block_begin_fast;
    entry.decoded = c.keep(std::move(form));
    return true;
}

struct ElseIfForm {
    int32_t else_target = 0;  // 0: the end of the innermost block
    CachedExpr condition;
};

int else_if_fast(const void* decoded) {
    const ElseIfForm& f = *static_cast<const ElseIfForm*>(decoded);
    Task& t = current();
    if (t.block_depth <= 0) return ELSE_IF();
    if (cached_as_int(f.condition) == 0)
        t.pc = f.else_target ? f.else_target : t.block_stack[size_t(t.block_depth - 1)].end;
    return 0;
}

// `else`: without records the general handler only checks the depth.
int else_plain_fast(const void*) {
    if (current().block_depth <= 0) return ELSE_IF();
    return 0;
}

bool decode_else_if(CachedDecodeContext& c, DispatchEntry& entry) {
    if (c.record_count() < 1) {
        entry.fast = &else_plain_fast;
        entry.decoded = nullptr;
        return true;
    }
    const ArgumentRecord* r = c.records();
    const uint8_t* p;
    uint32_t n;
    if (!record_code(c.body, r[0], p, n)) return false;
    auto form = std::make_shared<ElseIfForm>();
    form->else_target = c.record_count() >= 2 ? int32_t(r[1].length) : 0;
    form->condition = decode_cached_expression(p, n, r[0].eval_type, CachedEntry::Int);
    entry.fast = &else_if_fast;
    entry.decoded = c.keep(std::move(form));
    return true;
}

using CountForm = CountArgument;

}  // namespace

// Only argument id 0, a declared number without a range check, whose value
// is known at load.
bool decode_count_argument(CachedDecodeContext& c, CountArgument& form) {
    const int records = c.record_count();
    if (records == 0) return true;
    if (records != 1) return false;
    const CachedArgument& a = c.cached_args()[0];
    if (a.id != 0 || a.kind != 0 || a.range_code != 0 || !a.expr.constant) return false;
    form.n = a.expr.mode == kModeFloat ? double_to_int64(a.expr.value.f) : a.expr.value.i;
    form.evaluated = true;
    form.expr = a.expr;
    return true;
}

void commit_count_facts(const CountArgument& f) {
    if (f.evaluated) {
        // A constant names no element: the scratch is not read.
        CachedScratch s{};
        commit_cached_facts(f.expr, s);
    }
}

namespace {

// BLOCK_CONTINUE of the innermost block goes back to its head, a
// BLOCK_BEGIN: that instruction runs here at once when nothing could come
// between the two (no debug counting, no quit request, the command table in
// use), exactly as the scheduler would run it next.
int block_continue_fast(const void* decoded) {
    const CountForm& f = *static_cast<const CountForm*>(decoded);
    Task& t = current();
    if (f.n <= 0 || f.n > t.block_depth) return BLOCK_CONTINUE();
    commit_count_facts(f);
    const BlockEntry& e = t.block_stack[size_t(t.block_depth - f.n)];
    const int32_t head = e.head;
    t.pc = head;
    t.loop_depth = int8_t(std::min<int>(e.loop_depth, kMaxLoopDepth - 1));
    t.block_depth = int8_t(t.block_depth - f.n);
    SchedulerState& st = scheduler_state();
    RuntimeState& rs = *g_runtime;
    const ScriptBody* body = t.body;
    if (head >= 0 && uint32_t(head) < body->instruction_count && !rs.debug_mode &&
        (st.keep_running_inactive || st.paused == 0) && !rs.quit_requested.load(std::memory_order_relaxed)) {
        const DispatchEntry& d = body->dispatch[size_t(head)];
        if (d.fast == &block_begin_fast) {
            // Only the head runs here; a loop runner that holds this block
            // goes on with the rounds.
            t.pc = head + 1;
            st.current_pc = head;
            if (!begin_once(*static_cast<const BlockForm*>(d.decoded), t)) {
                t.pc = head;
                return 0;
            }
        }
    }
    return 0;
}

int block_break_fast(const void* decoded) {
    const CountForm& f = *static_cast<const CountForm*>(decoded);
    Task& t = current();
    if (f.n <= 0 || f.n >= t.block_depth + 1) return BLOCK_BREAK();
    commit_count_facts(f);
    t.block_depth = int8_t(t.block_depth - f.n + 1);
    const BlockEntry& e = t.block_stack[size_t(t.block_depth - 1)];
    t.pc = e.end;
    t.loop_depth = int8_t(std::min<int>(e.loop_depth, kMaxLoopDepth - 1));
    return 0;
}

int block_end_fast(const void*) {
    Task& t = current();
    if (t.block_depth <= 0) return BLOCK_END();
    t.block_depth = int8_t(t.block_depth - 1);
    t.block_stack[size_t(t.block_depth)].end = 0;
    return 0;
}

int block_skip_fast(const void*) {
    Task& t = current();
    if (t.block_depth <= 0) return BLOCK_SKIP_TO_END();
    t.pc = t.block_stack[size_t(t.block_depth - 1)].end;
    return 0;
}

// ---- Counted loops ----------------------------------------------------------

// LOOP_END once; false when the general handler must run it.
inline bool loop_end_once(Task& t) {
    if (t.loop_depth <= 0) return false;
    LoopEntry& e = t.loop_stack[size_t(t.loop_depth - 1)];
    if (e.count != -1 && e.iteration >= e.count) {
        t.loop_depth = int8_t(t.loop_depth - 1);
        e.iteration = 0;
        e.count = 0;
        e.body = 0;
        return true;
    }
    ++e.iteration;
    t.pc = e.body;
    t.block_depth = int8_t(std::min<int>(e.block_depth, kMaxBlockDepth - 1));
    return true;
}

// LOOP_END, with the program of its loop when the body qualifies.
struct LoopEndForm {
    std::shared_ptr<LoopProgram> program;
};

int loop_end_fast(const void* decoded) {
    Task& t = current();
    if (!loop_end_once(t)) return LOOP_END();
    // Another round of a loop whose body lies before this instruction: the
    // rounds run here.
    const int32_t self = scheduler_state().current_pc;
    const int32_t body = t.pc;
    if (body == self + 1 || body < 0 || body > self || !loop_runner_allowed()) return 0;
    const LoopEndForm& f = *static_cast<const LoopEndForm*>(decoded);
    if (f.program) {
        int yield = 0;
        if (run_loop_program(*f.program, t, yield) == LoopResult::kLeft) return yield;
    }
    return run_loop(t, body, self, self, [&] { return loop_end_once(t); });
}

// The body of a LOOP_END's loop: the LOOP nearest before it whose end is
// this instruction (another loop's body may run to it too; the program is
// used only when the running loop's body starts where it was built for).
bool decode_loop_end(CachedDecodeContext& c, DispatchEntry& entry) {
    if (c.record_count() != 0) return false;
    g_runtime = &runtime_state();
    auto form = std::make_shared<LoopEndForm>();
    const ScriptBody& b = c.body;
    // Bounded: a LOOP_END without its LOOP must not cost a scan of the
    // whole body at load.
    constexpr uint32_t kMaxBody = 1024;
    const uint32_t lowest = c.pc > kMaxBody ? c.pc - kMaxBody : 0;
    for (uint32_t k = c.pc; k-- > lowest;) {
        if (b.opcodes[k] != kOpLoop) continue;
        if (b.arg_counts[k] < 2 || b.args_of(k)[1].length != c.pc) continue;
        form->program = decode_counted_program(c.body, k + 1, c.pc, &decode_call, &decode_block_begin);
        break;
    }
    entry.fast = &loop_end_fast;
    entry.decoded = c.keep(std::move(form));
    return true;
}

int loop_break_fast(const void* decoded) {
    const CountForm& f = *static_cast<const CountForm*>(decoded);
    Task& t = current();
    if (f.n <= 0 || f.n > t.loop_depth) return LOOP_BREAK();
    commit_count_facts(f);
    LoopEntry& e = t.loop_stack[size_t(t.loop_depth - f.n)];
    t.pc = e.end;
    t.block_depth = int8_t(std::min<int>(e.block_depth, kMaxBlockDepth - 1));
    e.iteration = 0;
    e.count = 0;
    t.loop_depth = int8_t(t.loop_depth - f.n + 1);
    return 0;
}

int loop_continue_fast(const void* decoded) {
    const CountForm& f = *static_cast<const CountForm*>(decoded);
    Task& t = current();
    if (f.n <= 0 || f.n > t.loop_depth) return LOOP_CONTINUE();
    commit_count_facts(f);
    t.loop_depth = int8_t(t.loop_depth - f.n + 1);
    const LoopEntry& e = t.loop_stack[size_t(t.loop_depth - 1)];
    t.pc = e.end;
    t.block_depth = int8_t(std::min<int>(e.block_depth, kMaxBlockDepth - 1));
    return 0;
}

// LOOP, its count evaluated through the cached form when it is a plain
// number (else through the general handler); when the loop has begun its
// first round and its body qualifies, the rounds run through the loop's
// program (the state after LOOP is the one its LOOP_END leaves before any
// other round).
struct LoopStartForm {
    int32_t pc = 0;
    int32_t end = 0;
    // The count is record 0 (id 0, a number without a range check) and
    // the end record 1 (id 1, a target the fetch does not evaluate): the
    // fetch and the handler evaluate the count one after the other, and
    // the cached form does it once (the facts are the same).
    bool direct = false;
    CachedExpr count;
    std::shared_ptr<LoopProgram> program;
};

// LOOP as its handler runs it; false when the handler must run it
// (nothing changed then).
inline bool loop_start_once(const LoopStartForm& f, Task& t) {
    if (!f.direct || t.loop_depth + 1 >= kMaxLoopDepth || !cached_evaluation_ready()) return false;
    CachedScratch s;
    CachedCell c;
    if (!cached_number(f.count, c, s)) return false;
    commit_cached_facts(f.count, s);
    const int64_t count = f.count.mode == kModeFloat ? double_to_int64(c.f) : c.i;
    LoopEntry& e = t.loop_stack[size_t(t.loop_depth)];
    e.block_depth = uint8_t(t.block_depth);
    e.body = f.pc + 1;
    e.end = f.end;
    e.iteration = 1;
    e.count = count;
    t.loop_depth = int8_t(t.loop_depth + 1);
    if (count == 0) {
        e.iteration = 0;
        e.count = 0;
        t.pc = e.end;
    }
    return true;
}

int loop_start_fast(const void* decoded) {
    const LoopStartForm& f = *static_cast<const LoopStartForm*>(decoded);
    Task& t = current();
    const int rc = loop_start_once(f, t) ? 0 : LOOP();
    if (rc != 0 || t.pc != f.pc + 1 || !loop_runner_allowed() || !f.program) return rc;
    int yield = 0;
    // kUnusable changed nothing: the scheduler runs the body.
    run_loop_program(*f.program, t, yield);
    return yield;
}

template <CachedFastPath Fast, int Opcode>
bool decode_counted(CachedDecodeContext& c, DispatchEntry& entry) {
    // The count's kind and range code are those of the command's own
    // opcode, which the cached map was built for.
    if (c.body.opcodes[c.pc] != Opcode) return false;
    g_runtime = &runtime_state();
    auto form = std::make_shared<CountForm>();
    if (!decode_count_argument(c, *form)) return false;
    entry.fast = Fast;
    entry.decoded = c.keep(std::move(form));
    return true;
}

}  // namespace

bool loop_start_has_program(const void* decoded) {
    return static_cast<const LoopStartForm*>(decoded)->program != nullptr;
}

bool decode_loop_start(CachedDecodeContext& c, DispatchEntry& entry) {
    if (c.record_count() < 2) return false;
    const ScriptBody& b = c.body;
    const uint32_t end = c.records()[1].length;
    if (end <= c.pc || end >= b.instruction_count || b.opcodes[end] != kOpLoopEnd || b.arg_counts[end] != 0)
        return false;
    g_runtime = &runtime_state();
    auto form = std::make_shared<LoopStartForm>();
    form->pc = int32_t(c.pc);
    form->end = int32_t(end);
    const CachedArgument* a = c.cached_args();
    if (c.body.opcodes[c.pc] == kOpLoop && c.record_count() == 2 && a[0].id == 0 && a[0].kind == 0 &&
        a[0].range_code == 0 && a[0].expr.cached() && a[1].id == 1 && a[1].kind != 0 && a[1].kind != 1) {
        form->direct = true;
        form->count = a[0].expr;
    }
    form->program = decode_counted_program(c.body, c.pc + 1, end, &decode_call, &decode_block_begin);
    if (!form->program && !form->direct) return false;
    entry.fast = &loop_start_fast;
    entry.decoded = c.keep(std::move(form));
    return true;
}

namespace {

// Commands whose only argument is none at all.
template <CachedFastPath Fast>
bool decode_plain(CachedDecodeContext& c, DispatchEntry& entry) {
    if (c.record_count() != 0) return false;
    g_runtime = &runtime_state();
    entry.fast = Fast;
    entry.decoded = nullptr;
    return true;
}

// ---- Calls and returns ----------------------------------------------------------

// One evaluation the argument fetch of a call or return makes (by the
// record's declared kind, in record order), and where its value goes.
struct FetchItem {
    const CachedExpr* expr;
    bool text;
    int8_t value = -1;  // the parameter or result index it passes, -1: none
};

// One parameter or result.
struct ValueSource {
    enum Kind : uint8_t { kNone, kInt, kFloat, kText } kind = kNone;
    bool outside = false;  // kFloat: the bytecode lies outside the data: 0.0, nothing evaluated
    int16_t float_expr = -1;  // kFloat: the raw bytecode evaluated as float (index into float_exprs)
};

// The commonest pass: every value a number (an integer or a float), every
// other evaluation a constant, the facts after all of them known at load.
// Its values are evaluated into locals and then written straight into the
// frame, without the general bookkeeping of texts and absent values. A
// float value travels as the bits of its double (float_bits).
struct NumberPlan {
    bool usable = false;
    uint8_t n = 0;                                  // the values, one per parameter
    uint32_t floats = 0;                            // bit i: value i is a float
    std::array<const CachedExpr*, kCallValues> expr{};  // null: the constant below
    std::array<int64_t, kCallValues> k{};
};
static_assert(kCallValues <= 32, "one bit per value in NumberPlan::floats");

// The values one call or return passes, decoded once.
struct PassForm {
    std::vector<FetchItem> fetch;
    std::vector<ValueSource> values;  // one per parameter, when they are written
    std::vector<CachedExpr> float_exprs;
    bool has_floats = false;
    bool write_values = false;
    uint8_t count = 0;
    // The evaluator's facts after all the evaluations, when known at load.
    CachedFacts facts;
    NumberPlan plan;
};

struct CallForm {
    PassForm pass;
    int32_t return_index = 0;
    int32_t line = 0;
    uint32_t label = 0;
    // The routine's program, looked up again after any cached form has
    // been rebuilt (null: none).
    mutable uint64_t program_generation = ~uint64_t(0);
    mutable const LoopProgram* program = nullptr;
};

struct ReturnForm {
    PassForm pass;
};

const ScriptSet* g_set = nullptr;

// Decodes the fetch of the instruction and its values: id `int_id(i)`
// passes integers, `float_id(i)` floats (raw, evaluated as float),
// `text_id(i)` texts; the last record with an id gives it.
template <class IntId, class FloatId, class TextId>
bool decode_pass(CachedDecodeContext& c, bool write_values, IntId int_id, FloatId float_id, TextId text_id,
                 PassForm& out) {
    const int records = c.record_count();
    const ArgumentRecord* recs = c.records();
    const CachedArgument* args = c.cached_args();
    const int count = c.param_count();
    if (count > kCallValues) return false;
    out.count = uint8_t(count);
    out.write_values = write_values;
    std::vector<int> item_of(size_t(records), -1);
    for (int i = 0; i < records; ++i) {
        const CachedArgument& a = args[i];
        // A range check, or an evaluation the cached form cannot make: the
        // general handler.
        if (a.range_code != 0) return false;
        if (a.kind == 0 || a.kind == 1) {
            if (!a.expr.cached()) return false;
            item_of[size_t(i)] = int(out.fetch.size());
            out.fetch.push_back({&a.expr, a.kind == 1, -1});
        }
    }
    auto last_with = [&](int id) {
        int found = -1;
        for (int i = 0; i < records; ++i)
            if (recs[i].id == id) found = i;
        return found;
    };
    if (write_values) {
        for (int i = 1; i <= count; ++i) {
            ValueSource v;
            int r;
            if ((r = last_with(int_id(i))) >= 0) {
                // The value slot holds a fetched value only for a number.
                if (args[r].kind != 0) return false;
                v.kind = ValueSource::kInt;
                out.fetch[size_t(item_of[size_t(r)])].value = int8_t(i - 1);
            } else if ((r = last_with(float_id(i))) >= 0) {
                v.kind = ValueSource::kFloat;
                const uint8_t* p;
                uint32_t n;
                out.has_floats = true;
                if (record_code(c.body, recs[r], p, n)) {
                    v.float_expr = int16_t(out.float_exprs.size());
                    out.float_exprs.push_back(decode_cached_expression(p, n, recs[r].eval_type, CachedEntry::Float));
                    if (!out.float_exprs.back().cached()) return false;
                } else {
                    // Outside the expression data the general handler passes 0.0.
                    v.outside = true;
                }
            } else if ((r = last_with(text_id(i))) >= 0) {
                if (args[r].kind != 1) return false;
                v.kind = ValueSource::kText;
                out.fetch[size_t(item_of[size_t(r)])].value = int8_t(i - 1);
            }
            out.values.push_back(std::move(v));
        }
    }
    // The facts after everything: folded when every evaluation's facts are
    // known at load.
    CachedFacts facts;
    bool plan_ok = true;
    facts.known = true;
    finish_cached_facts(facts);
    bool first = true;
    auto fold = [&](const CachedFacts& f) {
        facts = first ? f : fold_cached_facts(facts, f);
        first = false;
    };
    for (const FetchItem& item : out.fetch) fold(item.expr->facts);
    for (const ValueSource& v : out.values)
        if (v.kind == ValueSource::kFloat && !v.outside) fold(out.float_exprs[size_t(v.float_expr)].facts);
    out.facts = facts;
    if (first) out.facts.known = false;  // nothing evaluated: the facts stay as they are

    // The number plan: every value an integer or a float, every evaluation
    // that passes nothing a constant (it cannot fail, and its facts are in
    // the fold).
    for (const ValueSource& v : out.values)
        if (v.kind != ValueSource::kInt && v.kind != ValueSource::kFloat) plan_ok = false;
    for (const FetchItem& item : out.fetch)
        if (item.value < 0 && !item.expr->constant) plan_ok = false;
    if (!out.fetch.empty() && !out.facts.known) plan_ok = false;
    if (plan_ok) {
        NumberPlan& p = out.plan;
        p.n = uint8_t(out.values.size());
        for (const FetchItem& item : out.fetch) {
            if (item.value < 0) continue;
            const size_t i = size_t(item.value);
            const CachedExpr& e = *item.expr;
            if (e.constant) {
                p.expr[i] = nullptr;
                p.k[i] = e.mode == kModeFloat ? double_to_int64(e.value.f) : e.value.i;
            } else {
                p.expr[i] = &e;
            }
        }
        for (size_t i = 0; i < out.values.size(); ++i) {
            const ValueSource& v = out.values[i];
            if (v.kind != ValueSource::kFloat) continue;
            p.floats |= 1u << i;
            if (v.outside) {
                p.expr[i] = nullptr;  // 0.0, nothing evaluated
                p.k[i] = float_bits(0.0);
                continue;
            }
            const CachedExpr& e = out.float_exprs[size_t(v.float_expr)];
            if (e.constant) {
                p.expr[i] = nullptr;
                p.k[i] = float_bits(e.mode == kModeFloat ? e.value.f : double(e.value.i));
            } else {
                p.expr[i] = &e;
            }
        }
        p.usable = true;
    }
    return true;
}

// Evaluates the values of a number plan purely into `v`. False when the
// general handler must run the instruction (nothing was changed).
inline __attribute__((always_inline)) bool evaluate_numbers(const NumberPlan& p, int64_t* v) {
    // The count in a local: the stores below may alias the form's bytes.
    const size_t n = p.n;
    for (size_t i = 0; i < n; ++i) {
        const CachedExpr* e = p.expr[i];
        if (!e) {
            v[i] = p.k[i];
            continue;
        }
        CachedCell c;
        CachedScratch s;
        if (!cached_number(*e, c, s)) [[unlikely]]
            return false;
        if (p.floats >> i & 1)
            v[i] = float_bits(e->mode == kModeFloat ? c.f : double(c.i));
        else
            v[i] = e->mode == kModeFloat ? double_to_int64(c.f) : c.i;
    }
    return true;
}

// Commits the facts of a number plan and writes its values into one side
// of a frame (its count is written by the caller).
inline __attribute__((always_inline)) void finish_numbers(const PassForm& f, const int64_t* v,
                                                          std::array<int64_t, kCallValues>& ints,
                                                          std::array<double, kCallValues>& floats,
                                                          std::array<uint8_t, kCallValues>& given) {
    if (f.facts.known) {
        static const CachedScratch none{};
        commit_facts(f.facts, none);
    }
    if (!f.write_values) return;
    write_numbers(f.plan.n, f.plan.floats, v, ints.data(), floats.data(), given.data());
}

// Scratch of one call or return: values by parameter, texts, element facts.
struct PassValues {
    CachedCell ints[kCallValues];
    double floats[kCallValues];
    CachedScratch scratch[256 + kCallValues];
};
PassValues g_pass;
std::string g_texts[kCallValues];

// Evaluates every value purely. False when the general handler must run the
// instruction (nothing was changed).
bool evaluate_pass(const PassForm& f) {
    if (!cached_evaluation_ready()) return false;
    static char buf[kEvalTextBufferSize];
    const size_t n = f.fetch.size();
    for (size_t i = 0; i < n; ++i) {
        const FetchItem& item = f.fetch[i];
        const CachedExpr& e = *item.expr;
        // A constant nobody reads cannot fail and leaves only its facts.
        if (item.value < 0 && e.constant) continue;
        CachedScratch& s = g_pass.scratch[i];
        if (item.text) {
            size_t len = 0;
            if (!cached_text(e, buf, len, s)) return false;
            if (item.value >= 0) g_texts[size_t(item.value)].assign(buf, len);
        } else {
            CachedCell c;
            if (!cached_number(e, c, s)) return false;
            if (item.value >= 0) g_pass.ints[size_t(item.value)].i = e.mode == kModeFloat ? double_to_int64(c.f) : c.i;
        }
    }
    if (f.has_floats) {
        for (size_t k = 0; k < f.values.size(); ++k) {
            const ValueSource& v = f.values[k];
            if (v.kind != ValueSource::kFloat) continue;
            if (v.outside) {
                g_pass.floats[k] = 0.0;
                continue;
            }
            const CachedExpr& e = f.float_exprs[size_t(v.float_expr)];
            CachedCell c;
            if (!cached_number(e, c, g_pass.scratch[256 + k])) return false;
            g_pass.floats[k] = e.mode == kModeFloat ? c.f : double(c.i);
        }
    }
    return true;
}

// Leaves the evaluator's facts as the evaluations in their order would.
void commit_pass(const PassForm& f) {
    if (f.facts.known) {
        static const CachedScratch none{};
        commit_facts(f.facts, none);
        return;
    }
    for (size_t i = 0; i < f.fetch.size(); ++i) commit_cached_facts(*f.fetch[i].expr, g_pass.scratch[i]);
    if (!f.has_floats) return;
    for (size_t k = 0; k < f.values.size(); ++k) {
        const ValueSource& v = f.values[k];
        if (v.kind == ValueSource::kFloat && !v.outside)
            commit_cached_facts(f.float_exprs[size_t(v.float_expr)], g_pass.scratch[256 + k]);
    }
}

// Writes the values into one side of a call frame.
void write_pass(const PassForm& f, std::array<int64_t, kCallValues>& ints, std::array<double, kCallValues>& floats,
                std::array<std::string, kCallValues>& texts, std::array<uint8_t, kCallValues>& given) {
    for (size_t k = 0; k < f.values.size(); ++k) {
        switch (f.values[k].kind) {
        case ValueSource::kInt:
            ints[k] = g_pass.ints[k].i;
            given[k] = 1;
            break;
        case ValueSource::kFloat:
            floats[k] = g_pass.floats[k];
            given[k] = 1;
            break;
        case ValueSource::kText:
            texts[k].swap(g_texts[k]);
            given[k] = 1;
            break;
        default:
            ints[k] = 0;
            floats[k] = 0.0;
            texts[k].clear();
            given[k] = 0;
            break;
        }
    }
}

// The body of a script when it is loaded; a load is left to the general
// handler, which reports what it meets.
inline ScriptBody* loaded_body(uint16_t script_no) {
    auto& bodies = g_set->bodies;
    if (script_no >= bodies.size() || !bodies[script_no] || !bodies[script_no]->loaded) return nullptr;
    return bodies[script_no].get();
}

inline void transfer(Task& t, ScriptBody* body, uint16_t script_no, int32_t pc) {
    if (script_no != t.script_no || !t.body) {
        t.body = body;
        t.script_no = script_no;
    }
    t.pc = pc;
}

// ---- Jumps ------------------------------------------------------------------------

// JUMP to a label resolved at load (a jump whose label is computed when it
// runs is left to the general handler).
struct JumpForm {
    uint32_t label = 0;
};

int jump_fast(const void* decoded) {
    const JumpForm& f = *static_cast<const JumpForm*>(decoded);
    Task& t = current();
    const auto& labels = g_set->labels;
    if (f.label >= labels.size()) return JUMP();
    const LabelRecord& label = labels[f.label];
    ScriptBody* target = loaded_body(label.script_no);
    if (!target) return JUMP();
    int block = label.block_depth;
    int loop = label.loop_depth;
    depths_over_caller(t, t.call_depth, block, loop);
    // Nesting errors are the general handler's.
    if (block > kMaxBlockDepth - 1 || loop > kMaxLoopDepth - 1) return JUMP();
    transfer(t, target, label.script_no, int32_t(label.instruction));
    t.block_depth = int8_t(block);
    t.loop_depth = int8_t(loop);
    return 0;
}

bool decode_jump(CachedDecodeContext& c, DispatchEntry& entry) {
    if (c.record_count() < 1) return false;
    const uint32_t length = c.records()[0].length;
    if (length < kResolvedJumpFlag) return false;
    g_set = &script_set();
    g_runtime = &runtime_state();
    auto form = std::make_shared<JumpForm>();
    form->label = length - kResolvedJumpFlag;
    entry.fast = &jump_fast;
    entry.decoded = c.keep(std::move(form));
    return true;
}

int return_fast(const void* decoded);

// RETURN from call depth 1 or more into `caller`, the frame one level up.
inline __attribute__((always_inline)) int return_to(const ReturnForm& f, Task& t, CallFrame& caller) {
    ScriptBody* target = loaded_body(caller.return_script);
    if (!target) return RETURN();
    if (f.pass.plan.usable) {
        int64_t v[kCallValues];
        if (!cached_evaluation_ready() || !evaluate_numbers(f.pass.plan, v)) return RETURN();
        caller.out_count = f.pass.count;
        finish_numbers(f.pass, v, caller.out_int, caller.out_float, caller.out_given);
    } else {
        if (!evaluate_pass(f.pass)) return RETURN();
        commit_pass(f.pass);
        caller.out_count = f.pass.count;
        if (f.pass.write_values)
            write_pass(f.pass, caller.out_int, caller.out_float, caller.out_text, caller.out_given);
    }
    t.call_depth = int8_t(t.call_depth - 1);
    transfer(t, target, caller.return_script, caller.return_index);
    return 0;
}

bool decode_return(CachedDecodeContext& c, DispatchEntry& entry);

// The programs of routines by label, built when a call first enters one and
// again after any cached form has been rebuilt (they point into the bodies'
// decoded forms). Shared by every call of the routine, so that a routine
// keeps its prepared steps for each call level whoever calls it.
struct RoutinePrograms {
    uint64_t generation = ~uint64_t(0);
    std::vector<std::shared_ptr<LoopProgram>> programs;
    std::vector<uint8_t> tried;
    // Programs replaced while one may still run further up the stack (a
    // call made from it loaded a body): kept until none runs.
    std::vector<std::shared_ptr<LoopProgram>> retired;
};
RoutinePrograms g_routines;

}  // namespace

const LoopProgram* routine_program(uint32_t label) {
    if (!g_set) g_set = &script_set();
    if (label >= g_set->labels.size()) return nullptr;
    const LabelRecord& l = g_set->labels[label];
    if (l.script_no >= g_set->bodies.size() || !g_set->bodies[l.script_no] || !g_set->bodies[l.script_no]->loaded)
        return nullptr;
    const uint64_t generation = cached_build_generation();
    if (g_routines.generation != generation) {
        g_routines.generation = generation;
        if (!programs_running()) g_routines.retired.clear();
        for (std::shared_ptr<LoopProgram>& p : g_routines.programs)
            if (p) g_routines.retired.push_back(std::move(p));
        g_routines.programs.assign(g_set->labels.size(), nullptr);
        g_routines.tried.assign(g_set->labels.size(), 0);
    }
    if (label >= g_routines.tried.size()) return nullptr;
    if (!g_routines.tried[label]) {
        g_routines.tried[label] = 1;
        g_routines.programs[label] = decode_routine_program(*g_set->bodies[l.script_no], l.instruction, &decode_call,
                                                            &decode_block_begin, &decode_return);
    }
    return g_routines.programs[label].get();
}

namespace {

int call_fast(const void* decoded) {
    const CallForm& f = *static_cast<const CallForm*>(decoded);
    Task& t = current();
    if (t.call_depth + 1 >= kMaxCallDepth) return CALL();
    const auto& labels = g_set->labels;
    if (f.label >= labels.size()) return CALL();
    const LabelRecord& label = labels[f.label];
    ScriptBody* target = loaded_body(label.script_no);
    if (!target) return CALL();
    if (f.pass.plan.usable) {
        int64_t v[kCallValues];
        if (!cached_evaluation_ready() || !evaluate_numbers(f.pass.plan, v)) return CALL();
        CallFrame& callee = frame_at(t, t.call_depth + 1);
        callee.in_count = f.pass.count;
        finish_numbers(f.pass, v, callee.in_int, callee.in_float, callee.in_given);
    } else {
        if (!evaluate_pass(f.pass)) return CALL();
        commit_pass(f.pass);
        CallFrame& callee = frame_at(t, t.call_depth + 1);
        callee.in_count = f.pass.count;
        if (f.pass.write_values) write_pass(f.pass, callee.in_int, callee.in_float, callee.in_text, callee.in_given);
    }
    CallFrame& caller = frame_at(t, t.call_depth);
    caller.return_index = f.return_index;
    caller.return_script = t.script_no;
    caller.call_line = f.line;
    caller.caller_block_depth = uint8_t(t.block_depth);
    caller.caller_loop_depth = uint8_t(t.loop_depth);
    t.call_depth = int8_t(t.call_depth + 1);
    const int32_t entry = int32_t(label.instruction);
    transfer(t, target, label.script_no, entry);
    // A routine that starts with its return (a function of its parameters):
    // the return runs here at once, as the scheduler would run it next.
    if (entry >= 0 && uint32_t(entry) < target->instruction_count && !target->dispatch.empty() &&
        target->dispatch[size_t(entry)].fast == &return_fast && loop_runner_allowed() &&
        !g_runtime->quit_requested.load(std::memory_order_relaxed)) {
        t.pc = entry + 1;
        scheduler_state().current_pc = entry;
        // The call depth is 1 or more now, and the caller's frame is at hand.
        return return_to(*static_cast<const ReturnForm*>(target->dispatch[size_t(entry)].decoded), t, caller);
    }
    // Any other routine runs through its program, when it has one, as the
    // scheduler would run its instructions next.
    if (loop_runner_allowed() && !g_runtime->quit_requested.load(std::memory_order_relaxed)) {
        if (f.program_generation != cached_build_generation()) {
            f.program = routine_program(f.label);
            f.program_generation = cached_build_generation();
        }
        if (f.program) {
            int yield = 0;
            if (run_routine_program(*f.program, t, yield) == LoopResult::kLeft) return yield;
        }
    }
    return 0;
}

bool decode_call(CachedDecodeContext& c, DispatchEntry& entry) {
    if (c.body.opcodes[c.pc] != kOpCall) return false;
    g_set = &script_set();
    g_runtime = &runtime_state();
    auto form = std::make_shared<CallForm>();
    // The label: the last record with id 0, resolved at load.
    const ArgumentRecord* recs = c.records();
    int lp = -1;
    for (int i = 0; i < c.record_count(); ++i)
        if (recs[i].id == 0) lp = i;
    if (lp < 0) return false;
    uint32_t resolved = recs[lp].eval_type | uint32_t(recs[lp].op) << 8;
    if (resolved == 0) {
        // The field cannot tell label 0 (or an index beyond it) from no
        // label, and the general handler then looks the label's text up
        // each time: a constant text finds the same label every time.
        const CachedExpr& name = c.cached_args()[lp].expr;
        if (!name.constant || !name.text_result) return false;
        const int index = find_label(name.text);
        if (index < 0) return false;  // unknown: the general handler reports it
        resolved = uint32_t(index);
    }
    form->label = resolved;
    form->return_index = int32_t(c.pc) + 1;
    form->line = c.pc < c.body.lines.size() ? c.body.lines[c.pc] : 0;
    if (!decode_pass(
            c, c.record_count() != 1, [](int i) { return i; }, [](int i) { return 16 + i; },
            [](int i) { return 32 + i; }, form->pass))
        return false;
    entry.fast = &call_fast;
    entry.decoded = c.keep(std::move(form));
    return true;
}

int return_fast(const void* decoded) {
    const ReturnForm& f = *static_cast<const ReturnForm*>(decoded);
    Task& t = current();
    if (t.call_depth <= 0) return RETURN();
    return return_to(f, t, frame_at(t, t.call_depth - 1));
}

bool decode_return(CachedDecodeContext& c, DispatchEntry& entry) {
    if (c.body.opcodes[c.pc] != kOpReturn) return false;
    g_set = &script_set();
    auto form = std::make_shared<ReturnForm>();
    if (!decode_pass(
            c, c.record_count() > 0, [](int i) { return i - 1; }, [](int i) { return 15 + i; },
            [](int i) { return 31 + i; }, form->pass))
        return false;
    entry.fast = &return_fast;
    entry.decoded = c.keep(std::move(form));
    return true;
}

}  // namespace

namespace {

void view_pass(const PassForm& f, PassView& out) {
    out.count = f.count;
    out.write_values = f.write_values;
    out.n = f.plan.n;
    out.floats = f.plan.floats;
    out.expr = f.plan.expr.data();
    out.k = f.plan.k.data();
    out.facts = f.facts.known ? &f.facts : nullptr;
}

}  // namespace

bool call_view(const void* call_decoded, CallView& out) {
    const CallForm& f = *static_cast<const CallForm*>(call_decoded);
    if (!f.pass.plan.usable) return false;
    view_pass(f.pass, out.pass);
    out.label = f.label;
    out.return_index = f.return_index;
    out.line = f.line;
    return true;
}

bool return_view(const void* return_decoded, PassView& out) {
    const ReturnForm& f = *static_cast<const ReturnForm*>(return_decoded);
    if (!f.pass.plan.usable) return false;
    view_pass(f.pass, out);
    return true;
}

bool entry_return_view(const ScriptBody& body, int32_t entry, PassView& out) {
    if (entry < 0 || uint32_t(entry) >= body.instruction_count || size_t(entry) >= body.dispatch.size())
        return false;
    const DispatchEntry& d = body.dispatch[size_t(entry)];
    if (d.fast != &return_fast) return false;
    const ReturnForm& f = *static_cast<const ReturnForm*>(d.decoded);
    if (!f.pass.plan.usable) return false;
    view_pass(f.pass, out);
    return true;
}

void register_flow_fast_paths() {
    register_cached_command(&BLOCK_BEGIN, &decode_block_begin);
    register_cached_command(&ELSE_IF, &decode_else_if);
    register_cached_command(&BLOCK_SKIP_TO_END, &decode_plain<&block_skip_fast>);
    register_cached_command(&BLOCK_END, &decode_plain<&block_end_fast>);
    register_cached_command(&BLOCK_CONTINUE, &decode_counted<&block_continue_fast, kOpBlockContinue>);
    register_cached_command(&BLOCK_BREAK, &decode_counted<&block_break_fast, kOpBlockBreak>);
    register_cached_command(&LOOP, &decode_loop_start);
    register_cached_command(&LOOP_END, &decode_loop_end);
    register_cached_command(&LOOP_BREAK, &decode_counted<&loop_break_fast, kOpLoopBreak>);
    register_cached_command(&LOOP_CONTINUE, &decode_counted<&loop_continue_fast, kOpLoopContinue>);
    register_cached_command(&JUMP, &decode_jump);
    register_cached_command(&CALL, &decode_call);
    register_cached_command(&RETURN, &decode_return);
}

}  // namespace qz
