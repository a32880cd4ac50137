#include "script/commands/loop_cached.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/runtime_state.h"
#include "script/commands/assign_cached.h"
#include "script/commands/flow_commands.h"
#include "script/commands/number_tree.h"
#include "script/commands/variable_commands.h"
#include "script/evaluator_cached.h"
#include "script/script_set.h"
#include "script/system_variables.h"
#include "script/task.h"
#include "script/variables.h"

namespace qz {

namespace {

// A variable the program uses, as it must be when the loop is entered, or
// the values of a call frame (var = -1 - the cached::FrameArray).
struct Slot {
    int32_t var = 0;
    VarType type = VarType::None;
    uint8_t dims = 0;
};

inline int32_t frame_slot_var(uint8_t frame) { return -1 - int32_t(frame); }
// The iteration number of the innermost counted loop, read as an integer
// variable whose storage is the loop's entry in the task.
constexpr int32_t kLoopIndexSlot = -100;

// The storage of a slot's variable, taken when the loop is entered: only
// assignments run inside the loop, and they neither re-create variables
// nor resize them. A frame's values are one of the three arrays, `count`
// of them readable (parameters only up to the call's parameter count).
struct Resolved {
    int64_t* ints;
    double* floats;
    const uint8_t* bytes;
    uint64_t dim0;
    int64_t count;
    uint64_t dim1 = 0;  // a two-dimensional array's second dimension
};

struct Leaf {
    uint8_t kind = kLeafConst;
    bool int_var = true;
    bool float_mode = false;
    bool sub_var = false;
    uint8_t slot = 0;
    uint8_t sub_slot = 0;
    bool sub_var2 = false;  // a grid element: its second subscript is a variable
    uint8_t sub_slot2 = 0;
    CachedCell k2{};
    uint8_t frame = 0;  // a call value or task local: which values (cached::FrameArray)
    CachedCell k{};  // a call value or task local: its index 1..16
};

// One node of Expr::int_tree. `code`: kIntPushVar, kIntPushK,
// kIntPushElem, kIntNeg, or an integer operation (from kAddI) plus kNodeOps
// times where its right operand comes from (kFromStack, kFromVar, kFromK,
// kIntFromElem).
struct IntNode {
    uint8_t code = 0;
    uint8_t slot = 0;
    // An element: the subscript variable's slot (kNoSlot: the subscript is
    // the constant k), plus k.
    uint8_t sub_slot = 0;
    int64_t k = 0;
};
constexpr uint8_t kNoSlot = 0xFF;
constexpr uint8_t kNodeOps = uint8_t(cached::kLOrI - cached::kAddI) + 1;
// (kFromElem: an element of an array of the expression's arithmetic.)
enum : uint8_t { kFromStack, kFromVar, kFromK, kFromFloatVar, kFromElem };
constexpr uint8_t kIntFromElem = 3;
enum : uint8_t { kIntPushVar = kNodeOps * 4, kIntPushK, kIntPushElem, kIntNeg };

// One node of Expr::float_tree: as IntNode, the float operations (from
// kAddF) with their right operand from the stack, an integer or a float
// variable, a constant or an element of a float array, and kDrop (keeps
// the left value).
struct FloatNode {
    uint8_t code = 0;
    uint8_t slot = 0;
    uint8_t sub_slot = 0;  // an element's, as IntNode's; its constant in `sub`
    double k = 0.0;
    int64_t sub = 0;
};
constexpr uint8_t kFloatOps = uint8_t(cached::kLOrF - cached::kAddF) + 1;
enum : uint8_t { kFloatPushFloatVar = kFloatOps * 5, kFloatPushIntVar, kFloatPushK, kFloatPushElem, kFloatNeg, kFloatDrop };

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
    // The slot of the grid whose element is the value's only element
    // reference (-1: none): its facts hold two subscripts.
    int8_t grid_slot = -1;
    Leaf leaf[3];
    const CachedExpr* source = nullptr;  // for the facts
    // kShapeOps (and shapes without a function of their own that read
    // elements): the postfix list of the source (CachedExpr::tree) over
    // these leaves.
    std::vector<Leaf> tree_leaf;
    std::vector<uint8_t> tree;
    // The same list when every leaf is an integer variable, constant or
    // element and every operation an integer one: each operation takes its
    // right operand from the stack or reads it itself (IntNode).
    std::vector<IntNode> int_tree;
    // The same in float arithmetic (FloatNode).
    std::vector<FloatNode> float_tree;
};

// Conditional blocks inside a loop program's body.
// A while loop inside the body runs through its own fast path (kStepLoop),
// its instructions up to its BLOCK_END being steps that never run
// (kStepInside).
// An elif (ELSE_IF with its condition), break and continue with a constant
// count act inside the body as their fast paths do; when they would take
// control out of the body the general way runs them.
enum : uint8_t {
    kStepPlain,
    kStepIf,
    kStepElse,
    kStepSkip,
    kStepEnd,
    kStepLoop,
    kStepInside,
    kStepElseIf,
    kStepBreak,
    kStepContinue,
    kStepLoopBreak,
    kStepLoopContinue,
    kStepReturn,
    kStepJump,
};

struct Step {
    int32_t pc = 0;
    // A conditional block instruction (the fields below the call's are
    // unused then): an if's condition and the steps its else and end are.
    uint8_t block = kStepPlain;
    CachedExpr cond_source;
    Expr cond;
    int32_t else_step = -1;  // -1: none
    // (A skip to the end (kStepSkip): the end of the if block that encloses
    // it in the body's text, -1 when a loop's block does.)
    int32_t end_step = -1;
    // A counted loop inside the body (kStepLoop): its LOOP_END is the step
    // `end_step`, and the program goes on after it.
    bool counted = false;
    // The condition's facts leave some of the earlier ones (it names no
    // variable).
    bool partial_facts = false;
    // A call or return whose values are all numbers, at most
    // kMaxDirectValues of them (their expressions in `passes`, unused for
    // the constants in the view): made by the program itself.
    bool has_view = false;
    CallView view;
    std::vector<Expr> passes;
    // A call's routine program, looked up again after any cached form has
    // been rebuilt.
    mutable const LoopProgram* callee = nullptr;
    mutable uint64_t callee_generation = ~uint64_t(0);
    // A jump to a label inside the routine (kStepJump): the label's block
    // and loop depths (its step is `end_step`).
    uint8_t jump_block = 0, jump_loop = 0;
    // break and continue: the count (cond_source holds the constant).
    int64_t count = 1;
    bool count_evaluated = false;
    // A call: its fast path and decoded form (the other fields are unused),
    // and the call as the program runs it itself (index into `fused`, -1:
    // through its fast path).
    CachedFastPath call = nullptr;
    const void* call_decoded = nullptr;
    int8_t fused = -1;
    bool is_float = false;  // a float variable (else an integer one)
    uint8_t op = 0;
    bool element = false;
    uint8_t target_slot = 0;
    Leaf target;  // an element target
    Expr value;
    const CachedExpr* target_source = nullptr;
    AssignForm form;  // the decoded instruction the sources point into
};

// The routine of a call as the program runs it together with the call: a
// few assignments, then the return, whose values are evaluated over the
// callee's frame and the variables straight into the caller's frame.
struct ReturnProgram {
    PassView view;
    std::vector<Slot> slots;
    std::vector<int32_t> frame_vars;
    std::vector<Step> body;    // the assignments before the return
    std::vector<Expr> values;  // view.n; fn null: the constant view.k[i]
    int32_t entry = 0;  // the return's instruction
    // The evaluator's facts after the call and the return (null:
    // unchanged), and whether they replace all of the facts before them.
    const CachedFacts* facts = nullptr;
    bool covers_all = false;
};

// A call whose values are all numbers, run by the program itself when its
// routine starts with a return the program can run.
struct FusedCall {
    CallView view;
    std::vector<Expr> params;  // view.pass.n; fn null: the constant view.pass.k[i]
    // The routine's return, built when the loop is entered and kept while
    // no cached form has been rebuilt (the routine may be in a body loaded
    // later). Null: the call runs through its fast path.
    mutable uint64_t generation = ~uint64_t(0);
    mutable std::unique_ptr<ReturnProgram> ret;
};

}  // namespace

struct LoopProgram {
    // The steps are the instructions between `head` and `end` - 1: a while
    // loop's BLOCK_BEGIN and BLOCK_END, or around a counted loop's body.
    int32_t head = 0;
    int32_t end = 0;
    int32_t loop_end = -1;  // a counted loop: its LOOP_END (else -1)
    std::vector<Slot> slots;
    // The system variables of the call values and locals read: their
    // readers and records must be as at load when the loop is entered.
    std::vector<int32_t> frame_vars;
    CachedExpr condition_source;
    Expr condition;
    bool condition_partial = false;  // as Step::partial_facts
    std::vector<Step> steps;
    std::vector<FusedCall> fused;
    // The steps as the last run prepared them, kept for the next run when
    // nothing they point at can have moved (a PreparedRun, below).
    mutable std::shared_ptr<void> prepared;
    // A routine's program (from its entry up to its last return) instead of
    // a loop's: no rounds, no calls run by the program itself, and its
    // prepared steps kept for each call level (a routine that calls itself
    // runs at several levels at once, each over its own frame).
    bool routine = false;
    mutable std::vector<std::shared_ptr<void>> prepared_at;
};

namespace {

// The script set whose bodies the programs were built over.
const ScriptSet* g_routine_set = nullptr;
// The runtime state, taken when a program is built.
RuntimeState* g_routine_runtime = nullptr;

// Routine programs running inside each other (a routine calling itself):
// each level holds some of the stack, and loops inside routines hold more,
// so the levels are bounded below the call depth's own bound; beyond them
// the scheduler runs the routine.
constexpr int kMaxRoutineRuns = 48;
thread_local int g_routine_runs = 0;
// Loop and routine programs running now: parts of them that a rebuild
// replaces are kept until none runs.
thread_local int g_program_runs = 0;

struct ProgramRunLevel {
    int& counter;
    explicit ProgramRunLevel(int& c) : counter(c) {
        ++counter;
        ++g_program_runs;
    }
    ~ProgramRunLevel() {
        --counter;
        --g_program_runs;
    }
    ProgramRunLevel(const ProgramRunLevel&) = delete;
    ProgramRunLevel& operator=(const ProgramRunLevel&) = delete;
};
thread_local int g_loop_runs = 0;


constexpr size_t kMaxSlots = 16;
constexpr size_t kMaxDirectValues = 4;  // values a call or return passes straight
constexpr size_t kMaxFused = 4;        // calls per loop the program runs itself
constexpr size_t kMaxReturnSlots = 8;  // variables and frames a fused routine reads
constexpr uint32_t kMaxRoutineSteps = 8;  // assignments before a fused routine's return

// The evaluation made for an expression's shape (defined with the running
// part below).
LoopEval choose_eval(const Expr& e);
bool eval_const(const Expr& e, const Resolved*, CachedCell& out, int64_t&);
bool eval_general(const Expr& e, const Resolved* r, CachedCell& out, int64_t& s);
bool eval_int_nodes(const Expr& e, const Resolved* r, CachedCell& out, int64_t& s);
bool eval_float_nodes(const Expr& e, const Resolved* r, CachedCell& out, int64_t& s);

// ---- Building -------------------------------------------------------------------

struct Builder {
    std::vector<Slot>& slots;
    std::vector<int32_t>& frame_vars;
    size_t max_slots = kMaxSlots;

    bool slot_for(int32_t var, VarType type, uint8_t dims, uint8_t& out) {
        for (size_t i = 0; i < slots.size(); ++i) {
            if (slots[i].var != var) continue;
            if (slots[i].type != type || slots[i].dims != dims) return false;
            out = uint8_t(i);
            return true;
        }
        if (slots.size() >= max_slots) return false;
        slots.push_back(Slot{var, type, dims});
        out = uint8_t(slots.size() - 1);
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
            if (std::find(frame_vars.begin(), frame_vars.end(), c.var) == frame_vars.end())
                frame_vars.push_back(c.var);
            return slot_for(frame_slot_var(c.frame), VarType::None, 0, l.slot);
        case kLeafGrid:
            l.int_var = c.type == VarType::Int;
            l.sub_var = (c.frame & 1) != 0;
            l.sub_var2 = (c.frame & 2) != 0;
            l.k2 = c.k2;
            if (l.sub_var && !slot_for(c.sub_var, VarType::Int, 0, l.sub_slot)) return false;
            if (l.sub_var2 && !slot_for(c.sub_var2, VarType::Int, 0, l.sub_slot2)) return false;
            return slot_for(c.var, c.type, 2, l.slot);
        case kLeafLoop:
            l.kind = kLeafVar;
            l.int_var = true;
            if (std::find(frame_vars.begin(), frame_vars.end(), c.var) == frame_vars.end())
                frame_vars.push_back(c.var);
            return slot_for(kLoopIndexSlot, VarType::Int, 0, l.slot);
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
        case kShapeOps:
            if (c.tree.empty()) return false;
            e.tree = c.tree;
            e.tree_leaf.resize(c.tree_leaves.size());
            if (!leaves_of(c.tree_leaves.data(), e.tree_leaf.data(), c.tree_leaves.size(), e)) return false;
            make_int_tree(e);
            make_float_tree(e);
            e.fn = choose_eval(e);
            return true;
        default: return false;
        }
        if (!leaves_of(c.leaf, e.leaf, size_t(leaves), e)) return false;
        e.fn = choose_eval(e);
        if (!e.fn && e.has_element) node_list_of_shape(c, e);
        if (!e.fn) e.fn = &eval_general;
        return true;
    }

    // A shape without a function made for it that reads elements: its node
    // list when it has one (the shape's own fields stay for the direct
    // forms).
    void node_list_of_shape(const CachedExpr& c, Expr& e) {
        std::vector<CachedLeaf> leaves;
        if (!cached_tree(c, e.tree, leaves)) {
            e.tree.clear();
            return;
        }
        e.tree_leaf.resize(leaves.size());
        Expr probe;  // (the leaves' element facts are the shape's own)
        if (!leaves_of(leaves.data(), e.tree_leaf.data(), leaves.size(), probe)) {
            e.tree.clear();
            e.tree_leaf.clear();
            return;
        }
        make_int_tree(e);
        make_float_tree(e);
        if (!e.int_tree.empty()) e.fn = &eval_int_nodes;
        else if (!e.float_tree.empty()) e.fn = &eval_float_nodes;
    }

    // Expr::int_tree for a list of integer variables, constants and
    // operations (left empty otherwise).
    static void make_int_tree(Expr& e) {
        if (e.float_mode) return;
        std::vector<IntNode> nodes;
        const Leaf* leaf = e.tree_leaf.data();
        const std::vector<uint8_t>& tree = e.tree;
        for (size_t i = 0; i < tree.size(); ++i) {
            const uint8_t code = tree[i];
            if (code == CachedExpr::kTreeLeaf) {
                const Leaf& l = *leaf++;
                const bool elem = l.kind == kLeafElem && l.int_var;
                if (l.float_mode || !(l.kind == kLeafConst || (l.kind == kLeafVar && l.int_var) || elem)) return;
                const uint8_t from = elem ? kIntFromElem : uint8_t(l.kind == kLeafVar ? kFromVar : kFromK);
                const uint8_t sub_slot = elem && l.sub_var ? l.sub_slot : kNoSlot;
                // A leaf the next operation takes as its right operand.
                const bool right = i + 1 < tree.size() && tree[i + 1] >= cached::kAddI && tree[i + 1] <= cached::kLOrI;
                if (right) {
                    nodes.push_back(IntNode{uint8_t(tree[i + 1] - cached::kAddI + kNodeOps * from), l.slot, sub_slot,
                                            l.k.i});
                    ++i;
                } else {
                    const uint8_t push = elem ? kIntPushElem : from == kFromVar ? kIntPushVar : kIntPushK;
                    nodes.push_back(IntNode{push, l.slot, sub_slot, l.k.i});
                }
            } else if (code == cached::kNegI) {
                nodes.push_back(IntNode{kIntNeg, 0, 0, 0});
            } else if (code >= cached::kAddI && code <= cached::kLOrI) {
                nodes.push_back(IntNode{uint8_t(code - cached::kAddI + kNodeOps * kFromStack), 0, 0, 0});
            } else {
                return;
            }
        }
        e.int_tree = std::move(nodes);
    }

    // Expr::float_tree for a list of variables and constants read in float
    // arithmetic and float operations (left empty otherwise).
    static void make_float_tree(Expr& e) {
        if (!e.float_mode) return;
        std::vector<FloatNode> nodes;
        const Leaf* leaf = e.tree_leaf.data();
        const std::vector<uint8_t>& tree = e.tree;
        const auto float_op = [](uint8_t c) { return c >= cached::kAddF && c <= cached::kLOrF; };
        for (size_t i = 0; i < tree.size(); ++i) {
            const uint8_t code = tree[i];
            if (code == CachedExpr::kTreeLeaf) {
                const Leaf& l = *leaf++;
                const bool elem = l.kind == kLeafElem && !l.int_var;
                if (!l.float_mode || !(l.kind == kLeafConst || l.kind == kLeafVar || elem)) return;
                const uint8_t from = elem ? kFromElem : l.kind == kLeafConst ? kFromK : l.int_var ? kFromVar
                                                                                                 : kFromFloatVar;
                const uint8_t sub_slot = elem && l.sub_var ? l.sub_slot : kNoSlot;
                const uint8_t next = i + 1 < tree.size() ? tree[i + 1] : 0;
                if (i + 1 < tree.size() && next == cached::kDrop && !elem) {
                    // The right operand dropped: nothing to read.
                    ++i;
                } else if (i + 1 < tree.size() && float_op(next)) {
                    nodes.push_back(
                        FloatNode{uint8_t(next - cached::kAddF + kFloatOps * from), l.slot, sub_slot, l.k.f, l.k.i});
                    ++i;
                } else {
                    const uint8_t push = elem ? kFloatPushElem : from == kFromK ? kFloatPushK
                                                             : from == kFromVar ? kFloatPushIntVar
                                                                                : kFloatPushFloatVar;
                    nodes.push_back(FloatNode{push, l.slot, sub_slot, l.k.f, l.k.i});
                }
            } else if (code == cached::kNegF) {
                nodes.push_back(FloatNode{kFloatNeg, 0, 0, 0.0, 0});
            } else if (code == cached::kDrop) {
                nodes.push_back(FloatNode{kFloatDrop, 0, 0, 0.0, 0});
            } else if (float_op(code)) {
                nodes.push_back(FloatNode{uint8_t(code - cached::kAddF + kFloatOps * kFromStack), 0, 0, 0.0, 0});
            } else {
                return;
            }
        }
        e.float_tree = std::move(nodes);
    }

    // The leaves of an expression: their slots, and whether it reads an
    // element.
    bool leaves_of(const CachedLeaf* from, Leaf* to, size_t n, Expr& e) {
        bool grid = false, last_grid = false;
        for (size_t i = 0; i < n; ++i) {
            if (!leaf(from[i], to[i])) return false;
            const uint8_t kind = from[i].kind;
            if (kind == kLeafElem || kind == kLeafFrame || kind == kLeafGrid) {
                e.has_element = true;
                last_grid = kind == kLeafGrid;
                grid = grid || last_grid;
            }
            if (kind == kLeafGrid) e.grid_slot = int8_t(to[i].slot);
        }
        // A grid element must be the last element reference read (the
        // leaves are in the order they are read): the facts are then made
        // from its element, whose two subscripts replace those of any
        // reference before it.
        return !grid || last_grid;
    }
};

// ---- Running ----------------------------------------------------------------------

// The element a leaf names, checked as the general evaluator checks it.
inline bool element_of(const Leaf& l, const Resolved* r, int64_t& element) {
    if (l.kind == kLeafGrid) [[unlikely]] {
        // Both subscripts inside their dimensions (anything else, also what
        // the general evaluator lets pass, goes the general way), so that
        // the two subscripts can be found again from the element.
        const int64_t s0 = l.sub_var ? leaf_subscript(r[l.sub_slot].ints[0], l.k.i) : l.k.i;
        const int64_t s1 = l.sub_var2 ? leaf_subscript(r[l.sub_slot2].ints[0], l.k2.i) : l.k2.i;
        const Resolved& a = r[l.slot];
        if (s0 < 0 || uint64_t(s0) >= a.dim0 || s1 < 0 || uint64_t(s1) >= a.dim1) return false;
        element = int64_t(uint64_t(s0) * a.dim1 + uint64_t(s1));
        return true;
    }
    const int64_t sub = l.sub_var ? leaf_subscript(r[l.sub_slot].ints[0], l.k.i) : l.k.i;
    const uint64_t d = r[l.slot].dim0;
    if (d == 0 || uint64_t(uint32_t(sub)) > d - 1) return false;  // 107010: the general way reports it
    element = sub;
    return true;
}

// A call value or task local as its reader gives it: the values of the
// call frame (parameters only up to the call's parameter count), 0 where
// there is none; in float arithmetic an integer array gives 0.0 and in
// integer arithmetic a float array gives 0, as the reader does.
inline CachedCell read_frame(const Leaf& l, const Resolved* r) {
    const Resolved& v = r[l.slot];
    const int64_t k = l.k.i;
    int64_t iv = 0;
    double fv = 0.0;
    if (k <= v.count) {
        const size_t x = size_t(k - 1);
        if (v.ints) iv = v.ints[x];
        else if (v.floats) fv = v.floats[x];
        else iv = v.bytes[x];
    }
    CachedCell c;
    if (l.float_mode) c.f = fv;
    else c.i = iv;
    return c;
}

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
        out = read_frame(l, r);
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

// A postfix list of leaves and operations (kShapeOps), as the interpreter
// evaluates it: the leaves read in order, each operation on the values
// below it.
bool eval_tree(const Expr& e, const Resolved* r, CachedCell& out, int64_t& s) {
    CachedCell st[CachedExpr::kMaxTreeLeaves];
    size_t top = 0;
    const Leaf* leaf = e.tree_leaf.data();
    for (const uint8_t code : e.tree) {
        if (code == CachedExpr::kTreeLeaf) {
            if (!read_leaf(*leaf++, r, st[top], s)) return false;
            ++top;
        } else if (code == cached::kNegI) {
            st[top - 1].i = int64_t(0 - uint64_t(st[top - 1].i));
        } else if (code == cached::kNegF) {
            st[top - 1].f = -st[top - 1].f;
        } else {
            --top;
            st[top - 1] = cached_binary(code, st[top - 1], st[top]);
        }
    }
    out = st[0];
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
    case kShapeTree3:
        if (!read_leaf(e.leaf[0], r, x, s) || !read_leaf(e.leaf[1], r, y, s) || !read_leaf(e.leaf[2], r, z, s))
            return false;
        out = e.right ? cached_binary(e.op2, x, cached_binary(e.op, y, z))
                      : cached_binary(e.op2, cached_binary(e.op, x, y), z);
        return true;
    default:
        return eval_tree(e, r, out, s);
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

bool eval_frame(const Expr& e, const Resolved* r, CachedCell& out, int64_t& s) {
    s = e.leaf[0].k.i;
    out = read_frame(e.leaf[0], r);
    return true;
}

// An integer call value or local in integer arithmetic.
bool eval_int_frame(const Expr& e, const Resolved* r, CachedCell& out, int64_t& s) {
    const Leaf& l = e.leaf[0];
    const Resolved& v = r[l.slot];
    s = l.k.i;
    out.i = l.k.i <= v.count ? v.ints[size_t(l.k.i - 1)] : 0;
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
    const int64_t sub = leaf_subscript(r[a.sub_slot].ints[0], a.k.i);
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
// Division and remainder by the constants scripts use most, made for each
// constant so that the compiler replaces the division by a multiplication
// (the general operation, a 64-bit division, costs several times more).
// For these divisors the operations equal the evaluator's: the divisor is
// neither 0 nor -1.
constexpr int64_t kDivisors[] = {2, 3, 4, 5, 6, 7, 8, 10, 12, 16, 24, 30, 60, 100, 1000};
constexpr size_t kDivisorCount = sizeof kDivisors / sizeof kDivisors[0];
// The index of `code` (integer / or %) with divisor `k` among the functions
// made for them, or -1.
inline int divisor_index(uint8_t code, int64_t k) {
    if (code != cached::kDivI && code != cached::kModI) return -1;
    for (size_t i = 0; i < kDivisorCount; ++i)
        if (kDivisors[i] == k) return int(i * 2 + (code == cached::kModI ? 1 : 0));
    return -1;
}
template <size_t Index>
inline int64_t by_divisor(int64_t a) {
    constexpr int64_t k = kDivisors[Index / 2];
    if constexpr (Index % 2 == 0) return a / k;
    else return a % k;
}
using DivisorIndexes = std::make_index_sequence<kDivisorCount * 2>;

// v / k and v % k.
template <size_t Index>
bool eval_var_divisor(const Expr& e, const Resolved* r, CachedCell& out, int64_t&) {
    out.i = by_divisor<Index>(r[e.leaf[0].slot].ints[0]);
    return true;
}
template <size_t... I>
constexpr std::array<LoopEval, sizeof...(I)> var_divisor_fns(std::index_sequence<I...>) {
    return {&eval_var_divisor<I>...};
}
// (v / k) op2 k2 and (v % k) op2 k2.
template <size_t Index, uint8_t Code2>
bool eval_divisor_const(const Expr& e, const Resolved* r, CachedCell& out, int64_t&) {
    CachedCell x;
    x.i = by_divisor<Index>(r[e.leaf[0].slot].ints[0]);
    out = binary<Code2>(x, e.leaf[2].k);
    return true;
}
template <size_t... I>
constexpr std::array<LoopEval, sizeof...(I)> divisor_const_fns(std::index_sequence<I...>) {
    constexpr size_t n = size_t(cached::kLOrI - cached::kAddI) + 1;
    return {&eval_divisor_const<I / n, uint8_t(cached::kAddI + I % n)>...};
}

// (v op k) op2 k2 in integer arithmetic: conditions such as i % 3 == 0.
template <uint8_t Code, uint8_t Code2>
bool eval_int_var_const_const(const Expr& e, const Resolved* r, CachedCell& out, int64_t&) {
    CachedCell x;
    x.i = r[e.leaf[0].slot].ints[0];
    out = binary<Code2>(binary<Code>(x, e.leaf[1].k), e.leaf[2].k);
    return true;
}
template <size_t... I>
constexpr std::array<LoopEval, sizeof...(I)> int_vcc_fns(std::index_sequence<I...>) {
    constexpr size_t n = size_t(cached::kLOrI - cached::kAddI) + 1;
    return {&eval_int_var_const_const<uint8_t(cached::kAddI + I % n), uint8_t(cached::kAddI + I / n)>...};
}

template <bool IntA, bool IntB, bool FloatMode, uint8_t Code, uint8_t Code2>
bool eval_var_var_const(const Expr& e, const Resolved* r, CachedCell& out, int64_t&) {
    out = binary<Code2>(read_var<IntA, FloatMode>(e.leaf[0], r),
                        binary<Code>(read_var<IntB, FloatMode>(e.leaf[1], r), e.leaf[2].k));
    return true;
}

// Integer arithmetic over an integer variable (kind 0), a constant (1) or
// an integer call value or local (2): calls' values and results.
enum : uint8_t { kIntVar, kIntConst, kIntFrame };
template <uint8_t Kind>
inline int64_t int_leaf(const Leaf& l, const Resolved* r, int64_t& s) {
    if constexpr (Kind == kIntVar) return r[l.slot].ints[0];
    else if constexpr (Kind == kIntConst) return l.k.i;
    else {
        s = l.k.i;
        const Resolved& v = r[l.slot];
        return l.k.i <= v.count ? v.ints[size_t(l.k.i - 1)] : 0;
    }
}
template <uint8_t KindA, uint8_t KindB, uint8_t Code>
bool eval_int_leaves(const Expr& e, const Resolved* r, CachedCell& out, int64_t& s) {
    CachedCell x, y;
    x.i = int_leaf<KindA>(e.leaf[0], r, s);
    y.i = int_leaf<KindB>(e.leaf[1], r, s);
    out = binary<Code>(x, y);
    return true;
}
template <uint8_t KindA, uint8_t KindB, size_t... I>
constexpr std::array<LoopEval, sizeof...(I)> int_leaves_fns(std::index_sequence<I...>) {
    return {&eval_int_leaves<KindA, KindB, uint8_t(I)>...};
}

// Integer elements in integer arithmetic, with the other operand an
// element, a constant or an integer variable: array conditions and
// element reads. False when a subscript lies outside its dimension (the
// general way reports it).
enum : uint8_t { kIntElem = 3 };
inline bool int_element(const Leaf& l, const Resolved* r, int64_t& v, int64_t& s) {
    const int64_t sub = l.sub_var ? leaf_subscript(r[l.sub_slot].ints[0], l.k.i) : l.k.i;
    const Resolved& arr = r[l.slot];
    if (arr.dim0 == 0 || uint64_t(uint32_t(sub)) > arr.dim0 - 1) return false;
    s = sub;
    v = (sub >= 0 && sub < arr.count) ? arr.ints[sub] : 0;
    return true;
}
template <uint8_t Kind>
inline bool int_operand(const Leaf& l, const Resolved* r, int64_t& v, int64_t& s) {
    if constexpr (Kind == kIntElem) return int_element(l, r, v, s);
    else if constexpr (Kind == kIntVar) v = r[l.slot].ints[0];
    else v = l.k.i;
    return true;
}
template <uint8_t KindA, uint8_t KindB, uint8_t Code>
bool eval_int_elems(const Expr& e, const Resolved* r, CachedCell& out, int64_t& s) {
    CachedCell x, y;
    if (!int_operand<KindA>(e.leaf[0], r, x.i, s) || !int_operand<KindB>(e.leaf[1], r, y.i, s)) return false;
    out = binary<Code>(x, y);
    return true;
}
template <uint8_t KindA, uint8_t KindB, size_t... I>
constexpr std::array<LoopEval, sizeof...(I)> int_elems_fns(std::index_sequence<I...>) {
    return {&eval_int_elems<KindA, KindB, uint8_t(cached::kAddI + I)>...};
}
bool eval_int_elem(const Expr& e, const Resolved* r, CachedCell& out, int64_t& s) {
    return int_element(e.leaf[0], r, out.i, s);
}

// Integer trees over integer variables and constants, the operations
// chosen when they run: conditions such as j < n - i.
inline int64_t int_var_or_const(const Leaf& l, const Resolved* r) {
    return l.kind == kLeafVar ? r[l.slot].ints[0] : l.k.i;
}
// The element a node reads, checked as element_of checks it (false: the
// general way reports it), in `element`.
inline bool node_element(const Resolved* r, uint8_t slot, uint8_t sub_slot, int64_t k, int64_t& element) {
    const int64_t sub = sub_slot != kNoSlot ? leaf_subscript(r[sub_slot].ints[0], k) : k;
    const uint64_t d = r[slot].dim0;
    if (d == 0 || uint64_t(uint32_t(sub)) > d - 1) return false;  // 107010
    element = sub;
    return true;
}
// Its value as read_leaf reads it (0 past the storage).
inline int64_t element_int(const Resolved& a, int64_t el) { return el >= 0 && el < a.count ? a.ints[el] : 0; }
inline double element_float(const Resolved& a, int64_t el) { return el >= 0 && el < a.count ? a.floats[el] : 0.0; }

// Expr::int_tree evaluated: the values wrap as the interpreter's do. The
// top value is kept apart from the ones below it, so that operations on a
// variable or a constant leave it in a register.
bool eval_int_nodes(const Expr& e, const Resolved* r, CachedCell& out, int64_t& s) {
    int64_t below[CachedExpr::kMaxTreeLeaves];
    int64_t* sp = below;  // one past the value under the top
    int64_t top = 0;
    for (const IntNode& n : e.int_tree) {
        switch (n.code) {
#define QZ_INT_NODE(I)                                                                                   \
    case kNodeOps * kFromStack + I: top = cached::int_binary(cached::kAddI + I, *--sp, top); break;      \
    case kNodeOps * kFromVar + I: top = cached::int_binary(cached::kAddI + I, top, r[n.slot].ints[0]); break; \
    case kNodeOps * kFromK + I: top = cached::int_binary(cached::kAddI + I, top, n.k); break;             \
    case kNodeOps * kIntFromElem + I:                                                                    \
        if (!node_element(r, n.slot, n.sub_slot, n.k, s)) return false;                                  \
        top = cached::int_binary(cached::kAddI + I, top, element_int(r[n.slot], s));                     \
        break;
            QZ_INT_NODE(0) QZ_INT_NODE(1) QZ_INT_NODE(2) QZ_INT_NODE(3) QZ_INT_NODE(4) QZ_INT_NODE(5)
            QZ_INT_NODE(6) QZ_INT_NODE(7) QZ_INT_NODE(8) QZ_INT_NODE(9) QZ_INT_NODE(10) QZ_INT_NODE(11)
            QZ_INT_NODE(12) QZ_INT_NODE(13) QZ_INT_NODE(14) QZ_INT_NODE(15)
#undef QZ_INT_NODE
        case kIntPushVar: *sp++ = top; top = r[n.slot].ints[0]; break;
        case kIntPushK: *sp++ = top; top = n.k; break;
        case kIntPushElem:
            *sp++ = top;
            if (!node_element(r, n.slot, n.sub_slot, n.k, s)) return false;
            top = element_int(r[n.slot], s);
            break;
        default: top = int64_t(0 - uint64_t(top)); break;  // kIntNeg
        }
    }
    out.i = top;
    return true;
}

// Expr::float_tree evaluated, the same way.
bool eval_float_nodes(const Expr& e, const Resolved* r, CachedCell& out, int64_t& s) {
    double below[CachedExpr::kMaxTreeLeaves];
    double* sp = below;
    double top = 0.0;
    for (const FloatNode& n : e.float_tree) {
        switch (n.code) {
#define QZ_FLOAT_NODE(I)                                                                                        \
    case kFloatOps * kFromStack + I: top = cached::float_binary(cached::kAddF + I, *--sp, top); break;          \
    case kFloatOps * kFromVar + I: top = cached::float_binary(cached::kAddF + I, top, double(r[n.slot].ints[0])); break; \
    case kFloatOps * kFromFloatVar + I: top = cached::float_binary(cached::kAddF + I, top, r[n.slot].floats[0]); break; \
    case kFloatOps * kFromK + I: top = cached::float_binary(cached::kAddF + I, top, n.k); break;         \
    case kFloatOps * kFromElem + I:                                                                     \
        if (!node_element(r, n.slot, n.sub_slot, n.sub, s)) return false;                               \
        top = cached::float_binary(cached::kAddF + I, top, element_float(r[n.slot], s));                 \
        break;
            QZ_FLOAT_NODE(0) QZ_FLOAT_NODE(1) QZ_FLOAT_NODE(2) QZ_FLOAT_NODE(3) QZ_FLOAT_NODE(4) QZ_FLOAT_NODE(5)
            QZ_FLOAT_NODE(6) QZ_FLOAT_NODE(7) QZ_FLOAT_NODE(8) QZ_FLOAT_NODE(9) QZ_FLOAT_NODE(10) QZ_FLOAT_NODE(11)
#undef QZ_FLOAT_NODE
        case kFloatPushFloatVar: *sp++ = top; top = r[n.slot].floats[0]; break;
        case kFloatPushIntVar: *sp++ = top; top = double(r[n.slot].ints[0]); break;
        case kFloatPushK: *sp++ = top; top = n.k; break;
        case kFloatPushElem:
            *sp++ = top;
            if (!node_element(r, n.slot, n.sub_slot, n.sub, s)) return false;
            top = element_float(r[n.slot], s);
            break;
        case kFloatNeg: top = -top; break;
        default: top = *--sp; break;  // kFloatDrop: the left value stays
        }
    }
    out.f = top;
    return true;
}

bool eval_int_tree(const Expr& e, const Resolved* r, CachedCell& out, int64_t&) {
    const int64_t x = int_var_or_const(e.leaf[0], r), y = int_var_or_const(e.leaf[1], r),
                  z = int_var_or_const(e.leaf[2], r);
    out.i = e.right ? cached::int_binary(e.op2, x, cached::int_binary(e.op, y, z))
                    : cached::int_binary(e.op2, cached::int_binary(e.op, x, y), z);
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
    // Integer call values with variables, constants and each other.
    static constexpr std::array<std::array<LoopEval, kCodes>, 9> int_leaves = {
        int_leaves_fns<kIntVar, kIntVar>(Codes{}),     int_leaves_fns<kIntVar, kIntConst>(Codes{}),
        int_leaves_fns<kIntVar, kIntFrame>(Codes{}),   int_leaves_fns<kIntConst, kIntVar>(Codes{}),
        int_leaves_fns<kIntConst, kIntConst>(Codes{}), int_leaves_fns<kIntConst, kIntFrame>(Codes{}),
        int_leaves_fns<kIntFrame, kIntVar>(Codes{}),   int_leaves_fns<kIntFrame, kIntConst>(Codes{}),
        int_leaves_fns<kIntFrame, kIntFrame>(Codes{})};
    const Leaf& a = e.leaf[0];
    const Leaf& b = e.leaf[1];
    const Leaf& c = e.leaf[2];
    const bool fm = e.float_mode;
    // The integer kind of a leaf in integer arithmetic, or -1.
    auto int_kind = [](const Leaf& l) -> int {
        if (l.float_mode) return -1;
        switch (l.kind) {
        case kLeafConst: return kIntConst;
        case kLeafVar: return l.int_var ? kIntVar : -1;
        case kLeafFrame:
            return (l.frame == cached::kInInt || l.frame == cached::kOutInt || l.frame == cached::kLocalInt) ? kIntFrame
                                                                                                          : -1;
        default: return -1;
        }
    };
    // An integer array element read in integer arithmetic.
    auto int_elem = [](const Leaf& l) { return l.kind == kLeafElem && l.int_var && !l.float_mode; };
    using IntOps = std::make_index_sequence<size_t(cached::kLOrI - cached::kAddI) + 1>;
    static constexpr auto ee = int_elems_fns<kIntElem, kIntElem>(IntOps{});
    static constexpr auto ek = int_elems_fns<kIntElem, kIntConst>(IntOps{});
    static constexpr auto ev = int_elems_fns<kIntElem, kIntVar>(IntOps{});
    static constexpr auto ke = int_elems_fns<kIntConst, kIntElem>(IntOps{});
    static constexpr auto ve = int_elems_fns<kIntVar, kIntElem>(IntOps{});
    switch (e.shape) {
    case kShapeOps:
        if (!e.int_tree.empty()) return &eval_int_nodes;
        return e.float_tree.empty() ? &eval_tree : &eval_float_nodes;
    case kShapeConst: return &eval_const;
    case kShapeLeaf:
        if (!fm && int_elem(a)) return &eval_int_elem;
        if (a.kind == kLeafFrame) {
            const bool int_array =
                a.frame == cached::kInInt || a.frame == cached::kOutInt || a.frame == cached::kLocalInt;
            return (int_array && !a.float_mode) ? &eval_int_frame : &eval_frame;
        }
        if (a.kind != kLeafVar) break;
        if (a.int_var) return fm ? &eval_var<true, true> : &eval_var<true, false>;
        return fm ? &eval_var<false, true> : &eval_var<false, false>;
    case kShapeBinary:
        if (e.op >= kCodes) break;
        if (!fm && int_elem(a) && e.op >= cached::kAddI && e.op <= cached::kLOrI) {
            const size_t op = size_t(e.op - cached::kAddI);
            if (int_elem(b)) return ee[op];
            if (b.kind == kLeafConst && !b.float_mode) return ek[op];
            if (b.kind == kLeafVar && b.int_var && !b.float_mode) return ev[op];
            break;
        }
        if (!fm && int_elem(b) && e.op >= cached::kAddI && e.op <= cached::kLOrI) {
            const size_t op = size_t(e.op - cached::kAddI);
            if (a.kind == kLeafConst && !a.float_mode) return ke[op];
            if (a.kind == kLeafVar && a.int_var && !a.float_mode) return ve[op];
            break;
        }
        if (!fm && (a.kind == kLeafFrame || b.kind == kLeafFrame)) {
            const int ka = int_kind(a), kb = int_kind(b);
            if (ka >= 0 && kb >= 0) return int_leaves[size_t(ka * 3 + kb)][e.op];
            break;
        }
        if (a.kind == kLeafElem && a.sub_var && b.kind == kLeafVar) {
            if (!fm && a.int_var && b.int_var) return ev_ii0[e.op];
            if (fm && !a.int_var && !b.int_var) return ev_ff1[e.op];
            break;
        }
        if (a.kind != kLeafVar) break;
        if (b.kind == kLeafConst && a.int_var && !fm && !a.float_mode && !b.float_mode) {
            static constexpr auto divisors = var_divisor_fns(DivisorIndexes{});
            const int d = divisor_index(e.op, b.k.i);
            if (d >= 0) return divisors[size_t(d)];
        }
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
        constexpr size_t kInts = size_t(cached::kLOrI - cached::kAddI) + 1;
        const auto int_code = [](uint8_t op) { return op >= cached::kAddI && op <= cached::kLOrI; };
        if (!fm && !e.right && a.kind == kLeafVar && a.int_var && !a.float_mode && b.kind == kLeafConst &&
            !b.float_mode && c.kind == kLeafConst && !c.float_mode && int_code(e.op) && int_code(e.op2)) {
            const int d = divisor_index(e.op, b.k.i);
            if (d >= 0) {
                static constexpr auto divisors =
                    divisor_const_fns(std::make_index_sequence<kDivisorCount * 2 * kInts>{});
                return divisors[size_t(d) * kInts + size_t(e.op2 - cached::kAddI)];
            }
            static constexpr auto int_vcc = int_vcc_fns(std::make_index_sequence<kInts * kInts>{});
            return int_vcc[size_t(e.op - cached::kAddI) + kInts * size_t(e.op2 - cached::kAddI)];
        }
        const auto int_simple = [](const Leaf& l) {
            return !l.float_mode && (l.kind == kLeafConst || (l.kind == kLeafVar && l.int_var));
        };
        if (!fm && int_code(e.op) && int_code(e.op2) && int_simple(a) && int_simple(b) && int_simple(c))
            return &eval_int_tree;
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

namespace {

// An assignment of an integer or float variable or element as a step (in
// place: the step's sources point into its own decoded form).
bool assign_step(Builder& b, ScriptBody& body, uint32_t k, Step& st) {
    st.pc = int32_t(k);
    AssignForm& f = st.form;
    const CachedArgument* args = body.cached->args.data() + body.arg_first[k];
    if (!decode_assign_form(args, body.arg_counts[k], f)) return false;
    if (f.type != VarType::Int && f.type != VarType::Float) return false;
    st.is_float = f.type == VarType::Float;
    st.op = f.op;
    st.element = f.element;
    if (st.element) {
        // Only a one-dimensional element as the target.
        if (f.target.shape != kShapeLeaf ||
            (f.target.leaf[0].kind != kLeafElem && f.target.leaf[0].kind != kLeafGrid))
            return false;
        if (!b.leaf(f.target.leaf[0], st.target)) return false;
        st.target_slot = st.target.slot;
        st.target_source = &f.target;
    } else {
        VariableStore* store = direct_variable_store();
        if (!store || f.var < 0 || f.var >= store->size()) return false;
        const Variable& v = store->data()[f.var];
        if (!b.slot_for(f.var, f.type, v.dim_count, st.target_slot)) return false;
    }
    return b.expr(f.value, st.value);
}

// Whether the call or return of `st` passes few enough values, their
// expressions (where they are not constants) built into `st.passes`.
bool pass_values(Builder& b, Step& st) {
    const PassView& v = st.view.pass;
    if (v.n > kMaxDirectValues) return false;
    st.passes.resize(v.n);
    for (size_t i = 0; i < v.n; ++i)
        if (v.expr[i] && !b.expr(*v.expr[i], st.passes[i])) return false;
    return true;
}

// The steps of the body: the instructions after `head` up to `end` - 2.
// How deep loops inside loop programs are decoded (each level decodes the
// programs of the loops inside it again, for its own steps).
constexpr int kMaxInnerLoops = 3;
thread_local int g_inner_depth = 0;

bool build_steps(LoopProgram* p, Builder& b, ScriptBody& body, uint32_t head, uint32_t end,
                 CachedDecoder decode_call, CachedDecoder decode_loop, CachedDecoder decode_return = nullptr) {
    g_routine_set = &script_set();
    g_routine_runtime = &runtime_state();
    p->fused.reserve(kMaxFused);
    // The body: every instruction an assignment the fast path serves, a
    // call with a fast path, or a conditional block (if, else, end) whose
    // instructions all lie in the body.
    p->steps.reserve(end - head - 2);
    const uint32_t last_step = end - 2;  // the body's last instruction
    int open_ifs = 0;
    // The if steps of the open blocks in the text (-1: a loop inside).
    std::vector<int32_t> open_steps;
    // The step of an instruction index inside the body.
    // (A routine whose entry is the body's first instruction has `head`
    // one before it, wrapped: the differences below wrap alike.)
    const uint32_t first = head + 1;
    auto step_index = [&](uint32_t pc, int32_t& out) {
        if (pc - first > last_step - first) return false;
        out = int32_t(pc - first);
        return true;
    };
    // A new step for instruction `pc`.
    auto new_step = [&](uint32_t pc, uint8_t block) -> Step& {
        Step& st = p->steps.emplace_back();
        st.pc = int32_t(pc);
        st.block = block;
        return st;
    };
    // A step for instruction `pc` run through its own fast path (`decode`
    // makes it); null when it has none.
    auto fast_step = [&](uint32_t pc, CachedDecoder decode, uint8_t block) -> Step* {
        DispatchEntry entry;
        CachedDecodeContext context{body, pc};
        if (!decode(context, entry) || !entry.fast) return nullptr;
        Step& st = new_step(pc, block);
        st.call = entry.fast;
        st.call_decoded = entry.decoded;
        return &st;
    };
    for (uint32_t k = head + 1; k + 1 < end; ++k) {
        const CommandHandler h = body.handler_tables[1][k];
        const uint32_t records = body.arg_counts[k];
        if (h == &ELSE_IF && records != 0) {
            // An elif: its condition, and an else target inside the body
            // or none (the block's end).
            if (open_ifs <= 0) return false;
            const ArgumentRecord* r = body.args_of(k);
            if (uint64_t(r[0].offset) + r[0].length > body.expr_data.size()) return false;
            Step& st = new_step(k, kStepElseIf);
            const uint32_t else_pc = records >= 2 ? r[1].length : 0;
            if (else_pc != 0 && (else_pc <= k || !step_index(else_pc, st.else_step))) return false;
            st.cond_source = decode_cached_expression(body.expr_data.data() + r[0].offset, r[0].length,
                                                      r[0].eval_type, CachedEntry::Int);
            if (!st.cond_source.cached() || !b.expr(st.cond_source, st.cond)) return false;
            st.partial_facts = !st.cond_source.facts.has_var;
            continue;
        }
        if (h == &BLOCK_BREAK || h == &BLOCK_CONTINUE || h == &LOOP_BREAK || h == &LOOP_CONTINUE) {
            // The count as its fast path reads it (the cached map is the
            // instruction's own command's).
            const int opcode = h == &BLOCK_BREAK      ? kOpBlockBreak
                               : h == &BLOCK_CONTINUE ? kOpBlockContinue
                               : h == &LOOP_BREAK     ? kOpLoopBreak
                                                      : kOpLoopContinue;
            if (body.opcodes[k] != opcode) return false;
            CachedDecodeContext context{body, k};
            CountArgument count;
            if (!decode_count_argument(context, count)) return false;
            Step& st = new_step(k, h == &BLOCK_BREAK      ? kStepBreak
                                   : h == &BLOCK_CONTINUE ? kStepContinue
                                   : h == &LOOP_BREAK     ? kStepLoopBreak
                                                          : kStepLoopContinue);
            st.count = count.n;
            st.count_evaluated = count.evaluated;
            st.cond_source = std::move(count.expr);
            continue;
        }
        if (h == &LOOP && records >= 2 && g_inner_depth < kMaxInnerLoops) {
            // A counted loop inside the body, its LOOP_END inside too: its
            // own fast path runs it, and the program goes on after its
            // LOOP_END.
            const uint32_t e = body.args_of(k)[1].length;
            if (e <= k || e > last_step || body.handler_tables[1][e] != &LOOP_END || body.arg_counts[e] != 0)
                return false;
            DispatchEntry entry;
            CachedDecodeContext context{body, k};
            ++g_inner_depth;
            const bool decoded = decode_loop_start(context, entry);
            --g_inner_depth;
            if (!decoded || !entry.fast || !loop_start_has_program(entry.decoded)) return false;
            Step& st = new_step(k, kStepLoop);
            st.counted = true;
            st.call = entry.fast;
            st.call_decoded = entry.decoded;
            if (!step_index(e, st.end_step)) return false;
            for (uint32_t j = k + 1; j <= e; ++j) {
                new_step(j, kStepInside);
            }
            k = e;
            continue;
        }
        if (h == &ELSE_IF || h == &BLOCK_SKIP_TO_END || h == &BLOCK_END) {
            // Without records only: these then read nothing.
            if (records != 0 || open_ifs <= 0) return false;
            Step& st = new_step(k, h == &ELSE_IF ? kStepElse : h == &BLOCK_SKIP_TO_END ? kStepSkip : kStepEnd);
            if (h == &BLOCK_SKIP_TO_END && !open_steps.empty() && open_steps.back() >= 0)
                st.end_step = p->steps[size_t(open_steps.back())].end_step;
            if (h == &BLOCK_END) {
                --open_ifs;
                if (!open_steps.empty()) open_steps.pop_back();
            }
            continue;
        }
        if (h == &BLOCK_BEGIN && records >= 3 && body.args_of(k)[1].length == 0 && decode_loop &&
            g_inner_depth < kMaxInnerLoops) {
            // A while loop inside the body (BLOCK_CONTINUE without records
            // before its BLOCK_END, all inside the body): its own fast path
            // runs it, and the program goes on at its BLOCK_END.
            const uint32_t e = body.args_of(k)[2].length;
            if (e > k + 1 && e <= last_step && body.handler_tables[1][e - 1] == &BLOCK_CONTINUE &&
                body.arg_counts[e - 1] == 0 && body.handler_tables[1][e] == &BLOCK_END) {
                DispatchEntry entry;
                CachedDecodeContext context{body, k};
                ++g_inner_depth;
                const bool decoded = decode_loop(context, entry);
                --g_inner_depth;
                if (!decoded || !entry.fast) return false;
                Step& st = new_step(k, kStepLoop);
                st.call = entry.fast;
                st.call_decoded = entry.decoded;
                if (!step_index(e, st.end_step)) return false;
                for (uint32_t j = k + 1; j < e; ++j) {
                    new_step(j, kStepInside);
                }
                ++open_ifs;  // its BLOCK_END closes it
                open_steps.push_back(-1);
                k = e - 1;
                continue;
            }
        }
        if (h == &BLOCK_BEGIN) {
            // An if block: the condition, an else target or none, and an end,
            // all inside the body, the end a BLOCK_END.
            if (records < 3) return false;
            const ArgumentRecord* r = body.args_of(k);
            if (uint64_t(r[0].offset) + r[0].length > body.expr_data.size()) return false;
            Step& st = new_step(k, kStepIf);
            const uint32_t else_pc = r[1].length, end_pc = r[2].length;
            if (!step_index(end_pc, st.end_step) || end_pc <= k || body.handler_tables[1][end_pc] != &BLOCK_END)
                return false;
            if (else_pc != 0 && (else_pc <= k || else_pc > end_pc || !step_index(else_pc, st.else_step)))
                return false;
            st.cond_source = decode_cached_expression(body.expr_data.data() + r[0].offset, r[0].length,
                                                      r[0].eval_type, CachedEntry::Int);
            if (!st.cond_source.cached() || !b.expr(st.cond_source, st.cond)) return false;
            st.partial_facts = !st.cond_source.facts.has_var;
            ++open_ifs;
            open_steps.push_back(int32_t(p->steps.size() - 1));
            continue;
        }
        if (h == &RETURN && decode_return) {
            // A return through its own fast path: control leaves the program.
            Step* st = fast_step(k, decode_return, kStepReturn);
            if (!st) return false;
            st->has_view = return_view(st->call_decoded, st->view.pass) && pass_values(b, *st);
            continue;
        }
        if (h == &JUMP && p->routine && records >= 1 && body.opcodes[k] == kOpJump &&
            body.args_of(k)[0].length >= kResolvedJumpFlag) {
            // A jump to a label resolved at load whose instruction is a step
            // (a return's own label, which leaves the blocks it is in).
            const ScriptSet& set = script_set();
            const uint32_t label = body.args_of(k)[0].length - kResolvedJumpFlag;
            if (label >= set.labels.size()) return false;
            const LabelRecord& l = set.labels[label];
            if (l.script_no >= set.bodies.size() || set.bodies[l.script_no].get() != &body) return false;
            Step& st = new_step(k, kStepJump);
            st.jump_block = l.block_depth;
            st.jump_loop = l.loop_depth;
            if (!step_index(l.instruction, st.end_step)) return false;
            continue;
        }
        if (h == &CALL && decode_call) {
            Step* call = fast_step(k, decode_call, kStepPlain);
            if (!call) return false;
            Step& st = *call;
            const bool number_values = call_view(st.call_decoded, st.view);
            st.has_view = number_values && pass_values(b, st);
            // Values the program can evaluate: the call may run here.
            if (!p->routine && p->fused.size() < kMaxFused && number_values) {
                const CallView& view = st.view;
                FusedCall fc;
                fc.view = view;
                bool ok = true;
                for (size_t i = 0; ok && i < view.pass.n; ++i) {
                    fc.params.emplace_back();
                    if (view.pass.expr[i]) ok = b.expr(*view.pass.expr[i], fc.params.back());
                }
                if (ok) {
                    st.fused = int8_t(p->fused.size());
                    p->fused.push_back(std::move(fc));
                }
            }
            continue;
        }
        if (h != &ASSIGN) return false;
        p->steps.emplace_back();
        if (!assign_step(b, body, k, p->steps.back())) return false;
    }
    return open_ifs == 0;
}

}  // namespace

std::shared_ptr<LoopProgram> decode_loop_program(ScriptBody& body, uint32_t head, uint32_t end,
                                                 const CachedExpr& condition, CachedDecoder decode_call,
                                                 CachedDecoder decode_loop) {
    if (!body.cached || end < head + 2) return nullptr;
    auto p = std::make_shared<LoopProgram>();
    p->head = int32_t(head);
    p->end = int32_t(end);
    p->condition_source = condition;
    Builder b{p->slots, p->frame_vars};
    if (!b.expr(p->condition_source, p->condition)) return nullptr;
    p->condition_partial = !p->condition_source.facts.has_var;
    if (!build_steps(p.get(), b, body, head, end, decode_call, decode_loop)) return nullptr;
    return p;
}

std::shared_ptr<LoopProgram> decode_counted_program(ScriptBody& body, uint32_t first, uint32_t loop_end,
                                                    CachedDecoder decode_call, CachedDecoder decode_loop) {
    if (!body.cached || first == 0 || first > loop_end || loop_end >= body.instruction_count) return nullptr;
    auto p = std::make_shared<LoopProgram>();
    // The steps lie between `head` and `end` - 1, as in a while loop.
    p->head = int32_t(first - 1);
    p->end = int32_t(loop_end + 1);
    p->loop_end = int32_t(loop_end);
    Builder b{p->slots, p->frame_vars};
    if (!build_steps(p.get(), b, body, first - 1, loop_end + 1, decode_call, decode_loop)) return nullptr;
    return p;
}

// The longest routine made into a program, in instructions.
constexpr uint32_t kMaxRoutineLength = 256;

std::shared_ptr<LoopProgram> decode_routine_program(ScriptBody& body, uint32_t entry, CachedDecoder decode_call,
                                                    CachedDecoder decode_loop, CachedDecoder decode_return) {
    if (!body.cached || entry >= body.instruction_count || entry > uint32_t(INT32_MAX) - 2) return nullptr;
    // The routine ends at the first return outside its blocks: nothing
    // after it runs by falling through.
    uint32_t last = 0;
    bool found = false;
    int open = 0;
    for (uint32_t k = entry; k < body.instruction_count && k - entry < kMaxRoutineLength; ++k) {
        const CommandHandler h = body.handler_tables[1][k];
        if (h == &BLOCK_BEGIN) {
            ++open;
        } else if (h == &BLOCK_END) {
            if (--open < 0) return nullptr;
        } else if (h == &RETURN && open == 0) {
            last = k;
            found = true;
            break;
        }
    }
    if (!found) return nullptr;
    auto p = std::make_shared<LoopProgram>();
    p->routine = true;
    // The steps lie between `head` and `end` - 1, as in a loop.
    p->head = int32_t(entry) - 1;
    p->end = int32_t(last) + 2;
    Builder b{p->slots, p->frame_vars};
    if (!build_steps(p.get(), b, body, entry - 1, last + 2, decode_call, decode_loop, decode_return)) return nullptr;
    return p;
}

namespace {

// The storage of a frame's values as their readers give them: `frame` the
// call frame of the level that reads them, `in_count` its parameter count.
Resolved frame_storage(uint8_t which, CallFrame& frame, Task& t, int64_t in_count) {
    using namespace cached;
    constexpr uint64_t d = kCallValues;
    switch (which) {
    case kInInt: return {frame.in_int.data(), nullptr, nullptr, d, in_count};
    case kInFloat: return {nullptr, frame.in_float.data(), nullptr, d, in_count};
    case kInGiven: return {nullptr, nullptr, frame.in_given.data(), d, in_count};
    case kOutInt: return {frame.out_int.data(), nullptr, nullptr, d, kCallValues};
    case kOutFloat: return {nullptr, frame.out_float.data(), nullptr, d, kCallValues};
    case kOutGiven: return {nullptr, nullptr, frame.out_given.data(), d, kCallValues};
    case kLocalInt: return {t.local_int.data(), nullptr, nullptr, d, kCallValues};
    default: return {nullptr, t.local_float.data(), nullptr, d, kCallValues};
    }
}

// Takes the storage of every slot; false when a variable is not as at load
// or a call value's reader was replaced.
bool resolve_slots(const std::vector<Slot>& slots, const std::vector<int32_t>& frame_vars, Variable* table,
                   int32_t count, CallFrame& frame, Task& t, int64_t in_count, Resolved* r) {
    // Call values and locals as their readers give them: no reader installed
    // later, no dimensions declared for the numbers.
    for (const int32_t var : frame_vars)
        if (system_variable_reader_replaced(var) || (var < count && table[var].dim_count != 0)) return false;
    for (size_t i = 0; i < slots.size(); ++i) {
        const Slot& s = slots[i];
        if (s.var == kLoopIndexSlot) {
            // The loop stack does not move while the program runs, and no
            // loop starts or ends inside it but its own (whose entry stays).
            static int64_t outside_loops = 0;
            int64_t* it = (t.loop_depth > 0 && t.loop_depth <= kMaxLoopDepth)
                              ? &t.loop_stack[size_t(t.loop_depth - 1)].iteration
                              : &outside_loops;
            r[i] = Resolved{it, nullptr, nullptr, 1, 1};
            continue;
        }
        if (s.var < 0) {
            r[i] = frame_storage(uint8_t(-1 - s.var), frame, t, in_count);
            continue;
        }
        if (s.var >= count) return false;
        Variable& v = table[s.var];
        if (v.var_type != s.type || v.dim_count != s.dims) return false;
        r[i] = Resolved{v.int_data.data(), v.float_data.data(), nullptr, v.dims[0], v.element_count,
                        s.dims == 2 ? uint64_t(v.dims[1]) : 0};
    }
    return true;
}

// The return the call's routine starts with, when the program can run it:
// built once for the current cached forms.
const ReturnProgram* return_program(const FusedCall& fc) {
    const uint64_t generation = cached_build_generation();
    if (fc.generation == generation) return fc.ret.get();
    fc.generation = generation;
    // A run of this loop further up may still use the routine's old form
    // (a call inside loaded a body, and the loop was entered again): it is
    // kept until no program runs.
    static std::vector<std::unique_ptr<ReturnProgram>> retired;
    // (This loop's own run, preparing, is counted and has not used it.)
    if (g_program_runs <= 1) retired.clear();
    if (fc.ret) retired.push_back(std::move(fc.ret));
    const ScriptSet& set = script_set();
    if (fc.view.label >= set.labels.size()) return nullptr;
    const LabelRecord& label = set.labels[fc.view.label];
    if (label.script_no >= set.bodies.size() || !set.bodies[label.script_no] ||
        !set.bodies[label.script_no]->loaded)
        return nullptr;
    ScriptBody& routine = *set.bodies[label.script_no];
    if (label.instruction >= routine.instruction_count || label.instruction > uint32_t(INT32_MAX)) return nullptr;
    // The assignments the routine starts with, then its return.
    const uint32_t first = label.instruction;
    uint32_t steps = 0;
    while (routine.cached && steps < kMaxRoutineSteps && first + steps < routine.instruction_count &&
           routine.handler_tables[1][first + steps] == &ASSIGN)
        ++steps;
    auto rp = std::make_unique<ReturnProgram>();
    rp->entry = int32_t(first + steps);
    if (!entry_return_view(routine, rp->entry, rp->view)) return nullptr;
    Builder b{rp->slots, rp->frame_vars, kMaxReturnSlots};
    rp->body.reserve(steps);  // the steps point into themselves: no moves
    for (uint32_t j = 0; j < steps; ++j) {
        rp->body.emplace_back();
        Step& st = rp->body.back();
        if (!assign_step(b, routine, first + j, st)) return nullptr;
        // (Their facts are committed only when they are the last.)
        if (st.value.grid_slot >= 0 || (st.element && st.target.kind == kLeafGrid)) return nullptr;
    }
    rp->values.resize(rp->view.n);
    for (size_t i = 0; i < rp->view.n; ++i)
        if (rp->view.expr[i] && !b.expr(*rp->view.expr[i], rp->values[i])) return nullptr;
    rp->facts = rp->view.facts ? rp->view.facts : fc.view.pass.facts;
    rp->covers_all = rp->facts && rp->facts->has_var;
    // After assignments the facts are the return's own, which must name a
    // variable (then they replace all that came before).
    if (steps > 0 && !(rp->view.facts && rp->view.facts->has_var)) return nullptr;
    fc.ret = std::move(rp);
    return fc.ret.get();
}

// Evaluates the values of a call or return (a float one into the bits of
// its double); false when the general way must run them (nothing was
// changed).
inline bool evaluate_values(const std::vector<Expr>& exprs, const PassView& v, const Resolved* r, int64_t* out) {
    const size_t n = v.n;
    for (size_t i = 0; i < n; ++i) {
        const Expr& e = exprs[i];
        if (!e.fn) {
            out[i] = v.k[i];
            continue;
        }
        CachedCell c;
        int64_t s = 0;
        if (!e.fn(e, r, c, s)) [[unlikely]]
            return false;
        if (v.floats >> i & 1)
            out[i] = float_bits(e.float_mode ? c.f : double(c.i));
        else
            out[i] = e.float_mode ? double_to_int64(c.f) : c.i;
    }
    return true;
}

// Writes the values of a call or return into one side of a frame.
inline void write_values(const PassView& v, const int64_t* values, uint8_t& count,
                         std::array<int64_t, kCallValues>& ints, std::array<double, kCallValues>& floats,
                         std::array<uint8_t, kCallValues>& given) {
    count = v.count;
    if (!v.write_values) return;
    write_numbers(v.n, v.floats, values, ints.data(), floats.data(), given.data());
}

// A fused call as the loop enters: the callee's frame and the storage its
// return reads.
struct DirectValue;

struct RunOp;
struct Runner;

struct FusedRun {
    const ReturnProgram* ret = nullptr;  // null: through the call's fast path
    ScriptBody* target = nullptr;
    uint16_t script_no = 0;
    CallFrame* callee = nullptr;
    Resolved r[kMaxReturnSlots];
    // Set when every value passed and returned has a direct form (below).
    bool direct = false;
    DirectValue* params = nullptr;  // kMaxDirectValues each, in the run's storage
    DirectValue* rets = nullptr;
    RunOp* body = nullptr;  // the routine's assignments as this run runs them
};


// Runs one step of a round. kNext: on to the next step; kBefore: the
// general way must run the step (nothing was changed); kGone: control has
// left the program and the task's state is exact.
enum : int { kNext = 0, kBefore = 1, kGone = 2 };
using OpFn = int (*)(RunOp&, Runner&);

// A step as one run of the program executes it: the commonest integer
// assignments with their operands' storage taken when the loop is entered,
// everything else through the step's general form.
struct RunOp {
    OpFn fn = nullptr;
    const Step* st = nullptr;
    int64_t* target = nullptr;  // a direct integer step: the target's storage
    const int64_t* a = nullptr;  // and its operands
    const int64_t* b = nullptr;
    int64_t k = 0;
    // A direct element step: the element its value reads (array,
    // subscript variable or constant), the value's shape and operation,
    // and its other operand (b, or the constant k2).
    const Resolved* earr = nullptr;
    const int64_t* esub = nullptr;
    int64_t ek = 0, k2 = 0;
    uint8_t eshape = 0, ecode = 0;
    // A direct step whose value reads a call value or local after its
    // element: the value's index (1..16), the element its facts hold; 0:
    // none.
    int64_t frame_el = 0;
    // A direct call or return with more than one value: their direct forms
    // (kept beside the run's steps).
    const DirectValue* pass = nullptr;
    // An if whose false condition goes on at its own BLOCK_END: the block
    // is closed at once and the BLOCK_END step skipped.
    bool if_closes = false;
    double* ftarget = nullptr;  // a direct float step: the same in float
    const double* fa = nullptr;
    const double* fb = nullptr;
    double fk = 0.0, fk2 = 0.0;
    // A step reading a grid element: the function it runs before its facts
    // are committed at once.
    OpFn inner = nullptr;
    // A general step: the elements its target and value read.
    int64_t el[2] = {0, 0};
    // An if whose condition has a direct form: its block's end and where a
    // false condition goes on (a step).
    int32_t if_end = 0;
    int32_t if_jump = 0;
    // A condition of two integer operations on three operands (kDirectTree3):
    // the third operand (a and b are the others; a constant points at k,
    // k2 or ek here) and the operations, the inner one first.
    const int64_t* c = nullptr;
    uint8_t op1 = 0, op2 = 0;
    // A condition or value of more operations (kDirectIntTree): its tree's
    // root, in float arithmetic the same in `ftree`.
    const IntTreeNode* tree = nullptr;
    const FloatTreeNode* ftree = nullptr;
    // The facts the step leaves for the next evaluation to follow, when it
    // has not committed them itself (a fused call whose facts replace all).
    const CachedFacts* pending = nullptr;
};

// The state of one run of a loop program.
struct Runner {
    const LoopProgram& p;
    Task& t;
    CallFrame& here;
    ScriptBody* body;
    int8_t depth;
    uint64_t layout;
    const Resolved* r;
    FusedRun* fused;
    RunOp* ops;
    SchedulerState& sched;
    const std::atomic<bool>& quit;
    int yield = 0;
    // The variable table the run started with (unchanged while it runs:
    // anything that could change it leaves the program).
    const Variable* table = nullptr;
    int32_t count = 0;
    // A routine's run: its return was made by the program itself (the task
    // is back at the caller's next instruction).
    bool returned = false;
    int8_t base_depth = 0;  // the block depth with the loop's own block open
    // The task's block depth while the steps run, written to the task
    // (sync) before control goes to code outside the program and when it
    // leaves: if blocks inside the body then cost no round trip through
    // the task.
    int bd = 0;
    void sync() { t.block_depth = int8_t(bd); }
    void reload() { bd = t.block_depth; }
    int64_t cs = 0;  // the element the loop's condition read
    // The BLOCK_CONTINUE that ended the round: the loop's own, or one in
    // the body (the instruction the scheduler ran last when the head does
    // not run).
    int32_t cont_pc = 0;
    size_t jump = 0;  // a step's kJump: the step to go on with
    // The step whose evaluation was the last one made (the loop's
    // condition: &condition_mark), null when the evaluator holds the last
    // facts already.
    const RunOp* last = nullptr;
    static const RunOp condition_mark;
    // Facts that name no variable and are known at load (a constant count
    // or condition) are not committed at once: `last` becomes
    // &tail_mark, meaning the facts of `under` (the last evaluation
    // before, never tail_mark itself) and then `tail`. A later tail
    // replaces an earlier one, since both write the same bytes.
    static const RunOp tail_mark;
    const RunOp* under = nullptr;
    const CachedFacts* tail = nullptr;
    void add_tail(const CachedFacts& facts) {
        if (last != &tail_mark) {
            under = last;
            last = &tail_mark;
        }
        tail = &facts;
    }

    static CachedScratch scratch(int64_t element) {
        CachedScratch s;
        s.last_element = element;
        s.subscript_count = 1;
        s.subscripts[0] = element;
        return s;
    }
    // The same for an element of a grid: its two subscripts found again
    // from the element (both lay inside their dimensions).
    static CachedScratch grid_scratch(int64_t element, const Resolved& grid) {
        CachedScratch s;
        s.last_element = element;
        s.subscript_count = 2;
        s.subscripts[0] = grid.dim1 ? int64_t(uint64_t(element) / grid.dim1) : 0;
        s.subscripts[1] = grid.dim1 ? int64_t(uint64_t(element) % grid.dim1) : 0;
        return s;
    }
    static CachedScratch scratch_of(const Expr& e, const Resolved* r, int64_t element) {
        return e.grid_slot >= 0 ? grid_scratch(element, r[e.grid_slot]) : scratch(element);
    }
    static CachedScratch target_scratch(const Leaf& target, const Resolved* r, int64_t element) {
        return target.kind == kLeafGrid ? grid_scratch(element, r[target.slot]) : scratch(element);
    }

    // An evaluation of a grid element leaves its second subscript in the
    // evaluator for later evaluations with one subscript to keep: its facts
    // are committed at once, not only when they are the last.
    void commit_grid() {
        commit_last();
        last = nullptr;
    }

    // Makes `o` the last evaluation. One whose facts leave some of the
    // earlier ones as they were (it names no variable: a constant
    // condition) has the earlier ones committed first.
    void mark_last(const RunOp* o, bool partial) {
        if (partial) commit_last();
        last = o;
    }

    // Leaves the evaluator's facts as the last evaluation made left them.
    void commit_last() {
        if (last == &tail_mark) {
            last = under;
            commit_step();
            last = &tail_mark;
            static const CachedScratch none{};
            commit_facts(*tail, none);
            return;
        }
        commit_step();
    }
    void commit_step() {
        if (!last) return;  // the head's or a call's evaluation has left them
        if (last == &condition_mark) {
            commit_cached_facts(p.condition_source, scratch_of(p.condition, r, cs));
            return;
        }
        const RunOp& o = *last;
        const Step& st = *o.st;
        if (st.block == kStepIf || st.block == kStepElseIf) {
            commit_cached_facts(st.cond_source, scratch_of(st.cond, r, o.el[1]));
            return;
        }
        if (st.call) {
            if (o.pending) {
                static const CachedScratch none{};
                commit_facts(*o.pending, none);
            }
            return;
        }
        if (st.element) commit_cached_facts(*st.target_source, target_scratch(st.target, r, o.el[0]));
        commit_cached_facts(*st.value.source, scratch_of(st.value, r, o.el[1]));
    }
};

const RunOp Runner::condition_mark{};
const RunOp Runner::tail_mark{};

// Facts a tail may carry.
inline bool tail_facts(const CachedFacts& f) { return f.known && !f.has_var; }

int op_general(RunOp& o, Runner& run) {
    if (!run_step(*o.st, run.r, o.el[0], o.el[1])) return kBefore;
    run.last = &o;
    return kNext;
}

// Integer values of the direct steps: a constant, one operand, or an
// integer operation on an operand and a constant or on two operands.
enum : uint8_t { kValK, kValA, kValAK, kValKB, kValAB, kValFA, kValFAK, kValFKB, kValFAB };

template <uint8_t Shape, uint8_t Code>
inline int64_t direct_value(const RunOp& o) {
    if constexpr (Shape == kValK) {
        return o.k;
    } else if constexpr (Shape == kValA) {
        return *o.a;
    } else {
        CachedCell x, y;
        x.i = Shape == kValKB ? o.k : *o.a;
        y.i = Shape == kValAK ? o.k : *o.b;
        return binary<Code>(x, y).i;
    }
}

template <uint8_t Op, uint8_t Shape, uint8_t Code>
int op_int(RunOp& o, Runner& run) {
    apply_int(Op, *o.target, direct_value<Shape, Code>(o));
    run.last = &o;
    return kNext;
}

template <uint8_t Op, uint8_t Shape, size_t... I>
constexpr std::array<OpFn, sizeof...(I)> op_int_fns(std::index_sequence<I...>) {
    return {&op_int<Op, Shape, uint8_t(cached::kAddI + I)>...};
}
constexpr size_t kIntCodes = size_t(cached::kLOrI - cached::kAddI) + 1;
using IntCodes = std::make_index_sequence<kIntCodes>;

// a / k and a % k as a direct step's value.
template <uint8_t Op, size_t Index>
int op_int_divisor(RunOp& o, Runner& run) {
    apply_int(Op, *o.target, by_divisor<Index>(*o.a));
    run.last = &o;
    return kNext;
}
template <uint8_t Op, size_t... I>
constexpr std::array<OpFn, sizeof...(I)> op_divisor_fns(std::index_sequence<I...>) {
    return {&op_int_divisor<Op, I>...};
}

// A value of more integer operations, through its tree.
template <uint8_t Op>
int op_int_tree(RunOp& o, Runner& run) {
    apply_int(Op, *o.target, int_tree_value(*o.tree));
    run.last = &o;
    return kNext;
}

template <uint8_t Op>
struct OpTable {
    static constexpr std::array<OpFn, kDivisorCount * 2> divisor = op_divisor_fns<Op>(DivisorIndexes{});
    static constexpr OpFn k = &op_int<Op, kValK, 0>;
    static constexpr OpFn a = &op_int<Op, kValA, 0>;
    static constexpr std::array<OpFn, kIntCodes> ak = op_int_fns<Op, kValAK>(IntCodes{});
    static constexpr std::array<OpFn, kIntCodes> kb = op_int_fns<Op, kValKB>(IntCodes{});
    static constexpr std::array<OpFn, kIntCodes> ab = op_int_fns<Op, kValAB>(IntCodes{});
};

// An element of a one-dimensional integer array as the target, its
// subscript a variable or a constant, checked as the general way checks
// it; the value through its evaluation.
template <uint8_t Op>
int op_int_element(RunOp& o, Runner& run) {
    const Step& st = *o.st;
    const int64_t sub = o.a ? leaf_subscript(*o.a, o.k) : o.k;
    const Resolved& t = run.r[st.target_slot];
    if (t.dim0 == 0 || uint64_t(uint32_t(sub)) > t.dim0 - 1) return kBefore;  // 107010: the general way
    CachedCell c;
    if (!st.value.fn(st.value, run.r, c, o.el[1])) return kBefore;
    o.el[0] = sub;
    if (sub >= 0 && sub < t.count) apply_int(Op, t.ints[sub], st.value.float_mode ? double_to_int64(c.f) : c.i);
    run.last = &o;
    return kNext;
}

// The value of a direct step that reads one element (element_value's
// parts); false when its subscript lies outside the array (the general
// way reports it).
inline __attribute__((always_inline)) bool read_element_value(const RunOp& o, int64_t& vsub, int64_t& v) {
    const Resolved& arr = *o.earr;
    vsub = o.esub ? leaf_subscript(*o.esub, o.ek) : o.ek;
    if (arr.dim0 == 0 || uint64_t(uint32_t(vsub)) > arr.dim0 - 1) return false;
    const int64_t x = (vsub >= 0 && vsub < arr.count) ? arr.ints[vsub] : 0;
    v = x;
    if (o.eshape != 0) {
        const int64_t y = o.b ? *o.b : o.k2;
        v = o.eshape == 1 ? cached::int_binary(o.ecode, x, y) : cached::int_binary(o.ecode, y, x);
    }
    return true;
}

// An element target as op_int_element's with a value that reads one
// element of an integer array: the element alone (eshape 0), the element
// op an operand (1), or an operand op the element (2), the element checked
// as the general way checks it.
template <uint8_t Op>
int op_element_direct(RunOp& o, Runner& run) {
    const Step& st = *o.st;
    const int64_t sub = o.a ? leaf_subscript(*o.a, o.k) : o.k;
    const Resolved& t = run.r[st.target_slot];
    if (t.dim0 == 0 || uint64_t(uint32_t(sub)) > t.dim0 - 1) return kBefore;  // 107010: the general way
    int64_t vsub, v;
    if (!read_element_value(o, vsub, v)) return kBefore;
    o.el[0] = sub;
    o.el[1] = vsub;
    if (sub >= 0 && sub < t.count) apply_int(Op, t.ints[sub], v);
    run.last = &o;
    return kNext;
}

// An integer variable as the target and a value reading one element:
// `t = arr[j]`, `m = arr[i] * 2`.
template <uint8_t Op, bool FrameAfter>
int op_var_from_element(RunOp& o, Runner& run) {
    int64_t vsub, v;
    if (!read_element_value(o, vsub, v)) return kBefore;  // 107010: the general way
    o.el[1] = FrameAfter ? o.frame_el : vsub;
    apply_int(Op, *o.target, v);
    run.last = &o;
    return kNext;
}

// Float values of the direct steps: as the integer ones, and the two
// trees (a op k) op2 k2 and a op2 (b op k).
enum : uint8_t { kFValK, kFValA, kFValAK, kFValKB, kFValAB, kFValAKK, kFValABK };

template <uint8_t Shape, uint8_t Code, uint8_t Code2>
inline double direct_float(const RunOp& o) {
    auto f = [](uint8_t, double v) {
        CachedCell c;
        c.f = v;
        return c;
    };
    if constexpr (Shape == kFValK) return o.fk;
    else if constexpr (Shape == kFValA) return *o.fa;
    else if constexpr (Shape == kFValAK) return binary<Code>(f(0, *o.fa), f(0, o.fk)).f;
    else if constexpr (Shape == kFValKB) return binary<Code>(f(0, o.fk), f(0, *o.fb)).f;
    else if constexpr (Shape == kFValAB) return binary<Code>(f(0, *o.fa), f(0, *o.fb)).f;
    else if constexpr (Shape == kFValAKK) return binary<Code2>(binary<Code>(f(0, *o.fa), f(0, o.fk)), f(0, o.fk2)).f;
    else return binary<Code2>(f(0, *o.fa), binary<Code>(f(0, *o.fb), f(0, o.fk))).f;
}

template <uint8_t Op, uint8_t Shape, uint8_t Code, uint8_t Code2>
int op_direct_float(RunOp& o, Runner& run) {
    apply_float(Op, *o.ftarget, direct_float<Shape, Code, Code2>(o));
    run.last = &o;
    return kNext;
}

// The four float operations + - * / (kAddF .. kDivF) by index.
template <uint8_t Op, uint8_t Shape, size_t... I>
constexpr std::array<OpFn, sizeof...(I)> op_float_fns(std::index_sequence<I...>) {
    return {&op_direct_float<Op, Shape, uint8_t(cached::kAddF + I % 4), uint8_t(cached::kAddF + I / 4)>...};
}

template <uint8_t Op>
struct FloatOpTable {
    static constexpr OpFn k = &op_direct_float<Op, kFValK, 0, 0>;
    static constexpr OpFn a = &op_direct_float<Op, kFValA, 0, 0>;
    static constexpr std::array<OpFn, 4> ak = op_float_fns<Op, kFValAK>(std::make_index_sequence<4>{});
    static constexpr std::array<OpFn, 4> kb = op_float_fns<Op, kFValKB>(std::make_index_sequence<4>{});
    static constexpr std::array<OpFn, 4> ab = op_float_fns<Op, kFValAB>(std::make_index_sequence<4>{});
    // Index: inner code + 4 * outer code.
    static constexpr std::array<OpFn, 16> akk = op_float_fns<Op, kFValAKK>(std::make_index_sequence<16>{});
    static constexpr std::array<OpFn, 16> abk = op_float_fns<Op, kFValABK>(std::make_index_sequence<16>{});
};

// A float variable (no element) as the target, the value through its
// evaluation.
template <uint8_t Op>
int op_float(RunOp& o, Runner& run) {
    const Step& st = *o.st;
    CachedCell c;
    if (!st.value.fn(st.value, run.r, c, o.el[1])) return kBefore;
    const Resolved& t = run.r[st.target_slot];
    if (t.count > 0) apply_float(Op, t.floats[0], c.f);
    run.last = &o;
    return kNext;
}

const int64_t kNoValue = 0;

// The storage of an integer operand read in integer arithmetic (a
// variable, or a call value or local whose count is fixed while the loop
// runs), or null.
const int64_t* direct_operand(const Leaf& l, const Resolved* r) {
    if (l.float_mode) return nullptr;
    if (l.kind == kLeafVar) return l.int_var ? r[l.slot].ints : nullptr;
    if (l.kind != kLeafFrame) return nullptr;
    if (l.frame != cached::kInInt && l.frame != cached::kOutInt && l.frame != cached::kLocalInt) return nullptr;
    const Resolved& v = r[l.slot];
    return l.k.i <= v.count ? v.ints + (l.k.i - 1) : &kNoValue;
}

// The function of a direct step's table for its operator (= += -= *=):
// `pick` chooses in the table of that operator.
template <template <uint8_t> class Table, class Pick>
OpFn by_operator(uint8_t op, Pick pick) {
    switch (op) {
    case kOpStore: return pick(Table<kOpStore>{});
    case kOpAdd: return pick(Table<kOpAdd>{});
    case kOpSub: return pick(Table<kOpSub>{});
    default: return pick(Table<kOpMul>{});
    }
}

const double kNoFloatValue = 0.0;

// The storage of a float operand read in float arithmetic (a variable, or
// a float call value or local whose count is fixed while the loop runs),
// or null.
const double* direct_float_operand(const Leaf& l, const Resolved* r) {
    if (!l.float_mode) return nullptr;
    if (l.kind == kLeafVar) return l.int_var ? nullptr : r[l.slot].floats;
    if (l.kind != kLeafFrame) return nullptr;
    if (l.frame != cached::kInFloat && l.frame != cached::kOutFloat && l.frame != cached::kLocalFloat) return nullptr;
    const Resolved& v = r[l.slot];
    return l.k.i <= v.count ? v.floats + (l.k.i - 1) : &kNoFloatValue;
}

// Room for the nodes of trees (either kind), handed out as the steps are
// prepared.
union TreeCell {
    IntTreeNode i;
    FloatTreeNode f;
    TreeCell() : i() {}
};
static_assert(std::is_trivially_destructible_v<TreeCell>);
// The nodes the tree of a while loop's own condition may take.
constexpr size_t kMaxTreeNodes = 2 * CachedExpr::kMaxTreeLeaves;
struct TreeRoom {
    TreeCell* at = nullptr;
    size_t left = 0;
};

// The nodes a tree of `e` would take at most (0: it has none).
size_t tree_nodes_of(const Expr& e) {
    if (e.shape == kShapeBinary) return 1;
    if (e.shape == kShapeTree3) return 2;
    if (e.shape != kShapeOps) return 0;
    return size_t(std::count_if(e.tree.begin(), e.tree.end(), [](uint8_t c) { return c != CachedExpr::kTreeLeaf; }));
}

// The nodes the trees of a program's conditions and values may take at
// most.
size_t tree_nodes_wanted(const LoopProgram& p) {
    size_t n = 0;
    for (const Step& st : p.steps) {
        if (st.block == kStepIf || st.block == kStepElseIf) n += tree_nodes_of(st.cond);
        else if (st.block == kStepPlain && !st.call) n += tree_nodes_of(st.value);
    }
    return n;
}

// What building a tree takes from each arithmetic.
struct IntTreeKind {
    using Node = IntTreeNode;
    using Value = int64_t;
    static Node* take(TreeCell* c) { return new (&c->i) IntTreeNode; }
    static bool constant(const Leaf& l, Value& k, bool) {
        k = l.k.i;
        return !l.float_mode;
    }
    static const Value* operand(const Leaf& l, const Resolved* r) { return direct_operand(l, r); }
    static bool operation(uint8_t code) { return code >= cached::kAddI && code <= cached::kLOrI; }
    static IntTreeFn fn(uint8_t code, bool l, bool r) { return int_tree_fn(code, l, r); }
    static constexpr uint8_t kNeg = cached::kNegI;
    static Value negated(Value v) { return int64_t(0 - uint64_t(v)); }
    static IntTreeFn negation(bool) { return nullptr; }
    static constexpr uint8_t kDrop = 0;  // (none: never a code)
};
struct FloatTreeKind {
    using Node = FloatTreeNode;
    using Value = double;
    static Node* take(TreeCell* c) { return new (&c->f) FloatTreeNode; }
    // A constant's cell is read as it stands, as the evaluation reads it;
    // in a list (`listed`) its push has marked its arithmetic.
    static bool constant(const Leaf& l, Value& k, bool listed) {
        k = l.k.f;
        return l.float_mode || !listed;
    }
    static const Value* operand(const Leaf& l, const Resolved* r) { return direct_float_operand(l, r); }
    static bool operation(uint8_t code) { return code >= cached::kAddF && code <= cached::kLOrF; }
    static FloatTreeFn fn(uint8_t code, bool l, bool r) { return float_tree_fn(code, l, r); }
    static constexpr uint8_t kNeg = cached::kNegF;
    static Value negated(Value v) { return -v; }
    static FloatTreeFn negation(bool node) { return float_negation_fn(node); }
    static constexpr uint8_t kDrop = cached::kDrop;
};

// The tree of a list of operations (or two operations on three operands)
// in one arithmetic on variables, call values, locals and constants (each
// operand's storage taken now), its nodes from `room`; false when it has
// anything else or the room is short. `frames`: call values and locals
// may be read; the last one read is left in `element`.
template <class Kind>
bool direct_tree(const Expr& e, const Resolved* r, TreeRoom& room, bool frames, const typename Kind::Node*& root,
                 int64_t& element) {
    using Node = typename Kind::Node;
    using Value = typename Kind::Value;
    struct Operand {
        const Value* p = nullptr;
        Node* node = nullptr;
        Value k = 0;
    };
    // The postfix list of operations and leaves: a shape of two
    // operations makes its own.
    constexpr uint8_t L = CachedExpr::kTreeLeaf;
    const uint8_t tree3[2][5] = {{L, L, e.op, L, e.op2}, {L, L, L, e.op, e.op2}};
    const uint8_t binary[3] = {L, L, e.op};
    const uint8_t* codes = e.tree.data();
    size_t n_codes = e.tree.size();
    const Leaf* leaves = e.tree_leaf.data();
    size_t n_leaves = e.tree_leaf.size();
    if (e.shape == kShapeTree3) {
        codes = tree3[e.right ? 1 : 0];
        n_codes = 5;
        leaves = e.leaf;
        n_leaves = 3;
    } else if (e.shape == kShapeBinary) {
        codes = binary;
        n_codes = 3;
        leaves = e.leaf;
        n_leaves = 2;
    } else if (e.shape != kShapeOps) {
        return false;
    }
    Operand stack[CachedExpr::kMaxTreeLeaves];
    size_t sp = 0;
    size_t leaf = 0;
    TreeRoom at = room;
    auto take = [&]() -> Node* {
        if (at.left == 0) return nullptr;
        --at.left;
        return Kind::take(at.at++);
    };
    // Side `x` of node `n` (its storage, constant or node).
    auto side = [](const Operand& x, const Value*& p, const Node*& node, Value& k) {
        node = x.node;
        k = x.k;
        p = x.node ? nullptr : x.p ? x.p : &k;
    };
    for (size_t i = 0; i < n_codes; ++i) {
        const uint8_t code = codes[i];
        if (code == CachedExpr::kTreeLeaf) {
            if (sp == CachedExpr::kMaxTreeLeaves || leaf >= n_leaves) return false;
            const Leaf& l = leaves[leaf++];
            Operand& x = stack[sp++];
            x = Operand{};
            if (l.kind == kLeafConst) {
                if (!Kind::constant(l, x.k, codes == e.tree.data())) return false;
                continue;
            }
            if (l.kind == kLeafFrame) {
                if (!frames) return false;
                element = l.k.i;
            }
            if (!(x.p = Kind::operand(l, r))) return false;
            continue;
        }
        if (code == Kind::kNeg && sp >= 1) {
            Operand& x = stack[sp - 1];
            if (!x.p && !x.node) {
                // A negated constant.
                x.k = Kind::negated(x.k);
                continue;
            }
            Node* n;
            if (!Kind::negation(false) || !(n = take())) return false;
            side(x, n->a, n->na, n->ka);
            n->fn = Kind::negation(x.node != nullptr);
            x = Operand{};
            x.node = n;
            continue;
        }
        if constexpr (Kind::kDrop != 0) {
            if (code == Kind::kDrop && sp >= 2) {
                // The right operand is dropped (it reads nothing that can fail).
                --sp;
                continue;
            }
        }
        Node* n;
        if (!Kind::operation(code) || sp < 2 || !(n = take())) return false;
        const Operand& y = stack[--sp];
        Operand& x = stack[sp - 1];
        side(x, n->a, n->na, n->ka);
        side(y, n->b, n->nb, n->kb);
        n->fn = Kind::fn(code, x.node != nullptr, y.node != nullptr);
        x = Operand{};
        x.node = n;
    }
    if (sp != 1 || !stack[0].node) return false;
    root = stack[0].node;
    room = at;
    return true;
}

// A float value of more operations, through its tree.
template <uint8_t Op>
int op_float_tree(RunOp& o, Runner& run) {
    apply_float(Op, *o.ftarget, float_tree_value(*o.ftree));
    run.last = &o;
    return kNext;
}

// A float step over float variables and constants with + - * /, or of
// more operations through its tree (built in `room`, when there is one).
void prepare_float_op(RunOp& o, const Step& st, const Resolved* r, TreeRoom* room) {
    const Expr& e = st.value;
    const Resolved& t = r[st.target_slot];
    if (!e.float_mode || !e.source || !e.source->facts.known || t.count <= 0 || !t.floats) return;
    auto code_of = [](uint8_t op) { return (op >= cached::kAddF && op <= cached::kDivF) ? int(op - cached::kAddF) : -1; };
    // A constant's cell is read as it stands, as the evaluation reads it.
    auto constant = [](const Leaf& l, double& k) {
        if (l.kind != kLeafConst) return false;
        k = l.k.f;
        return true;
    };
    const Leaf& x = e.leaf[0];
    const Leaf& y = e.leaf[1];
    const Leaf& z = e.leaf[2];
    const int code = code_of(e.op);
    const int code2 = code_of(e.op2);
    int shape = -1;
    switch (e.shape) {
    case kShapeConst:
        if (e.leaf[0].kind == kLeafConst) {
            o.fk = e.leaf[0].k.f;
            shape = kFValK;
        }
        break;
    case kShapeLeaf:
        if ((o.fa = direct_float_operand(x, r))) shape = kFValA;
        break;
    case kShapeBinary:
        if (code < 0) break;
        if (constant(x, o.fk)) {
            if ((o.fb = direct_float_operand(y, r))) shape = kFValKB;
        } else if ((o.fa = direct_float_operand(x, r))) {
            if (constant(y, o.fk)) shape = kFValAK;
            else if ((o.fb = direct_float_operand(y, r))) shape = kFValAB;
        }
        break;
    case kShapeTree3:
        if (code < 0 || code2 < 0 || !(o.fa = direct_float_operand(x, r))) break;
        if (!e.right && constant(y, o.fk) && constant(z, o.fk2)) shape = kFValAKK;
        else if (e.right && (o.fb = direct_float_operand(y, r)) && constant(z, o.fk)) shape = kFValABK;
        break;
    default: break;
    }
    if (shape < 0) {
        int64_t element;
        if (room && !e.has_element && direct_tree<FloatTreeKind>(e, r, *room, false, o.ftree, element)) {
            static constexpr OpFn trees[] = {&op_float_tree<kOpStore>, &op_float_tree<kOpAdd>,
                                             &op_float_tree<kOpSub>, &op_float_tree<kOpMul>};
            o.ftarget = t.floats;
            o.fn = trees[st.op];
        }
        return;
    }
    o.ftarget = t.floats;
    const size_t one = size_t(code), two = size_t(code + 4 * code2);
    auto pick = [&](auto table) -> OpFn {
        using T = decltype(table);
        switch (shape) {
        case kFValK: return T::k;
        case kFValA: return T::a;
        case kFValAK: return T::ak[one];
        case kFValKB: return T::kb[one];
        case kFValAB: return T::ab[one];
        case kFValAKK: return T::akk[two];
        default: return T::abk[two];
        }
    };
    o.fn = by_operator<FloatOpTable>(st.op, pick);
}

// An integer value evaluated straight from its operands' storage: a
// constant, one operand, or an integer operation on an operand and a
// constant or on two operands (the shapes of the direct steps).
// A float value passed by a call or return has the same shapes over float
// storage (kValFA ..), its result carried as the bits of its double; a
// float constant is kValK with those bits.
struct DirectValue {
    uint8_t shape = kValK;
    uint8_t code = 0;  // kAddI .. kLOrI; kAddF .. kDivF
    int64_t k = 0;
    const int64_t* a = nullptr;
    const int64_t* b = nullptr;
    const double* fa = nullptr;
    const double* fb = nullptr;
    double fk = 0.0;
};

// The value of a direct form (a float one as the bits of its double).
inline __attribute__((always_inline)) int64_t direct_number(const DirectValue& v) {
    switch (v.shape) {
    case kValK: return v.k;
    case kValA: return *v.a;
    case kValAK: return cached::int_binary(v.code, *v.a, v.k);
    case kValKB: return cached::int_binary(v.code, v.k, *v.b);
    case kValAB: return cached::int_binary(v.code, *v.a, *v.b);
    case kValFA: return float_bits(*v.fa);
    case kValFAK: return float_bits(cached::float_binary(v.code, *v.fa, v.fk));
    case kValFKB: return float_bits(cached::float_binary(v.code, v.fk, *v.fb));
    default: return float_bits(cached::float_binary(v.code, *v.fa, *v.fb));
    }
}

// The direct form of a float value (float arithmetic over float operands
// with + - * /); false when it has none.
bool direct_float_value(const Expr& e, const Resolved* r, DirectValue& v) {
    if (!e.float_mode) return false;
    const Leaf& x = e.leaf[0];
    const Leaf& y = e.leaf[1];
    switch (e.shape) {
    case kShapeConst:
        if (x.kind != kLeafConst) return false;
        v.shape = kValK;
        v.k = float_bits(x.k.f);
        return true;
    case kShapeLeaf:
        v.shape = kValFA;
        return (v.fa = direct_float_operand(x, r)) != nullptr;
    case kShapeBinary:
        if (e.op < cached::kAddF || e.op > cached::kDivF) return false;
        v.code = e.op;
        if (x.kind == kLeafConst) {
            v.shape = kValFKB;
            v.fk = x.k.f;
            return (v.fb = direct_float_operand(y, r)) != nullptr;
        }
        if (!(v.fa = direct_float_operand(x, r))) return false;
        if (y.kind == kLeafConst) {
            v.shape = kValFAK;
            v.fk = y.k.f;
            return true;
        }
        v.shape = kValFAB;
        return (v.fb = direct_float_operand(y, r)) != nullptr;
    default: return false;
    }
}

// The direct form of an integer expression over the resolved storage;
// false when it has none.
bool direct_int_value(const Expr& e, const Resolved* r, DirectValue& v);

// The direct form of value i of a call or return: a constant from the
// view, else its expression's own.
bool direct_pass_value(const PassView& view, size_t i, const Expr& e, const Resolved* r, DirectValue& d) {
    if (!view.expr[i]) {
        d = DirectValue{kValK, 0, view.k[i]};
        return true;
    }
    return view.floats >> i & 1 ? direct_float_value(e, r, d) : direct_int_value(e, r, d);
}

bool direct_int_value(const Expr& e, const Resolved* r, DirectValue& v) {
    if (e.float_mode) return false;
    const Leaf& x = e.leaf[0];
    const Leaf& y = e.leaf[1];
    switch (e.shape) {
    case kShapeConst:
        v.shape = kValK;
        v.k = x.k.i;
        return true;
    case kShapeLeaf:
        v.shape = kValA;
        return (v.a = direct_operand(x, r)) != nullptr;
    case kShapeBinary:
        if (e.op < cached::kAddI || e.op > cached::kLOrI) return false;
        v.code = e.op;
        if (x.kind == kLeafConst) {
            v.shape = kValKB;
            v.k = x.k.i;
            return !x.float_mode && (v.b = direct_operand(y, r)) != nullptr;
        }
        if (y.kind == kLeafConst) {
            v.shape = kValAK;
            v.k = y.k.i;
            return !y.float_mode && (v.a = direct_operand(x, r)) != nullptr;
        }
        v.shape = kValAB;
        return (v.a = direct_operand(x, r)) != nullptr && (v.b = direct_operand(y, r)) != nullptr;
    default: return false;
    }
}

// A value that reads one integer element with at most one integer
// operation (its other operand a constant or a direct operand, a call
// value or local only before the element: after it, its read would be the
// last element reference): its parts in `o` (earr, esub, ek, eshape,
// ecode, b or k2).
// `frame_after`: a call value or local may follow the element (its read
// is then the last element reference: its index goes to `frame_el`).
bool element_value(RunOp& o, const Expr& e, const Resolved* r, bool frame_after = false) {
    if (e.float_mode) return false;
    auto element = [&](const Leaf& l) {
        if (l.kind != kLeafElem || !l.int_var || l.float_mode || !r[l.slot].ints) return false;
        o.earr = &r[l.slot];
        o.esub = l.sub_var ? r[l.sub_slot].ints : nullptr;
        o.ek = l.k.i;
        return true;
    };
    auto operand = [&](const Leaf& l) {
        if (l.kind == kLeafConst) {
            if (l.float_mode) return false;
            o.b = nullptr;
            o.k2 = l.k.i;
            return true;
        }
        if (l.kind == kLeafFrame && o.eshape == 1) {
            if (!frame_after) return false;
            o.frame_el = l.k.i;
        }
        return (o.b = direct_operand(l, r)) != nullptr;
    };
    bool ok = false;
    if (e.shape == kShapeLeaf) {
        o.eshape = 0;
        ok = element(e.leaf[0]);
    } else if (e.shape == kShapeBinary && e.op >= cached::kAddI && e.op <= cached::kLOrI) {
        o.ecode = e.op;
        if (element(e.leaf[0])) {
            o.eshape = 1;
            ok = operand(e.leaf[1]);
        } else if (element(e.leaf[1])) {
            o.eshape = 2;
            ok = operand(e.leaf[0]);
        }
    }
    return ok;
}

// An integer array element as the target and such a value: the direct
// element step.
void prepare_element_op(RunOp& o, const Step& st, const Resolved* r) {
    if (!element_value(o, st.value, r)) return;
    static constexpr OpFn fns[] = {&op_element_direct<kOpStore>, &op_element_direct<kOpAdd>,
                                   &op_element_direct<kOpSub>, &op_element_direct<kOpMul>};
    o.fn = fns[st.op];
}

// Chooses how a step runs in this run of the program.
// `room`: where a value of several operations may build its tree (null:
// it runs through its evaluation).
void prepare_op(RunOp& o, const Step& st, const Resolved* r, TreeRoom* room = nullptr) {
    o.st = &st;
    o.fn = &op_general;
    if (st.op > kOpMul) return;
    if (st.element) {
        if (st.is_float || !r[st.target_slot].ints || st.target.kind == kLeafGrid) return;
        static constexpr OpFn elements[] = {&op_int_element<kOpStore>, &op_int_element<kOpAdd>,
                                            &op_int_element<kOpSub>, &op_int_element<kOpMul>};
        o.a = st.target.sub_var ? r[st.target.sub_slot].ints : nullptr;
        o.k = st.target.k.i;
        o.fn = elements[st.op];
        prepare_element_op(o, st, r);
        return;
    }
    if (st.is_float) {
        static constexpr OpFn floats[] = {&op_float<kOpStore>, &op_float<kOpAdd>, &op_float<kOpSub>,
                                          &op_float<kOpMul>};
        o.fn = floats[st.op];
        prepare_float_op(o, st, r, room);
        return;
    }
    const Expr& e = st.value;
    const Resolved& t = r[st.target_slot];
    if (t.count <= 0 || !t.ints) return;
    if (e.source && e.has_element && e.grid_slot < 0 && element_value(o, e, r, true)) {
        // The value reads one element (its facts follow the element read,
        // or the call value read after it).
        static constexpr OpFn fns[] = {&op_var_from_element<kOpStore, false>, &op_var_from_element<kOpAdd, false>,
                                       &op_var_from_element<kOpSub, false>,   &op_var_from_element<kOpMul, false>,
                                       &op_var_from_element<kOpStore, true>,  &op_var_from_element<kOpAdd, true>,
                                       &op_var_from_element<kOpSub, true>,    &op_var_from_element<kOpMul, true>};
        o.target = t.ints;
        o.fn = fns[st.op + (o.frame_el ? 4 : 0)];
        return;
    }
    // The value's facts must not depend on what it reads, the target must
    // hold its element, and the arithmetic must be integer.
    if (!e.source || !e.source->facts.known) return;
    DirectValue v;
    if (!direct_int_value(e, r, v)) {
        // More operations on integer variables and constants.
        int64_t element;
        if (room && !e.float_mode && !e.has_element && direct_tree<IntTreeKind>(e, r, *room, false, o.tree, element)) {
            static constexpr OpFn trees[] = {&op_int_tree<kOpStore>, &op_int_tree<kOpAdd>, &op_int_tree<kOpSub>,
                                             &op_int_tree<kOpMul>};
            o.target = t.ints;
            o.fn = trees[st.op];
        }
        return;
    }
    const int shape = v.shape;
    const uint8_t code = uint8_t(v.code - cached::kAddI);
    o.k = v.k;
    o.a = v.a;
    o.b = v.b;
    o.target = t.ints;
    auto pick = [&](auto table) -> OpFn {
        using T = decltype(table);
        switch (shape) {
        case kValK: return T::k;
        case kValA: return T::a;
        case kValAK: {
            const int d = divisor_index(v.code, v.k);
            return d >= 0 ? T::divisor[size_t(d)] : T::ak[code];
        }
        case kValKB: return T::kb[code];
        default: return T::ab[code];
        }
    };
    o.fn = by_operator<OpTable>(st.op, pick);
}

// Routines run through from loop programs inside each other (a loop in a
// routine called from a loop ...): each level holds a loop program's run
// on the stack, so the levels are bounded; beyond them control leaves the
// program at the routine's entry and the scheduler runs it.
constexpr int kMaxRoutinesThrough = 8;
thread_local int g_routines_through = 0;

// Runs the routine a call has just entered the way the scheduler would run
// it, instruction by instruction through their fast paths, until it has
// returned below call level `depth` + 1, an instruction has no fast path
// (or lies outside its body), one yields (its value is returned) or
// quitting is requested. The task's state is exact at every stop.
// Like the scheduler, it looks at the pause state and debug mode again
// whenever the task has moved to another body (a handler may have changed
// them, and the scheduler then chooses its handler table anew).
int run_routine_through(Task& t, int depth, const ScriptBody* from, SchedulerState& sched,
                        const std::atomic<bool>& quit) {
    const RuntimeState& rs = runtime_state();
    while (t.call_depth > depth) {
        const ScriptBody* body = t.body;
        const int32_t k = t.pc;
        if (!body || uint32_t(k) >= body->instruction_count || body->dispatch.empty()) return 0;
        if (body != from) {
            if (rs.debug_mode || !(sched.keep_running_inactive || sched.paused == 0)) return 0;
            from = body;
        }
        const DispatchEntry& d = body->dispatch[size_t(k)];
        if (!d.fast) return 0;
        t.pc = k + 1;
        sched.current_pc = k;
        const int yield = d.fast(d.decoded);
        if (yield != 0) return yield;
        if (quit.load(std::memory_order_relaxed)) return 0;
    }
    return 0;
}

// A call through its fast path, and the routine through the fast paths of
// its instructions: the program goes on after it only when the routine
// has returned to the next instruction and nothing else changed.
// Runs a step's instruction through its own fast path, as the scheduler
// would run it, with the facts so far and the block depth given to the
// task first.
inline void run_fast_path(RunOp& o, Runner& run) {
    const Step& st = *o.st;
    // The facts so far go to the evaluator before the instruction's own.
    run.commit_last();
    run.last = nullptr;
    o.pending = nullptr;
    run.t.pc = st.pc + 1;
    run.sched.current_pc = st.pc;
    run.sync();
    run.yield = st.call(st.call_decoded);
}

// A return: control leaves the program, back in the caller (or wherever
// the general way has left it after reporting what it met).
int op_return(RunOp& o, Runner& run) {
    run_fast_path(o, run);
    return kGone;
}

// Where the program goes after a call has been made: the routine runs
// through the fast paths of its instructions unless it has returned
// already, and the program goes on after the call only when the routine
// has returned to the next instruction and nothing else changed.
inline __attribute__((always_inline)) int after_call(RunOp& o, Runner& run) {
    const Step& st = *o.st;
    Task& t = run.t;
    if (run.yield == 0 && t.call_depth > run.depth && !run.quit.load(std::memory_order_relaxed) &&
        g_routines_through < kMaxRoutinesThrough) {
        ++g_routines_through;
        run.yield = run_routine_through(t, run.depth, run.body, run.sched, run.quit);
        --g_routines_through;
        // The scheduler would choose its handler table again on coming
        // back from another body.
        if (!(run.sched.keep_running_inactive || run.sched.paused == 0) || runtime_state().debug_mode) return kGone;
    }
    if (run.yield != 0 || t.body != run.body || t.pc != st.pc + 1 || t.call_depth != run.depth ||
        g_variable_layout != run.layout || run.quit.load(std::memory_order_relaxed) || !cached_evaluation_ready())
        return kGone;
    run.reload();
    return kNext;
}

int op_call(RunOp& o, Runner& run) {
    run_fast_path(o, run);
    return after_call(o, run);
}

// The body of a script when it is loaded, else null.
inline ScriptBody* loaded_script(uint16_t script_no) {
    const auto& bodies = g_routine_set->bodies;
    if (script_no >= bodies.size() || !bodies[script_no] || !bodies[script_no]->loaded) return nullptr;
    return bodies[script_no].get();
}

// The value a direct call or return passes (its parts in `o`).
inline __attribute__((always_inline)) int64_t passed_value(const RunOp& o) {
    return direct_number(DirectValue{o.eshape, o.ecode, o.k, o.a, o.b, o.fa, o.fb, o.fk});
}

// Leaves the evaluator's facts as a call's or return's fast path leaves
// them after the steps before it: its values' facts (known at load) after
// the earlier ones, all of which they replace when they name a variable.
inline void pass_facts(Runner& run, const PassView& v) {
    static const CachedScratch none{};
    if (!v.facts || !v.facts->has_var) run.commit_last();
    run.last = nullptr;
    if (v.facts) commit_facts(*v.facts, none);
}

// The values of a direct call or return, into `v`: one or none in the
// step's own fields, or several through `pass` (Multi).
template <bool Multi>
inline __attribute__((always_inline)) void passed_values(const RunOp& o, size_t n, int64_t* v) {
    if constexpr (Multi) {
        for (size_t i = 0; i < n; ++i) v[i] = direct_number(o.pass[i]);
    } else {
        v[0] = passed_value(o);
    }
}

// Writes the values of a direct call or return into one side of a frame.
template <bool Multi>
inline __attribute__((always_inline)) void pass_value(const PassView& v, const int64_t* values, uint8_t& count,
                                                      std::array<int64_t, kCallValues>& ints,
                                                      std::array<double, kCallValues>& floats,
                                                      std::array<uint8_t, kCallValues>& given) {
    count = v.count;
    if (!v.write_values) return;
    // (The count in a local: the stores below may alias the view's bytes.)
    const size_t n = Multi ? v.n : size_t(v.n != 0);
    write_numbers(n, v.floats, values, ints.data(), floats.data(), given.data());
}

// Moves the task to instruction `pc` of script `script_no`.
inline void move_to(Task& t, ScriptBody* body, uint16_t script_no, int32_t pc) {
    if (script_no != t.script_no || !t.body) {
        t.body = body;
        t.script_no = script_no;
    }
    t.pc = pc;
}

// A return in a routine's program, made as its fast path makes it: the
// value into the caller's frame, back to the caller's next instruction.
// Control leaves the program.
template <bool Multi>
int op_return_direct(RunOp& o, Runner& run) {
    const Step& st = *o.st;
    Task& t = run.t;
    if (run.depth <= 0) return op_return(o, run);
    CallFrame& caller = frame_at(t, run.depth - 1);
    ScriptBody* target = loaded_script(caller.return_script);
    if (!target) return op_return(o, run);
    const PassView& v = st.view.pass;
    int64_t values[kMaxDirectValues];
    passed_values<Multi>(o, v.n, values);
    pass_facts(run, v);
    pass_value<Multi>(v, values, caller.out_count, caller.out_int, caller.out_float, caller.out_given);
    run.sync();
    t.call_depth = int8_t(run.depth - 1);
    move_to(t, target, caller.return_script, caller.return_index);
    run.sched.current_pc = st.pc;
    run.returned = true;
    return kGone;
}

// Runs the routine a direct call has entered through its program; true
// when the program made its return itself (defined with the kept steps).
bool enter_routine(const LoopProgram& p, Runner& run, CallFrame& callee);

// A call in a routine's program, made as its fast path makes it, and the
// routine it enters through its own program when it has one.
template <bool Multi>
int op_call_direct(RunOp& o, Runner& run) {
    const Step& st = *o.st;
    Task& t = run.t;
    const CallView& cv = st.view;
    if (run.depth + 1 >= kMaxCallDepth || cv.label >= g_routine_set->labels.size()) return op_call(o, run);
    const LabelRecord& label = g_routine_set->labels[cv.label];
    ScriptBody* target = loaded_script(label.script_no);
    if (!target) return op_call(o, run);
    int64_t values[kMaxDirectValues];
    passed_values<Multi>(o, cv.pass.n, values);
    pass_facts(run, cv.pass);
    CallFrame& callee = frame_at(t, run.depth + 1);
    pass_value<Multi>(cv.pass, values, callee.in_count, callee.in_int, callee.in_float, callee.in_given);
    CallFrame& here = run.here;
    here.return_index = cv.return_index;
    here.return_script = t.script_no;
    here.call_line = cv.line;
    here.caller_block_depth = uint8_t(run.bd);
    here.caller_loop_depth = uint8_t(t.loop_depth);
    run.sync();
    t.call_depth = int8_t(run.depth + 1);
    move_to(t, target, label.script_no, int32_t(label.instruction));
    run.sched.current_pc = st.pc;
    run.yield = 0;
    // The routine's first instruction follows, as the scheduler would run it
    // (it looks at the pause state and debug mode again in another body).
    const uint64_t generation = cached_build_generation();
    if (st.callee_generation != generation) {
        st.callee = routine_program(cv.label);
        st.callee_generation = generation;
    }
    if (st.callee && !g_routine_runtime->debug_mode && (run.sched.keep_running_inactive || run.sched.paused == 0) &&
        !run.quit.load(std::memory_order_relaxed)) {
        // This run has proved what entering another program checks first
        // (the evaluation can run, the table is as it began, the call depth
        // is in range): the routine's steps kept for its level are only
        // matched, and when its program returns here itself, this one goes
        // on at once.
        if (enter_routine(*st.callee, run, callee) && t.body == run.body && t.pc == st.pc + 1 &&
            !run.quit.load(std::memory_order_relaxed)) {
            run.reload();
            return kNext;
        }
    }
    return after_call(o, run);
}

// The evaluator's facts after a fused call: those of its last evaluation,
// left for later when they replace all that came before.
inline void fused_facts(RunOp& o, Runner& run, const FusedCall& fc, const ReturnProgram& rp) {
    static const CachedScratch none{};
    if (rp.covers_all) {
        o.pending = rp.facts;
        run.last = &o;
    } else if (rp.facts) {
        run.commit_last();
        if (fc.view.pass.facts) commit_facts(*fc.view.pass.facts, none);
        if (rp.view.facts) commit_facts(*rp.view.facts, none);
        run.last = nullptr;
    }
    // Else nothing was evaluated: the facts before the call stay the last
    // ones.
}

// Where the caller's frame records the call: its return place, script,
// line and depths, as the CALL fast path writes them.
inline void write_call_place(CallFrame& here, const Task& t, const FusedCall& fc, int block_depth) {
    here.return_index = fc.view.return_index;
    here.return_script = t.script_no;
    here.call_line = fc.view.line;
    here.caller_block_depth = uint8_t(block_depth);
    here.caller_loop_depth = uint8_t(t.loop_depth);
}

// How far a fused routine has run: the last step that ran (null: none)
// and the elements it read, and the instruction that ran last.
struct RoutineRun {
    const Step* last = nullptr;
    int64_t el[2] = {0, 0};
    int32_t last_pc = 0;
};

// The call is made and the routine has run up to `pc`: the task is left
// there for the general way, with the facts of the last evaluation made.
void leave_in_routine(Runner& run, const FusedCall& fc, const FusedRun& f, int32_t pc, const RoutineRun& rr) {
    static const CachedScratch none{};
    Task& t = run.t;
    run.sync();
    run.commit_last();
    if (fc.view.pass.facts) commit_facts(*fc.view.pass.facts, none);
    if (const Step* last = rr.last) {
        if (last->element)
            commit_cached_facts(*last->target_source, Runner::target_scratch(last->target, f.r, rr.el[0]));
        commit_cached_facts(*last->value.source, Runner::scratch_of(last->value, f.r, rr.el[1]));
    }
    t.call_depth = int8_t(run.depth + 1);
    t.body = f.target;
    t.script_no = f.script_no;
    t.pc = pc;
    run.sched.current_pc = rr.last_pc;
}

// The assignments before the routine's return, over the callee's frame
// (prepared for this run as the loop's own steps are, else through their
// general form); false when one must run the general way (control has
// left then).
inline bool run_routine(Runner& run, const FusedCall& fc, const FusedRun& f, const ReturnProgram& rp,
                        int32_t call_pc, RoutineRun& rr) {
    rr.last_pc = call_pc;
    for (size_t j = 0; j < rp.body.size(); ++j) {
        const Step& step = rp.body[j];
        RunOp& o = f.body[j];
        bool done;
        if (o.fn != &op_general) {
            // The direct steps note themselves as the last evaluation; the
            // routine keeps its own record of that.
            const RunOp* last = run.last;
            const Resolved* storage = run.r;
            run.r = f.r;
            done = o.fn(o, run) == kNext;
            run.r = storage;
            run.last = last;
        } else {
            done = run_step(step, f.r, o.el[0], o.el[1]);
        }
        if (!done) [[unlikely]] {
            leave_in_routine(run, fc, f, step.pc, rr);
            return false;
        }
        rr.last = &step;
        rr.el[0] = o.el[0];
        rr.el[1] = o.el[1];
        rr.last_pc = step.pc;
    }
    return true;
}

// A call and the routine it runs (assignments, then its return), as their
// fast paths would run them one after the other. Direct: every value has a
// direct form, and only the routine's assignments can fail.
template <bool Direct>
int op_fused(RunOp& o, Runner& run) {
    if (run.quit.load(std::memory_order_relaxed)) [[unlikely]]
        return op_call(o, run);
    const Step& st = *o.st;
    const FusedCall& fc = run.p.fused[size_t(st.fused)];
    const FusedRun& f = run.fused[size_t(st.fused)];
    const ReturnProgram& rp = *f.ret;
    CallFrame& here = run.here;
    CallFrame& callee = *f.callee;
    const PassView& pv = fc.view.pass;
    int64_t in[Direct ? kMaxDirectValues : kCallValues];
    if constexpr (Direct) {
        for (size_t i = 0; i < pv.n; ++i) in[i] = direct_number(f.params[i]);
    } else if (!evaluate_values(fc.params, pv, run.r, in)) {
        return kBefore;
    }
    write_values(pv, in, callee.in_count, callee.in_int, callee.in_float, callee.in_given);
    write_call_place(here, run.t, fc, run.bd);
    int64_t out[Direct ? kMaxDirectValues : kCallValues];
    if constexpr (Direct) {
        if (!rp.body.empty()) {
            RoutineRun rr;
            if (!run_routine(run, fc, f, rp, st.pc, rr)) return kGone;
        }
        for (size_t j = 0; j < rp.view.n; ++j) out[j] = direct_number(f.rets[j]);
    } else {
        RoutineRun rr;
        if (!run_routine(run, fc, f, rp, st.pc, rr)) return kGone;
        if (!evaluate_values(rp.values, rp.view, f.r, out)) [[unlikely]] {
            // The return runs the general way.
            leave_in_routine(run, fc, f, rp.entry, rr);
            return kGone;
        }
    }
    write_values(rp.view, out, here.out_count, here.out_int, here.out_float, here.out_given);
    run.sched.current_pc = rp.entry;
    fused_facts(o, run, fc, rp);
    return kNext;
}

// Conditional blocks inside the body, as their fast paths run them: the
// block entries are written into the task's block stack as they go.
enum : int { kJump = 3 };

// The step an instruction index of the body is (the loop's own
// BLOCK_CONTINUE: the end of the round); false outside the body.
inline bool step_of(const Runner& run, int32_t pc, size_t& step) {
    const int64_t k = int64_t(pc) - int64_t(run.p.head) - 1;
    if (k < 0 || k > int64_t(run.p.steps.size())) return false;
    step = size_t(k);
    return true;
}

// A jump to a label of the routine, as its fast path makes it: the depths
// are the label's over the caller's. A jump that would change the loop
// depth (the @loop_index read) or go below the routine's blocks, and the
// nesting errors, are the general way's.
int op_jump(RunOp& o, Runner& run) {
    const Step& st = *o.st;
    Task& t = run.t;
    int block = st.jump_block;
    int loop = st.jump_loop;
    depths_over_caller(t, run.depth, block, loop);
    if (block > kMaxBlockDepth - 1 || loop > kMaxLoopDepth - 1 || loop != t.loop_depth || block < run.base_depth)
        return kBefore;
    run.bd = block;
    run.jump = size_t(st.end_step);
    return kJump;
}

int op_if(RunOp& o, Runner& run) {
    const Step& st = *o.st;
    Task& t = run.t;
    if (run.bd + 1 >= kMaxBlockDepth) return kBefore;  // 101600: the general way
    CachedCell c;
    if (!st.cond.fn(st.cond, run.r, c, o.el[1])) return kBefore;
    BlockEntry& e = t.block_stack[size_t(run.bd)];
    e.loop_depth = uint8_t(t.loop_depth);
    e.head = st.pc;
    e.end = st.end_step + run.p.head + 1;
    ++run.bd;
    run.mark_last(&o, st.partial_facts);
    const int64_t v = st.cond.float_mode ? double_to_int64(c.f) : c.i;
    if (v != 0) return kNext;
    run.jump = size_t(st.else_step >= 0 ? st.else_step : st.end_step);
    return kJump;
}

// An if whose condition is a comparison (or another integer operation) of
// integer operands and constants, or a remainder or quotient by a constant
// compared with a constant, read straight from the operands' storage: as
// op_if without the evaluation's round trip. Its condition names a
// variable (its facts replace the earlier ones).
// (An elif as op_else_if: it opens no block, and without an else target
// goes on at the innermost block's end.)
int leave_to_block_end(RunOp& o, Runner& run);

template <bool Elif, class Value>
inline int if_direct(RunOp& o, Runner& run, Value value) {
    Task& t = run.t;
    if constexpr (Elif) {
        if (run.bd <= run.base_depth) return kBefore;
    } else {
        if (run.bd + 1 >= kMaxBlockDepth) return kBefore;  // 101600: the general way
    }
    const int64_t v = value();
    if constexpr (!Elif) {
        BlockEntry& e = t.block_stack[size_t(run.bd)];
        e.loop_depth = uint8_t(t.loop_depth);
        e.head = o.st->pc;
        if (v == 0 && o.if_closes) {
            // Opened and closed by its BLOCK_END, as op_block_end closes it.
            e.end = 0;
            run.last = &o;
            run.jump = size_t(o.if_jump) + 1;
            return kJump;
        }
        e.end = o.if_end;
        ++run.bd;
    }
    run.last = &o;
    if (v != 0) return kNext;
    if (Elif && o.if_jump < 0) return leave_to_block_end(o, run);
    run.jump = size_t(o.if_jump);
    return kJump;
}

// The value of a condition's direct form: one operation on its operands,
// or (a / k) op2 k2 and (a % k) op2 k2 (k2 in `k`).
using ConditionFn = int64_t (*)(const RunOp&);
template <uint8_t Shape, uint8_t Code>
int64_t condition_direct(const RunOp& o) {
    return direct_value<Shape, Code>(o);
}
template <size_t Index, uint8_t Code2>
int64_t condition_divisor(const RunOp& o) {
    CachedCell x, y;
    x.i = by_divisor<Index>(*o.a);
    y.i = o.k;
    return binary<Code2>(x, y).i;
}

// (a op1 b) op2 c, or a op2 (b op1 c) when Right.
template <bool Right>
int64_t condition_tree3(const RunOp& o) {
    if constexpr (Right) return cached::int_binary(o.op2, *o.a, cached::int_binary(o.op1, *o.b, *o.c));
    else return cached::int_binary(o.op2, cached::int_binary(o.op1, *o.a, *o.b), *o.c);
}

template <bool Elif, bool Right>
int op_if_tree3(RunOp& o, Runner& run) {
    return if_direct<Elif>(o, run, [&] { return condition_tree3<Right>(o); });
}

int64_t condition_int_tree(const RunOp& o) { return int_tree_value(*o.tree); }
int64_t condition_float_tree(const RunOp& o) { return double_to_int64(float_tree_value(*o.ftree)); }

template <bool Elif>
int op_if_int_tree(RunOp& o, Runner& run) {
    return if_direct<Elif>(o, run, [&] { return int_tree_value(*o.tree); });
}
template <bool Elif>
int op_if_float_tree(RunOp& o, Runner& run) {
    return if_direct<Elif>(o, run, [&] { return condition_float_tree(o); });
}

template <bool Elif, uint8_t Shape, uint8_t Code>
int op_if_direct(RunOp& o, Runner& run) {
    return if_direct<Elif>(o, run, [&] { return condition_direct<Shape, Code>(o); });
}
template <bool Elif, size_t Index, uint8_t Code2>
int op_if_divisor(RunOp& o, Runner& run) {
    return if_direct<Elif>(o, run, [&] { return condition_divisor<Index, Code2>(o); });
}

// The direct form of a condition: its shape (kValA .. kValAB, or
// kDirectDivisor for (v op k) op2 k2 by a divisor the functions are made
// for, op2 in `code`), its operands in `o` (k2 in o.k for the divisor).
constexpr uint8_t kDirectDivisor = 0xFF;
// Two integer operations on three operands and constants, in `o` (a, b, c,
// op1, op2); `divisor` 1 when the second operation is the right one.
constexpr uint8_t kDirectTree3 = 0xFE;
// More integer operations, as a tree of nodes (o.tree); any float
// operations the same way (o.ftree).
constexpr uint8_t kDirectIntTree = 0xFD;
constexpr uint8_t kDirectFloatTree = 0xFC;
struct DirectCondition {
    uint8_t shape = kValK;  // kValK: none
    size_t code = 0;        // the operation's index from kAddI
    size_t divisor = 0;
};
constexpr size_t kIntOps = size_t(cached::kLOrI - cached::kAddI) + 1;

// Whether the element references of `e` are all integer call values or
// locals (their constant indexes: the last one read is the element its
// facts hold, left in `element`).
bool only_frame_elements(const Expr& e, int64_t& element) {
    const int leaves = e.shape == kShapeLeaf ? 1 : e.shape == kShapeBinary ? 2 : e.shape == kShapeTree3 ? 3 : 0;
    bool any = false;
    for (int i = 0; i < leaves; ++i) {
        const Leaf& l = e.leaf[i];
        if (l.kind == kLeafElem || l.kind == kLeafGrid) return false;
        if (l.kind != kLeafFrame) continue;
        element = l.k.i;
        any = true;
    }
    return any;
}

// `frames`: call values and locals may be read (an if or elif: their
// facts are committed from the step's element).
// `room`: where a condition of more operations may build its tree (null:
// it has no direct form).
DirectCondition direct_condition(RunOp& o, const Expr& e, bool partial, const Resolved* r, bool frames = false,
                                 TreeRoom* room = nullptr) {
    DirectCondition d;
    if (partial || !e.source || !e.source->facts.known) return d;
    if (e.float_mode) {
        // In float arithmetic: through a tree (its value as an integer).
        int64_t element = 0;
        if (room && direct_tree<FloatTreeKind>(e, r, *room, frames, o.ftree, element)) {
            if (e.has_element) o.el[1] = element;
            d.shape = kDirectFloatTree;
        }
        return d;
    }
    if (e.shape == kShapeOps) {
        int64_t element = 0;
        // (Elements of arrays and grids are not operands of a tree.)
        if (room && direct_tree<IntTreeKind>(e, r, *room, frames, o.tree, element)) {
            if (e.has_element) o.el[1] = element;
            d.shape = kDirectIntTree;
        }
        return d;
    }
    if (e.has_element) {
        int64_t element = 0;
        if (!frames || !only_frame_elements(e, element)) return d;
        o.el[1] = element;
    }
    if (e.shape == kShapeTree3) {
        const Leaf &a = e.leaf[0], &b = e.leaf[1], &c = e.leaf[2];
        auto int_op = [](uint8_t op) { return op >= cached::kAddI && op <= cached::kLOrI; };
        if (!int_op(e.op) || !int_op(e.op2)) return d;
        if (!e.right && a.kind == kLeafVar && a.int_var && !a.float_mode && b.kind == kLeafConst && !b.float_mode &&
            c.kind == kLeafConst && !c.float_mode) {
            const int k = divisor_index(e.op, b.k.i);
            if (k >= 0 && (o.a = direct_operand(a, r))) {
                o.k = c.k.i;
                d.shape = kDirectDivisor;
                d.code = size_t(e.op2 - cached::kAddI);
                d.divisor = size_t(k);
                return d;
            }
        }
        // Any other operands: each read from its storage, a constant from
        // its own field of the step.
        auto operand = [&](const Leaf& l, int64_t& k) -> const int64_t* {
            if (l.kind != kLeafConst) return direct_operand(l, r);
            if (l.float_mode) return nullptr;
            k = l.k.i;
            return &k;
        };
        if (!(o.a = operand(a, o.k)) || !(o.b = operand(b, o.k2)) || !(o.c = operand(c, o.ek))) return d;
        o.op1 = e.op;
        o.op2 = e.op2;
        d.shape = kDirectTree3;
        d.divisor = e.right ? 1 : 0;
        return d;
    }
    DirectValue v;
    if (!direct_int_value(e, r, v) || v.shape == kValK) return d;
    o.k = v.k;
    o.a = v.a;
    o.b = v.b;
    d.shape = v.shape;
    d.code = v.shape == kValA ? 0 : size_t(v.code - cached::kAddI);
    return d;
}

// An if or elif whose condition reads one integer element, alone or with
// one operation on a constant or an operand (`flags[i] == 0`).
template <bool Elif>
int op_if_element(RunOp& o, Runner& run) {
    int64_t vsub, v;
    if (!read_element_value(o, vsub, v)) return kBefore;  // 107010: the general way
    const int rc = if_direct<Elif>(o, run, [v] { return v; });
    if (rc != kBefore) o.el[1] = vsub;
    return rc;
}

// The functions made for the direct forms of conditions: the if and elif
// steps, and a while loop's own condition between rounds.
template <bool Elif>
struct IfStepFns {
    using Fn = OpFn;
    template <uint8_t Shape, uint8_t Code>
    static constexpr Fn direct = &op_if_direct<Elif, Shape, Code>;
    template <size_t Index, uint8_t Code2>
    static constexpr Fn divisor = &op_if_divisor<Elif, Index, Code2>;
    template <bool Right>
    static constexpr Fn tree3 = &op_if_tree3<Elif, Right>;
    static constexpr Fn int_tree = &op_if_int_tree<Elif>;
    static constexpr Fn float_tree = &op_if_float_tree<Elif>;
};
struct LoopConditionFns {
    using Fn = ConditionFn;
    template <uint8_t Shape, uint8_t Code>
    static constexpr Fn direct = &condition_direct<Shape, Code>;
    template <size_t Index, uint8_t Code2>
    static constexpr Fn divisor = &condition_divisor<Index, Code2>;
    template <bool Right>
    static constexpr Fn tree3 = &condition_tree3<Right>;
    static constexpr Fn int_tree = &condition_int_tree;
    static constexpr Fn float_tree = &condition_float_tree;
};
template <class Make, uint8_t Shape, size_t... I>
constexpr std::array<typename Make::Fn, sizeof...(I)> direct_fns(std::index_sequence<I...>) {
    return {Make::template direct<Shape, uint8_t(cached::kAddI + I)>...};
}
template <class Make, size_t... I>
constexpr std::array<typename Make::Fn, sizeof...(I)> divisor_condition_fns(std::index_sequence<I...>) {
    return {Make::template divisor<I / kIntOps, uint8_t(cached::kAddI + I % kIntOps)>...};
}

// The function `Make` makes for a direct form (null: none).
template <class Make>
typename Make::Fn pick_direct(const DirectCondition& d) {
    static constexpr auto div = divisor_condition_fns<Make>(std::make_index_sequence<kDivisorCount * 2 * kIntOps>{});
    static constexpr auto ak = direct_fns<Make, kValAK>(std::make_index_sequence<kIntOps>{});
    static constexpr auto kb = direct_fns<Make, kValKB>(std::make_index_sequence<kIntOps>{});
    static constexpr auto ab = direct_fns<Make, kValAB>(std::make_index_sequence<kIntOps>{});
    switch (d.shape) {
    case kValA: return Make::template direct<kValA, 0>;
    case kValAK: return ak[d.code];
    case kValKB: return kb[d.code];
    case kValAB: return ab[d.code];
    case kDirectDivisor: return div[d.divisor * kIntOps + d.code];
    case kDirectTree3: return d.divisor ? Make::template tree3<true> : Make::template tree3<false>;
    case kDirectIntTree: return Make::int_tree;
    case kDirectFloatTree: return Make::float_tree;
    default: return nullptr;
    }
}

// The if step of a condition's direct form, when it has one.
template <bool Elif>
OpFn direct_if(RunOp& o, const Step& st, const Resolved* r, TreeRoom* room) {
    const Expr& e = st.cond;
    if (!st.partial_facts && e.source && e.has_element && e.grid_slot < 0 && element_value(o, e, r))
        return &op_if_element<Elif>;
    return pick_direct<IfStepFns<Elif>>(direct_condition(o, st.cond, st.partial_facts, r, true, room));
}

// The same for a while loop's own condition, evaluated between rounds.
ConditionFn direct_loop_condition(RunOp& o, const LoopProgram& p, const Resolved* r, TreeRoom* room) {
    return pick_direct<LoopConditionFns>(direct_condition(o, p.condition, p.condition_partial, r, false, room));
}

// A step that reads a grid element, its facts committed at once.
int op_grid(RunOp& o, Runner& run) {
    const int rc = o.inner(o, run);
    if (rc == kNext || rc == kJump) run.commit_grid();
    return rc;
}

// A while loop inside the body, through its own fast path (which runs its
// rounds): the program goes on at the loop's BLOCK_END when the loop ended
// there with its block still open and nothing else changed; else control
// has left the program where the loop left it.
int op_loop(RunOp& o, Runner& run) {
    const Step& st = *o.st;
    Task& t = run.t;
    run.commit_last();
    run.last = nullptr;
    run.sync();
    const int before = t.block_depth;
    const int loops_before = t.loop_depth;
    t.pc = st.pc + 1;
    run.sched.current_pc = st.pc;
    run.yield = st.call(st.call_decoded);
    if (run.yield != 0 || t.body != run.body || t.call_depth != run.depth || g_variable_layout != run.layout ||
        run.quit.load(std::memory_order_relaxed) || !cached_evaluation_ready())
        return kGone;
    if (t.loop_depth != loops_before) return kGone;
    if (st.counted) {
        // A counted loop ends after its LOOP_END, its entry closed.
        if (t.pc != st.end_step + run.p.head + 2 || t.block_depth != before) return kGone;
        run.reload();
        run.jump = size_t(st.end_step) + 1;
        return kJump;
    }
    if (t.pc != st.end_step + run.p.head + 1 || t.block_depth != before + 1) return kGone;
    run.reload();
    run.jump = size_t(st.end_step);
    return kJump;
}

// An instruction of an inner loop's body: only that loop's fast path runs
// it.
int op_inside(RunOp&, Runner&) { return kBefore; }

// The others act only on blocks opened inside the body; anything else is
// left to the general way.
int op_else(RunOp&, Runner& run) { return run.bd > run.base_depth ? kNext : kBefore; }

int op_skip(RunOp&, Runner& run) {
    Task& t = run.t;
    if (run.bd <= run.base_depth || !step_of(run, t.block_stack[size_t(run.bd - 1)].end, run.jump)) return kBefore;
    return kJump;
}

// A skip whose innermost block is the if that encloses it in the text
// (its end is the one recorded): on after that block's BLOCK_END, which
// is run here. Any other block: as op_skip.
int op_skip_end(RunOp& o, Runner& run) {
    if (run.bd <= run.base_depth) return kBefore;
    BlockEntry& e = run.t.block_stack[size_t(run.bd - 1)];
    if (e.end != o.if_end) return op_skip(o, run);
    --run.bd;
    e.end = 0;
    run.jump = size_t(o.if_jump) + 1;
    return kJump;
}

int op_block_end(RunOp&, Runner& run) {
    if (run.bd <= run.base_depth) return kBefore;
    --run.bd;
    run.t.block_stack[size_t(run.bd)].end = 0;
    return kNext;
}

// elif: the condition, then on, or to the else target or the innermost
// block's end.
int op_else_if(RunOp& o, Runner& run) {
    const Step& st = *o.st;
    if (run.bd <= run.base_depth) return kBefore;
    CachedCell c;
    if (!st.cond.fn(st.cond, run.r, c, o.el[1])) return kBefore;
    run.mark_last(&o, st.partial_facts);
    const int64_t v = st.cond.float_mode ? double_to_int64(c.f) : c.i;
    if (v != 0) return kNext;
    if (st.else_step >= 0) {
        run.jump = size_t(st.else_step);
        return kJump;
    }
    return leave_to_block_end(o, run);
}

// An elif whose condition was false and that has no else target: on at
// the innermost block's end, inside the body or not.
int leave_to_block_end(RunOp& o, Runner& run) {
    Task& t = run.t;
    const int32_t end = t.block_stack[size_t(run.bd - 1)].end;
    if (step_of(run, end, run.jump)) return kJump;
    run.sync();
    t.pc = end;
    run.sched.current_pc = o.st->pc;
    run.commit_last();
    return kGone;
}

// The facts a break or continue leaves: those of its constant count, after
// the steps' before it.
inline void count_facts(const Step& st, Runner& run) {
    if (!st.count_evaluated) return;
    if (tail_facts(st.cond_source.facts)) {
        run.add_tail(st.cond_source.facts);
        return;
    }
    run.commit_last();
    run.last = nullptr;
    static const CachedScratch none{};
    commit_cached_facts(st.cond_source, none);
}

// break to a block opened inside the body: on at its end. break out of a
// while loop's own block: the loop ends, on at its BLOCK_END as after a
// false condition (control leaves the program). Anything else (blocks
// outside, a counted loop, a routine) leaves the program through the
// general way.
int op_break(RunOp& o, Runner& run) {
    const Step& st = *o.st;
    const int64_t n = st.count;
    if (n <= 0 || run.bd - n + 1 < run.base_depth) return kBefore;
    Task& t = run.t;
    const int nd = int(run.bd - n + 1);
    const BlockEntry& e = t.block_stack[size_t(nd - 1)];
    const bool own = nd == run.base_depth;
    if (own && (run.p.routine || run.p.loop_end >= 0 || e.head != run.p.head)) return kBefore;
    count_facts(st, run);
    run.bd = nd;
    t.loop_depth = int8_t(std::min<int>(e.loop_depth, kMaxLoopDepth - 1));
    if (!own && step_of(run, e.end, run.jump)) return kJump;
    run.sync();
    t.pc = e.end;
    run.sched.current_pc = st.pc;
    // (The facts of the last evaluation, as the general way has them.)
    if (own) run.commit_last();
    return kGone;
}

// continue to the while loop's own head: the round ends here (the head's
// condition runs as at the loop's own BLOCK_CONTINUE).
int op_continue(RunOp& o, Runner& run) {
    const Step& st = *o.st;
    const int64_t n = st.count;
    if (run.p.loop_end >= 0 || n <= 0 || run.bd - n != run.base_depth - 1) return kBefore;
    Task& t = run.t;
    const BlockEntry& e = t.block_stack[size_t(run.base_depth - 1)];
    if (e.head != run.p.head) return kBefore;
    count_facts(st, run);
    t.loop_depth = int8_t(std::min<int>(e.loop_depth, kMaxLoopDepth - 1));
    run.bd = run.base_depth;
    run.cont_pc = st.pc;
    run.jump = run.p.steps.size();
    return kJump;
}

// continue (one loop) in a counted loop's body: on to its LOOP_END.
int op_loop_continue(RunOp& o, Runner& run) {
    const Step& st = *o.st;
    Task& t = run.t;
    if (run.p.loop_end < 0 || st.count != 1 || t.loop_depth <= 0) return kBefore;
    const LoopEntry& e = t.loop_stack[size_t(t.loop_depth - 1)];
    if (e.end != run.p.loop_end) return kBefore;
    count_facts(st, run);
    run.bd = std::min<int>(e.block_depth, kMaxBlockDepth - 1);
    run.jump = run.p.steps.size();
    return kJump;
}

// A run's prepared steps kept in the program: an inner loop is entered in
// every round of its outer one, and preparing its steps each time would
// cost more than its rounds. They are used again when the run starts from
// the same state: the same task, call level and frame (its parameter
// count), the same loop depth (the @loop_index storage), and the variable
// table's layout unchanged (no variable created, re-declared or resized,
// no reset: the storage has not moved). Programs with fused calls prepare
// their steps each time (the routine's bodies and frames). A program
// entered again while it runs (a call inside reaches it) prepares its own.
void prepare_step(RunOp& op, const LoopProgram& p, size_t j, const Resolved* r, const FusedRun* fused,
                  DirectValue* pool, TreeRoom* room);

struct PreparedRun {
    bool valid = false;
    bool in_use = false;
    const Task* task = nullptr;
    int8_t depth = 0;
    const CallFrame* here = nullptr;
    int64_t in_count = 0;
    int8_t loop_depth = 0;
    uint64_t layout = 0;
    uint64_t readers = 0;  // the readers installed when the slots were resolved
    const Variable* table = nullptr;
    int32_t count = 0;
    Resolved r[kMaxSlots];
    std::vector<RunOp> ops;
    std::vector<DirectValue> passes;  // kMaxDirectValues per step
    std::vector<TreeCell> trees;  // the trees of the steps' conditions and values
    // The while loop's condition read straight from its operands, or null.
    RunOp cond_op;
    TreeCell cond_tree[kMaxTreeNodes];
    ConditionFn direct_cond = nullptr;

    // Prepares the steps of program `p` over the storage `res`.
    void prepare(const LoopProgram& p, const Resolved* res, const FusedRun* fused) {
        const size_t n = p.steps.size();
        ops.assign(n, RunOp{});
        passes.assign(n * kMaxDirectValues, DirectValue{});
        trees.assign(tree_nodes_wanted(p), TreeCell{});
        TreeRoom room{trees.data(), trees.size()};
        for (size_t j = 0; j < n; ++j) prepare_step(ops[j], p, j, res, fused, &passes[j * kMaxDirectValues], &room);
    }

    bool matches(const Task& t, int8_t d, const CallFrame& h, const Variable* tb, int32_t n) const {
        return valid && task == &t && depth == d && here == &h && in_count == h.in_count &&
               loop_depth == t.loop_depth && layout == g_variable_layout && table == tb && count == n &&
               readers == g_system_reader_replacements;
    }
    void remember(const Task& t, int8_t d, const CallFrame& h, const Variable* tb, int32_t n) {
        valid = true;
        task = &t;
        depth = d;
        here = &h;
        in_count = h.in_count;
        loop_depth = t.loop_depth;
        layout = g_variable_layout;
        readers = g_system_reader_replacements;
        table = tb;
        count = n;
    }
};

// Marks the kept steps in use for one run.
struct PreparedInUse {
    PreparedRun* run;
    explicit PreparedInUse(PreparedRun* r) : run(r) {
        if (run) run->in_use = true;
    }
    ~PreparedInUse() {
        if (run) run->in_use = false;
    }
    PreparedInUse(const PreparedInUse&) = delete;
    PreparedInUse& operator=(const PreparedInUse&) = delete;
};

// Where a false if or elif condition goes on when its else target is
// `else_step`: after it when it is a plain else, which only checks that a
// block of the body is open (the if has just opened one; the elif has
// checked it).
inline int32_t plain_else_past(const LoopProgram& p, int32_t else_step) {
    return p.steps[size_t(else_step)].block == kStepElse ? else_step + 1 : else_step;
}

// The direct form of the value a call or return passes, its parts in
// `op`; false when it has none.
// More than one value goes to `pool` (kMaxDirectValues of them; null: none
// at hand, the step keeps its fast path).
bool direct_pass(RunOp& op, const Step& st, const Resolved* r, DirectValue* pool) {
    const PassView& v = st.view.pass;
    auto form = [&](size_t i, DirectValue& d) { return direct_pass_value(v, i, st.passes[i], r, d); };
    if (v.n > 1) {
        if (!pool) return false;
        for (size_t i = 0; i < v.n; ++i)
            if (!form(i, pool[i])) return false;
        op.pass = pool;
        return true;
    }
    DirectValue d;
    if (v.n == 1 && !form(0, d)) return false;
    op.eshape = d.shape;
    op.ecode = d.code;
    op.k = d.k;
    op.a = d.a;
    op.b = d.b;
    op.fa = d.fa;
    op.fb = d.fb;
    op.fk = d.fk;
    return true;
}

// Prepares step `j` of a run.
// `pool`: room for the direct forms of the step's values (null: none).
void prepare_step(RunOp& op, const LoopProgram& p, size_t j, const Resolved* r, const FusedRun* fused,
                  DirectValue* pool, TreeRoom* room) {
    const Step& st = p.steps[j];
    if (st.block != kStepPlain) {
        // (A break out of a counted loop always leaves the program.)
        static constexpr OpFn blocks[] = {nullptr,   &op_if,       &op_else,     &op_skip,
                                          &op_block_end, &op_loop, &op_inside, &op_else_if,
                                          &op_break, &op_continue, &op_inside, &op_loop_continue,
                                          &op_return, &op_jump};
        op.st = &st;
        op.fn = blocks[st.block];
        // A routine has no loop of its own: a continue whose loop lies
        // outside it is the general way's.
        if (p.routine && st.block == kStepContinue) op.fn = &op_inside;
        if (st.block == kStepReturn && st.has_view && direct_pass(op, st, r, pool))
            op.fn = st.view.pass.n > 1 ? &op_return_direct<true> : &op_return_direct<false>;
        if ((st.block == kStepIf || st.block == kStepElseIf) && st.cond.grid_slot >= 0) {
            op.inner = op.fn;
            op.fn = &op_grid;
        } else if (st.block == kStepIf) {
            op.if_end = st.end_step + p.head + 1;
            op.if_jump = st.else_step >= 0 ? plain_else_past(p, st.else_step) : st.end_step;
            op.if_closes = op.if_jump == st.end_step;
            if (const OpFn f = direct_if<false>(op, st, r, room)) op.fn = f;
        } else if (st.block == kStepElseIf) {
            op.if_jump = st.else_step >= 0 ? plain_else_past(p, st.else_step) : st.else_step;
            if (const OpFn f = direct_if<true>(op, st, r, room)) op.fn = f;
        } else if (st.block == kStepSkip && st.end_step >= 0 &&
                   p.steps[size_t(st.end_step)].block == kStepEnd) {
            op.fn = &op_skip_end;
            op.if_end = st.end_step + p.head + 1;
            op.if_jump = st.end_step;
        }
        return;
    }
    if (st.call) {
        op.st = &st;
        const FusedRun* f = st.fused >= 0 ? &fused[size_t(st.fused)] : nullptr;
        op.fn = (f && f->ret) ? (f->direct ? &op_fused<true> : &op_fused<false>) : &op_call;
        if (op.fn == &op_call && st.has_view && direct_pass(op, st, r, pool))
            op.fn = st.view.pass.n > 1 ? &op_call_direct<true> : &op_call_direct<false>;
        return;
    }
    prepare_op(op, st, r, room);
    if (st.value.grid_slot >= 0 || (st.element && st.target.kind == kLeafGrid)) {
        op.inner = op.fn;
        op.fn = &op_grid;
    }
}

// Runs the steps of one round (or of a routine) until control leaves the
// program (false: the task's state is exact, a call's yield in `yield`) or
// the last step has run (true).
inline __attribute__((always_inline)) bool run_steps(Runner& run, RunOp* ops, size_t n, int& yield) {
    for (size_t j = 0; j < n;) {
        RunOp& o = ops[j];
        const int rc = o.fn(o, run);
        if (rc == kNext) [[likely]] {
            ++j;
            continue;
        }
        if (rc == kJump) {
            j = run.jump;
            continue;
        }
        yield = run.yield;
        if (rc == kBefore) {
            // (After kGone the task's block depth is already exact.)
            run.sync();
            run.t.pc = o.st->pc;
            run.commit_last();
        }
        return false;
    }
    return true;
}

}  // namespace

namespace {


}  // namespace

bool programs_running() { return g_program_runs > 0; }

namespace {

// Runs a routine's kept steps (matched to this call, in use) at call depth
// `depth`. True when the routine's program made its return itself.
bool run_kept_routine(const LoopProgram& p, PreparedRun& kept, Task& t, int8_t depth, CallFrame& here,
                      SchedulerState& sched, const std::atomic<bool>& quit, int& yield) {
    Runner run{p, t, here, t.body, depth, g_variable_layout, kept.r, nullptr, kept.ops.data(), sched, quit};
    run.table = kept.table;
    run.count = kept.count;
    run.base_depth = t.block_depth;
    run.bd = t.block_depth;
    run.cont_pc = p.end - 1;
    if (!run_steps(run, kept.ops.data(), p.steps.size(), yield)) return run.returned;
    // The steps ended without a return (a block's end after the routine's
    // last instruction): the general way goes on there.
    run.sync();
    t.pc = p.end - 1;
    run.commit_last();
    return false;
}

bool enter_routine(const LoopProgram& p, Runner& run, CallFrame& callee) {
    const int8_t depth = int8_t(run.depth + 1);
    PreparedRun* kept =
        p.prepared_at.empty() ? nullptr : static_cast<PreparedRun*>(p.prepared_at[size_t(depth)].get());
    if (!kept || kept->in_use || g_routine_runs >= kMaxRoutineRuns ||
        !kept->matches(run.t, depth, callee, run.table, run.count)) {
        run_routine_program(p, run.t, run.yield);
        return false;
    }
    const ProgramRunLevel level(g_routine_runs);
    const PreparedInUse in_use(kept);
    return run_kept_routine(p, *kept, run.t, depth, callee, run.sched, run.quit, run.yield);
}

}  // namespace

LoopResult run_routine_program(const LoopProgram& p, Task& t, int& yield) {
    yield = 0;
    RuntimeState& rs = *g_routine_runtime;
    if (g_routine_runs >= kMaxRoutineRuns || !cached_evaluation_ready() ||
        rs.quit_requested.load(std::memory_order_relaxed))
        return LoopResult::kUnusable;
    const ProgramRunLevel level(g_routine_runs);
    const int8_t depth = t.call_depth;
    if (depth < 0 || depth >= kMaxCallDepth) return LoopResult::kUnusable;
    int32_t count;
    Variable* table = cached_variable_table(count);
    CallFrame& here = frame_at(t, depth);
    // The steps prepared for this call level, kept for its next call.
    if (p.prepared_at.empty()) p.prepared_at.resize(size_t(kMaxCallDepth));
    std::shared_ptr<void>& at = p.prepared_at[size_t(depth)];
    if (!at) at = std::make_shared<PreparedRun>();
    PreparedRun* kept = static_cast<PreparedRun*>(at.get());
    if (kept->in_use) return LoopResult::kUnusable;
    // (The call values' readers were checked when the kept steps were
    // prepared, and no reader has been installed since when they match.)
    if (!kept->matches(t, depth, here, table, count)) {
        kept->valid = false;
        if (!resolve_slots(p.slots, p.frame_vars, table, count, here, t, here.in_count, kept->r))
            return LoopResult::kUnusable;
        kept->prepare(p, kept->r, nullptr);
        kept->remember(t, depth, here, table, count);
    }
    PreparedInUse in_use(kept);
    run_kept_routine(p, *kept, t, depth, here, scheduler_state(), rs.quit_requested, yield);
    return LoopResult::kLeft;
}

LoopResult run_loop_program(const LoopProgram& p, Task& t, int& yield) {
    yield = 0;
    const ProgramRunLevel level(g_loop_runs);
    // The head's evaluation may have reported a fatal error: the scheduler
    // stops before the next instruction, and so does the loop runner.
    if (!cached_evaluation_ready() || runtime_state().quit_requested.load(std::memory_order_relaxed))
        return LoopResult::kUnusable;
    const int8_t depth = t.call_depth;
    if (depth < 0 || depth >= kMaxCallDepth) return LoopResult::kUnusable;
    // A counted loop: its LOOP_END has just begun another round of this
    // body, whose entry is the innermost.
    const bool counted = p.loop_end >= 0;
    LoopEntry* entry = nullptr;
    if (counted) {
        if (t.loop_depth <= 0 || t.loop_depth > kMaxLoopDepth) return LoopResult::kUnusable;
        entry = &t.loop_stack[size_t(t.loop_depth - 1)];
        if (entry->body != p.head + 1 || t.pc != p.head + 1) return LoopResult::kUnusable;
    }
    int32_t count;
    Variable* table = cached_variable_table(count);
    // The frame of the loop's own level: its values do not change while the
    // program runs (calls write the level below and this one's results).
    CallFrame& here = t.frame(depth);
    PreparedRun* kept = nullptr;
    if (p.fused.empty()) {
        if (!p.prepared) p.prepared = std::make_shared<PreparedRun>();
        kept = static_cast<PreparedRun*>(p.prepared.get());
        // (The program owns its kept steps for as long as it lives, and it
        // outlives its runs; the run marks them in use until it returns.)
        if (kept->in_use) kept = nullptr;
    }
    const bool again = kept && kept->matches(t, depth, here, table, count);
    alignas(Resolved) unsigned char r_store[sizeof(Resolved) * kMaxSlots];
    Resolved* const r = kept ? kept->r : reinterpret_cast<Resolved*>(r_store);
    // (The call values' readers were checked when the kept steps were
    // prepared, and no reader has been installed since when they match.)
    if (!again) {
        if (kept) kept->valid = false;
        if (!resolve_slots(p.slots, p.frame_vars, table, count, here, t, here.in_count, r))
            return LoopResult::kUnusable;
    }
    PreparedInUse in_use(kept);
    // This run's fused calls and steps live on the stack, made only as far
    // as they are used: an inner loop is entered in every round of its
    // outer one, and clearing the whole buffers each time would cost more
    // than the rounds.
    static_assert(std::is_trivially_destructible_v<FusedRun> && std::is_trivially_destructible_v<DirectValue> &&
                  std::is_trivially_destructible_v<RunOp>);
    alignas(FusedRun) unsigned char fused_store[sizeof(FusedRun) * kMaxFused];
    alignas(DirectValue) unsigned char direct_store[sizeof(DirectValue) * kMaxFused * 2 * kMaxDirectValues];
    alignas(RunOp) unsigned char routine_store[sizeof(RunOp) * kMaxFused * kMaxRoutineSteps];
    FusedRun* const fused = reinterpret_cast<FusedRun*>(fused_store);
    for (size_t j = 0; j < p.fused.size(); ++j) new (&fused[j]) FusedRun;
    if (depth + 1 < kMaxCallDepth) {
        const ScriptSet& set = script_set();
        for (size_t j = 0; j < p.fused.size(); ++j) {
            const ReturnProgram* rp = return_program(p.fused[j]);
            if (!rp) continue;
            FusedRun& f = fused[j];
            const LabelRecord& label = set.labels[p.fused[j].view.label];
            f.callee = &t.frame(depth + 1);
            if (!resolve_slots(rp->slots, rp->frame_vars, table, count, *f.callee, t, p.fused[j].view.pass.count,
                               f.r))
                continue;
            f.ret = rp;
            f.body = reinterpret_cast<RunOp*>(routine_store) + j * kMaxRoutineSteps;
            for (size_t k = 0; k < rp->body.size(); ++k) {
                new (&f.body[k]) RunOp;
                prepare_op(f.body[k], rp->body[k], f.r);
            }
            f.target = set.bodies[label.script_no].get();
            f.script_no = label.script_no;
            // Values with direct forms: the call runs without evaluations.
            const FusedCall& fc = p.fused[j];
            DirectValue* values = reinterpret_cast<DirectValue*>(direct_store) + j * 2 * kMaxDirectValues;
            for (size_t i = 0; i < 2 * kMaxDirectValues; ++i) new (&values[i]) DirectValue;
            f.params = values;
            f.rets = values + kMaxDirectValues;
            f.direct = fc.view.pass.n <= kMaxDirectValues && rp->view.n <= kMaxDirectValues;
            for (size_t i = 0; f.direct && i < fc.view.pass.n; ++i)
                f.direct = direct_pass_value(fc.view.pass, i, fc.params[i], r, f.params[i]);
            for (size_t i = 0; f.direct && i < rp->view.n; ++i)
                f.direct = direct_pass_value(rp->view, i, rp->values[i], f.r, f.rets[i]);
        }
    }
    // The steps of this run: kept in the program, or on the stack for the
    // usual short bodies.
    constexpr size_t kStackOps = 24;
    // (Nodes are made as the trees take them.)
    constexpr size_t kStackTreeNodes = 24;
    alignas(TreeCell) unsigned char tree_store[sizeof(TreeCell) * kStackTreeNodes];
    TreeRoom stack_trees{reinterpret_cast<TreeCell*>(tree_store), kStackTreeNodes};
    const size_t n = p.steps.size();
    alignas(RunOp) unsigned char op_store[sizeof(RunOp) * kStackOps];
    std::vector<RunOp> heap_ops;
    RunOp* ops = reinterpret_cast<RunOp*>(op_store);
    if (kept) {
        if (!again) {
            kept->prepare(p, r, fused);
            kept->remember(t, depth, here, table, count);
        }
        ops = kept->ops.data();
    } else {
        if (n > kStackOps) {
            heap_ops.resize(n);
            ops = heap_ops.data();
        }
        // (Calls with several values keep their fast path here: their
        // direct forms would need room of their own.)
        for (size_t j = 0; j < n; ++j) {
            if (n <= kStackOps) new (&ops[j]) RunOp;
            prepare_step(ops[j], p, j, r, fused, nullptr, &stack_trees);
        }
    }
    Runner run{p,         t,     here, t.body, depth, g_variable_layout, r, fused, ops, scheduler_state(),
               runtime_state().quit_requested};
    run.table = table;
    run.count = count;
    run.base_depth = t.block_depth;
    run.bd = t.block_depth;
    run.cont_pc = p.end - 1;
    const Expr& cond = p.condition;
    // A while loop's condition over integer operands and constants is read
    // straight from their storage between rounds.
    // (Kept with the steps, as it reads the same storage.)
    RunOp local_cond;
    alignas(TreeCell) unsigned char local_tree_store[sizeof(TreeCell) * kMaxTreeNodes];
    TreeCell* const local_tree = reinterpret_cast<TreeCell*>(local_tree_store);
    RunOp& cond_op = kept ? kept->cond_op : local_cond;
    ConditionFn direct_cond = nullptr;
    if (again) {
        direct_cond = kept->direct_cond;
    } else {
        TreeRoom cond_room{kept ? kept->cond_tree : local_tree, kMaxTreeNodes};
        if (!counted) direct_cond = direct_loop_condition(cond_op, p, r, &cond_room);
        if (kept) kept->direct_cond = direct_cond;
    }
    // A constant true condition (`while 1`) whose facts name no variable
    // only leaves its facts as the tail between rounds.
    const bool always = !counted && !direct_cond && cond.fn == &eval_const && p.condition_partial &&
                        tail_facts(p.condition_source.facts) && !cond.has_element && cond.grid_slot < 0 &&
                        (cond.float_mode ? double_to_int64(cond.leaf[0].k.f) : cond.leaf[0].k.i) != 0;
    // The block that the head opened stays open across the rounds: each
    // BLOCK_CONTINUE closes it and the head opens it again, identical.
    for (;;) {
        if (!run_steps(run, ops, n, yield)) return LoopResult::kLeft;
        // A block of the body still open at the loop's BLOCK_CONTINUE or
        // LOOP_END (a damaged body): the general way runs it.
        if (run.bd != run.base_depth) [[unlikely]] {
            run.sync();
            t.pc = p.end - 1;
            run.commit_last();
            return LoopResult::kLeft;
        }
        if (counted) {
            // LOOP_END, as its fast path runs it.
            if (run.quit.load(std::memory_order_relaxed)) {
                run.sync();
                t.pc = p.loop_end;
                run.commit_last();
                return LoopResult::kLeft;
            }
            run.sched.current_pc = p.loop_end;
            LoopEntry& e = *entry;
            if (e.count != -1 && e.iteration >= e.count) {
                t.loop_depth = int8_t(t.loop_depth - 1);
                e.iteration = 0;
                e.count = 0;
                e.body = 0;
                t.pc = p.loop_end + 1;
                run.bd = std::min<int>(e.block_depth, kMaxBlockDepth - 1);
                run.sync();
                run.commit_last();
                return LoopResult::kLeft;
            }
            ++e.iteration;
            run.bd = std::min<int>(e.block_depth, kMaxBlockDepth - 1);
            continue;
        }
        // BLOCK_CONTINUE has run: the boundary before the head.
        if (direct_cond) {
            if (!run.quit.load(std::memory_order_relaxed)) [[likely]] {
                const int64_t v = direct_cond(cond_op);
                run.cont_pc = p.end - 1;
                run.last = &Runner::condition_mark;
                if (v != 0) [[likely]]
                    continue;
                // The head found the condition false: on to the block's end.
                run.sync();
                t.pc = p.end;
                run.sched.current_pc = p.head;
                commit_cached_facts(p.condition_source, Runner::scratch_of(p.condition, r, run.cs));
                return LoopResult::kLeft;
            }
        }
        if (always) {
            if (!run.quit.load(std::memory_order_relaxed)) [[likely]] {
                run.cont_pc = p.end - 1;
                run.add_tail(p.condition_source.facts);
                continue;
            }
        }
        CachedCell c;
        int64_t c2 = 0;
        if (run.quit.load(std::memory_order_relaxed) || !cond.fn(cond, r, c, c2)) {
            t.block_depth = int8_t(run.bd - 1);
            t.pc = p.head;
            run.sched.current_pc = run.cont_pc;
            run.commit_last();
            return LoopResult::kLeft;
        }
        run.cont_pc = p.end - 1;
        if (p.condition_partial && tail_facts(p.condition_source.facts)) run.add_tail(p.condition_source.facts);
        else run.mark_last(&Runner::condition_mark, p.condition_partial);
        if (cond.has_element) run.cs = c2;
        if (cond.grid_slot >= 0) run.commit_grid();
        const int64_t v = cond.float_mode ? double_to_int64(c.f) : c.i;
        if (v == 0) {
            // The head found the condition false: on to the block's end.
            run.sync();
            t.pc = p.end;
            run.sched.current_pc = p.head;
            commit_cached_facts(p.condition_source, Runner::scratch_of(p.condition, r, run.cs));
            return LoopResult::kLeft;
        }
    }
}

}  // namespace qz
