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
#include <memory>
#include <string>
#include <vector>

#include "base/runtime_state.h"
#include "script/cached_body.h"
#include "script/commands/flow_commands.h"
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

// ---- Conditional blocks -----------------------------------------------------

struct BlockForm {
    int32_t pc = 0;
    int32_t else_target = 0;
    int32_t end_target = 0;
    CachedExpr condition;
};

int block_begin_fast(const void* decoded) {
    const BlockForm& f = *static_cast<const BlockForm*>(decoded);
    Task& t = current();
    if (t.block_depth + 1 >= kMaxBlockDepth) return BLOCK_BEGIN();
    BlockEntry& e = t.block_stack[size_t(t.block_depth)];
    e.loop_depth = uint8_t(t.loop_depth);
    e.head = f.pc;
    e.end = f.end_target;
    t.block_depth = int8_t(t.block_depth + 1);
    // As the general handler: the value counts even after a failed
    // evaluation (its error is reported and fatal).
    if (cached_as_int(f.condition) == 0) t.pc = f.else_target ? f.else_target : e.end;
    return 0;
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
    form->condition = decode_cached_expression(p, n, r[0].eval_type, CachedEntry::Int);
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

bool decode_else_if(CachedDecodeContext& c, DispatchEntry& entry) {
    // Without records the general handler only checks the depth.
    if (c.record_count() < 1) return false;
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

// The count argument of BLOCK_BREAK, BLOCK_CONTINUE, LOOP_BREAK and
// LOOP_CONTINUE: absent (1) or a constant; anything else is fetched by the
// general handler.
struct CountForm {
    int64_t n = 1;
    bool evaluated = false;  // the constant was given: its facts are left
    CachedExpr expr;
    CommandHandler general = nullptr;
};

bool decode_count(CachedDecodeContext& c, CountForm& form) {
    const int records = c.record_count();
    if (records == 0) return true;
    if (records != 1) return false;
    const CachedArgument& a = c.cached_args()[0];
    // Only argument id 0, a declared number without a range check, whose
    // value is known at load.
    if (a.id != 0 || a.kind != 0 || a.range_code != 0 || !a.expr.constant) return false;
    form.n = a.expr.mode == kModeFloat ? double_to_int64(a.expr.value.f) : a.expr.value.i;
    form.evaluated = true;
    form.expr = a.expr;
    return true;
}

inline void count_facts(const CountForm& f) {
    if (f.evaluated) {
        // A constant names no element: the scratch is not read.
        CachedScratch s{};
        commit_cached_facts(f.expr, s);
    }
}

// BLOCK_CONTINUE of the innermost block goes back to its head, a
// BLOCK_BEGIN: that instruction runs here at once when nothing could come
// between the two (no debug counting, no quit request, the command table in
// use), exactly as the scheduler would run it next.
int block_continue_fast(const void* decoded) {
    const CountForm& f = *static_cast<const CountForm*>(decoded);
    Task& t = current();
    if (f.n <= 0 || f.n > t.block_depth) return BLOCK_CONTINUE();
    count_facts(f);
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
            t.pc = head + 1;
            st.current_pc = head;
            return block_begin_fast(d.decoded);
        }
    }
    return 0;
}

int block_break_fast(const void* decoded) {
    const CountForm& f = *static_cast<const CountForm*>(decoded);
    Task& t = current();
    if (f.n <= 0 || f.n >= t.block_depth + 1) return BLOCK_BREAK();
    count_facts(f);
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

int loop_end_fast(const void*) {
    Task& t = current();
    if (t.loop_depth <= 0) return LOOP_END();
    LoopEntry& e = t.loop_stack[size_t(t.loop_depth - 1)];
    if (e.count != -1 && e.iteration >= e.count) {
        t.loop_depth = int8_t(t.loop_depth - 1);
        e.iteration = 0;
        e.count = 0;
        e.body = 0;
        return 0;
    }
    ++e.iteration;
    t.pc = e.body;
    t.block_depth = int8_t(std::min<int>(e.block_depth, kMaxBlockDepth - 1));
    return 0;
}

int loop_break_fast(const void* decoded) {
    const CountForm& f = *static_cast<const CountForm*>(decoded);
    Task& t = current();
    if (f.n <= 0 || f.n > t.loop_depth) return LOOP_BREAK();
    count_facts(f);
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
    count_facts(f);
    t.loop_depth = int8_t(t.loop_depth - f.n + 1);
    const LoopEntry& e = t.loop_stack[size_t(t.loop_depth - 1)];
    t.pc = e.end;
    t.block_depth = int8_t(std::min<int>(e.block_depth, kMaxBlockDepth - 1));
    return 0;
}

template <CachedFastPath Fast, int Opcode>
bool decode_counted(CachedDecodeContext& c, DispatchEntry& entry) {
    // The count's kind and range code are those of the command's own
    // opcode, which the cached map was built for.
    if (c.body.opcodes[c.pc] != Opcode) return false;
    g_runtime = &runtime_state();
    auto form = std::make_shared<CountForm>();
    if (!decode_count(c, *form)) return false;
    entry.fast = Fast;
    entry.decoded = c.keep(std::move(form));
    return true;
}

// Commands whose only argument is none at all.
template <CachedFastPath Fast>
bool decode_plain(CachedDecodeContext& c, DispatchEntry& entry) {
    if (c.record_count() != 0) return false;
    entry.fast = Fast;
    entry.decoded = nullptr;
    return true;
}

// ---- Calls and returns ----------------------------------------------------------

// The fetch of a call or return instruction, evaluated purely: every
// record's evaluation by its declared kind, in record order.
struct FetchPlan {
    struct Item {
        const CachedArgument* arg;
        int record;
        bool text;
        // The value is passed on; an unused constant (a call's label name)
        // needs no evaluation, only its facts.
        bool needed;
    };
    std::vector<Item> items;  // records whose kind evaluates
};

// How one parameter or result is passed.
struct ValueSource {
    enum Kind : uint8_t { kNone, kInt, kFloat, kText } kind = kNone;
    int record = 0;       // kInt / kText: the record index (its fetched value)
    CachedExpr float_expr;  // kFloat: the raw bytecode evaluated as float
    bool outside = false;   // kFloat: the bytecode lies outside the data: 0.0, nothing evaluated
};

struct CallForm {
    int32_t return_index = 0;
    int32_t line = 0;
    uint32_t label = 0;
    uint8_t count = 0;
    bool write_values = false;
    FetchPlan fetch;
    std::vector<ValueSource> values;  // one per parameter
};

// Results of the pure evaluations of one instruction, in evaluation order.
struct Evaluated {
    std::vector<int64_t> ints;
    std::vector<std::string> texts;
    std::vector<double> floats;
    std::vector<CachedScratch> scratch;
};
Evaluated g_evaluated;
Evaluated& evaluated() { return g_evaluated; }

bool plan_fetch(CachedDecodeContext& c, FetchPlan& plan) {
    const CachedArgument* args = c.cached_args();
    for (int i = 0; i < c.record_count(); ++i) {
        const CachedArgument& a = args[i];
        // A range check, a kind that evaluates something else, or an
        // evaluation the cached form cannot make: the general handler.
        if (a.range_code != 0) return false;
        if (a.kind == 0 || a.kind == 1) {
            if (!a.expr.cached()) return false;
            plan.items.push_back({&a, i, a.kind == 1, true});
        }
    }
    return true;
}

// Decodes the parameter (or result) sources: id `int_id(i)` for integers,
// `float_id(i)` raw for floats, `text_id(i)` for texts, the last record
// with that id.
template <class IntId, class FloatId, class TextId>
bool plan_values(CachedDecodeContext& c, int count, IntId int_id, FloatId float_id, TextId text_id,
                 std::vector<ValueSource>& out) {
    const ArgumentRecord* recs = c.records();
    const CachedArgument* args = c.cached_args();
    auto last_with = [&](int id) {
        int found = -1;
        for (int i = 0; i < c.record_count(); ++i)
            if (recs[i].id == id) found = i;
        return found;
    };
    for (int i = 1; i <= count; ++i) {
        ValueSource v;
        int r;
        if ((r = last_with(int_id(i))) >= 0) {
            // The value slot holds a fetched value only for a number.
            if (args[r].kind != 0) return false;
            v.kind = ValueSource::kInt;
            v.record = r;
        } else if ((r = last_with(float_id(i))) >= 0) {
            v.kind = ValueSource::kFloat;
            const uint8_t* p;
            uint32_t n;
            if (record_code(c.body, recs[r], p, n)) {
                v.float_expr = decode_cached_expression(p, n, recs[r].eval_type, CachedEntry::Float);
                if (!v.float_expr.cached()) return false;
            } else {
                // Outside the expression data the general handler passes 0.0.
                v.outside = true;
            }
        } else if ((r = last_with(text_id(i))) >= 0) {
            if (args[r].kind != 1) return false;
            v.kind = ValueSource::kText;
            v.record = r;
        }
        out.push_back(std::move(v));
    }
    return true;
}

// A fetched value nobody reads is still evaluated for its errors, unless it
// is a constant, which cannot fail.
void mark_needed(FetchPlan& plan, const std::vector<ValueSource>& values) {
    for (FetchPlan::Item& item : plan.items) {
        bool used = false;
        for (const ValueSource& v : values)
            if ((v.kind == ValueSource::kInt || v.kind == ValueSource::kText) && v.record == item.record) used = true;
        item.needed = used || !item.arg->expr.constant;
    }
}

// Evaluates the fetch and the float values purely. False when the general
// handler must run the instruction.
bool evaluate_all(const FetchPlan& plan, const std::vector<ValueSource>& values, bool write_values) {
    if (!cached_evaluation_ready()) return false;
    Evaluated& ev = evaluated();
    const size_t n = plan.items.size();
    if (ev.ints.size() < 256) {
        ev.ints.resize(256);
        ev.texts.resize(256);
        ev.floats.resize(kCallValues);
        ev.scratch.resize(256 + kCallValues);
    }
    static char buf[kEvalTextBufferSize];
    for (size_t i = 0; i < n; ++i) {
        const FetchPlan::Item& item = plan.items[i];
        const CachedArgument& a = *item.arg;
        const size_t r = size_t(item.record);
        CachedScratch& s = ev.scratch[i];
        if (!item.needed) continue;
        if (item.text) {
            size_t len = 0;
            if (!cached_text(a.expr, buf, len, s)) return false;
            ev.texts[r].assign(buf, len);
        } else {
            CachedCell c;
            if (!cached_number(a.expr, c, s)) return false;
            ev.ints[r] = a.expr.mode == kModeFloat ? double_to_int64(c.f) : c.i;
        }
    }
    if (write_values) {
        for (size_t k = 0; k < values.size(); ++k) {
            const ValueSource& v = values[k];
            if (v.kind != ValueSource::kFloat) continue;
            if (v.outside) {
                ev.floats[k] = 0.0;
                continue;
            }
            CachedCell c;
            if (!cached_number(v.float_expr, c, ev.scratch[256 + k])) return false;
            ev.floats[k] = v.float_expr.mode == kModeFloat ? c.f : double(c.i);
        }
    }
    return true;
}

// Leaves the evaluator's facts as the evaluations in their order would.
void commit_all(const FetchPlan& plan, const std::vector<ValueSource>& values, bool write_values) {
    Evaluated& ev = evaluated();
    for (size_t i = 0; i < plan.items.size(); ++i) commit_cached_facts(plan.items[i].arg->expr, ev.scratch[i]);
    if (!write_values) return;
    for (size_t k = 0; k < values.size(); ++k) {
        const ValueSource& v = values[k];
        if (v.kind == ValueSource::kFloat && !v.outside) commit_cached_facts(v.float_expr, ev.scratch[256 + k]);
    }
}

// Writes the values into one side of a call frame.
void write_frame_values(const std::vector<ValueSource>& values, std::array<int64_t, kCallValues>& ints,
                        std::array<double, kCallValues>& floats, std::array<std::string, kCallValues>& texts,
                        std::array<uint8_t, kCallValues>& given) {
    Evaluated& ev = evaluated();
    for (size_t k = 0; k < values.size(); ++k) {
        const ValueSource& v = values[k];
        switch (v.kind) {
        case ValueSource::kInt:
            ints[k] = ev.ints[size_t(v.record)];
            given[k] = 1;
            break;
        case ValueSource::kFloat:
            floats[k] = ev.floats[k];
            given[k] = 1;
            break;
        case ValueSource::kText:
            texts[k] = ev.texts[size_t(v.record)];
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
    auto& bodies = script_set().bodies;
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

int call_fast(const void* decoded) {
    const CallForm& f = *static_cast<const CallForm*>(decoded);
    Task& t = current();
    if (t.call_depth + 1 >= kMaxCallDepth) return CALL();
    const auto& labels = script_set().labels;
    if (f.label >= labels.size()) return CALL();
    const LabelRecord& label = labels[f.label];
    ScriptBody* target = loaded_body(label.script_no);
    if (!target) return CALL();
    if (!evaluate_all(f.fetch, f.values, f.write_values)) return CALL();
    commit_all(f.fetch, f.values, f.write_values);
    CallFrame& callee = t.frame(t.call_depth + 1);
    callee.in_count = f.count;
    if (f.write_values) write_frame_values(f.values, callee.in_int, callee.in_float, callee.in_text, callee.in_given);
    CallFrame& caller = t.frame(t.call_depth);
    caller.return_index = f.return_index;
    caller.return_script = t.script_no;
    caller.call_line = f.line;
    caller.caller_block_depth = uint8_t(t.block_depth);
    caller.caller_loop_depth = uint8_t(t.loop_depth);
    t.call_depth = int8_t(t.call_depth + 1);
    transfer(t, target, label.script_no, int32_t(label.instruction));
    return 0;
}

bool decode_call(CachedDecodeContext& c, DispatchEntry& entry) {
    if (c.body.opcodes[c.pc] != kOpCall) return false;
    const int count = c.param_count();
    if (count > kCallValues) return false;
    auto form = std::make_shared<CallForm>();
    if (!plan_fetch(c, form->fetch)) return false;
    // The label: the last record with id 0, resolved at load.
    const ArgumentRecord* recs = c.records();
    int lp = -1;
    for (int i = 0; i < c.record_count(); ++i)
        if (recs[i].id == 0) lp = i;
    if (lp < 0) return false;
    const uint32_t resolved = recs[lp].eval_type | uint32_t(recs[lp].op) << 8;
    if (resolved == 0) return false;
    form->label = resolved;
    form->count = uint8_t(count);
    form->write_values = c.record_count() != 1;
    form->return_index = int32_t(c.pc) + 1;
    form->line = c.pc < c.body.lines.size() ? c.body.lines[c.pc] : 0;
    if (form->write_values &&
        !plan_values(
            c, count, [](int i) { return i; }, [](int i) { return 16 + i; }, [](int i) { return 32 + i; },
            form->values))
        return false;
    mark_needed(form->fetch, form->values);
    entry.fast = &call_fast;
    entry.decoded = c.keep(std::move(form));
    return true;
}

struct ReturnForm {
    int32_t pc = 0;
    uint8_t count = 0;
    bool write_values = false;
    FetchPlan fetch;
    std::vector<ValueSource> values;
};

int return_fast(const void* decoded) {
    const ReturnForm& f = *static_cast<const ReturnForm*>(decoded);
    Task& t = current();
    if (t.call_depth <= 0) return RETURN();
    CallFrame& caller = t.frame(t.call_depth - 1);
    ScriptBody* target = loaded_body(caller.return_script);
    if (!target) return RETURN();
    if (!evaluate_all(f.fetch, f.values, f.write_values)) return RETURN();
    commit_all(f.fetch, f.values, f.write_values);
    caller.out_count = f.count;
    if (f.write_values)
        write_frame_values(f.values, caller.out_int, caller.out_float, caller.out_text, caller.out_given);
    t.call_depth = int8_t(t.call_depth - 1);
    transfer(t, target, caller.return_script, caller.return_index);
    return 0;
}

bool decode_return(CachedDecodeContext& c, DispatchEntry& entry) {
    if (c.body.opcodes[c.pc] != kOpReturn) return false;
    const int count = c.param_count();
    if (count > kCallValues) return false;
    auto form = std::make_shared<ReturnForm>();
    if (!plan_fetch(c, form->fetch)) return false;
    form->pc = int32_t(c.pc);
    form->count = uint8_t(count);
    form->write_values = c.record_count() > 0;
    if (form->write_values &&
        !plan_values(
            c, count, [](int i) { return i - 1; }, [](int i) { return 15 + i; }, [](int i) { return 31 + i; },
            form->values))
        return false;
    mark_needed(form->fetch, form->values);
    entry.fast = &return_fast;
    entry.decoded = c.keep(std::move(form));
    return true;
}

}  // namespace

void register_flow_fast_paths() {
    register_cached_command(&BLOCK_BEGIN, &decode_block_begin);
    register_cached_command(&ELSE_IF, &decode_else_if);
    register_cached_command(&BLOCK_SKIP_TO_END, &decode_plain<&block_skip_fast>);
    register_cached_command(&BLOCK_END, &decode_plain<&block_end_fast>);
    register_cached_command(&BLOCK_CONTINUE, &decode_counted<&block_continue_fast, kOpBlockContinue>);
    register_cached_command(&BLOCK_BREAK, &decode_counted<&block_break_fast, kOpBlockBreak>);
    register_cached_command(&LOOP_END, &decode_plain<&loop_end_fast>);
    register_cached_command(&LOOP_BREAK, &decode_counted<&loop_break_fast, kOpLoopBreak>);
    register_cached_command(&LOOP_CONTINUE, &decode_counted<&loop_continue_fast, kOpLoopContinue>);
    register_cached_command(&CALL, &decode_call);
    register_cached_command(&RETURN, &decode_return);
}

}  // namespace qz
