/*
 * Decodes an expression's postfix bytecode once into a compact form and evaluates that form while
 * the variables it relied on keep their shape. decode_cached_expression runs a Decoder that
 * follows the stack by value kinds, then folds constants, matches small leaf shapes with
 * ready-made functions, or keeps an operation list for run_ops. An evaluation that returns false
 * sends the caller to the general evaluator, which starts over from the bytecode and reports
 * errors. Facts about the last variable gather in a CachedScratch and are committed after success.
 * Scratch text buffers are shared, so evaluations must not overlap.
 */
#include "script/evaluator_cached.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include "base/byte_reader.h"
#include "script/script_set.h"
#include "script/system_variables.h"
#include "script/task.h"
#include "script/variables.h"

namespace qz {

namespace {

using namespace cached;

// Element kinds of kElem: what is read once the element is known.
enum ElemKind : uint8_t {
    // In the numeric kinds the first letter is the stored type and the second the arithmetic of
    // the place that uses the value: kElemIF reads int_data and gives a double, kElemFI reads
    // float_data and truncates it through double_to_int64. The decoder picks the kind, so
    // close_element does not test the variable's type itself.
    kElemII, kElemIF, kElemFI, kElemFF, kElemT, kElemNone,  // script variables by type and arithmetic
    kElemSysI, kElemSysF, kElemSysT,                        // system variables through their readers
    kElemFrameI, kElemFrameF, kElemFrameT,                  // call values and task locals read in place
};

// Size of the two local cell arrays of an evaluation. The decoder tracks the deepest stack and
// refuses anything above this, which is why run_ops can push without a bounds check.
constexpr int kMaxCachedStack = 64;
// Kept under the 1024 text buffers of the general evaluator. An expression that creates this many
// texts is not cached.
constexpr int kMaxCachedTexts = 1000;
// Distinct variables one expression may rely on. A ninth makes Decoder::guard fail, and the whole
// decode with it.
constexpr int kMaxCachedGuards = 8;
// Stored in CachedGuard::type where it matters only that the variable exists, as for an assignment
// target; guard_holds then skips the comparison of type and dimensions.
constexpr uint8_t kAnyType = 0xFF;

uint8_t prefix_kind(uint8_t b) { return b == '`' ? 1 : b == '#' ? 2 : 0; }

// Smallest payload an operation may have. Decoder::run checks it before step() reads from p, and
// step() has no length check for fixed-size payloads. A new operation with a payload needs its
// size here, or step() could read beyond its record. A variable reference takes three bytes: the
// prefix and a 16-bit number.
int payload_need(uint8_t op) {
    switch (op) {
    case 'B': return 1;
    case 'W': return 2;
    case 'I': return 4;
    case 'L': return 8;
    case 'F': return 8;
    case 'M': return 1;
    case 'H':
    case 'V':
    case 'v': return 3;
    default: return 0;
    }
}

// ---- Scratch texts --------------------------------------------------------

// Buffers for texts an evaluation builds (joined texts, numbers as texts,
// system texts). Reused by every evaluation; only the script thread
// evaluates.
struct TextScratch {
    // The texts lie in separate heap blocks, so growing this vector moves the pointers but not the
    // characters, and a TextCell made earlier keeps a valid p. The blocks stay allocated for later
    // evaluations.
    std::vector<std::unique_ptr<char[]>> bufs;
    // Index of the next free buffer. run_ops sets it back to 0 when it starts, so a text in a
    // scratch buffer lasts only until the next evaluation; cached_text copies its result out
    // before returning.
    int next = 0;
    char* take(int& index) {
        if (next >= int(bufs.size())) bufs.emplace_back(new char[kEvalTextBufferSize]);
        index = next;
        return bufs[size_t(next++)].get();
    }
};
TextScratch g_text_scratch;
TextScratch& text_scratch() { return g_text_scratch; }

// A cell's text with its owner: -1 for text the cell only looks at
// (constants, variables, call frames), else the scratch buffer it owns.
struct TextCell {
    // The text need not end with a NUL at p[n]: a long variable text is clipped by shortening n
    // while its characters go on. Use n, not strlen.
    const char* p;
    uint32_t n;
    // No operation duplicates a cell, so a scratch buffer belongs to one live cell at a time. That
    // is what allows join_texts to append to the left text in place.
    int buf;
};

// ---- Run-time helpers -------------------------------------------------------

inline bool guard_holds(const CachedGuard& g, const Variable* table, int32_t count) {
    // A system variable's number may lie past the end of the table. It then counts as having no
    // dimensions, which is also what Decoder::guard records in that case, so the two sides compare
    // alike.
    if (g.var < kFirstScriptVariable) {
        // A system variable: its record (if any) decides the dimensions.
        const uint8_t dims = g.var < count ? table[g.var].dim_count : 0;
        return dims == g.dims;
    }
    // Tested before the any-type case, so that a guard that holds also proves table[var] is in
    // range for a script variable.
    if (g.var >= count) return false;
    if (uint8_t(g.type) == kAnyType) return true;
    const Variable& v = table[g.var];
    return v.var_type == g.type && v.dim_count == g.dims;
}

// Must succeed before run_ops executes anything, because the operations index the table and read
// int_data, float_data or text_data without a test. If a variable was an integer at decode and is
// a text now, its guard fails here and the general evaluator does the work.
inline bool guards_hold(const CachedExpr& e, const Variable* table, int32_t count) {
    for (const CachedGuard& g : e.guards)
        if (!guard_holds(g, table, count)) return false;
    return true;
}

// Gives null when no task runs or its call depth lies outside 0 to kMaxCallDepth - 1;
// read_frame_value then leaves its defaults.
const CallFrame* current_call_frame() {
    const Task* t = scheduler_state().current_task;
    if (!t || t->call_depth < 0 || t->call_depth >= kMaxCallDepth) return nullptr;
    return t->call_frames[size_t(t->call_depth)].get();
}

// Reads element k of system variable 53-63 as its reader does: 0, 0.0 or
// "" outside the values.
void read_frame_value(uint8_t array, int64_t k, int64_t& i, double& f, const std::string*& s) {
    static const std::string empty;
    // Defaults come first, so that the early returns below need no cleanup. A successful read
    // replaces just the output that fits the array's type.
    i = 0;
    f = 0.0;
    s = &empty;
    // Call values and locals count from 1: element 1 is index 0 of the C++ array, and element 0
    // keeps the defaults.
    if (k < 1 || k > kCallValues) return;
    const size_t x = size_t(k - 1);
    // The order of the array codes carries meaning: codes from kLocalInt on belong to the task,
    // and codes up to kInGiven are the parameters of the call. A new code has to respect both
    // ranges. With an in_count of 2, parameter 3 reads as 0 or "", while returned values have no
    // such limit.
    if (array >= kLocalInt) {
        const Task* t = scheduler_state().current_task;
        if (!t) return;
        if (array == kLocalInt) i = t->local_int[x];
        else if (array == kLocalFloat) f = t->local_float[x];
        else s = &t->local_text[x];
        return;
    }
    const CallFrame* fr = current_call_frame();
    if (!fr) return;
    // Parameters count only up to the parameter count of the call.
    if (array <= kInGiven && k > fr->in_count) return;
    switch (array) {
    case kInInt: i = fr->in_int[x]; break;
    case kInFloat: f = fr->in_float[x]; break;
    case kInText: s = &fr->in_text[x]; break;
    case kInGiven: i = fr->in_given[x]; break;
    case kOutInt: i = fr->out_int[x]; break;
    case kOutFloat: f = fr->out_float[x]; break;
    case kOutText: s = &fr->out_text[x]; break;
    case kOutGiven: i = fr->out_given[x]; break;
    default: break;
    }
}

// ---- The general interpreter of the cached form ------------------------------

// The text a text cell holds, clipped as a push clips it.
inline TextCell clipped(const char* p, size_t n) { return TextCell{p, uint32_t(fit_text_length(p, n, kEvalMaxText)), -1}; }

// The rarer operations, out of line so that the interpreter's loop stays
// small.
__attribute__((noinline)) TextCell system_text(int32_t var, int64_t element) {
    // Reused as the target of the reader to save allocations. The next system text overwrites it,
    // so the characters go into a scratch buffer before the cell is built; otherwise an expression
    // joining two system texts would see the second one twice.
    static std::string s;
    read_system_text(var, element, s);
    int b;
    char* buf = text_scratch().take(b);
    const size_t n = fit_text_length(s.data(), s.size(), kEvalMaxText);
    std::memcpy(buf, s.data(), n);
    return TextCell{buf, uint32_t(n), b};
}

__attribute__((noinline)) TextCell number_text(bool integer, const CachedCell& c) {
    int b;
    // A scratch buffer of 4096 bytes covers the 512 bytes format_number_text asks for.
    char* buf = text_scratch().take(b);
    const size_t n = format_number_text(integer, c.i, c.f, buf);
    return TextCell{buf, uint32_t(n), b};
}

__attribute__((noinline)) bool text_number(const TextCell& t, bool integer, CachedCell& out) {
    // The text must end with a NUL where it was clipped.
    char tmp[kEvalTextBufferSize];
    // Literals, clipped texts and joined texts hold at most 4095 bytes, so the NUL still fits into
    // tmp.
    std::memcpy(tmp, t.p, t.n);
    tmp[t.n] = 0;
    int64_t i;
    double f;
    if (!parse_number_text(tmp, t.n, integer, i, f)) return false;  // 108210
    if (integer) out.i = i;
    else out.f = f;
    return true;
}

__attribute__((noinline)) void join_texts(TextCell& l, const TextCell& r) {
    TextScratch& ts = text_scratch();
    // Room is counted from the 4095-byte limit: with 4000 bytes on the left and 200 on the right,
    // at most 95 are added, and 94 if the cut would split a double-byte character.
    const size_t add = fit_text_length(r.p, r.n, kEvalMaxText - l.n);
    char* dst;
    if (l.buf >= 0) {
        dst = ts.bufs[size_t(l.buf)].get();
    } else {
        // The left text belongs to a variable, a literal or a call frame and must not be changed,
        // so it moves into a buffer of its own first. Further joins onto the same cell then append
        // without copying it again.
        int b;
        dst = ts.take(b);
        std::memcpy(dst, l.p, l.n);
        l = TextCell{dst, l.n, b};
    }
    std::memmove(dst + l.n, r.p, add);
    l.n += uint32_t(add);
}

// Closes an element reference: checks the subscripts against the
// dimensions, records them, and pushes the element. False when the general
// evaluator must report (107010) or read through a reader installed later.
__attribute__((noinline)) bool close_element(const CachedOp& o, Variable* table, int32_t count, CachedCell* st,
                                             TextCell* tx, int top, CachedScratch& scratch) {
    static const char kEmpty[1] = {0};
    const int k = o.a;
    int64_t subs[kEvalMaxSubscripts];
    // The subscripts are copied out because the element is written to st[top], the very cell that
    // held the first subscript.
    for (int j = 0; j < k; ++j) subs[j] = st[top + j].i;
    scratch.subscript_count = k;
    for (int j = 0; j < k; ++j) scratch.subscripts[j] = subs[j];
    // The dimensions: the record's, or a system variable's element count
    // as one dimension.
    uint32_t dims[kMaxDimensions];
    int dn;
    Variable* v = o.var < count ? &table[o.var] : nullptr;
    if (v && v->dim_count > 0) {
        dn = v->dim_count;
        for (int j = 0; j < dn; ++j) dims[j] = v->dims[size_t(j)];
    } else if (o.var < kFirstScriptVariable) {
        const uint32_t el = system_variable_entry(o.var).elements;
        dn = el > 0 ? 1 : 0;
        dims[0] = el;
    } else {
        dn = 0;
    }
    for (int j = 0; j < k; ++j) {
        // Dimensions beyond the declared ones count as 1, so a surplus subscript must be 0. The
        // comparison uses the low 32 bits of the subscript: -1 becomes 4294967295 and fails for a
        // dimension of 10, while 4294967296 becomes 0 and goes on to the `inside` test below.
        const uint64_t d = j < dn ? dims[j] : 1;
        if (d == 0 || uint64_t(uint32_t(subs[j])) > d - 1) return false;  // 107010
    }
    uint64_t index = 0;
    // The last dimension varies fastest, and a subscript left out counts as 0. For dimensions 3
    // and 4, the subscripts (2, 1) give 2 * 4 + 1 = 9, and the single subscript 2 gives 8.
    for (int j = 0; j < dn; ++j) index = index * dims[j] + (j < k ? uint64_t(subs[j]) : 0);
    const int64_t el = int64_t(index);
    scratch.last_element = el;
    CachedCell& c = st[top];
    // Guards the direct reads of script variables with the full 64-bit index; outside the stored
    // elements they give 0, 0.0 or the empty text. The system variable kinds do not use it and
    // pass the element on to their reader.
    const bool inside = v && el >= 0 && el < v->element_count;
    switch (o.b) {
    case kElemII: c.i = inside ? v->int_data[size_t(el)] : 0; break;
    case kElemIF: c.f = inside ? double(v->int_data[size_t(el)]) : 0.0; break;
    case kElemFI: c.i = inside ? double_to_int64(v->float_data[size_t(el)]) : 0; break;
    case kElemFF: c.f = inside ? v->float_data[size_t(el)] : 0.0; break;
    case kElemT:
        if (inside) {
            const std::string& s = v->text_data[size_t(el)];
            tx[top] = clipped(s.data(), s.size());
        } else {
            tx[top] = TextCell{kEmpty, 0, -1};
        }
        break;
    case kElemNone: c.i = 0; break;
    case kElemSysI: c.i = read_system_int(o.var, el); break;
    case kElemSysF: c.f = read_system_float(o.var, el); break;
    case kElemSysT: tx[top] = system_text(o.var, el); break;
    case kElemFrameI:
    case kElemFrameF:
    case kElemFrameT: {
        // A reader installed after load takes over.
        if (system_variable_reader_replaced(o.var)) return false;
        int64_t i = 0;
        double f = 0.0;
        const std::string* s = nullptr;
        // The reader's own element check comes first (k: its element
        // count).
        if (el >= 0 && el < o.k.i) {
            read_frame_value(o.frame, el, i, f, s);
        } else {
            static const std::string empty;
            s = &empty;
        }
        if (o.b == kElemFrameT) tx[top] = clipped(s->data(), s->size());
        else if (o.b == kElemFrameI) c.i = i;
        else c.f = f;
        break;
    }
    default: return false;
    }
    return true;
}

// The operations over a stack of cells. False when the general evaluator
// must do the evaluation.
bool run_ops(const CachedExpr& e, CachedCell* st, TextCell* tx, int& top_out, CachedScratch& scratch) {
    int32_t count = 0;
    Variable* table = cached_variable_table(count);
    // The table and its size are fetched anew for each evaluation and checked against the guards
    // before the first operation runs.
    if (!guards_hold(e, table, count)) return false;
    // Frees the scratch texts of the previous evaluation in one step. Text cells from before this
    // point must no longer be used.
    g_text_scratch.next = 0;
    // One height serves both arrays: a position has its value in st if it is a number and in tx if
    // it is a text. The decoder settled the kind of each position, so the cells carry no tag and
    // the operations do not ask.
    int top = 0;
    const CachedOp* o = e.ops.data();
    const CachedOp* const end = o + e.ops.size();
    for (; o != end; ++o) {
// A binary number operation: the right operand is the constant of the
// operation or the stack top.
#define QZ_INT_OP(CODE, EXPR)                                   \
    case CODE: {                                                \
        int64_t b_;                                             \
        if (o->b) b_ = o->k.i;                                  \
        else b_ = st[--top].i;                                  \
        const int64_t a_ = st[top - 1].i;                       \
        const uint64_t ua_ = uint64_t(a_), ub_ = uint64_t(b_);  \
        (void)ua_;                                              \
        (void)ub_;                                              \
        st[top - 1].i = (EXPR);                                 \
        break;                                                  \
    }
// The float counterpart of the macro above. With b set the operand sits in the operation and
// nothing is popped, so the result overwrites the left operand in either case. Comparisons and
// logical operations give 1.0 or 0.0.
#define QZ_FLOAT_OP(CODE, EXPR)          \
    case CODE: {                         \
        double b_;                       \
        if (o->b) b_ = o->k.f;           \
        else b_ = st[--top].f;           \
        const double a_ = st[top - 1].f; \
        st[top - 1].f = (EXPR);          \
        break;                           \
    }
        switch (o->code) {
        case kPushI:
        case kPushF:
            st[top++] = o->k;
            break;
        case kPushT:
            // A literal is not copied: the cell points into the expression's own text, with k.i as
            // the offset and var as the length. The expression must therefore stay unchanged while
            // its cells are in use.
            tx[top++] = TextCell{e.text.data() + o->k.i, uint32_t(o->var), -1};
            break;
        case kLoadII:
            // A reference without subscripts reads element 0, also when the variable is an array.
            // Type and existence were proved by the guards.
            st[top++].i = table[o->var].int_data[0];
            break;
        case kLoadIF:
            st[top++].f = double(table[o->var].int_data[0]);
            break;
        case kLoadFI:
            st[top++].i = double_to_int64(table[o->var].float_data[0]);
            break;
        case kLoadFF:
            st[top++].f = table[o->var].float_data[0];
            break;
        case kLoadT: {
            const std::string& s = table[o->var].text_data[0];
            tx[top++] = clipped(s.data(), s.size());
            break;
        }
        case kSysI:
            st[top++].i = read_system_int(o->var, 0);
            break;
        case kSysF:
            st[top++].f = read_system_float(o->var, 0);
            break;
        case kSysT:
            tx[top++] = system_text(o->var, 0);
            break;
        case kElem:
            // Removes the subscripts first, so that close_element finds them from st[top] upward
            // and leaves the element in the same position; the increment afterwards makes it the
            // new top.
            top -= o->a;
            if (!close_element(*o, table, count, st, tx, top, scratch)) return false;
            ++top;
            break;
        case kNegI: st[top - 1].i = int64_t(0 - uint64_t(st[top - 1].i)); break;
        case kNegF: st[top - 1].f = -st[top - 1].f; break;
        case kToTextI:
        case kToTextF:
            tx[top - 1] = number_text(o->code == kToTextI, st[top - 1]);
            break;
        case kToNumI:
        case kToNumF:
            // A text that is no number ends the cached evaluation. The general evaluator then
            // repeats it and reports 108210.
            if (!text_number(tx[top - 1], o->code == kToNumI, st[top - 1])) return false;
            break;
        case kCat:
            join_texts(tx[top - 2], tx[top - 1]);
            --top;
            break;
        case kEqT:
        case kNeT: {
            const TextCell& l = tx[top - 2];
            const TextCell& r = tx[top - 1];
            const bool eq = l.n == r.n && std::memcmp(l.p, r.p, l.n) == 0;
            // Covers both operations: the result is 1 when "asked for equality" and "is equal"
            // agree. For kNeT with different texts both are false, which gives 1.
            const int64_t v = (o->code == kEqT) == eq ? 1 : 0;
            --top;
            // a: 1 in float arithmetic.
            if (o->a) st[top - 1].f = double(v);
            else st[top - 1].i = v;
            break;
        }
        case kDrop:
            // The left operand is the result, so dropping the right one is enough. If b is set the
            // right operand was merged into the operation and was not pushed, so there is nothing
            // to remove.
            if (!o->b) --top;
            break;
        // Addition, subtraction and multiplication go through unsigned values, so they wrap where
        // signed overflow would be undefined: the largest integer plus 1 gives the smallest.
        // Division by 0 gives 0. A divisor of -1 is handled apart, because dividing the smallest
        // integer by -1 overflows; here it wraps to itself, and the remainder is 0.
        QZ_INT_OP(kAddI, int64_t(ua_ + ub_))
        QZ_INT_OP(kSubI, int64_t(ua_ - ub_))
        QZ_INT_OP(kMulI, int64_t(ua_ * ub_))
        QZ_INT_OP(kDivI, b_ == 0 ? 0 : (b_ == -1 ? int64_t(0 - ua_) : a_ / b_))
        QZ_INT_OP(kModI, (b_ == 0 || b_ == -1) ? 0 : a_ % b_)
        QZ_INT_OP(kAndI, a_ & b_)
        QZ_INT_OP(kOrI, a_ | b_)
        QZ_INT_OP(kXorI, a_ ^ b_)
        QZ_INT_OP(kEqI, a_ == b_)
        QZ_INT_OP(kNeI, a_ != b_)
        QZ_INT_OP(kLtI, a_ < b_)
        QZ_INT_OP(kGtI, a_ > b_)
        QZ_INT_OP(kLeI, a_ <= b_)
        QZ_INT_OP(kGeI, a_ >= b_)
        QZ_INT_OP(kLAndI, a_ != 0 && b_ != 0)
        QZ_INT_OP(kLOrI, a_ != 0 || b_ != 0)
        QZ_FLOAT_OP(kAddF, a_ + b_)
        QZ_FLOAT_OP(kSubF, a_ - b_)
        QZ_FLOAT_OP(kMulF, a_ * b_)
        QZ_FLOAT_OP(kDivF, b_ == 0.0 ? 0.0 : a_ / b_)
        QZ_FLOAT_OP(kEqF, double(a_ == b_))
        QZ_FLOAT_OP(kNeF, double(a_ != b_))
        QZ_FLOAT_OP(kLtF, double(a_ < b_))
        QZ_FLOAT_OP(kGtF, double(a_ > b_))
        QZ_FLOAT_OP(kLeF, double(a_ <= b_))
        QZ_FLOAT_OP(kGeF, double(a_ >= b_))
        QZ_FLOAT_OP(kLAndF, double(a_ != 0.0 && b_ != 0.0))
        QZ_FLOAT_OP(kLOrF, double(a_ != 0.0 || b_ != 0.0))
        default:
            return false;
        }
#undef QZ_INT_OP
#undef QZ_FLOAT_OP
    }
    top_out = top;
    return true;
}

// ---- The interpreter's entry ----------------------------------------------------

bool run_ops_value(const CachedExpr& e, CachedCell& out, CachedScratch& scratch) {
    CachedCell st[kMaxCachedStack];
    TextCell tx[kMaxCachedStack];
    int top = 0;
    if (!run_ops(e, st, tx, top, scratch)) return false;
    // The value slot's kind was known at load; a text (or nothing) in slot
    // 0 gives 0.
    out = e.value;
    // The value is the bottom of the stack, not its top. ',' generates no operation, so an
    // expression that leaves 5 and then 7 gives 5.
    if (top > 0 && e.slot0_number) out = st[0];
    return true;
}

// ---- The decoder -------------------------------------------------------------------

struct Decoder {
    // Filled while decoding. After a failure it is half built, and decode_cached_expression throws
    // it away.
    CachedExpr& e;
    const Variable* table = nullptr;
    int32_t count = 0;

    enum Kind : uint8_t { kNum, kText };
    // The kinds of the values that would be on the stack at this point of the evaluation. The
    // decoder executes the bytecode on kinds alone, which lets it choose operations by type and
    // reject what would end in an error.
    std::vector<Kind> stack;
    struct Level {
        int32_t var;
        uint8_t prefix;
        size_t base;
    };
    // Element references opened and not yet closed, the innermost last. base is the stack height
    // at the opening, so the values above it are the subscripts so far.
    std::vector<Level> levels;
    // Counts values plus open references and is compared with the slots of the general evaluator.
    // max_stack counts values alone, since an open reference takes no cell in the cached form.
    size_t max_slots = 0;
    size_t max_stack = 0;
    int texts = 0;
    bool ok = true;
    // Whether every closed element had one constant subscript, and the last
    // such subscript.
    bool static_ends = true;
    int64_t last_end_subscript = 0;

    explicit Decoder(CachedExpr& expr) : e(expr) {}

    bool fail() {
        ok = false;
        return false;
    }
    void note_slots() {
        max_slots = std::max(max_slots, stack.size() + levels.size());
        max_stack = std::max(max_stack, stack.size());
    }
    // Lowest position an operation may touch. Inside a subscript the values pushed before the
    // reference was opened are out of reach, so operand counts are checked against above_base()
    // and not against the whole stack.
    size_t base() const { return levels.empty() ? 0 : levels.back().base; }
    size_t above_base() const { return stack.size() - base(); }

    void push(Kind k) {
        stack.push_back(k);
        note_slots();
    }
    // The fields change their meaning with the code: for kPushT var is the length and k.i the
    // offset of the text; for kElem a is the number of subscripts and b the element kind; for a
    // binary operation b = 1 says that the right operand is in k.
    void emit(uint8_t code, int32_t var = 0, CachedCell k = {}, uint8_t a = 0, uint8_t b = 0) {
        CachedOp o;
        o.code = code;
        o.var = var;
        o.k = k;
        o.a = a;
        o.b = b;
        e.ops.push_back(o);
    }
    // Records the variable the cached form relies on, as it is now.
    bool guard(int32_t var, bool any_type) {
        CachedGuard g;
        g.var = var;
        if (var < kFirstScriptVariable) {
            g.dims = var < count ? table[var].dim_count : 0;
        } else {
            if (var >= count) return fail();  // 108010 at run time
            g.type = any_type ? VarType(kAnyType) : table[var].var_type;
            g.dims = table[var].dim_count;
        }
        // One guard per variable. An exact guard replaces an any-type one and not the other way
        // round: opening an element notes that the variable exists, and closing it then tightens
        // the same guard to type and dimension count.
        for (CachedGuard& have : e.guards) {
            if (have.var != g.var) continue;
            if (uint8_t(have.type) == kAnyType) have = g;
            return true;
        }
        if (e.guards.size() >= size_t(kMaxCachedGuards)) return fail();
        e.guards.push_back(g);
        return true;
    }
    // Overwrites what an earlier reference left, so that the last reference of the expression
    // remains, in the order in which the bytecode is executed.
    void var_fact(int32_t var, uint8_t prefix, bool dynamic) {
        e.facts.has_var = true;
        e.facts.var = var;
        e.facts.prefix = prefix;
        e.facts.dynamic_element = dynamic;
    }

    // A system variable whose reader the cached form may replace by reading
    // the call frame or the task in place.
    static int frame_array(int32_t var) {
        switch (var) {
        case 53: return kInInt;
        case 54: return kInFloat;
        case 55: return kInText;
        case 56: return kInGiven;
        case 57: return kOutInt;
        case 58: return kOutFloat;
        case 59: return kOutText;
        case 60: return kOutGiven;
        case 61: return kLocalInt;
        case 62: return kLocalFloat;
        case 63: return kLocalText;
        default: return -1;
        }
    }

    bool step(uint8_t op, const uint8_t* p, uint16_t len) {
        // Odd modes are the two with integer arithmetic, and subscripts use integers in any mode.
        // In float mode the constant 1.9 is therefore pushed as 1 inside a subscript and as 1.9
        // outside.
        const bool integer = (e.mode & 1) != 0 || !levels.empty();
        switch (op) {
        case 'B':
        case 'W':
        case 'I':
        case 'L': {
            // The payload is little-endian and signed at its own width: the byte 0xFF is -1, not
            // 255. Each width is extended to 64 bits before a possible conversion to double.
            int64_t v = op == 'B'   ? int64_t(int8_t(p[0]))
                        : op == 'W' ? int64_t(int16_t(load_le16(p)))
                        : op == 'I' ? int64_t(int32_t(load_le32(p)))
                                    : int64_t(load_le64(p));
            CachedCell c;
            if (integer) c.i = v;
            else c.f = double(v);
            emit(integer ? kPushI : kPushF, 0, c);
            push(kNum);
            return true;
        }
        case 'F': {
            double d;
            std::memcpy(&d, p, 8);
            CachedCell c;
            if (integer) c.i = double_to_int64(d);
            else c.f = d;
            emit(integer ? kPushI : kPushF, 0, c);
            push(kNum);
            return true;
        }
        case 'M': {
            char buf[kEvalTextBufferSize];
            const size_t n = parse_text_literal(p, len, buf);
            CachedCell c;
            // An offset is stored and not a pointer, because later literals append to e.text and
            // may move it.
            c.i = int64_t(e.text.size());
            e.text.append(buf, n);
            emit(kPushT, int32_t(n), c);
            ++texts;
            push(kText);
            return true;
        }
        case 'H':
        case 'V':
        case 'v': {
            // The first payload byte is the prefix and the next two are the variable number in
            // little-endian order.
            const int32_t number = load_le16(p + 1);
            const uint8_t prefix = prefix_kind(p[0]);
            var_fact(number, prefix, false);
            // An assignment target yields 0 and its contents are not read. Its type is thus
            // irrelevant and the guard asks for existence alone.
            if (op == 'v') {
                if (number >= kFirstScriptVariable && !guard(number, true)) return false;
                e.facts.is_target = 1;
                CachedCell c;
                c.i = 0;
                if (!integer) c.f = 0.0;
                emit(integer ? kPushI : kPushF, 0, c);
                push(kNum);
                return true;
            }
            if (op == 'V') {
                if (number >= kFirstScriptVariable && !guard(number, true)) return false;
                if (levels.size() >= size_t(kEvalMaxNesting)) return fail();
                // Remembers the height at which the subscripts begin. No operation is emitted yet,
                // since the variable is read when ')' closes the reference.
                levels.push_back(Level{number, prefix, stack.size()});
                note_slots();
                return true;
            }
            // PUSH_VAR: element 0.
            if (number < kFirstScriptVariable) {
                // The reader is called with the number and element 0 and the variable table is not
                // consulted, so no guard is needed here.
                const VarType t = system_variable_entry(number).type;
                if (t == VarType::Text) {
                    if (number == 14) return fail();  // its reader reports errors
                    emit(kSysT, number);
                    ++texts;
                    push(kText);
                } else {
                    emit(integer ? kSysI : kSysF, number);
                    push(kNum);
                }
                return true;
            }
            // The exact guard is needed because the load operation chosen below depends on the
            // type: after a change of type it would read the wrong data array.
            if (!guard(number, false)) return false;
            switch (table[number].var_type) {
            case VarType::Int: emit(integer ? kLoadII : kLoadIF, number); break;
            case VarType::Float: emit(integer ? kLoadFI : kLoadFF, number); break;
            case VarType::Text:
                emit(kLoadT, number);
                ++texts;
                push(kText);
                return true;
            default: {
                CachedCell c;
                c.i = 0;
                if (!integer) c.f = 0.0;
                emit(integer ? kPushI : kPushF, 0, c);
                break;
            }
            }
            push(kNum);
            return true;
        }
        case ')': {
            if (levels.empty()) return fail();
            const Level lv = levels.back();
            levels.pop_back();
            // What lies above the base is the subscript list: for a reference with the subscripts
            // i and 2 + 3, two values remain there and k is 2. An empty list gives 0 and addresses
            // the first element.
            const size_t k = stack.size() - lv.base;
            if (k > size_t(kEvalMaxSubscripts)) return fail();
            for (size_t j = lv.base; j < stack.size(); ++j)
                if (stack[j] == kText) return fail();  // 160010
            // One constant subscript (the operation just before pushed it)
            // on a variable of one dimension: the element is that subscript.
            const bool constant_sub = k == 1 && !e.ops.empty() && e.ops.back().code == kPushI;
            bool one_dim;
            if (lv.var < kFirstScriptVariable)
                one_dim = (lv.var >= count || table[lv.var].dim_count == 0)
                              ? system_variable_entry(lv.var).elements > 0
                              : table[lv.var].dim_count == 1;
            else
                one_dim = lv.var < count && table[lv.var].dim_count == 1;
            // One subscript that is not constant, or one variable with another number of
            // dimensions, clears static_ends for the whole expression, because the facts can then
            // no longer be prepared at load. With a[3] on a one-dimensional variable the element
            // is known to be 3.
            if (constant_sub && one_dim) last_end_subscript = e.ops.back().k.i;
            else static_ends = false;
            stack.resize(lv.base);
            // Noted a second time, because references inside the subscripts have replaced the note
            // made at the opening. In a[b[0]] the last variable is a, not b.
            var_fact(lv.var, lv.prefix, true);
            e.facts.subscript_span = std::max<uint8_t>(e.facts.subscript_span, uint8_t(k));
            e.facts.static_element = last_end_subscript;
            e.facts.has_end = true;
            // Evaluated after the level was removed: the element belongs to the arithmetic around
            // the reference. In float mode, a[b[0]] reads b as an integer, since a is still open,
            // and a as a double.
            const bool integer_after = (e.mode & 1) != 0 || !levels.empty();
            CachedOp o;
            o.code = kElem;
            o.a = uint8_t(k);
            o.var = lv.var;
            Kind result = kNum;
            if (lv.var < kFirstScriptVariable) {
                if (!guard(lv.var, false)) return false;
                const VarType t = system_variable_entry(lv.var).type;
                const int frame = frame_array(lv.var);
                // Reading in place needs a known call value or local array, an unreplaced reader
                // and no declared dimensions. The first two are tested again when the element is
                // read, and the dimension count is kept by the guard.
                const bool in_place = frame >= 0 && !system_variable_reader_replaced(lv.var) &&
                                      (lv.var >= count || table[lv.var].dim_count == 0);
                if (t == VarType::Text) {
                    if (lv.var == 14) return fail();
                    o.b = in_place ? kElemFrameT : kElemSysT;
                    result = kText;
                } else if (in_place && (t == VarType::Int) == integer_after) {
                    // Read in the arithmetic the reader gives: an integer
                    // value in integer arithmetic, a float in float.
                    o.b = t == VarType::Int ? kElemFrameI : kElemFrameF;
                } else {
                    o.b = integer_after ? kElemSysI : kElemSysF;
                }
                o.frame = uint8_t(frame < 0 ? 0 : frame);
                // Element count at load; close_element uses it as the limit of the in-place read,
                // as the reader would.
                o.k.i = int64_t(system_variable_entry(lv.var).elements);
            } else {
                if (!guard(lv.var, false)) return false;
                switch (table[lv.var].var_type) {
                case VarType::Int: o.b = integer_after ? kElemII : kElemIF; break;
                case VarType::Float: o.b = integer_after ? kElemFI : kElemFF; break;
                case VarType::Text: o.b = kElemT; result = kText; break;
                default: o.b = kElemNone; break;
                }
            }
            if (result == kText) ++texts;
            e.ops.push_back(o);
            push(result);
            return true;
        }
        case 'R':
            if (above_base() < 1 || stack.back() == kText) return fail();
            emit(integer ? kNegI : kNegF);
            return true;
        case 's':
            if (above_base() < 1) return fail();
            // Converting a text to text changes nothing, so no operation is emitted. The
            // conversion to a number below treats numbers the same way.
            if (stack.back() == kText) return true;
            emit(integer ? kToTextI : kToTextF);
            stack.back() = kText;
            ++texts;
            return true;
        case 'i':
            if (above_base() < 1) return fail();
            if (stack.back() != kText) return true;
            emit(integer ? kToNumI : kToNumF);
            stack.back() = kNum;
            return true;
        case ',':
            return true;
        case '+':
        case '-':
        case '*':
        case '/':
        case '%':
        case '=':
        case '!':
        case '<':
        case '>':
        case 'S':
        case 'Z':
        case '&':
        case '|':
        case 'A':
        case 'O':
        case '^': {
            // Both operands must come from the same subscript, or from outside any subscript;
            // otherwise an operation would use up values of the surrounding expression.
            if (above_base() < 2) return fail();
            const Kind r = stack.back();
            const Kind l = stack[stack.size() - 2];
            stack.pop_back();
            if (l == kText || r == kText) {
                // Two texts join or compare; anything else with a text is
                // either an error (160010) or counts a text as 0: left to
                // the general evaluator.
                if (l != r) return fail();
                if (op == '+') {
                    emit(kCat);
                    return true;
                }
                if (op == '=' || op == '!') {
                    // The comparison of two texts gives a number. Flag a records that it must be a
                    // double, because the operation has one code for both arithmetics.
                    emit(op == '=' ? kEqT : kNeT, 0, {}, integer ? 0 : 1);
                    stack.back() = kNum;
                    return true;
                }
                return fail();
            }
            uint8_t code;
            if (integer) {
                // The position in this string is the distance from kAddI, so its order must match
                // the order of the integer codes: '%' stands at 4 and becomes kAddI + 4. The float
                // string below has the same duty from kAddF on and leaves out the operations that
                // have no float form.
                static const char ops[] = "+-*/%AO^=!<>SZ&|";
                code = uint8_t(kAddI + (std::strchr(ops, op) - ops));
            } else if (op == '%' || op == 'A' || op == 'O' || op == '^') {
                // In float arithmetic the remainder and the bitwise operations give their left
                // operand: 7.5 % 2.0 remains 7.5.
                code = kDrop;
            } else {
                static const char ops[] = "+-*/=!<>SZ&|";
                code = uint8_t(kAddF + (std::strchr(ops, op) - ops));
            }
            emit(code);
            return true;
        }
        default:
            return fail();
        }
    }

    void run(const uint8_t* code, uint32_t length) {
        size_t pos = 0;
        while (pos < length) {
            // A record is one operation byte, a 16-bit payload length and the payload. Three bytes
            // must be present before the length is read, and this test also keeps the unsigned
            // subtraction below from going under zero.
            if (length - pos < 3) {
                fail();
                return;
            }
            const uint8_t op = code[pos];
            const uint16_t len = load_le16(code + pos + 1);
            if (length - pos - 3 < len || len < payload_need(op)) {
                fail();
                return;
            }
            if (!step(op, code + pos + 3, len)) return;
            // The step follows the stated length, not the needed one, so extra payload bytes are
            // skipped.
            pos += 3 + size_t(len);
        }
        // An element left open, more slots than the evaluator holds, more
        // texts than its pool: left to the general evaluator.
        if (!levels.empty() || max_slots >= size_t(kEvalStackSlots) || max_stack > size_t(kMaxCachedStack) ||
            texts >= kMaxCachedTexts)
            fail();
    }
};

// Relies on the codes of the reading operations lying together from kLoadII to kElem. The guards
// and has_var are tested as well, because an assignment target reads nothing and looks like the
// constant 0.
bool is_var_free(const CachedExpr& e) {
    for (const CachedOp& o : e.ops)
        if (o.code >= kLoadII && o.code <= kElem) return false;
    return e.guards.empty() && !e.facts.has_var;
}

// The dimension count a variable had at load (the guard's).
int dims_at_load(const CachedExpr& e, int32_t var) {
    for (const CachedGuard& g : e.guards)
        if (g.var == var) return g.dims;
    // Differs from 0 on purpose of the callers' tests: 0 means a guarded variable without
    // dimensions, -1 one that no guard covers.
    return -1;
}

bool is_binary_code(uint8_t c) { return (c >= kAddI && c <= kLOrF) || c == kDrop; }

// Reads one leaf from ops[i...]; false when the operations there are not
// one.
bool parse_leaf(const CachedExpr& e, size_t& i, CachedLeaf& leaf) {
    // On success i moves behind the operations taken; on failure it stays where it was, which lets
    // pick_shape try another arrangement from the same place.
    const auto& o = e.ops;
    if (i >= o.size()) return false;
    const CachedOp& first = o[i];
    // A two-dimensional element: each subscript a constant, an integer
    // variable, or one plus or minus a constant.
    {
        size_t j = i;
        bool is_var[2];
        int32_t var[2] = {0, 0};
        int64_t k[2] = {0, 0};
        bool ok = true;
        for (int n = 0; n < 2 && ok; ++n) {
            if (j >= o.size()) {
                ok = false;
            } else if (o[j].code == kPushI) {
                is_var[n] = false;
                k[n] = o[j].k.i;
                ++j;
            } else if (o[j].code == kLoadII && o[j].var >= kFirstScriptVariable && dims_at_load(e, o[j].var) == 0) {
                is_var[n] = true;
                var[n] = o[j].var;
                ++j;
                // Looks one operation ahead to tell "i + 3" from "i, 3": the constant belongs to
                // this subscript only if an addition or subtraction follows it. Otherwise the next
                // round takes it as the second subscript.
                if (j + 1 < o.size() && o[j].code == kPushI && (o[j + 1].code == kAddI || o[j + 1].code == kSubI)) {
                    const uint64_t c = uint64_t(o[j].k.i);
                    k[n] = int64_t(o[j + 1].code == kAddI ? c : 0 - c);
                    j += 2;
                }
            } else {
                ok = false;
            }
        }
        if (ok && j < o.size() && o[j].code == kElem && o[j].a == 2 && dims_at_load(e, o[j].var) == 2 &&
            (o[j].b == kElemII || o[j].b == kElemIF || o[j].b == kElemFI || o[j].b == kElemFF)) {
            const CachedOp& el = o[j];
            leaf.kind = kLeafGrid;
            leaf.type = (el.b == kElemII || el.b == kElemIF) ? VarType::Int : VarType::Float;
            leaf.float_mode = el.b == kElemIF || el.b == kElemFF;
            leaf.var = el.var;
            // For a grid leaf, frame is a bit mask: 1 when the first subscript has a variable, 2
            // when the second has. The subscripts (i, j - 1) give frame 3, with k.i = 0 and k2.i =
            // -1 as the amounts to add.
            leaf.frame = uint8_t((is_var[0] ? 1 : 0) | (is_var[1] ? 2 : 0));
            leaf.sub_var = var[0];
            leaf.sub_var2 = var[1];
            leaf.k.i = k[0];
            leaf.k2.i = k[1];
            i = j + 1;
            return true;
        }
    }
    // An integer variable plus or minus a constant as the subscript.
    if (first.code == kLoadII && first.var >= kFirstScriptVariable && dims_at_load(e, first.var) == 0 &&
        i + 3 < o.size() && o[i + 1].code == kPushI && (o[i + 2].code == kAddI || o[i + 2].code == kSubI) &&
        o[i + 3].code == kElem && o[i + 3].a == 1) {
        const CachedOp& el = o[i + 3];
        if (el.b != kElemII && el.b != kElemIF && el.b != kElemFI && el.b != kElemFF) return false;
        if (dims_at_load(e, el.var) != 1) return false;
        leaf.kind = kLeafElem;
        leaf.type = (el.b == kElemII || el.b == kElemIF) ? VarType::Int : VarType::Float;
        leaf.float_mode = el.b == kElemIF || el.b == kElemFF;
        leaf.var = el.var;
        leaf.frame = 1;
        leaf.sub_var = first.var;
        const uint64_t k = uint64_t(o[i + 1].k.i);
        // A subtraction is stored as the addition of the wrapped negative, so that the evaluation
        // has one form: i - 1 becomes i plus -1.
        leaf.k.i = int64_t(o[i + 2].code == kAddI ? k : 0 - k);
        i += 4;
        return true;
    }
    const bool elem_follows = i + 1 < o.size() && o[i + 1].code == kElem && o[i + 1].a == 1;
    if (elem_follows && (first.code == kPushI || (first.code == kLoadII && dims_at_load(e, first.var) == 0 &&
                                                  first.var >= kFirstScriptVariable))) {
        const CachedOp& el = o[i + 1];
        switch (el.b) {
        case kElemII:
        case kElemIF:
        case kElemFI:
        case kElemFF:
            if (dims_at_load(e, el.var) != 1) return false;
            leaf.kind = kLeafElem;
            leaf.type = (el.b == kElemII || el.b == kElemIF) ? VarType::Int : VarType::Float;
            leaf.float_mode = el.b == kElemIF || el.b == kElemFF;
            leaf.var = el.var;
            // For an element leaf, frame says whether sub_var takes part in the subscript. A
            // constant subscript leaves it 0 and is held in k.i alone.
            leaf.frame = first.code == kLoadII ? 1 : 0;
            leaf.sub_var = first.var;
            leaf.k.i = first.code == kPushI ? first.k.i : 0;
            i += 2;
            return true;
        case kElemFrameI:
        case kElemFrameF:
            // The index range is settled here, once: the functions that read frame leaves compute
            // index k - 1 without testing it again.
            if (first.code != kPushI || first.k.i < 1 || first.k.i > kCallValues || dims_at_load(e, el.var) != 0)
                return false;
            leaf.kind = kLeafFrame;
            leaf.float_mode = el.b == kElemFrameF;
            leaf.var = el.var;
            leaf.frame = el.frame;
            leaf.k.i = first.k.i;
            i += 2;
            return true;
        default:
            return false;
        }
    }
    switch (first.code) {
    case kPushI:
    case kPushF:
        leaf.kind = kLeafConst;
        leaf.k = first.k;
        ++i;
        return true;
    case kSysI:
    case kSysF:
        // The counted loop's iteration number, read without its reader
        // (it names no element: the facts do not depend on it).
        if (first.var != kLoopIndexVariable) return false;
        leaf.kind = kLeafLoop;
        leaf.type = VarType::Int;
        leaf.float_mode = first.code == kSysF;
        leaf.var = first.var;
        ++i;
        return true;
    case kLoadII:
    case kLoadIF:
    case kLoadFI:
    case kLoadFF:
        // Arrays are refused although element 0 could be read, because a variable leaf stands for
        // a variable without dimensions.
        if (first.var < kFirstScriptVariable || dims_at_load(e, first.var) != 0) return false;
        leaf.kind = kLeafVar;
        leaf.type = (first.code == kLoadII || first.code == kLoadIF) ? VarType::Int : VarType::Float;
        leaf.float_mode = first.code == kLoadIF || first.code == kLoadFF;
        leaf.var = first.var;
        ++i;
        return true;
    default:
        return false;
    }
}

// ---- Functions made for the commonest shapes ---------------------------------------

template <VarType T, bool F>
inline bool read_scalar(const Variable* table, int32_t count, int32_t var, CachedCell& c) {
    // Null means that the variable does not qualify as a scalar of type T now; the fast function
    // then returns false and leaves the result to its caller's next choice.
    const Variable* v = cached_scalar(table, count, var, T);
    if (!v) return false;
    if constexpr (T == VarType::Int) {
        if constexpr (F) c.f = double(v->int_data[0]);
        else c.i = v->int_data[0];
    } else {
        if constexpr (F) c.f = v->float_data[0];
        else c.i = double_to_int64(v->float_data[0]);
    }
    return true;
}

// The operation is fixed at compile time, so the tables below hold one function per code without a
// switch at run time. kDrop copies the left cell whole.
template <uint8_t Code>
inline void apply_binary(CachedCell& out, const CachedCell& x, const CachedCell& y) {
    if constexpr (Code >= kAddF) out.f = float_binary(Code, x.f, y.f);
    else if constexpr (Code == kDrop) out = x;
    else out.i = int_binary(Code, x.i, y.i);
}

template <VarType T, bool F>
bool fast_var(const CachedExpr& e, CachedCell& out, CachedScratch&) {
    int32_t count;
    const Variable* table = cached_variable_table(count);
    return read_scalar<T, F>(table, count, e.leaf[0].var, out);
}

template <VarType T, bool F, uint8_t Code>
bool fast_var_const(const CachedExpr& e, CachedCell& out, CachedScratch&) {
    int32_t count;
    const Variable* table = cached_variable_table(count);
    CachedCell x;
    if (!read_scalar<T, F>(table, count, e.leaf[0].var, x)) return false;
    // The constant was converted to the expression's arithmetic when it was decoded, so it can be
    // used as it is.
    apply_binary<Code>(out, x, e.leaf[1].k);
    return true;
}

// (v op k) op2 k2 on an integer variable in integer arithmetic: the
// conditions of branches and loops (`i % 3 == 0`, `n & 1 != 0`).
template <uint8_t Code, uint8_t Code2>
bool fast_int_var_const_const(const CachedExpr& e, CachedCell& out, CachedScratch&) {
    int32_t count;
    const Variable* table = cached_variable_table(count);
    CachedCell x, inner;
    if (!read_scalar<VarType::Int, false>(table, count, e.leaf[0].var, x)) return false;
    // For `i % 3 == 0` with i = 7, the inner step gives 7 % 3 = 1 and the outer one 1 == 0, which
    // is 0.
    apply_binary<Code>(inner, x, e.leaf[1].k);
    apply_binary<Code2>(out, inner, e.leaf[2].k);
    return true;
}

// T and U are the stored types of the left and right variable, F the arithmetic both are read in.
// An integer and a float variable added in integer arithmetic have the float truncated before the
// addition, not after it.
template <VarType T, VarType U, bool F, uint8_t Code>
bool fast_var_var(const CachedExpr& e, CachedCell& out, CachedScratch&) {
    int32_t count;
    const Variable* table = cached_variable_table(count);
    CachedCell x, y;
    if (!read_scalar<T, F>(table, count, e.leaf[0].var, x) || !read_scalar<U, F>(table, count, e.leaf[1].var, y))
        return false;
    apply_binary<Code>(out, x, y);
    return true;
}

// Call values and task locals with a constant index, in integer or float
// arithmetic as their reader gives them.
bool fast_frame(const CachedExpr& e, CachedCell& out, CachedScratch& s) {
    int32_t count;
    const Variable* table = cached_variable_table(count);
    return cached_frame_leaf(e.leaf[0], table, count, out, s);
}

// Whether call values or locals of system variable `var` may be read in
// place: a reader installed later, or dimensions declared for the number,
// take over.
inline bool frame_read_in_place(int32_t var) {
    if (system_variable_reader_replaced(var)) return false;
    int32_t count;
    const Variable* table = cached_variable_table(count);
    return var >= count || table[var].dim_count == 0;
}

// The call frame of the task's current level, or null.
inline const CallFrame* current_call_frame(const Task* t) {
    return (t && t->call_depth >= 0 && t->call_depth < kMaxCallDepth) ? t->call_frames[size_t(t->call_depth)].get()
                                                                      : nullptr;
}

// Two integer call values or locals: the task and its frame are looked up
// once.
inline int64_t frame_int(const CachedLeaf& l, const Task* t, const CallFrame* f) {
    // parse_leaf admits k from 1 to kCallValues only, so k - 1 is a valid index. Parameters are
    // compared with in_count as well, since those the caller did not pass read as 0.
    const int64_t k = l.k.i;
    const size_t x = size_t(k - 1);
    switch (l.frame) {
    case kInInt: return (f && k <= f->in_count) ? f->in_int[x] : 0;
    case kInGiven: return (f && k <= f->in_count) ? f->in_given[x] : 0;
    case kOutInt: return f ? f->out_int[x] : 0;
    case kOutGiven: return f ? f->out_given[x] : 0;
    case kLocalInt: return t ? t->local_int[x] : 0;
    default: return 0;
    }
}

template <uint8_t Code>
bool fast_frame_frame(const CachedExpr& e, CachedCell& out, CachedScratch& s) {
    const CachedLeaf& a = e.leaf[0];
    const CachedLeaf& b = e.leaf[1];
    // Float values take the general leaf reader; the path below handles integers alone.
    if (a.float_mode || b.float_mode) {
        int32_t count;
        const Variable* table = cached_variable_table(count);
        CachedCell x, y;
        if (!cached_frame_leaf(a, table, count, x, s) || !cached_frame_leaf(b, table, count, y, s)) return false;
        apply_binary<Code>(out, x, y);
        return true;
    }
    if (!frame_read_in_place(a.var) || !frame_read_in_place(b.var)) return false;
    const Task* t = scheduler_state().current_task;
    const CallFrame* f = current_call_frame(t);
    CachedCell x, y;
    x.i = frame_int(a, t, f);
    y.i = frame_int(b, t, f);
    // The right leaf is evaluated last, so its element and subscript are the ones the evaluation
    // leaves behind. The left leaf leaves no trace.
    s.last_element = b.k.i;
    s.subscript_count = 1;
    s.subscripts[0] = b.k.i;
    apply_binary<Code>(out, x, y);
    return true;
}

// An integer call value or local and a constant in integer arithmetic:
// a routine's conditions and the values it passes on (@in_int[1] - 1).
template <uint8_t Code>
bool fast_frame_const(const CachedExpr& e, CachedCell& out, CachedScratch& s) {
    const CachedLeaf& a = e.leaf[0];
    if (!frame_read_in_place(a.var)) return false;
    const Task* t = scheduler_state().current_task;
    CachedCell x;
    x.i = frame_int(a, t, current_call_frame(t));
    // The constant names no variable, so the facts are those of the frame value.
    s.last_element = a.k.i;
    s.subscript_count = 1;
    s.subscripts[0] = a.k.i;
    apply_binary<Code>(out, x, e.leaf[1].k);
    return true;
}

// Two integer parameters of the call (a function of its parameters): the
// commonest return value, without the choice of values per leaf.
template <uint8_t Code>
bool fast_in_in(const CachedExpr& e, CachedCell& out, CachedScratch& s) {
    const CachedLeaf& a = e.leaf[0];
    const CachedLeaf& b = e.leaf[1];
    // Both leaves read the same system variable.
    if (!frame_read_in_place(a.var)) return false;
    const CallFrame* f = current_call_frame(scheduler_state().current_task);
    const int64_t ka = a.k.i, kb = b.k.i;
    CachedCell x, y;
    x.i = 0;
    y.i = 0;
    // The indexes are compared one by one with in_count: in a call with one parameter, in_int[1] +
    // in_int[2] adds 0 to the first. Without a frame both stay 0.
    if (f) {
        const int64_t n = f->in_count;
        if (ka <= n) x.i = f->in_int[size_t(ka - 1)];
        if (kb <= n) y.i = f->in_int[size_t(kb - 1)];
    }
    s.last_element = kb;
    s.subscript_count = 1;
    s.subscripts[0] = kb;
    apply_binary<Code>(out, x, y);
    return true;
}

// Builds a table whose index is the operation code itself. Codes that are no binary operation get
// an entry too, which keeps the index simple; pick_shape stores binary codes only, so those
// entries are not chosen.
template <size_t... I>
constexpr std::array<CachedNumberFn, sizeof...(I)> frame_frame_table(std::index_sequence<I...>) {
    return {&fast_frame_frame<uint8_t(I)>...};
}
template <size_t... I>
constexpr std::array<CachedNumberFn, sizeof...(I)> in_in_table(std::index_sequence<I...>) {
    return {&fast_in_in<uint8_t(I)>...};
}
template <size_t... I>
constexpr std::array<CachedNumberFn, sizeof...(I)> frame_const_table(std::index_sequence<I...>) {
    return {&fast_frame_const<uint8_t(I)>...};
}

template <VarType T, bool F, size_t... I>
constexpr std::array<CachedNumberFn, sizeof...(I)> var_const_table(std::index_sequence<I...>) {
    return {&fast_var_const<T, F, uint8_t(I)>...};
}
// Integer operation codes kAddI .. kLOrI, inner code + 16 * outer code.
constexpr size_t kIntOpCount = size_t(kLOrI - kAddI) + 1;
// I % kIntOpCount is the inner operation and I / kIntOpCount the outer one, the inverse of the
// index fast_function computes. For `i % 3 == 0` the operations are 4 and 8 places after kAddI, so
// the entry is 4 + 16 * 8 = 132.
template <size_t... I>
constexpr std::array<CachedNumberFn, sizeof...(I)> int_tree_table(std::index_sequence<I...>) {
    return {&fast_int_var_const_const<uint8_t(kAddI + I % kIntOpCount), uint8_t(kAddI + I / kIntOpCount)>...};
}
template <VarType T, VarType U, bool F, size_t... I>
constexpr std::array<CachedNumberFn, sizeof...(I)> var_var_table(std::index_sequence<I...>) {
    return {&fast_var_var<T, U, F, uint8_t(I)>...};
}
// The tables reach up to kLOrF. The lookups by e.op test that the code is below this count or
// inside the integer range first.
constexpr size_t kCodeCount = size_t(kLOrF) + 1;
using CodeSeq = std::make_index_sequence<kCodeCount>;

// The function for a shape, or null to evaluate it the general way.
CachedNumberFn fast_function(const CachedExpr& e) {
    // The letters after the underscore are the stored types followed by the arithmetic: vc_if is
    // an integer variable with a constant in float arithmetic, vv_ifi an integer and a float
    // variable in integer arithmetic.
    static constexpr auto vc_ii = var_const_table<VarType::Int, false>(CodeSeq{});
    static constexpr auto vc_if = var_const_table<VarType::Int, true>(CodeSeq{});
    static constexpr auto vc_fi = var_const_table<VarType::Float, false>(CodeSeq{});
    static constexpr auto vc_ff = var_const_table<VarType::Float, true>(CodeSeq{});
    static constexpr auto vv_iii = var_var_table<VarType::Int, VarType::Int, false>(CodeSeq{});
    static constexpr auto vv_iif = var_var_table<VarType::Int, VarType::Int, true>(CodeSeq{});
    static constexpr auto vv_ifi = var_var_table<VarType::Int, VarType::Float, false>(CodeSeq{});
    static constexpr auto vv_iff = var_var_table<VarType::Int, VarType::Float, true>(CodeSeq{});
    static constexpr auto vv_fii = var_var_table<VarType::Float, VarType::Int, false>(CodeSeq{});
    static constexpr auto vv_fif = var_var_table<VarType::Float, VarType::Int, true>(CodeSeq{});
    static constexpr auto vv_ffi = var_var_table<VarType::Float, VarType::Float, false>(CodeSeq{});
    static constexpr auto vv_fff = var_var_table<VarType::Float, VarType::Float, true>(CodeSeq{});
    static constexpr auto ff = frame_frame_table(CodeSeq{});
    static constexpr auto in_in = in_in_table(CodeSeq{});
    const CachedLeaf& a = e.leaf[0];
    const CachedLeaf& b = e.leaf[1];
    const bool fm = a.float_mode;
    const bool ai = a.type == VarType::Int;
    static constexpr auto fk = frame_const_table(CodeSeq{});
    if (e.shape == kShapeLeaf && a.kind == kLeafFrame) return &fast_frame;
    // Limited to integer operations on integer arrays, because fast_frame_const reads through
    // frame_int, which gives 0 for the float arrays.
    if (e.shape == kShapeBinary && a.kind == kLeafFrame && b.kind == kLeafConst && !a.float_mode && !b.float_mode &&
        e.op >= kAddI && e.op <= kLOrI &&
        (a.frame == kInInt || a.frame == kInGiven || a.frame == kOutInt || a.frame == kOutGiven || a.frame == kLocalInt))
        return fk[e.op];
    // Two integer parameters read from the same variable get the shorter function; other pairs of
    // frame values get the general one, which also handles floats.
    if (e.shape == kShapeBinary && a.kind == kLeafFrame && b.kind == kLeafFrame && e.op < kCodeCount) {
        if (a.frame == kInInt && b.frame == kInInt && a.var == b.var && !a.float_mode && !b.float_mode)
            return in_in[e.op];
        return ff[e.op];
    }
    if (e.shape == kShapeTree3) {
        static constexpr auto trees = int_tree_table(std::make_index_sequence<kIntOpCount * kIntOpCount>{});
        const CachedLeaf& c = e.leaf[2];
        const auto int_code = [](uint8_t op) { return op >= kAddI && op <= kLOrI; };
        if (!e.right && a.kind == kLeafVar && ai && !fm && b.kind == kLeafConst && c.kind == kLeafConst &&
            !b.float_mode && !c.float_mode && int_code(e.op) && int_code(e.op2))
            return trees[size_t(e.op - kAddI) + kIntOpCount * size_t(e.op2 - kAddI)];
        return nullptr;
    }
    if (e.shape == kShapeLeaf && a.kind == kLeafVar) {
        if (ai) return fm ? &fast_var<VarType::Int, true> : &fast_var<VarType::Int, false>;
        return fm ? &fast_var<VarType::Float, true> : &fast_var<VarType::Float, false>;
    }
    // Here the left leaf must be a variable without dimensions. A constant on the left, as in 0 -
    // x, gets no function of its own and is evaluated by its shape.
    if (e.shape != kShapeBinary || a.kind != kLeafVar || e.op >= kCodeCount) return nullptr;
    if (b.kind == kLeafConst) {
        if (ai) return fm ? vc_if[e.op] : vc_ii[e.op];
        return fm ? vc_ff[e.op] : vc_fi[e.op];
    }
    if (b.kind == kLeafVar) {
        const bool bi = b.type == VarType::Int;
        if (ai && bi) return fm ? vv_iif[e.op] : vv_iii[e.op];
        if (ai) return fm ? vv_iff[e.op] : vv_ifi[e.op];
        if (bi) return fm ? vv_fif[e.op] : vv_fii[e.op];
        return fm ? vv_fff[e.op] : vv_ffi[e.op];
    }
    return nullptr;
}

void pick_shape(CachedExpr& e);
void make_interpreted(CachedExpr& e);

// Whether the leaves check every variable the guards name (a leaf checks
// its own variables; anything else, such as a variable never created or an
// assignment target, is only checked by the interpreter's guards).
bool leaves_cover_guards(const CachedExpr& e, const CachedLeaf* leaf, size_t leaves) {
    // An assignment target shows why this is needed: it decodes to the constant 0, so its leaf
    // checks nothing, although the guard demands that the variable exists. With such an uncovered
    // guard the expression has to go through run_ops.
    for (const CachedGuard& g : e.guards) {
        bool covered = false;
        for (size_t i = 0; i < leaves && !covered; ++i) {
            const CachedLeaf& l = leaf[i];
            covered = (l.kind != kLeafConst && l.var == g.var) || (l.kind == kLeafElem && l.frame && l.sub_var == g.var) ||
                      (l.kind == kLeafGrid &&
                       (((l.frame & 1) && l.sub_var == g.var) || ((l.frame & 2) && l.sub_var2 == g.var)));
        }
        if (!covered) return false;
    }
    return true;
}

// Picks the fastest evaluation the decoded operations allow: a leaf, two
// leaves and an operation, or the interpreter.
void choose_shape(CachedExpr& e) {
    pick_shape(e);
    int leaves = 0;
    switch (e.shape) {
    case kShapeLeaf: leaves = 1; break;
    case kShapeBinary: leaves = 2; break;
    case kShapeTree3: leaves = 3; break;
    default: return;
    }
    // Shapes made of leaves skip the guards, so one uncovered variable undoes the choice. The
    // operations are still unmerged at this point, because pick_shape returned before
    // make_interpreted, and can be converted now.
    if (leaves_cover_guards(e, e.leaf, size_t(leaves))) return;
    e.fast = nullptr;
    e.shape = kShapeNone;
    make_interpreted(e);
}

void pick_shape(CachedExpr& e) {
    // An expression whose slot 0 holds a text or nothing has a fixed numeric value and no useful
    // leaf shape; the interpreter runs it for its checks and facts.
    if (e.slot0_number) {
        size_t i = 0;
        CachedLeaf a, b;
        if (parse_leaf(e, i, a)) {
            if (i == e.ops.size()) {
                e.shape = kShapeLeaf;
                e.leaf[0] = a;
                e.fast = fast_function(e);
                return;
            }
            if (i + 1 == e.ops.size() && e.ops[i].code == kNegI) {
                // An integer negation is 0 minus the value, wrapping alike.
                e.shape = kShapeBinary;
                e.leaf[0] = CachedLeaf{};
                e.leaf[0].kind = kLeafConst;
                e.leaf[0].k.i = 0;
                e.leaf[1] = a;
                // Rewritten as 0 - value, which is the same in wrapping integer arithmetic. Float
                // negation is not rewritten, since 0.0 - 0.0 is 0.0 while the negation of 0.0 is
                // -0.0.
                e.op = kSubI;
                e.fast = fast_function(e);
                return;
            }
            if (parse_leaf(e, i, b)) {
                if (i + 1 == e.ops.size() && is_binary_code(e.ops[i].code)) {
                    e.shape = kShapeBinary;
                    e.leaf[0] = a;
                    e.leaf[1] = b;
                    e.op = e.ops[i].code;
                    e.fast = fast_function(e);
                    return;
                }
                // Three leaves: (a op b) op2 c, or a op2 (b op c).
                CachedLeaf c;
                size_t j = i;
                if (j < e.ops.size() && is_binary_code(e.ops[j].code)) {
                    ++j;
                    if (parse_leaf(e, j, c) && j + 1 == e.ops.size() && is_binary_code(e.ops[j].code)) {
                        e.shape = kShapeTree3;
                        e.leaf[0] = a;
                        e.leaf[1] = b;
                        e.leaf[2] = c;
                        // Postfix a b + c * is (a + b) * c: op is the inner '+', op2 the outer
                        // '*'.
                        e.op = e.ops[i].code;
                        e.op2 = e.ops[j].code;
                        e.right = false;
                        e.fast = fast_function(e);
                        return;
                    }
                } else {
                    j = i;
                    if (parse_leaf(e, j, c) && j + 2 == e.ops.size() && is_binary_code(e.ops[j].code) &&
                        is_binary_code(e.ops[j + 1].code)) {
                        e.shape = kShapeTree3;
                        e.leaf[0] = a;
                        e.leaf[1] = b;
                        e.leaf[2] = c;
                        // Postfix a b c * + is a + b * c: the inner '*' comes first in the list
                        // and becomes op, the outer '+' becomes op2, and right tells the
                        // evaluation to combine b and c first.
                        e.op = e.ops[j].code;
                        e.op2 = e.ops[j + 1].code;
                        e.right = true;
                        return;
                    }
                }
            }
        }
    }
    make_interpreted(e);
}

// The postfix list of leaves and number operations of a number
// expression (CachedExpr::tree), or nothing.
void make_tree(CachedExpr& e) {
    e.tree.clear();
    e.tree_leaves.clear();
    if (!cached_tree(e, e.tree, e.tree_leaves)) {
        // cached_tree appends as it goes and may stop halfway, so a failed attempt must be wiped;
        // empty lists mean that there is no tree.
        e.tree.clear();
        e.tree_leaves.clear();
    }
}

void make_interpreted(CachedExpr& e) {
    // Has to precede the merging below, because parse_leaf recognises leaves by separate pushes
    // and operations.
    make_tree(e);
    // The interpreter: a push of a constant and the binary operation that
    // takes it become one operation.
    std::vector<CachedOp> merged;
    for (size_t i = 0; i < e.ops.size(); ++i) {
        const CachedOp& o = e.ops[i];
        if ((o.code == kPushI || o.code == kPushF) && i + 1 < e.ops.size() && is_binary_code(e.ops[i + 1].code)) {
            CachedOp m = e.ops[i + 1];
            // Marks the operand as built in. For x + 3 the push of 3 and the addition become one
            // addition with k = 3, which pops nothing; the stack can only become shallower, so the
            // limit checked by the decoder still holds.
            m.b = 1;
            m.k = o.k;
            merged.push_back(m);
            ++i;
            continue;
        }
        merged.push_back(o);
    }
    e.ops = std::move(merged);
    e.shape = kShapeOps;
}

}  // namespace

Evaluator* g_cached_evaluator = nullptr;

bool cached_tree(const CachedExpr& e, std::vector<uint8_t>& tree, std::vector<CachedLeaf>& leaves) {
    if (!e.slot0_number) return false;
    size_t depth = 0;
    size_t i = 0;
    while (i < e.ops.size()) {
        const uint8_t code = e.ops[i].code;
        // An operation needs two finished values before it. If they are missing, the code goes on
        // to parse_leaf, which rejects it and ends the attempt.
        if (is_binary_code(code) && depth >= 2) {
            tree.push_back(code);
            --depth;
            ++i;
            continue;
        }
        if ((code == kNegI || code == kNegF) && depth >= 1) {
            tree.push_back(code);
            ++i;
            continue;
        }
        CachedLeaf leaf;
        // (A constant's arithmetic is its push's: marked here for the lists'
        // users, which take each leaf's arithmetic from its mark.)
        const bool float_push = code == kPushF;
        // Subscript arithmetic disappears here: parse_leaf takes `i + 1` together with its element
        // as one leaf, so the additions seen by this loop are those between leaves.
        if (leaves.size() >= CachedExpr::kMaxTreeLeaves || !parse_leaf(e, i, leaf)) return false;
        if (leaf.kind == kLeafConst) leaf.float_mode = float_push;
        leaves.push_back(leaf);
        tree.push_back(CachedExpr::kTreeLeaf);
        ++depth;
    }
    // Every operation taken, one value left, and each variable the guards
    // name checked by a leaf.
    return depth == 1 && leaves_cover_guards(e, leaves.data(), leaves.size());
}

void finish_cached_facts(CachedFacts& f) {
    // The facts are known at load if no element was closed, or if the closed ones had constant
    // subscripts. In a[i] + b the last variable is b, but the subscript list still depends on i,
    // so they are not known.
    f.known = (!f.has_end && !f.dynamic_element) || f.static_elements;
    EvaluatorFacts image;
    image.last_var = f.has_var ? f.var : 0;
    image.last_element = f.dynamic_element ? f.static_element : 0;
    image.last_prefix = f.prefix;
    image.is_target = f.is_target;
    image.cannot_resolve = 0;
    image.failed = false;
    image.subscript_count = f.has_end ? 1 : 0;
    image.subscripts[0] = f.has_end ? f.static_subscript : 0;
    // The record is prepared as raw bytes, so that committing known facts can be a plain copy. The
    // layout therefore has to follow EvaluatorFacts.
    std::memcpy(f.image, &image, sizeof f.image);
}

bool cached_run_ops(const CachedExpr& e, CachedCell& out, CachedScratch& scratch) {
    return run_ops_value(e, out, scratch);
}

// The result keeps the pointer to the bytecode, not a copy, and falls back on it whenever the
// cached form cannot answer; the bytecode must outlive the result. A decode that fails is no
// error: the returned expression simply has no cached evaluation.
CachedExpr decode_cached_expression(const uint8_t* code, uint32_t length, uint8_t eval_type, CachedEntry entry) {
    CachedExpr e;
    e.code = code;
    e.length = length;
    e.eval_type = eval_type;
    e.entry = entry;
    const bool flt_type = eval_type == 2 || eval_type == 4;
    switch (entry) {
    case CachedEntry::Int:
    case CachedEntry::Float: e.mode = flt_type ? kModeFloat : kModeInt; break;
    case CachedEntry::FloatAll: e.mode = kModeFloat; break;
    case CachedEntry::Text: e.mode = eval_type == 4 ? kModeTextFloat : kModeTextInt; break;
    }
    e.text_result = entry == CachedEntry::Text;
    g_cached_evaluator = &evaluator();
    VariableStore* store = direct_variable_store();
    // Without a store there are no variable types to decode against, so the expression stays as it
    // is and is evaluated the general way.
    if (!store) return e;
    Decoder d(e);
    d.table = store->data();
    d.count = store->size();
    d.run(code, length);
    if (!d.ok) {
        // Starts from a fresh record, so that no operation, guard or fact of the abandoned decode
        // survives. Only what describes the expression itself is carried over.
        CachedExpr plain;
        plain.code = code;
        plain.length = length;
        plain.eval_type = eval_type;
        plain.entry = entry;
        plain.mode = e.mode;
        plain.text_result = e.text_result;
        return plain;
    }
    e.stack_need = uint16_t(d.max_stack);
    e.facts.static_elements = e.facts.has_end && d.static_ends;
    e.facts.static_subscript = d.last_end_subscript;
    finish_cached_facts(e.facts);
    // What slot 0 holds at the end decides the value: a number in the
    // arithmetic of the entry, a text, or nothing (0).
    e.slot0_number = !d.stack.empty() && d.stack[0] == Decoder::kNum;
    const bool flt = e.mode == kModeFloat || e.mode == kModeTextFloat;
    e.value = CachedCell{};
    e.value.i = 0;
    if (flt) e.value.f = 0.0;

    if (is_var_free(e)) {
        // Nothing can change the value: it is computed now. A constant that
        // fails (a text that is no number) is left to the general
        // evaluator, which reports it.
        CachedScratch scratch;
        // cached_text accepts no other shape with operations, so it is set for the trial run and
        // replaced right after it.
        e.shape = kShapeOps;
        if (e.text_result) {
            char out[kEvalTextBufferSize];
            size_t n = 0;
            if (cached_text(e, out, n, scratch)) {
                // The result was built in a separate buffer because its cells may point into
                // e.text, which this assignment overwrites. From here on e.text is the finished
                // result and no longer the pool of literals.
                e.text.assign(out, n);
                e.constant = true;
            }
        } else {
            CachedCell v;
            if (run_ops_value(e, v, scratch)) {
                e.value = v;
                e.constant = true;
            }
        }
        e.shape = e.constant ? kShapeConst : kShapeNone;
        e.ops.clear();
        e.ops.shrink_to_fit();
        return e;
    }
    if (e.text_result) {
        // Leaf shapes produce numbers, so a text expression is left as an operation list.
        e.shape = kShapeOps;
        return e;
    }
    choose_shape(e);
    return e;
}

// Writes a text of at most 4095 bytes and its NUL, so `out` needs room for 4096. Nothing is
// written before the operations have succeeded, which leaves `out` untouched for the general
// evaluator after a failure.
bool cached_text(const CachedExpr& e, char* out, size_t& length, CachedScratch& scratch) {
    if (e.shape == kShapeConst) {
        length = e.text.size();
        std::memcpy(out, e.text.data(), length);
        out[length] = 0;
        return true;
    }
    if (e.shape != kShapeOps) return false;
    CachedCell st[kMaxCachedStack];
    TextCell tx[kMaxCachedStack];
    int top = 0;
    if (!run_ops(e, st, tx, top, scratch)) return false;
    // A number in slot 0 gives the empty text.
    length = (top > 0 && !e.slot0_number) ? tx[0].n : 0;
    // Copied at once, since the cell may point into a scratch buffer that the next evaluation uses
    // again.
    if (length) std::memcpy(out, tx[0].p, length);
    out[length] = 0;
    return true;
}

// Gives the facts left after two evaluations in a row, so that they can be written once instead of
// twice. The second one's facts win where it names a variable.
CachedFacts fold_cached_facts(const CachedFacts& first, const CachedFacts& second) {
    CachedFacts f = second;
    // If either side depends on run time, the combined facts cannot be prepared either.
    if (!first.known || !second.known) {
        f.known = false;
        return f;
    }
    // An evaluation that names no variable leaves the variable and element
    // of the one before.
    if (!second.has_var && first.has_var) {
        f.has_var = true;
        f.var = first.var;
        f.dynamic_element = first.dynamic_element;
        f.static_element = first.static_element;
    }
    // Both were known: the element the first left (when the second names
    // no variable) and the subscript the second closed are known too.
    f.static_elements = f.has_end || f.dynamic_element;
    // Builds the image anew from the combined fields; the one copied from the second evaluation
    // still describes that evaluation alone.
    finish_cached_facts(f);
    return f;
}

__attribute__((noinline)) int64_t general_as_int(const CachedExpr& e) {
    return evaluator().as_int(e.code, e.length, e.eval_type);
}

// Tries the cached form first and commits its facts only when it gave a value. A failed attempt
// leaves its facts in the local scratch, and the general evaluator then performs the whole
// evaluation.
double cached_as_float(const CachedExpr& e) {
    if (e.cached() && cached_evaluation_ready()) {
        CachedScratch s;
        CachedCell c;
        if (cached_number(e, c, s)) {
            commit_cached_facts(e, s);
            // The value is in the member that matches the arithmetic: an expression evaluated in
            // integer arithmetic is converted here, at the very end, so 7 / 2 gives 3.0 and not
            // 3.5.
            return (e.mode == kModeFloat) ? c.f : double(c.i);
        }
    }
    // The fallback must use the entry the expression was decoded for, because float_entry applies
    // float arithmetic whatever the evaluation type says.
    if (e.entry == CachedEntry::FloatAll) return evaluator().float_entry(e.code, e.length);
    return evaluator().as_float(e.code, e.length, e.eval_type);
}

size_t cached_as_text(const CachedExpr& e, char* out) {
    if (e.cached() && cached_evaluation_ready()) {
        CachedScratch s;
        size_t n = 0;
        if (cached_text(e, out, n, s)) {
            commit_cached_facts(e, s);
            return n;
        }
    }
    // Reached when the expression is not cached, the evaluator is not ready for cached use or the
    // attempt failed; it fills `out` from the beginning.
    return evaluator().as_text(e.code, e.length, e.eval_type, out);
}

}  // namespace qz
