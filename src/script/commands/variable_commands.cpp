/*
 * Runs script commands that compute a value and put it in a script variable: assignment, array
 * declarations, label lookup, maths, a transform calculation and script list queries; it also
 * keeps one option byte per command. Handlers built on fetch_arguments pass it their opcode, read
 * the argument slots it fills and usually finish in store_number or store_text_result. ASSIGN, the
 * array declarations and the operands of MATH instead take raw bytecode of the scheduler's current
 * instruction and run it through the shared evaluator. That evaluator carries state, so its last
 * variable, element and subscripts are copied out before the next evaluation, and its failed flag
 * is tested before a result is stored. Handlers return 0 when done or when there is nothing to do,
 * and -1 on failure.
 */
#include "script/commands/variable_commands.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/hash.h"
#include "base/report.h"
#include "script/arguments.h"
#include "script/evaluator.h"
#include "script/loader.h"
#include "script/script_set.h"
#include "script/system_variables.h"
#include "script/task.h"
#include "script/commands/variable_command_support.h"
#include "script/script_random.h"
#include "script/variables.h"

namespace qz {

namespace {

// Indexed by the opcode itself, hence the one extra element. Every option starts as 1, the same
// value command_option gives for an opcode outside the table.
std::array<uint8_t, kOpcodeSlots + 1> g_options = [] {
    std::array<uint8_t, kOpcodeSlots + 1> a{};
    a.fill(1);
    return a;
}();

// Empty until set_plugin_loaded_query supplies a callback; SCRIPT_LIST_INFO answers 0 while it is
// empty.
std::function<bool()> g_plugin_loaded;

// The fast path of ASSIGN is offered as soon as the handler exists.
const bool g_assign_fast_path_registered = (register_assign_fast_path(), true);

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers of the handlers.
namespace varcmd {

int64_t truncate_to_int(double d) {
    // NaN is the one value that differs from itself. It has to be caught here because it would
    // pass both range tests below and reach the cast.
    if (!(d == d)) return 0;
    // The bound is 2^63, one more than the largest int64_t, which a double cannot hold exactly.
    // Casting a double outside the 64-bit range is undefined, so both ends are settled before the
    // cast.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

// Succeeds when the record exists, even if its bytecode range is bad: such a record comes back
// with length 0, so callers see an empty expression and not a missing argument. The outputs are
// untouched when it returns false.
bool instruction_code(int record_index, const ArgumentRecord*& rec, const uint8_t*& code, size_t& length) {
    const SchedulerState& st = scheduler_state();
    const Task* task = st.current_task;
    if (!task || !task->body || !task->body->loaded) return false;
    const ScriptBody& body = *task->body;
    if (st.current_pc < 0 || static_cast<uint32_t>(st.current_pc) >= body.instruction_count) return false;
    if (record_index < 0 || record_index >= body.arg_counts[static_cast<size_t>(st.current_pc)]) return false;
    rec = body.args_of(static_cast<uint32_t>(st.current_pc)) + record_index;
    // The sum is made in 64 bits so that a large offset plus length cannot wrap round and appear
    // to fit.
    bool in_bounds = uint64_t(rec->offset) + rec->length <= body.expr_data.size();
    code = body.expr_data.data() + (in_bounds ? rec->offset : 0);
    length = in_bounds ? rec->length : 0;
    return true;
}

bool record_by_id(int id, const ArgumentRecord*& rec, const uint8_t*& code, size_t& length) {
    const SchedulerState& st = scheduler_state();
    const Task* task = st.current_task;
    if (!task || !task->body || !task->body->loaded) return false;
    const ScriptBody& body = *task->body;
    if (st.current_pc < 0 || static_cast<uint32_t>(st.current_pc) >= body.instruction_count) return false;
    int n = body.arg_counts[static_cast<size_t>(st.current_pc)];
    for (int i = 0; i < n; ++i) {
        // The first record with the id wins if there are several. The position is handed on so
        // that the bytecode bounds are applied in one place.
        if (body.args_of(static_cast<uint32_t>(st.current_pc))[i].id == id) return instruction_code(i, rec, code, length);
    }
    return false;
}

// eval_type is written only on success, so a caller's preset type stays in force when the argument
// is absent.
bool raw_argument(int id, const uint8_t*& code, size_t& length, uint8_t& eval_type) {
    const ArgumentRecord* rec = nullptr;
    if (!record_by_id(id, rec, code, length)) return false;
    eval_type = rec->eval_type;
    return true;
}

std::string command_name(int opcode) {
    const auto& cmds = script_set().commands;
    return (opcode >= 0 && static_cast<size_t>(opcode) < cmds.size()) ? cmds[static_cast<size_t>(opcode)].name
                                                                        : std::string();
}

std::string argument_name(int opcode, int id) {
    const auto& cmds = script_set().commands;
    if (opcode < 0 || static_cast<size_t>(opcode) >= cmds.size()) return {};
    const auto& args = cmds[static_cast<size_t>(opcode)].args;
    return (id >= 0 && static_cast<size_t>(id) < args.size()) ? args[static_cast<size_t>(id)].name : std::string();
}

int argument_kind(int opcode, int id) {
    const auto& cmds = script_set().commands;
    if (opcode < 0 || static_cast<size_t>(opcode) >= cmds.size()) return -1;
    const auto& args = cmds[static_cast<size_t>(opcode)].args;
    return (id >= 0 && static_cast<size_t>(id) < args.size()) ? args[static_cast<size_t>(id)].kind : -1;
}

// is_int chooses which of the two values goes to the store and through which call; the variable's
// own type is looked at here only for system variables. Callers therefore pass both forms of the
// result.
int store_number(int32_t var, int64_t element, bool is_int, int64_t i, double f) {
    VariableStore& store = variable_store();
    if (var >= 0 && var < kFirstScriptVariable) {
        // A command result aimed at a computed system variable has nowhere
        // to go; only the type rule applies.
        if (store.type(var) == VarType::Text) {
            report_error_at(kErrTypeMismatch, true);
            return -1;
        }
        return 0;
    }
    // Only Failed counts as an error. Any other outcome of the store lets the command succeed.
    StoreResult r = is_int ? store.store_int(var, element, i) : store.store_float(var, element, f);
    return r == StoreResult::Failed ? -1 : 0;
}

int store_text_result(int32_t var, int64_t element, std::string_view text) {
    VariableStore& store = variable_store();
    if (var >= 0 && var < kFirstScriptVariable) {
        if (store.type(var) != VarType::Text) {
            report_error_at(kErrTypeMismatch, true);
            return -1;
        }
        return 0;
    }
    // As with numbers, only Failed becomes -1.
    return store.store_text(var, element, text) == StoreResult::Failed ? -1 : 0;
}

}  // namespace varcmd

using namespace varcmd;

// ---------------------------------------------------------------------------
// Operators of the assignment statement.

bool apply_int_operator(uint8_t op, int64_t current, int64_t value, int64_t& result) {
    // Addition, subtraction and multiplication are done unsigned because signed overflow is
    // undefined. They wrap instead: the largest integer plus 1 gives the most negative one.
    const uint64_t a = static_cast<uint64_t>(current), b = static_cast<uint64_t>(value);
    switch (op) {
    case kOpStore: result = value; return true;
    case kOpAdd: result = static_cast<int64_t>(a + b); return true;
    case kOpSub: result = static_cast<int64_t>(a - b); return true;
    case kOpMul: result = static_cast<int64_t>(a * b); return true;
    case kOpDiv:
        // Refusing the operator leaves result unset, so a caller must not read it after false.
        // ASSIGN then skips its store and the variable keeps its old value.
        if (value == 0) return false;
        // The one quotient that does not fit wraps, as the hardware would.
        result = (value == -1) ? static_cast<int64_t>(0 - a) : current / value;
        return true;
    case kOpMod:
        if (value == 0) return false;
        // The remainder by -1 is 0 for every integer, and answering directly avoids dividing the
        // most negative integer by -1, which overflows. Otherwise the sign follows the left side:
        // -7 by 3 gives -1.
        result = (value == -1) ? 0 : current % value;
        return true;
    case kOpAnd: result = current & value; return true;
    case kOpOr: result = current | value; return true;
    case kOpXor: result = current ^ value; return true;
    default: return false;
    }
}

bool apply_float_operator(uint8_t op, double current, double value, double& result) {
    switch (op) {
    case kOpStore: result = value; return true;
    case kOpAdd: result = current + value; return true;
    case kOpSub: result = current - value; return true;
    case kOpMul: result = current * value; return true;
    case kOpDiv:
        // The comparison also catches negative zero, so neither zero produces an infinity or NaN
        // here.
        if (value == 0.0) return false;
        result = current / value;
        return true;
    case kOpMod:
    case kOpAnd:
    case kOpOr:
    case kOpXor: {
        // These operators work on whole numbers, so both sides are truncated first: 7.9 mod 3.2
        // becomes 7 mod 3 and gives 1.0. A divisor such as 0.5 truncates to 0 and is refused like
        // an integer zero.
        int64_t a = truncate_to_int(current), b = truncate_to_int(value), r;
        if (!apply_int_operator(op, a, b, r)) return false;
        result = static_cast<double>(r);
        return true;
    }
    default: return false;
    }
}

// ---------------------------------------------------------------------------
// ASSIGN (54)

int ASSIGN() {
    const ArgumentRecord* target = nullptr;
    const ArgumentRecord* value = nullptr;
    const uint8_t *tcode = nullptr, *vcode = nullptr;
    size_t tlen = 0, vlen = 0;
    // Record 0 is the target and record 1 the value. They are found by position, not by argument
    // id.
    if (!instruction_code(0, target, tcode, tlen) || !instruction_code(1, value, vcode, vlen)) {
        // An assignment without its two records has no target to store to.
        report_error_at(kErrTypeMismatch, true);
        return -1;
    }
    Evaluator& ev = evaluator();
    // The target is evaluated for its side effect: it leaves the variable number and element in
    // the evaluator. The number it returns is dropped.
    ev.as_int(tcode, tlen, target->eval_type);
    if (ev.failed) return -1;
    // Copied out now because the value is evaluated by the same evaluator further down, which may
    // replace them.
    const int32_t var = ev.last_var;
    const int64_t element = ev.last_element;
    const uint8_t op = target->op;
    VariableStore& store = variable_store();

    if (var >= 0 && var < kFirstScriptVariable) {
        // System variables: every assignment is a plain store.
        const Variable* rec = store.record(var);
        // The store's record decides the type when it has one; otherwise the system variable table
        // does.
        VarType declared = (rec && rec->var_type != VarType::None) ? rec->var_type : system_variable_entry(var).type;
        if (declared == VarType::Int) {
            int64_t v = ev.as_int(vcode, vlen, value->eval_type);
            if (ev.failed) return -1;
            return assign_system_int(var, element, v);
        }
        if (declared == VarType::Text) {
            std::string v = ev.as_text(vcode, vlen, value->eval_type);
            if (ev.failed) return -1;
            return assign_system_text(var, v);
        }
        // A system variable of any other type accepts the statement without evaluating its value,
        // and nothing is stored.
        return 0;
    }

    // A variable without a record is treated as type None and ends in the type mismatch error
    // below. Negative numbers also come this way, since the system range starts at 0.
    const Variable* rec = store.record(var);
    VarType type = rec ? rec->var_type : VarType::None;
    switch (type) {
    case VarType::Int: {
        int64_t v = ev.as_int(vcode, vlen, value->eval_type);
        if (ev.failed) return -1;
        // The range is tested after the value has been evaluated, so an error in the value is
        // still reported for an element outside the variable. The test must stay ahead of
        // read_int, which needs a valid element.
        if (element < 0 || element >= rec->element_count) return 0;
        int64_t result;
        // When the operator refuses, as in dividing 10 by 0, the variable stays 10 and the
        // statement still succeeds.
        if (apply_int_operator(op, store.read_int(var, element), v, result)) store.store_int(var, element, result);
        return 0;
    }
    case VarType::Float: {
        double v = ev.float_entry(vcode, vlen);
        if (ev.failed) return -1;
        if (element < 0 || element >= rec->element_count) return 0;
        double result;
        if (apply_float_operator(op, store.read_float(var, element), v, result)) store.store_float(var, element, result);
        return 0;
    }
    case VarType::Text: {
        // Text knows only plain store and append. The test comes before the value is evaluated, so
        // a wrong operator fails without running the value's expression.
        if (op != kOpStore && op != kOpAdd) {
            report_error_at(kErrTypeMismatch, true);
            return -1;
        }
        // Evaluation type 4 is kept as given; any other type is evaluated as 3, the type
        // declare_array also uses for an initial text.
        std::string v = ev.as_text(vcode, vlen, value->eval_type == 4 ? 4 : 3);
        if (ev.failed) return -1;
        if (op == kOpAdd) {
            // Joined in the 4096-byte work buffer: the result keeps at most
            // 4095 bytes.
            std::string joined = store.read_text(var, element);
            // Clipping first keeps the unsigned subtraction for room from wrapping. With 4090
            // bytes held and 10 to add, room is 5 and only the first 5 bytes are joined.
            if (joined.size() > kMaxExpressionText) joined.resize(kMaxExpressionText);
            size_t room = kMaxExpressionText - joined.size();
            joined.append(v, 0, std::min(room, v.size()));
            v = std::move(joined);
        }
        return store.store_text(var, element, v) == StoreResult::Failed ? -1 : 0;
    }
    case VarType::None:
    default:
        report_error_at(kErrTypeMismatch, true);
        return -1;
    }
}

// ---------------------------------------------------------------------------
// Array declarations (51, 26, 90)

namespace {

// Argument 0 names the array with its dimensions as subscripts, and argument 1 is the optional
// initial value. Without argument 0 the command does nothing and succeeds.
int declare_array(VarType type) {
    const ArgumentRecord *name_rec = nullptr, *value_rec = nullptr;
    const uint8_t *ncode = nullptr, *vcode = nullptr;
    size_t nlen = 0, vlen = 0;
    if (!record_by_id(0, name_rec, ncode, nlen)) return 0;
    Evaluator& ev = evaluator();
    // The flag covers only the evaluation of the name, which is wanted for its variable number and
    // subscripts and not for a value. It is cleared before the failure test so that an early
    // return cannot leave it set for later evaluations.
    ev.reference_only = 1;
    ev.as_int(ncode, nlen, name_rec->eval_type);
    ev.reference_only = 0;
    if (ev.failed) return -1;
    const int32_t var = ev.last_var;
    // The dimensions are copied before the initial value is evaluated, since that uses the same
    // evaluator. The clamp keeps the copied range within kMaxDimensions whatever the count says.
    std::vector<int64_t> dims(ev.subscripts.begin(), ev.subscripts.begin() + std::clamp(ev.subscript_count, 0, kMaxDimensions));

    // Only the member matching the array's type is filled; without argument 1 the defaults of
    // InitialValue are passed to create.
    InitialValue initial;
    if (record_by_id(1, value_rec, vcode, vlen)) {
        if (type == VarType::Int)
            initial.i = ev.as_int(vcode, vlen, value_rec->eval_type);
        else if (type == VarType::Float)
            initial.f = ev.as_float(vcode, vlen, value_rec->eval_type);
        else
            initial.text = ev.as_text(vcode, vlen, 3);
        if (ev.failed) return -1;
    }
    VariableStore& store = variable_store();
    // The variable must already be known to the store; this command gives it type and dimensions
    // but does not bring a new number into being.
    if (!store.exists(var) || store.record(var) == nullptr) {
        report_error_at(108010, true, {var});
        return -1;
    }
    return store.create(var, type, dims, initial) == 0 ? 0 : -1;
}

}  // namespace

// The three commands differ only in the element type, which selects how the initial value is
// evaluated.
int DECLARE_INT_ARRAY() { return declare_array(VarType::Int); }
int DECLARE_FLOAT_ARRAY() { return declare_array(VarType::Float); }
int DECLARE_TEXT_ARRAY() { return declare_array(VarType::Text); }

// ---------------------------------------------------------------------------
// LABEL_EXISTS (53)

int LABEL_EXISTS() {
    if (fetch_arguments(53) != 0) return -1;
    ArgumentSlots& a = argument_slots();
    // Both argument 1, the variable for the result, and argument 2 must be present, or nothing is
    // stored.
    if (!a.given(2) || !a.given(1)) return 0;
    int p = a.position(1);
    // A negative result of find_label means no such label. A missing name in argument 0 counts as
    // not found, so 0 is stored.
    int64_t found = (a.given(0) && find_label(a.arg_text[static_cast<size_t>(a.position(0))]) >= 0) ? 1 : 0;
    return store_number(a.arg_var[static_cast<size_t>(p)], a.arg_element[static_cast<size_t>(p)], true, found,
                        static_cast<double>(found));
}

// ---------------------------------------------------------------------------
// MATH (61)

int MATH() {
    if (fetch_arguments(61) != 0) return -1;
    ArgumentSlots& a = argument_slots();
    // Argument 0 is the variable receiving the result. Without it the command ends before any
    // function is chosen.
    if (!a.given(0)) return 0;
    const int rp = a.position(0);
    const int32_t var = a.arg_var[static_cast<size_t>(rp)];
    const int64_t element = a.arg_element[static_cast<size_t>(rp)];
    Evaluator& ev = evaluator();

    const uint8_t *xcode = nullptr, *ycode = nullptr;
    size_t xlen = 0, ylen = 0;
    uint8_t xtype = 1, ytype = 1;
    // The operands are taken as bytecode, so each function below can evaluate them in the type it
    // needs and only when it runs. A missing operand reads as 0.
    bool have_x = raw_argument(1, xcode, xlen, xtype);
    bool have_y = raw_argument(2, ycode, ylen, ytype);
    auto x_float = [&] { return have_x ? ev.as_float(xcode, xlen, xtype) : 0.0; };
    auto x_any_float = [&] { return have_x ? ev.float_entry(xcode, xlen) : 0.0; };
    auto y_float = [&] { return have_y ? ev.as_float(ycode, ylen, ytype) : 0.0; };

    // The list sets priority as well as the ids accepted: the first one given wins, and this is
    // not numeric order. With 5 and 7 both given, 7 is reached first and the cosine is computed.
    static const int order[] = {4, 7, 10, 5, 8, 6, 9, 13, 11, 12, 14, 15, 16, 17, 18, 19, 20, 21};
    int selector = 0;
    for (int id : order)
        if (a.given(id)) {
            selector = id;
            break;
        }
    if (selector == 0) return 0;

    double r = 0.0;
    switch (selector) {
    case 4: r = std::sin(x_any_float()); break;
    case 7: r = std::cos(x_any_float()); break;
    case 10: r = std::tan(x_float()); break;
    case 5: r = std::asin(x_float()); break;
    case 8: r = std::acos(x_float()); break;
    case 6: r = std::sinh(x_float()); break;
    case 9: r = std::cosh(x_float()); break;
    case 13: r = std::tanh(x_float()); break;
    case 11: r = std::atan(x_float()); break;
    case 12: {
        // x is evaluated in its own statement to fix the order. As two arguments of one call,
        // either operand could run first, which matters because both share the evaluator's state.
        double x = x_float();
        r = std::atan2(x, y_float());
        break;
    }
    case 14: r = std::sqrt(x_float()); break;
    case 15: {
        // The absolute value keeps the operand's kind: type 1 gives an integer result and type 2 a
        // float. With no operand, or one of another type, the variable is left alone.
        if (!have_x) return 0;
        if (xtype == 1) {
            int64_t v = ev.as_int(xcode, xlen, xtype);
            if (ev.failed) return -1;
            // The absolute value of the most negative integer wraps to itself.
            int64_t abs_v = v < 0 ? static_cast<int64_t>(0 - static_cast<uint64_t>(v)) : v;
            return store_number(var, element, true, abs_v, static_cast<double>(abs_v));
        }
        if (xtype != 2) return 0;
        r = std::fabs(ev.as_float(xcode, xlen, xtype));
        break;
    }
    case 16: r = std::exp(x_float()); break;
    case 17: r = std::log(x_float()); break;
    case 18: r = std::log10(x_float()); break;
    case 19: {
        double x = x_float();
        r = std::pow(x, y_float());
        break;
    }
    case 20: {
        int64_t lo = have_x ? ev.as_int(xcode, xlen, xtype) : 0;
        if (ev.failed) return -1;
        int64_t hi = have_y ? ev.as_int(ycode, ylen, ytype) : 0;
        if (ev.failed) return -1;
        // The bounds may come in either order, and both belong to the range.
        if (hi < lo) std::swap(lo, hi);
        // Computed unsigned so that wide ranges do not overflow. The full 64-bit range has 2^64
        // values, which wraps to 0; the next step then takes the random number as it is, since a
        // remainder by 0 is not possible. For -2 to 3 the span is 6, and a random 10 gives 10 % 6
        // = 4, so the result is 2.
        uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) + 1;
        uint64_t rnd = next_script_random();
        int64_t v = static_cast<int64_t>(static_cast<uint64_t>(lo) + (span == 0 ? rnd : rnd % span));
        return store_number(var, element, true, v, static_cast<double>(v));
    }
    case 21: {
        // The conditional yields a temporary string, which the reference keeps alive to the end of
        // the block. A missing argument 3 means the checksum of an empty text.
        const std::string& text = a.given(3) ? a.arg_text[static_cast<size_t>(a.position(3))] : std::string();
        int64_t v = crc32(text.data(), text.size());
        return store_number(var, element, true, v, static_cast<double>(v));
    }
    default: return 0;
    }
    // The float functions above do not test for failure themselves. This one test discards
    // whatever they computed from a failed operand.
    if (ev.failed) return -1;
    return store_number(var, element, false, truncate_to_int(r), r);
}

// ---------------------------------------------------------------------------
// TRANSFORM_CALC (62)

int TRANSFORM_CALC() {
    if (fetch_arguments(62) != 0) return -1;
    ArgumentSlots& a = argument_slots();
    if (!a.given(0) || !a.given(1)) return 0;
    VariableStore& store = variable_store();
    const int32_t av = a.arg_var[static_cast<size_t>(a.position(0))];
    const int32_t bv = a.arg_var[static_cast<size_t>(a.position(1))];
    // A reads integers from the variable of argument 0 and b reads floats from that of argument 1.
    // Both index from the start of the variable, whatever element the argument named.
    auto A = [&](int k) { return store.read_int(av, k); };
    auto b = [&](int k) { return store.read_float(bv, k); };

    // Percentages become fractions: 50 gives 0.5.
    const double p = b(20) / 100.0, q = b(21) / 100.0;
    double r31, r32, r33, r34;
    // A nonzero A(7) bypasses the scaling: the position is moved back by a percentage of the size.
    // With b(13) = 200, b(18) = 40 and b(16) = 50 the first result is 200 - 20 = 180.
    if (A(7) != 0) {
        r31 = b(13) - b(18) * b(16) / 100.0;
        r32 = b(14) - b(19) * b(17) / 100.0;
        r33 = b(16);
        r34 = b(17);
    } else {
        const double base = b(30) + b(5) + b(27);
        // The scale is exponential, doubling for every 100 units: a difference of 100 gives 2, and
        // -100 gives 0.5.
        const double V = std::pow(2.0, (base - b(8)) / 100.0);
        double W = std::pow(2.0, (base - b(15)) / 100.0);
        const double a5 = static_cast<double>(A(5)), a6 = static_cast<double>(A(6));
        double x = a5 * 0.5 + b(11) * p + V * (b(6) - b(9) - p * (b(3) + b(28)));
        double y = a6 * 0.5 + b(12) * q + V * (b(7) - b(10) - q * (b(4) + b(29)));
        if (A(1) != A(2)) {
            x += V * b(9);
            y += V * b(10);
            if (A(4) != 0) {
                // W is replaced, not just used here, so the four results below are scaled by it as
                // well. When this branch is not taken they keep the W made from b(15).
                W = std::pow(2.0, (base - b(24)) / 100.0);
                x += W * ((b(13) + b(22)) * p - b(18) - b(25));
                y += W * ((b(14) + b(23)) * q - b(19) - b(26));
            } else {
                x += W * (b(13) * p - b(18));
                y += W * (b(14) * q - b(19));
            }
        }
        // Adds the part of the size that the percentage leaves over: nothing at b(16) = 100, half
        // of W * b(18) at 50.
        r31 = x + W * b(18) * (100.0 - b(16)) / 100.0;
        r32 = y + W * b(19) * (100.0 - b(17)) / 100.0;
        r33 = W * b(16);
        r34 = W * b(17);
    }
    const double results[4] = {r31, r32, r33, r34};
    for (int k = 0; k < 4; ++k) {
        int64_t element = 31 + k;
        if (bv >= 0 && bv < kFirstScriptVariable) continue;
        // A short variable receives the results it has room for: with 33 elements, 31 and 32 are
        // written and the other two skipped without an error.
        if (element >= store.element_count(bv)) continue;
        if (store.store_float(bv, element, results[k]) == StoreResult::Failed) return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// SCRIPT_LIST_INFO (92)

void set_plugin_loaded_query(std::function<bool()> query) { g_plugin_loaded = std::move(query); }

int SCRIPT_LIST_INFO() {
    if (fetch_arguments(92) != 0) return -1;
    ArgumentSlots& a = argument_slots();
    if (!a.given(5)) return 0;
    const int rp = a.position(5);
    const int32_t var = a.arg_var[static_cast<size_t>(rp)];
    const int64_t element = a.arg_element[static_cast<size_t>(rp)];
    const auto& scripts = script_set().scripts;
    const int64_t k = a.given(4) ? a.arg_value[static_cast<size_t>(a.position(4))] : 0;
    // Scripts are counted from 1 here. Testing k >= 1 first keeps a negative number from turning
    // into a huge unsigned one, and a missing argument 4 leaves k at 0, which is not valid.
    const bool k_valid = k >= 1 && static_cast<uint64_t>(k) <= scripts.size();
    // Arguments 1, 2, 0 and 3 choose the query, and the first one given in that order is the one
    // answered.
    if (a.given(1)) {
        int64_t n = static_cast<int64_t>(scripts.size());
        return store_number(var, element, true, n, static_cast<double>(n));
    }
    if (a.given(2)) {
        // The value is looked up by position in the list, whereas the name below is looked up by
        // the entry's own number.
        int64_t v = k_valid ? scripts[static_cast<size_t>(k - 1)].value : 0;
        return store_number(var, element, true, v, static_cast<double>(v));
    }
    if (a.given(0)) {
        // Script number k - 1; the list is held in record order.
        std::string name;
        if (k_valid) {
            const uint64_t wanted = static_cast<uint64_t>(k - 1);
            // The entry at that position is only the fallback. For k = 3 an entry numbered 2
            // supplies the name wherever it stands; if none has that number, the name at index 2
            // remains.
            name = scripts[wanted].name;
            for (const ScriptListEntry& e : scripts)
                if (e.number == wanted) {
                    name = e.name;
                    break;
                }
        }
        return store_text_result(var, element, name);
    }
    if (a.given(3)) {
        // The callback is tested first because calling an empty std::function throws.
        int64_t v = (g_plugin_loaded && g_plugin_loaded()) ? 1 : 0;
        return store_number(var, element, true, v, static_cast<double>(v));
    }
    // With no query chosen, the result variable is cleared in keeping with its type, so a text
    // variable does not cause a type mismatch.
    if (variable_store().type(var) == VarType::Text) return store_text_result(var, element, "");
    return store_number(var, element, true, 0, 0.0);
}

// ---------------------------------------------------------------------------
// SET_COMMAND_OPTIONS (15)

uint8_t command_option(int opcode) {
    // The upper bound is inclusive because the table has one element more than kOpcodeSlots.
    if (opcode < 1 || opcode > kOpcodeSlots) return 1;
    return g_options[static_cast<size_t>(opcode)];
}

void reset_command_options() { g_options.fill(1); }

int SET_COMMAND_OPTIONS() {
    if (fetch_arguments(15) != 0) return -1;
    ArgumentSlots& a = argument_slots();
    // Argument k sets the option of opcode k - 1, so argument 2 belongs to opcode 1 and argument
    // 120 to opcode 119. Options whose argument is not given keep their earlier value.
    for (int k = 2; k <= 120; ++k)
        if (a.given(k)) g_options[static_cast<size_t>(k - 1)] = static_cast<uint8_t>(a.arg_value[static_cast<size_t>(a.position(k))]);
    return 0;
}

// ---------------------------------------------------------------------------
// Commands that only evaluate and check their arguments.

int CHECKED_NOP_0() { return fetch_arguments(0) == 0 ? 0 : -1; }
// Each of these passes its own opcode, and any nonzero result of the fetch becomes the -1 that the
// other handlers return on failure.
int CHECKED_NOP_7() { return fetch_arguments(7) == 0 ? 0 : -1; }
int CHECKED_NOP_16() { return fetch_arguments(16) == 0 ? 0 : -1; }
int CHECKED_NOP_67() { return fetch_arguments(67) == 0 ? 0 : -1; }
int CHECKED_NOP_68() { return fetch_arguments(68) == 0 ? 0 : -1; }
int CHECKED_NOP_69() { return fetch_arguments(69) == 0 ? 0 : -1; }
int CHECKED_NOP_74() { return fetch_arguments(74) == 0 ? 0 : -1; }
int CHECKED_NOP_86() { return fetch_arguments(86) == 0 ? 0 : -1; }
int CHECKED_NOP_99() { return fetch_arguments(99) == 0 ? 0 : -1; }

}  // namespace qz
