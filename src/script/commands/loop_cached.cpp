#include "script/commands/loop_cached.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>
#include <vector>

#include "base/runtime_state.h"
#include "script/commands/assign_cached.h"
#include "script/commands/flow_commands.h"
#include "script/commands/variable_commands.h"
#include "script/evaluator_cached.h"
#include "script/script_set.h"
#include "script/system_variables.h"
#include "script/task.h"
#include "script/variables.h"

namespace qz {

namespace {

// A variable the program uses, as it must be when the loop is entered.
struct Slot {
    int32_t var = 0;
    VarType type = VarType::None;
    uint8_t dims = 0;
};

// The storage of a slot's variable, taken when the loop is entered: only
// assignments run inside the loop, and they neither re-create variables
// nor resize them.
struct Resolved {
    int64_t* ints;
    double* floats;
    uint64_t dim0;
    int64_t count;
};

struct Leaf {
    uint8_t kind = kLeafConst;
    bool int_var = true;
    bool float_mode = false;
    bool sub_var = false;
    uint8_t slot = 0;
    uint8_t sub_slot = 0;
    uint8_t frame = 0;  // a call value or task local: which values (cached::FrameArray)
    CachedCell k{};
};

struct Expr;
// `element` receives the element of the last element the evaluation read
// (elements here have one subscript, which equals the element).
using LoopEval = bool (*)(const Expr&, const Resolved*, CachedCell&, int64_t& element);

struct Expr {
    LoopEval fn = nullptr;  // made for the shape
    CachedShape shape = kShapeConst;
    uint8_t op = 0, op2 = 0;
    bool right = false;
    bool float_mode = false;  // the arithmetic of the value (the entry's)
    bool has_element = false;
    Leaf leaf[3];
    const CachedExpr* source = nullptr;  // for the facts
};

struct Step {
    int32_t pc = 0;
    // A call: its fast path and decoded form (the other fields are unused).
    CachedFastPath call = nullptr;
    const void* call_decoded = nullptr;
    bool is_float = false;  // a float variable (else an integer one)
    uint8_t op = 0;
    bool element = false;
    uint8_t target_slot = 0;
    Leaf target;  // an element target
    Expr value;
    const CachedExpr* target_source = nullptr;
    AssignForm form;  // the decoded instruction the sources point into
};

}  // namespace

struct LoopProgram {
    int32_t head = 0;
    int32_t end = 0;
    std::vector<Slot> slots;
    // The system variables of the call values and locals read: their
    // readers and records must be as at load when the loop is entered.
    std::vector<int32_t> frame_vars;
    CachedExpr condition_source;
    Expr condition;
    std::vector<Step> steps;
};

namespace {

constexpr size_t kMaxSlots = 16;

// The evaluation made for an expression's shape (defined with the running
// part below).
LoopEval choose_eval(const Expr& e);
bool eval_const(const Expr& e, const Resolved*, CachedCell& out, int64_t&);
bool eval_general(const Expr& e, const Resolved* r, CachedCell& out, int64_t& s);

// ---- Building -------------------------------------------------------------------

struct Builder {
    LoopProgram& p;

    bool slot_for(int32_t var, VarType type, uint8_t dims, uint8_t& out) {
        for (size_t i = 0; i < p.slots.size(); ++i) {
            if (p.slots[i].var != var) continue;
            if (p.slots[i].type != type || p.slots[i].dims != dims) return false;
            out = uint8_t(i);
            return true;
        }
        if (p.slots.size() >= kMaxSlots) return false;
        p.slots.push_back(Slot{var, type, dims});
        out = uint8_t(p.slots.size() - 1);
        return true;
    }

    bool leaf(const CachedLeaf& c, Leaf& l) {
        l.kind = c.kind;
        l.float_mode = c.float_mode;
        l.k = c.k;
        switch (c.kind) {
        case kLeafConst: return true;
        case kLeafVar:
            l.int_var = c.type == VarType::Int;
            return slot_for(c.var, c.type, 0, l.slot);
        case kLeafElem:
            l.int_var = c.type == VarType::Int;
            l.sub_var = c.frame != 0;
            if (l.sub_var && !slot_for(c.sub_var, VarType::Int, 0, l.sub_slot)) return false;
            return slot_for(c.var, c.type, 1, l.slot);
        case kLeafFrame:
            // Numbers only; the readers are checked when the loop is entered.
            switch (c.frame) {
            case cached::kInInt: case cached::kInFloat: case cached::kInGiven: case cached::kOutInt:
            case cached::kOutFloat: case cached::kOutGiven: case cached::kLocalInt: case cached::kLocalFloat:
                break;
            default: return false;
            }
            if (c.k.i < 1 || c.k.i > kCallValues) return false;
            l.frame = c.frame;
            if (std::find(p.frame_vars.begin(), p.frame_vars.end(), c.var) == p.frame_vars.end())
                p.frame_vars.push_back(c.var);
            return true;
        default: return false;
        }
    }

    bool expr(const CachedExpr& c, Expr& e) {
        e.shape = c.shape;
        e.op = c.op;
        e.op2 = c.op2;
        e.right = c.right;
        e.float_mode = c.mode == kModeFloat;
        e.source = &c;
        int leaves = 0;
        switch (c.shape) {
        case kShapeConst:
            e.leaf[0].kind = kLeafConst;
            e.leaf[0].k = c.value;
            e.fn = &eval_const;
            return true;
        case kShapeLeaf: leaves = 1; break;
        case kShapeBinary: leaves = 2; break;
        case kShapeTree3: leaves = 3; break;
        default: return false;
        }
        for (int i = 0; i < leaves; ++i) {
            if (!leaf(c.leaf[i], e.leaf[i])) return false;
            if (c.leaf[i].kind == kLeafElem || c.leaf[i].kind == kLeafFrame) e.has_element = true;
        }
        e.fn = choose_eval(e);
        if (!e.fn) e.fn = &eval_general;
        return true;
    }
};

// ---- Running ----------------------------------------------------------------------

// The element a leaf names, checked as the general evaluator checks it.
inline bool element_of(const Leaf& l, const Resolved* r, int64_t& element) {
    const int64_t sub = l.sub_var ? r[l.sub_slot].ints[0] : l.k.i;
    const uint64_t d = r[l.slot].dim0;
    if (d == 0 || uint64_t(uint32_t(sub)) > d - 1) return false;  // 107010: the general way reports it
    element = sub;
    return true;
}

// A call value or task local as its reader gives it: the values of the
// current call frame (parameters only up to the call's parameter count),
// 0 where there is none.
inline CachedCell frame_value(const Leaf& l) { return cached_frame_value(l.frame, l.k.i, l.float_mode); }

inline bool read_leaf(const Leaf& l, const Resolved* r, CachedCell& out, int64_t& s) {
    int64_t el = 0;
    switch (l.kind) {
    case kLeafConst:
        out = l.k;
        return true;
    case kLeafVar:
        break;
    case kLeafFrame:
        // The constant index is the element the reference closes.
        s = l.k.i;
        out = frame_value(l);
        return true;
    default:
        if (!element_of(l, r, el)) return false;
        s = el;
        if (el < 0 || el >= r[l.slot].count) {
            if (l.float_mode) out.f = 0.0;
            else out.i = 0;
            return true;
        }
        break;
    }
    const Resolved& v = r[l.slot];
    if (l.int_var) {
        const int64_t x = v.ints[el];
        if (l.float_mode) out.f = double(x);
        else out.i = x;
    } else {
        const double x = v.floats[el];
        if (l.float_mode) out.f = x;
        else out.i = double_to_int64(x);
    }
    return true;
}

inline bool eval(const Expr& e, const Resolved* r, CachedCell& out, int64_t& s) {
    CachedCell x, y, z;
    switch (e.shape) {
    case kShapeConst:
        out = e.leaf[0].k;
        return true;
    case kShapeLeaf:
        return read_leaf(e.leaf[0], r, out, s);
    case kShapeBinary:
        if (!read_leaf(e.leaf[0], r, x, s) || !read_leaf(e.leaf[1], r, y, s)) return false;
        out = cached_binary(e.op, x, y);
        return true;
    default:
        if (!read_leaf(e.leaf[0], r, x, s) || !read_leaf(e.leaf[1], r, y, s) || !read_leaf(e.leaf[2], r, z, s))
            return false;
        out = e.right ? cached_binary(e.op2, x, cached_binary(e.op, y, z))
                      : cached_binary(e.op2, cached_binary(e.op, x, y), z);
        return true;
    }
}

bool eval_general(const Expr& e, const Resolved* r, CachedCell& out, int64_t& s) { return eval(e, r, out, s); }

bool eval_const(const Expr& e, const Resolved*, CachedCell& out, int64_t&) {
    out = e.leaf[0].k;
    return true;
}

template <bool IntVar, bool FloatMode>
inline CachedCell read_var(const Leaf& l, const Resolved* r) {
    CachedCell c;
    if constexpr (IntVar) {
        const int64_t x = r[l.slot].ints[0];
        if constexpr (FloatMode) c.f = double(x);
        else c.i = x;
    } else {
        const double x = r[l.slot].floats[0];
        if constexpr (FloatMode) c.f = x;
        else c.i = double_to_int64(x);
    }
    return c;
}

template <uint8_t Code>
inline CachedCell binary(CachedCell x, CachedCell y) {
    CachedCell r;
    if constexpr (Code >= cached::kAddF) r.f = cached::float_binary(Code, x.f, y.f);
    else if constexpr (Code == cached::kDrop) r = x;
    else r.i = cached::int_binary(Code, x.i, y.i);
    return r;
}

bool eval_frame(const Expr& e, const Resolved*, CachedCell& out, int64_t& s) {
    s = e.leaf[0].k.i;
    out = frame_value(e.leaf[0]);
    return true;
}

template <bool IntVar, bool FloatMode>
bool eval_var(const Expr& e, const Resolved* r, CachedCell& out, int64_t&) {
    out = read_var<IntVar, FloatMode>(e.leaf[0], r);
    return true;
}

template <bool IntVar, bool FloatMode, uint8_t Code>
bool eval_var_const(const Expr& e, const Resolved* r, CachedCell& out, int64_t&) {
    out = binary<Code>(read_var<IntVar, FloatMode>(e.leaf[0], r), e.leaf[1].k);
    return true;
}

template <bool IntA, bool IntB, bool FloatMode, uint8_t Code>
bool eval_var_var(const Expr& e, const Resolved* r, CachedCell& out, int64_t&) {
    out = binary<Code>(read_var<IntA, FloatMode>(e.leaf[0], r), read_var<IntB, FloatMode>(e.leaf[1], r));
    return true;
}

// a[i] op y: an element with a variable subscript and a variable.
template <bool IntA, bool IntB, bool FloatMode, uint8_t Code>
bool eval_elem_var(const Expr& e, const Resolved* r, CachedCell& out, int64_t& el) {
    const Leaf& a = e.leaf[0];
    const int64_t sub = r[a.sub_slot].ints[0];
    const Resolved& arr = r[a.slot];
    if (arr.dim0 == 0 || uint64_t(uint32_t(sub)) > arr.dim0 - 1) return false;
    el = sub;
    CachedCell x;
    const bool inside = sub >= 0 && sub < arr.count;
    if constexpr (IntA) {
        const int64_t v = inside ? arr.ints[sub] : 0;
        if constexpr (FloatMode) x.f = double(v);
        else x.i = v;
    } else {
        const double v = inside ? arr.floats[sub] : 0.0;
        if constexpr (FloatMode) x.f = v;
        else x.i = double_to_int64(v);
    }
    out = binary<Code>(x, read_var<IntB, FloatMode>(e.leaf[1], r));
    return true;
}

// (x op k) op2 k2 and x op2 (y op k): the float programs' commonest trees.
template <bool IntA, bool FloatMode, uint8_t Code, uint8_t Code2>
bool eval_var_const_const(const Expr& e, const Resolved* r, CachedCell& out, int64_t&) {
    out = binary<Code2>(binary<Code>(read_var<IntA, FloatMode>(e.leaf[0], r), e.leaf[1].k), e.leaf[2].k);
    return true;
}
template <bool IntA, bool IntB, bool FloatMode, uint8_t Code, uint8_t Code2>
bool eval_var_var_const(const Expr& e, const Resolved* r, CachedCell& out, int64_t&) {
    out = binary<Code2>(read_var<IntA, FloatMode>(e.leaf[0], r),
                        binary<Code>(read_var<IntB, FloatMode>(e.leaf[1], r), e.leaf[2].k));
    return true;
}

template <bool IntVar, bool FloatMode, size_t... I>
constexpr std::array<LoopEval, sizeof...(I)> var_const_fns(std::index_sequence<I...>) {
    return {&eval_var_const<IntVar, FloatMode, uint8_t(I)>...};
}
template <bool IntA, bool IntB, bool FloatMode, size_t... I>
constexpr std::array<LoopEval, sizeof...(I)> elem_var_fns(std::index_sequence<I...>) {
    return {&eval_elem_var<IntA, IntB, FloatMode, uint8_t(I)>...};
}
template <bool IntA, bool IntB, bool FloatMode, size_t... I>
constexpr std::array<LoopEval, sizeof...(I)> var_var_fns(std::index_sequence<I...>) {
    return {&eval_var_var<IntA, IntB, FloatMode, uint8_t(I)>...};
}
constexpr size_t kCodes = size_t(cached::kLOrF) + 1;
using Codes = std::make_index_sequence<kCodes>;

// Float trees with +, -, *, / (the codes kAddF .. kDivF).
template <bool IntA, size_t... I>
constexpr std::array<LoopEval, sizeof...(I)> vcc_fns(std::index_sequence<I...>) {
    return {&eval_var_const_const<IntA, true, uint8_t(cached::kAddF + I / 4), uint8_t(cached::kAddF + I % 4)>...};
}
template <bool IntA, bool IntB, size_t... I>
constexpr std::array<LoopEval, sizeof...(I)> vvc_fns(std::index_sequence<I...>) {
    return {&eval_var_var_const<IntA, IntB, true, uint8_t(cached::kAddF + I / 4), uint8_t(cached::kAddF + I % 4)>...};
}

LoopEval choose_eval(const Expr& e) {
    static constexpr auto vc_ii = var_const_fns<true, false>(Codes{});
    static constexpr auto vc_if = var_const_fns<true, true>(Codes{});
    static constexpr auto vc_fi = var_const_fns<false, false>(Codes{});
    static constexpr auto vc_ff = var_const_fns<false, true>(Codes{});
    static constexpr auto vv_ii0 = var_var_fns<true, true, false>(Codes{});
    static constexpr auto vv_ii1 = var_var_fns<true, true, true>(Codes{});
    static constexpr auto vv_if1 = var_var_fns<true, false, true>(Codes{});
    static constexpr auto vv_fi1 = var_var_fns<false, true, true>(Codes{});
    static constexpr auto vv_ff1 = var_var_fns<false, false, true>(Codes{});
    static constexpr auto ev_ii0 = elem_var_fns<true, true, false>(Codes{});
    static constexpr auto ev_ff1 = elem_var_fns<false, false, true>(Codes{});
    static constexpr auto vcc_i = vcc_fns<true>(std::make_index_sequence<16>{});
    static constexpr auto vcc_f = vcc_fns<false>(std::make_index_sequence<16>{});
    static constexpr auto vvc_ii = vvc_fns<true, true>(std::make_index_sequence<16>{});
    static constexpr auto vvc_if = vvc_fns<true, false>(std::make_index_sequence<16>{});
    static constexpr auto vvc_fi = vvc_fns<false, true>(std::make_index_sequence<16>{});
    static constexpr auto vvc_ff = vvc_fns<false, false>(std::make_index_sequence<16>{});
    const Leaf& a = e.leaf[0];
    const Leaf& b = e.leaf[1];
    const Leaf& c = e.leaf[2];
    const bool fm = e.float_mode;
    switch (e.shape) {
    case kShapeConst: return &eval_const;
    case kShapeLeaf:
        if (a.kind == kLeafFrame) return &eval_frame;
        if (a.kind != kLeafVar) break;
        if (a.int_var) return fm ? &eval_var<true, true> : &eval_var<true, false>;
        return fm ? &eval_var<false, true> : &eval_var<false, false>;
    case kShapeBinary:
        if (e.op >= kCodes) break;
        if (a.kind == kLeafElem && a.sub_var && b.kind == kLeafVar) {
            if (!fm && a.int_var && b.int_var) return ev_ii0[e.op];
            if (fm && !a.int_var && !b.int_var) return ev_ff1[e.op];
            break;
        }
        if (a.kind != kLeafVar) break;
        if (b.kind == kLeafConst) {
            if (a.int_var) return fm ? vc_if[e.op] : vc_ii[e.op];
            return fm ? vc_ff[e.op] : vc_fi[e.op];
        }
        if (b.kind == kLeafVar) {
            if (!fm) return (a.int_var && b.int_var) ? vv_ii0[e.op] : nullptr;
            if (a.int_var) return b.int_var ? vv_ii1[e.op] : vv_if1[e.op];
            return b.int_var ? vv_fi1[e.op] : vv_ff1[e.op];
        }
        break;
    case kShapeTree3: {
        const bool float_ops = fm && e.op >= cached::kAddF && e.op <= cached::kDivF && e.op2 >= cached::kAddF &&
                               e.op2 <= cached::kDivF;
        if (!float_ops || a.kind != kLeafVar) break;
        const size_t index = size_t(e.op - cached::kAddF) * 4 + size_t(e.op2 - cached::kAddF);
        if (!e.right && b.kind == kLeafConst && c.kind == kLeafConst) return a.int_var ? vcc_i[index] : vcc_f[index];
        if (e.right && b.kind == kLeafVar && c.kind == kLeafConst) {
            if (a.int_var) return b.int_var ? vvc_ii[index] : vvc_if[index];
            return b.int_var ? vvc_fi[index] : vvc_ff[index];
        }
        break;
    }
    default: break;
    }
    return nullptr;
}

inline void apply_int(uint8_t op, int64_t& slot, int64_t value) {
    const uint64_t a = uint64_t(slot), b = uint64_t(value);
    switch (op) {
    case kOpStore: slot = value; return;
    case kOpAdd: slot = int64_t(a + b); return;
    case kOpSub: slot = int64_t(a - b); return;
    case kOpMul: slot = int64_t(a * b); return;
    default: {
        int64_t result;
        if (apply_int_operator(op, slot, value, result)) slot = result;
        return;
    }
    }
}

inline void apply_float(uint8_t op, double& slot, double value) {
    switch (op) {
    case kOpStore: slot = value; return;
    case kOpAdd: slot = slot + value; return;
    case kOpSub: slot = slot - value; return;
    case kOpMul: slot = slot * value; return;
    default: {
        double result;
        if (apply_float_operator(op, slot, value, result)) slot = result;
        return;
    }
    }
}

// Runs one assignment. False when the general way must run it (nothing
// was changed then).
inline bool run_step(const Step& st, const Resolved* r, int64_t& ts, int64_t& vs) {
    int64_t element = 0;
    if (st.element) {
        if (!element_of(st.target, r, element)) return false;
        ts = element;
    }
    CachedCell c;
    if (!st.value.fn(st.value, r, c, vs)) return false;
    const Resolved& t = r[st.target_slot];
    if (element < 0 || element >= t.count) return true;
    if (st.is_float) apply_float(st.op, t.floats[element], c.f);
    else apply_int(st.op, t.ints[element], st.value.float_mode ? double_to_int64(c.f) : c.i);
    return true;
}

}  // namespace

std::shared_ptr<LoopProgram> decode_loop_program(ScriptBody& body, uint32_t head, uint32_t end,
                                                 const CachedExpr& condition, CachedDecoder decode_call) {
    if (!body.cached || end < head + 2) return nullptr;
    auto p = std::make_shared<LoopProgram>();
    p->head = int32_t(head);
    p->end = int32_t(end);
    p->condition_source = condition;
    Builder b{*p};
    if (!b.expr(p->condition_source, p->condition)) return nullptr;
    // The body: every instruction an assignment the fast path serves, or a
    // call with a fast path.
    p->steps.reserve(end - head - 2);
    for (uint32_t k = head + 1; k + 1 < end; ++k) {
        const CommandHandler h = body.handler_tables[1][k];
        if (h == &CALL && decode_call) {
            DispatchEntry entry;
            CachedDecodeContext context{body, k};
            if (!decode_call(context, entry) || !entry.fast) return nullptr;
            p->steps.emplace_back();
            Step& st = p->steps.back();
            st.pc = int32_t(k);
            st.call = entry.fast;
            st.call_decoded = entry.decoded;
            continue;
        }
        if (h != &ASSIGN) return nullptr;
        p->steps.emplace_back();
        Step& st = p->steps.back();
        st.pc = int32_t(k);
        AssignForm& f = st.form;
        const CachedArgument* args = body.cached->args.data() + body.arg_first[k];
        if (!decode_assign_form(args, body.arg_counts[k], f)) return nullptr;
        if (f.type != VarType::Int && f.type != VarType::Float) return nullptr;
        st.is_float = f.type == VarType::Float;
        st.op = f.op;
        st.element = f.element;
        if (st.element) {
            // Only a one-dimensional element as the target.
            if (f.target.shape != kShapeLeaf || f.target.leaf[0].kind != kLeafElem) return nullptr;
            if (!b.leaf(f.target.leaf[0], st.target)) return nullptr;
            st.target_slot = st.target.slot;
            st.target_source = &f.target;
        } else {
            const Variable& v = direct_variable_store()->data()[f.var];
            if (!b.slot_for(f.var, f.type, v.dim_count, st.target_slot)) return nullptr;
        }
        if (!b.expr(f.value, st.value)) return nullptr;
    }
    return p;
}

LoopResult run_loop_program(const LoopProgram& p, Task& t, int& yield) {
    yield = 0;
    // The head's evaluation may have reported a fatal error: the scheduler
    // stops before the next instruction, and so does the loop runner.
    if (!cached_evaluation_ready() || runtime_state().quit_requested.load(std::memory_order_relaxed))
        return LoopResult::kUnusable;
    int32_t count;
    Variable* table = cached_variable_table(count);
    // Call values and locals as their readers give them: no reader installed
    // later, no dimensions declared for the numbers.
    for (const int32_t var : p.frame_vars)
        if (system_variable_reader_replaced(var) || (var < count && table[var].dim_count != 0))
            return LoopResult::kUnusable;
    const uint64_t layout = g_variable_layout;
    ScriptBody* const body = t.body;
    Resolved r[kMaxSlots];
    for (size_t i = 0; i < p.slots.size(); ++i) {
        const Slot& s = p.slots[i];
        if (s.var >= count) return LoopResult::kUnusable;
        Variable& v = table[s.var];
        if (v.var_type != s.type || v.dim_count != s.dims) return LoopResult::kUnusable;
        r[i] = Resolved{v.int_data.data(), v.float_data.data(), v.dims[0], v.element_count};
    }
    SchedulerState& sched = scheduler_state();
    const std::atomic<bool>& quit = runtime_state().quit_requested;
    // What the evaluator's facts must show when control leaves: those of
    // the last evaluation made (a step's target and value, or the head's
    // condition).
    // The head's first evaluation has left its facts already.
    enum { kHead, kStep, kCondition } last = kHead;
    const Step* last_step = nullptr;
    // The element each evaluation read last (one subscript: the element).
    int64_t ts = 0, vs = 0, cs = 0;
    auto scratch = [](int64_t element) {
        CachedScratch s;
        s.last_element = element;
        s.subscript_count = 1;
        s.subscripts[0] = element;
        return s;
    };
    auto leave_facts = [&] {
        if (last == kStep) {
            if (last_step->element) commit_cached_facts(*last_step->target_source, scratch(ts));
            commit_cached_facts(*last_step->value.source, scratch(vs));
        } else if (last == kCondition) {
            commit_cached_facts(p.condition_source, scratch(cs));
        }
    };
    // The block that the head opened stays open across the rounds: each
    // BLOCK_CONTINUE closes it and the head opens it again, identical.
    for (;;) {
        for (const Step& st : p.steps) {
            if (st.call) {
                // The facts so far go to the evaluator before the call's own.
                leave_facts();
                last = kHead;
                const int8_t depth = t.call_depth;
                t.pc = st.pc + 1;
                sched.current_pc = st.pc;
                yield = st.call(st.call_decoded);
                // The program goes on only when the routine has returned at
                // once to the next instruction and nothing else changed.
                if (yield != 0 || t.body != body || t.pc != st.pc + 1 || t.call_depth != depth ||
                    g_variable_layout != layout || quit.load(std::memory_order_relaxed) ||
                    !cached_evaluation_ready())
                    return LoopResult::kLeft;
                continue;
            }
            int64_t t2 = 0, v2 = 0;
            if (!run_step(st, r, t2, v2)) {
                t.pc = st.pc;
                leave_facts();
                return LoopResult::kLeft;
            }
            last = kStep;
            last_step = &st;
            if (st.element) ts = t2;
            if (st.value.has_element) vs = v2;
        }
        // BLOCK_CONTINUE has run: the boundary before the head.
        CachedCell c;
        int64_t c2 = 0;
        if (quit.load(std::memory_order_relaxed) || !p.condition.fn(p.condition, r, c, c2)) {
            t.block_depth = int8_t(t.block_depth - 1);
            t.pc = p.head;
            sched.current_pc = p.end - 1;
            leave_facts();
            return LoopResult::kLeft;
        }
        last = kCondition;
        if (p.condition.has_element) cs = c2;
        const int64_t v = p.condition.float_mode ? double_to_int64(c.f) : c.i;
        if (v == 0) {
            // The head found the condition false: on to the block's end.
            t.pc = p.end;
            sched.current_pc = p.head;
            leave_facts();
            return LoopResult::kLeft;
        }
    }
}

}  // namespace qz
