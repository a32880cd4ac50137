// The fast path of ASSIGN (54) over the cached form, beside the general
// handler in variable_commands.cpp. It covers assignments to script
// variables (numbers of 1000 and above): a plain variable or an array
// element as the target, any operator on integer and float variables, '='
// and '+=' on text variables (appended in place). Both evaluations are
// made purely first; if either needs the general evaluator (a variable's
// type changed, a subscript out of range, ...) the general handler runs
// the whole instruction, so its results and errors are the general ones.
#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>

#include "script/cached_body.h"
#include "script/commands/assign_cached.h"
#include "script/commands/variable_commands.h"
#include "script/evaluator_cached.h"
#include "script/script_set.h"
#include "script/variables.h"

namespace qz {

namespace {

inline Variable* target_record(const AssignForm& f) {
    int32_t count = 0;
    Variable* table = cached_variable_table(count);
    if (f.var >= count) return nullptr;
    Variable& v = table[f.var];
    return v.var_type == f.type ? &v : nullptr;
}

// The element an element target names: only its index when the target is
// a one-dimensional element, else the whole target evaluated.
inline bool target_element(const AssignForm& f, int64_t& element, CachedScratch& ts) {
    if (f.target.shape == kShapeLeaf && f.target.leaf[0].kind == kLeafElem) {
        int32_t count;
        Variable* table = cached_variable_table(count);
        Variable* array;
        return cached_element_index(f.target.leaf[0], table, count, array, element, ts);
    }
    CachedCell t;
    if (!cached_number(f.target, t, ts)) return false;
    element = ts.last_element;
    return true;
}

inline int64_t int_value(const CachedExpr& e, const CachedCell& c) {
    return e.mode == kModeFloat ? double_to_int64(c.f) : c.i;
}

template <uint8_t Op>
inline void apply_int(int64_t& slot, int64_t value) {
    const uint64_t a = uint64_t(slot), b = uint64_t(value);
    if constexpr (Op == kOpStore) slot = value;
    else if constexpr (Op == kOpAdd) slot = int64_t(a + b);
    else if constexpr (Op == kOpSub) slot = int64_t(a - b);
    else if constexpr (Op == kOpMul) slot = int64_t(a * b);
    else {
        int64_t r;
        if (apply_int_operator(Op, slot, value, r)) slot = r;
    }
}

template <uint8_t Op>
inline void apply_float(double& slot, double value) {
    if constexpr (Op == kOpStore) slot = value;
    else if constexpr (Op == kOpAdd) slot = slot + value;
    else if constexpr (Op == kOpSub) slot = slot - value;
    else if constexpr (Op == kOpMul) slot = slot * value;
    else {
        double r;
        if (apply_float_operator(Op, slot, value, r)) slot = r;
    }
}

// A number variable of type T (int64_t or double); Element: the target is
// an array element (evaluated).
template <class T, uint8_t Op, bool Element>
int assign_number(const void* decoded) {
    const AssignForm& f = *static_cast<const AssignForm*>(decoded);
    if (!cached_evaluation_ready()) return ASSIGN();
    CachedScratch ts, vs;
    int64_t element = 0;
    if constexpr (Element) {
        if (!target_element(f, element, ts)) return ASSIGN();
    }
    Variable* v = target_record(f);
    if (!v) return ASSIGN();
    CachedCell c;
    if (!cached_number(f.value, c, vs)) return ASSIGN();
    if constexpr (Element) commit_cached_facts(f.target, ts);
    commit_cached_facts(f.value, vs);
    if (element < 0 || element >= v->element_count) return 0;
    if constexpr (std::is_same_v<T, int64_t>)
        apply_int<Op>(v->int_data[size_t(element)], int_value(f.value, c));
    else
        apply_float<Op>(v->float_data[size_t(element)], c.f);
    return 0;
}

// Text variable: '=' stores, '+=' appends in place. The joined text keeps
// at most 4095 bytes, cut by bytes as the work buffer of the general
// handler cuts it.
template <bool Element>
int assign_text(const void* decoded) {
    const AssignForm& f = *static_cast<const AssignForm*>(decoded);
    if (!cached_evaluation_ready()) return ASSIGN();
    CachedScratch ts, vs;
    int64_t element = 0;
    if constexpr (Element) {
        if (!target_element(f, element, ts)) return ASSIGN();
    }
    Variable* v = target_record(f);
    if (!v) return ASSIGN();
    const char* text;
    size_t length;
    static char buf[kEvalTextBufferSize];
    if (f.value.constant) {
        text = f.value.text.data();
        length = f.value.text.size();
    } else {
        if (!cached_text(f.value, buf, length, vs)) return ASSIGN();
        text = buf;
    }
    if constexpr (Element) commit_cached_facts(f.target, ts);
    commit_cached_facts(f.value, vs);
    if (element < 0 || element >= v->element_count) return 0;
    std::string& slot = v->text_data[size_t(element)];
    if (f.op == kOpStore) {
        slot.assign(text, length);
        return 0;
    }
    if (slot.size() > kMaxExpressionText) slot.resize(kMaxExpressionText);
    slot.append(text, std::min(kMaxExpressionText - slot.size(), length));
    return 0;
}

template <template <uint8_t, bool> class Path, bool Element>
CachedFastPath path_for(uint8_t op) {
    switch (op) {
    case kOpStore: return Path<kOpStore, Element>::fn;
    case kOpAdd: return Path<kOpAdd, Element>::fn;
    case kOpSub: return Path<kOpSub, Element>::fn;
    case kOpMul: return Path<kOpMul, Element>::fn;
    case kOpDiv: return Path<kOpDiv, Element>::fn;
    case kOpMod: return Path<kOpMod, Element>::fn;
    case kOpAnd: return Path<kOpAnd, Element>::fn;
    case kOpOr: return Path<kOpOr, Element>::fn;
    case kOpXor: return Path<kOpXor, Element>::fn;
    default: return nullptr;  // an operator without effect: left to the handler
    }
}
template <uint8_t Op, bool Element>
struct IntPath {
    static constexpr CachedFastPath fn = &assign_number<int64_t, Op, Element>;
};
template <uint8_t Op, bool Element>
struct FloatPath {
    static constexpr CachedFastPath fn = &assign_number<double, Op, Element>;
};

bool decode_assign(CachedDecodeContext& c, DispatchEntry& entry) {
    auto form = std::make_shared<AssignForm>();
    if (!decode_assign_form(c.cached_args(), c.record_count(), *form)) return false;
    const bool element = form->element;
    CachedFastPath fast = nullptr;
    switch (form->type) {
    case VarType::Int:
        fast = element ? path_for<IntPath, true>(form->op) : path_for<IntPath, false>(form->op);
        break;
    case VarType::Float:
        fast = element ? path_for<FloatPath, true>(form->op) : path_for<FloatPath, false>(form->op);
        break;
    default: fast = element ? &assign_text<true> : &assign_text<false>; break;
    }
    if (!fast) return false;
    entry.fast = fast;
    entry.decoded = c.keep(std::move(form));
    return true;
}

}  // namespace

bool decode_assign_form(const CachedArgument* args, int record_count, AssignForm& f) {
    if (record_count < 2) return false;
    const CachedArgument& t = args[0];
    const CachedArgument& val = args[1];
    f.target = decode_cached_expression(t.code, t.code_length, t.eval_type, CachedEntry::Int);
    const CachedExpr& te = f.target;
    // The target names its variable statically: the last variable operation
    // of a plain target (v) or of an element reference.
    if (!te.cached() || !te.facts.has_var || te.facts.var < kFirstScriptVariable) return false;
    f.element = te.facts.dynamic_element;
    // A plain target is a single TARGET_VAR: nothing to evaluate at run time
    // but its facts.
    if (!f.element && !(te.ops.size() == 1 && te.facts.is_target)) return false;
    f.var = te.facts.var;
    f.op = t.op;
    VariableStore* store = direct_variable_store();
    if (!store || f.var >= store->size()) return false;
    f.type = store->data()[f.var].var_type;
    switch (f.type) {
    case VarType::Int:
        f.value = decode_cached_expression(val.code, val.code_length, val.eval_type, CachedEntry::Int);
        if (f.op > kOpXor) return false;  // an operator without effect: left to the handler
        break;
    case VarType::Float:
        f.value = decode_cached_expression(val.code, val.code_length, val.eval_type, CachedEntry::FloatAll);
        if (f.op > kOpXor) return false;
        break;
    case VarType::Text:
        if (f.op != kOpStore && f.op != kOpAdd) return false;
        f.value = decode_cached_expression(val.code, val.code_length, val.eval_type == 4 ? 4 : 3, CachedEntry::Text);
        break;
    default: return false;
    }
    if (!f.value.cached()) return false;
    // A plain target's facts (last variable, element 0, target flag) are
    // replaced by the value's at once, except the variable and element when
    // the value names no variable: the value's facts then carry the target.
    if (!f.element && !f.value.facts.has_var) {
        f.value.facts.has_var = true;
        f.value.facts.var = f.var;
        f.value.facts.dynamic_element = false;
        finish_cached_facts(f.value.facts);
    }
    return true;
}

void register_assign_fast_path() { register_cached_command(&ASSIGN, &decode_assign); }

}  // namespace qz
