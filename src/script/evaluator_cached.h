// The cached form of expression bytecode: each argument's bytecode is
// decoded once, when its script body loads, into fixed-width operations
// whose operands are resolved (constants as 64-bit integers, doubles or
// ready texts, variables by number with the type they had at load), whose
// record lengths and payloads were checked once, and whose arithmetic
// (integer or float, known for every operation at load) is chosen per
// operation. The evaluator's bytecode stays the source of truth: an
// expression the decoder cannot prove is left to the general evaluator, and
// at run time anything unusual (a variable whose type or dimension count
// changed, a subscript out of range, a text that is no number, a switch of
// the evaluator set by a command) hands the evaluation to the general
// evaluator, which reports exactly what it always reports. A successful
// cached evaluation leaves the evaluator's facts (last variable, element,
// prefix, target flag, subscripts, failure flag) exactly as the general
// evaluation would.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "format/records.h"
#include "script/evaluator.h"
#include "script/system_variables.h"
#include "script/task.h"
#include "script/variable_access.h"
#include "script/variables.h"

namespace qz {

// How the value is taken, as the general evaluator's entry points: the
// integer entry, the float entry and the text entry for an evaluation type,
// and the float entry that evaluates every type in float arithmetic.
enum class CachedEntry : uint8_t { Int, Float, Text, FloatAll };

// One value of the cached evaluation. Which field is live is known at load:
// numbers produced in integer arithmetic keep `i`, in float arithmetic `f`.
union CachedCell {
    int64_t i;
    double f;
};

// Operation codes of the cached form. Every number operation exists in an
// integer and a float variant; which one an expression uses is decided at
// load by the arithmetic in force at its place (the evaluation mode, and
// integer arithmetic inside subscripts).
namespace cached {
enum Code : uint8_t {
    kPushI,     // k.i
    kPushF,     // k.f
    kPushT,     // a text of CachedExpr::text: k.i = offset, var = length
    kLoadII,    // integer variable read in integer arithmetic
    kLoadIF,    // integer variable read in float arithmetic
    kLoadFI,    // float variable read in integer arithmetic (truncated)
    kLoadFF,    // float variable read in float arithmetic
    kLoadT,     // text variable
    kSysI,      // system variable element 0, integer arithmetic
    kSysF,      // system variable element 0, float arithmetic
    kSysT,      // system variable element 0, text
    kElem,      // close an element reference: a = subscripts, b = element kind
    kNegI,
    kNegF,
    kToTextI,
    kToTextF,
    kToNumI,
    kToNumF,
    kCat,
    kEqT,
    kNeT,
    kDrop,  // float arithmetic: %, &, |, ^ keep the left value
    // Binary number operations: integer ones, then float ones. With `b`
    // set the right operand is the constant `k` instead of the stack top.
    kAddI, kSubI, kMulI, kDivI, kModI, kAndI, kOrI, kXorI,
    kEqI, kNeI, kLtI, kGtI, kLeI, kGeI, kLAndI, kLOrI,
    kAddF, kSubF, kMulF, kDivF,
    kEqF, kNeF, kLtF, kGtF, kLeF, kGeF, kLAndF, kLOrF,
};

// Call values and task locals (system variables 53-63) read straight from
// the call frame or the task.
enum FrameArray : uint8_t { kInInt, kInFloat, kInText, kInGiven, kOutInt, kOutFloat, kOutText, kOutGiven,
                            kLocalInt, kLocalFloat, kLocalText };

inline __attribute__((always_inline)) int64_t int_binary(uint8_t code, int64_t a, int64_t b) {
    const uint64_t ua = uint64_t(a), ub = uint64_t(b);
    switch (code) {
    case kAddI: return int64_t(ua + ub);
    case kSubI: return int64_t(ua - ub);
    case kMulI: return int64_t(ua * ub);
    case kDivI: return b == 0 ? 0 : (b == -1 ? int64_t(0 - ua) : a / b);
    case kModI: return (b == 0 || b == -1) ? 0 : a % b;
    case kAndI: return a & b;
    case kOrI: return a | b;
    case kXorI: return a ^ b;
    case kEqI: return a == b;
    case kNeI: return a != b;
    case kLtI: return a < b;
    case kGtI: return a > b;
    case kLeI: return a <= b;
    case kGeI: return a >= b;
    case kLAndI: return a != 0 && b != 0;
    case kLOrI: return a != 0 || b != 0;
    default: return 0;
    }
}

inline __attribute__((always_inline)) double float_binary(uint8_t code, double a, double b) {
    switch (code) {
    case kAddF: return a + b;
    case kSubF: return a - b;
    case kMulF: return a * b;
    case kDivF: return b == 0.0 ? 0.0 : a / b;
    case kEqF: return a == b;
    case kNeF: return a != b;
    case kLtF: return a < b;
    case kGtF: return a > b;
    case kLeF: return a <= b;
    case kGeF: return a >= b;
    case kLAndF: return a != 0.0 && b != 0.0;
    case kLOrF: return a != 0.0 || b != 0.0;
    default: return 0.0;
    }
}
}  // namespace cached

// An operation of the cached form. `code` selects the work; `a` is a small
// operand (a subscript count), `b` a second one (an element kind, or the
// constant right operand of a binary operation), `var` a variable number,
// `k` a constant.
struct CachedOp {
    uint8_t code = 0;
    uint8_t a = 0;
    uint8_t b = 0;
    uint8_t frame = 0;  // which call value or local a frame read takes
    int32_t var = 0;
    CachedCell k{};
};

// A variable the cached form relies on: its number (below the table size),
// its type and its dimension count as they were at load.
struct CachedGuard {
    int32_t var = 0;
    VarType type = VarType::None;
    uint8_t dims = 0;
};

// What an evaluation leaves in the evaluator besides its value.
struct CachedFacts {
    bool has_var = false;          // the expression names a variable
    bool dynamic_element = false;  // the last variable operation closes an element
    bool has_end = false;          // an element reference is closed
    uint8_t prefix = 0;
    uint8_t is_target = 0;
    int32_t var = 0;
    // Without an element the facts are known at load: `image` holds the
    // first 32 bytes of the evaluator's facts as the evaluation leaves
    // them (from byte 16 on when no variable is named).
    bool known = false;
    // Every element reference closed has one constant subscript (call
    // values, constant indexes): the element and subscripts are known too.
    bool static_elements = false;
    // The most subscripts any closed reference has: the evaluation leaves
    // that many subscript entries behind (a later reference with fewer
    // overwrites only the first ones).
    uint8_t subscript_span = 0;
    int64_t static_element = 0;  // the last variable operation's element
    int64_t static_subscript = 0;  // the last closed reference's subscript
    alignas(16) unsigned char image[32] = {};
};
static_assert(offsetof(EvaluatorFacts, subscripts) + sizeof(int64_t) == 32);

// Computes `known` and `image` from the other fields.
void finish_cached_facts(CachedFacts& f);

// The run-time part of the facts: filled by element operations (and read
// only when the expression has one).
struct CachedScratch {
    int64_t last_element;
    int subscript_count;
    int64_t subscripts[kEvalMaxSubscripts];
};

// The operands of the small shapes most expressions have: a constant, a
// plain variable, a call value or task local with a constant index, an
// element of a one-dimensional array with a constant or variable subscript,
// the iteration number of the innermost counted loop, an element of a
// two-dimensional array whose subscripts are each a constant or a variable.
enum CachedLeafKind : uint8_t { kLeafConst, kLeafVar, kLeafFrame, kLeafElem, kLeafLoop, kLeafGrid };

// The system variable of the innermost counted loop's iteration number.
inline constexpr int32_t kLoopIndexVariable = 48;

// The iteration number of the current task's innermost counted loop, as
// its reader gives it (0 outside counted loops).
inline int64_t cached_loop_index() {
    const Task* t = scheduler_state().current_task;
    if (!t || t->loop_depth <= 0 || t->loop_depth > kMaxLoopDepth) return 0;
    return t->loop_stack[size_t(t->loop_depth - 1)].iteration;
}
struct CachedLeaf {
    uint8_t kind = kLeafConst;
    VarType type = VarType::None;  // var, elem: the variable's type at load (integer or float)
    bool float_mode = false;       // read in float arithmetic
    // frame: which values; elem: 1 when the subscript is a variable; grid:
    // bit 0 when the first subscript is a variable, bit 1 the second.
    uint8_t frame = 0;
    int32_t var = 0;               // var, elem: the variable; frame: the system variable
    int32_t sub_var = 0;           // elem: the subscript variable (an integer variable)
    // const: the value; frame, elem: the constant index; elem with a
    // subscript variable: the constant added to it.
    CachedCell k{};
    int32_t sub_var2 = 0;  // grid: the second subscript's variable
    CachedCell k2{};       // grid: the second subscript's constant (or what is added to its variable)
};

enum CachedShape : uint8_t {
    kShapeNone,    // the general evaluator evaluates this expression every time
    kShapeConst,   // `value` (or `text`) holds the whole value
    kShapeLeaf,    // leaf[0]
    kShapeBinary,  // leaf[0] op leaf[1]
    kShapeTree3,   // (leaf[0] op leaf[1]) op2 leaf[2], or with `right` leaf[0] op2 (leaf[1] op leaf[2])
    kShapeOps,     // the interpreter of the cached operations
};

struct CachedExpr;
using CachedNumberFn = bool (*)(const CachedExpr&, CachedCell&, CachedScratch&);

struct CachedExpr {
    // A function made for this expression's shape (a variable and a
    // constant, two variables, one variable), or null.
    CachedNumberFn fast = nullptr;
    CachedShape shape = kShapeNone;
    uint8_t op = 0;   // kShapeBinary, kShapeTree3: the (inner) operation code
    uint8_t op2 = 0;  // kShapeTree3: the outer operation code
    bool right = false;
    uint8_t mode = 1;       // the arithmetic mode of the evaluation
    CachedEntry entry = CachedEntry::Int;
    uint8_t eval_type = 1;  // the record's type, for the general evaluator
    // The whole value is a constant known at load (no variable, no element,
    // nothing that can fail): `value` or `text` holds it.
    bool constant = false;
    bool text_result = false;  // the entry is the text entry
    bool slot0_number = false; // slot 0 ends holding a number (else a text or nothing)
    CachedFacts facts;
    CachedLeaf leaf[3];
    CachedCell value{};
    std::string text;  // a constant text result, and the texts of kPushT
    std::vector<CachedGuard> guards;
    std::vector<CachedOp> ops;
    uint16_t stack_need = 0;
    // An interpreted number expression made only of leaves and number
    // operations, as a postfix list: kTreeLeaf takes the next leaf of
    // `tree_leaves`, any other code is the operation (binary ones, kNegI,
    // kNegF, kDrop), applied in the order the interpreter applies it. Empty
    // when the expression has anything else (texts, conversions, system
    // variables other than the loop's iteration number, elements with other
    // subscripts) or when its leaves do not check every guard. Loop
    // programs evaluate it over their resolved storage.
    static constexpr uint8_t kTreeLeaf = 0xFF;
    static constexpr size_t kMaxTreeLeaves = 8;
    std::vector<uint8_t> tree;
    std::vector<CachedLeaf> tree_leaves;
    // The bytecode, for the general evaluator.
    const uint8_t* code = nullptr;
    uint32_t length = 0;

    bool cached() const { return shape != kShapeNone; }
};

// The subscript of an element leaf with a variable subscript: the variable
// plus the leaf's constant (a subscript `i + 1` or `i - 1`), in the
// wrapping integer arithmetic of the evaluator.
inline int64_t leaf_subscript(int64_t variable, int64_t offset) { return int64_t(uint64_t(variable) + uint64_t(offset)); }

// Decodes `code` for one entry. The result always evaluates exactly like
// the general evaluator; `fn` stays null when the decoder cannot prove the
// expression.
CachedExpr decode_cached_expression(const uint8_t* code, uint32_t length, uint8_t eval_type, CachedEntry entry);

// The postfix list of a number expression of leaves and number operations
// (CachedExpr::tree), made from its operations as decoded (before the
// interpreter merges them: any shape but kShapeOps, whose list is made at
// load). False when the expression has anything else.
bool cached_tree(const CachedExpr& e, std::vector<uint8_t>& tree, std::vector<CachedLeaf>& leaves);

// The evaluator the cached form leaves its facts in (set by the decoder,
// which runs before any cached evaluation).
extern Evaluator* g_cached_evaluator;

// Whether the cached form can run now: the installed variable access is
// the variable store and no switch of the evaluator is set.
inline bool cached_evaluation_ready() {
    const Evaluator& ev = *g_cached_evaluator;
    return direct_variable_store() != nullptr && !ev.reference_only && !ev.variables_blocked;
}

// The variable table as the cached form reads it (valid while
// cached_evaluation_ready()).
inline Variable* cached_variable_table(int32_t& count) {
    VariableStore* s = direct_variable_store();
    count = s->size();
    return s->data();
}

// A plain variable of type `t` (no dimensions), or null: the type and the
// dimension count are adjacent bytes of the record, read as one.
static_assert(offsetof(Variable, dim_count) == offsetof(Variable, var_type) + 1);
inline const Variable* cached_scalar(const Variable* table, int32_t count, int32_t var, VarType t) {
    if (var >= count) return nullptr;
    const Variable& v = table[var];
    uint16_t type_and_dims;
    std::memcpy(&type_and_dims, &v.var_type, 2);
    return type_and_dims == uint16_t(t) ? &v : nullptr;
}

// The interpreter of the cached operations (kShapeOps).
bool cached_run_ops(const CachedExpr& e, CachedCell& out, CachedScratch& scratch);

// The value of call frame value or task local `frame` (cached::kInInt ..
// kLocalFloat) with index k (1..16) as its reader gives it: the current call
// frame's values (parameters only up to the call's parameter count), 0
// where there is none.
inline CachedCell cached_frame_value(uint8_t frame, int64_t k, bool float_mode) {
    using namespace cached;
    const size_t x = size_t(k - 1);
    int64_t iv = 0;
    double fv = 0.0;
    if (const Task* t = scheduler_state().current_task) {
        if (frame >= kLocalInt) {
            if (frame == kLocalInt) iv = t->local_int[x];
            else fv = t->local_float[x];
        } else if (t->call_depth >= 0 && t->call_depth < kMaxCallDepth) {
            if (const CallFrame* f = t->call_frames[size_t(t->call_depth)].get()) {
                // Parameters count only up to the parameter count of the call.
                if (frame > kInGiven || k <= f->in_count) {
                    switch (frame) {
                    case kInInt: iv = f->in_int[x]; break;
                    case kInFloat: fv = f->in_float[x]; break;
                    case kInGiven: iv = f->in_given[x]; break;
                    case kOutInt: iv = f->out_int[x]; break;
                    case kOutFloat: fv = f->out_float[x]; break;
                    case kOutGiven: iv = f->out_given[x]; break;
                    default: break;
                    }
                }
            }
        }
    }
    CachedCell c;
    if (float_mode) c.f = fv;
    else c.i = iv;
    return c;
}

// A call frame value or task local (system variables 53-63) with a
// constant index 1..16, as its reader gives it.
inline bool cached_frame_leaf(const CachedLeaf& l, const Variable* table, int32_t count, CachedCell& out,
                              CachedScratch& s) {
    using namespace cached;
    // A reader installed later, or dimensions declared for the number,
    // take over.
    if (system_variable_reader_replaced(l.var)) return false;
    if (l.var < count && table[l.var].dim_count != 0) return false;
    const int64_t k = l.k.i;
    s.last_element = k;
    s.subscript_count = 1;
    s.subscripts[0] = k;
    out = cached_frame_value(l.frame, k, l.float_mode);
    return true;
}

// The element index of an element leaf, its subscript checked against the
// one dimension (107010 is left to the general evaluator).
inline bool cached_element_index(const CachedLeaf& l, Variable* table, int32_t count, Variable*& array,
                                 int64_t& element, CachedScratch& s) {
    if (l.var >= count) return false;
    Variable& a = table[l.var];
    if (a.var_type != l.type || a.dim_count != 1) return false;
    int64_t sub = l.k.i;
    if (l.frame) {
        if (l.sub_var >= count) return false;
        const Variable& v = table[l.sub_var];
        if (v.var_type != VarType::Int || v.dim_count != 0) return false;
        sub = leaf_subscript(v.int_data[0], l.k.i);
    }
    const uint64_t d = a.dims[0];
    if (d == 0 || uint64_t(uint32_t(sub)) > d - 1) return false;
    s.last_element = sub;
    s.subscript_count = 1;
    s.subscripts[0] = sub;
    array = &a;
    element = sub;
    return true;
}

// The element of a grid leaf, its subscripts checked against the two
// dimensions as the general evaluator checks them (107010 is left to it),
// the scratch filled as a reference with two subscripts leaves it.
inline bool cached_grid_index(const CachedLeaf& l, Variable* table, int32_t count, Variable*& array,
                              int64_t& element, CachedScratch& s) {
    if (l.var >= count) return false;
    Variable& a = table[l.var];
    if (a.var_type != l.type || a.dim_count != 2) return false;
    int64_t sub[2] = {l.k.i, l.k2.i};
    const int32_t vars[2] = {l.sub_var, l.sub_var2};
    for (int j = 0; j < 2; ++j) {
        if (!(l.frame & (1 << j))) continue;
        if (vars[j] >= count) return false;
        const Variable& v = table[vars[j]];
        if (v.var_type != VarType::Int || v.dim_count != 0) return false;
        sub[j] = leaf_subscript(v.int_data[0], sub[j]);
    }
    const uint64_t d0 = a.dims[0], d1 = a.dims[1];
    if (d0 == 0 || uint64_t(uint32_t(sub[0])) > d0 - 1 || d1 == 0 || uint64_t(uint32_t(sub[1])) > d1 - 1)
        return false;
    element = int64_t(uint64_t(sub[0]) * d1 + uint64_t(sub[1]));
    s.last_element = element;
    s.subscript_count = 2;
    s.subscripts[0] = sub[0];
    s.subscripts[1] = sub[1];
    array = &a;
    return true;
}

inline __attribute__((always_inline)) bool cached_leaf(const CachedLeaf& l, Variable* table, int32_t count,
                                                       CachedCell& out, CachedScratch& s) {
    switch (l.kind) {
    case kLeafConst:
        out = l.k;
        return true;
    case kLeafVar: {
        if (l.var >= count) return false;
        const Variable& v = table[l.var];
        if (v.var_type != l.type || v.dim_count != 0) return false;
        if (l.type == VarType::Int) {
            if (l.float_mode) out.f = double(v.int_data[0]);
            else out.i = v.int_data[0];
        } else {
            if (l.float_mode) out.f = v.float_data[0];
            else out.i = double_to_int64(v.float_data[0]);
        }
        return true;
    }
    case kLeafFrame:
        return cached_frame_leaf(l, table, count, out, s);
    case kLeafLoop: {
        // A reader installed later takes over.
        if (system_variable_reader_replaced(kLoopIndexVariable)) return false;
        const int64_t v = cached_loop_index();
        if (l.float_mode) out.f = double(v);
        else out.i = v;
        return true;
    }
    default: {
        Variable* a;
        int64_t el;
        if (l.kind == kLeafGrid ? !cached_grid_index(l, table, count, a, el, s)
                                : !cached_element_index(l, table, count, a, el, s))
            return false;
        const bool inside = el >= 0 && el < a->element_count;
        if (l.type == VarType::Int) {
            const int64_t v = inside ? a->int_data[size_t(el)] : 0;
            if (l.float_mode) out.f = double(v);
            else out.i = v;
        } else {
            const double v = inside ? a->float_data[size_t(el)] : 0.0;
            if (l.float_mode) out.f = v;
            else out.i = double_to_int64(v);
        }
        return true;
    }
    }
}

// A binary operation of the shapes (kDrop keeps the left value).
inline __attribute__((always_inline)) CachedCell cached_binary(uint8_t op, CachedCell x, CachedCell y) {
    CachedCell r;
    if (op >= cached::kAddF) r.f = cached::float_binary(op, x.f, y.f);
    else if (op == cached::kDrop) r = x;
    else r.i = cached::int_binary(op, x.i, y.i);
    return r;
}

// Pure evaluation: the value (integer for the integer entry in integer
// arithmetic, double in float arithmetic) without touching the evaluator.
// False when the general evaluator must do this evaluation.
inline __attribute__((always_inline)) bool cached_number(const CachedExpr& e, CachedCell& out,
                                                          CachedScratch& s) {
    if (e.fast) return e.fast(e, out, s);
    switch (e.shape) {
    case kShapeConst:
        out = e.value;
        return true;
    case kShapeLeaf: {
        int32_t count;
        Variable* table = cached_variable_table(count);
        return cached_leaf(e.leaf[0], table, count, out, s);
    }
    case kShapeBinary: {
        int32_t count;
        Variable* table = cached_variable_table(count);
        CachedCell x, y;
        if (!cached_leaf(e.leaf[0], table, count, x, s) || !cached_leaf(e.leaf[1], table, count, y, s))
            return false;
        out = cached_binary(e.op, x, y);
        return true;
    }
    case kShapeTree3: {
        int32_t count;
        Variable* table = cached_variable_table(count);
        CachedCell x, y, z;
        if (!cached_leaf(e.leaf[0], table, count, x, s) || !cached_leaf(e.leaf[1], table, count, y, s) ||
            !cached_leaf(e.leaf[2], table, count, z, s))
            return false;
        if (e.right) out = cached_binary(e.op2, x, cached_binary(e.op, y, z));
        else out = cached_binary(e.op2, cached_binary(e.op, x, y), z);
        return true;
    }
    case kShapeOps:
        return cached_run_ops(e, out, s);
    default:
        return false;
    }
}
// Pure evaluation of a text entry into `out` (room for 4096 bytes); the
// length goes to `length`. False when the general evaluator must do it.
bool cached_text(const CachedExpr& e, char* out, size_t& length, CachedScratch& scratch);

// Writes the facts of a successful cached evaluation into the evaluator.
inline void commit_facts(const CachedFacts& f, const CachedScratch& s) {
    Evaluator& ev = *g_cached_evaluator;
    if (f.known) {
        unsigned char* facts = reinterpret_cast<unsigned char*>(static_cast<EvaluatorFacts*>(&ev));
        if (f.has_var) std::memcpy(facts, f.image, 32);
        else std::memcpy(facts + 16, f.image + 16, 16);
        return;
    }
    ev.failed = false;
    ev.cannot_resolve = 0;
    if (f.has_var) {
        ev.last_var = f.var;
        ev.last_element = f.dynamic_element ? s.last_element : 0;
    }
    ev.last_prefix = f.prefix;
    ev.is_target = f.is_target;
    ev.subscripts[0] = 0;
    if (f.has_end) {
        ev.subscript_count = s.subscript_count;
        for (int j = 0; j < f.subscript_span; ++j) ev.subscripts[size_t(j)] = s.subscripts[j];
    } else {
        ev.subscript_count = 0;
    }
}
inline void commit_cached_facts(const CachedExpr& e, const CachedScratch& s) { commit_facts(e.facts, s); }

// The facts after two evaluations made one after the other, when both are
// known at load (`known` stays false otherwise).
CachedFacts fold_cached_facts(const CachedFacts& first, const CachedFacts& second);

// Complete evaluations, exactly as the general entry points: the cached
// form when it applies, else the general evaluator on the bytecode.
int64_t general_as_int(const CachedExpr& e);  // the general evaluator, out of line
inline int64_t cached_as_int(const CachedExpr& e) {
    if (e.cached() && cached_evaluation_ready()) [[likely]] {
        CachedScratch s;
        CachedCell c;
        if (cached_number(e, c, s)) [[likely]] {
            commit_cached_facts(e, s);
            return (e.mode == kModeFloat) ? double_to_int64(c.f) : c.i;
        }
    }
    return general_as_int(e);
}
double cached_as_float(const CachedExpr& e);  // the float entry and the float-for-all entry
size_t cached_as_text(const CachedExpr& e, char* out);

}  // namespace qz
