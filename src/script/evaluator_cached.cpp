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
    kElemII, kElemIF, kElemFI, kElemFF, kElemT, kElemNone,  // script variables by type and arithmetic
    kElemSysI, kElemSysF, kElemSysT,                        // system variables through their readers
    kElemFrameI, kElemFrameF, kElemFrameT,                  // call values and task locals read in place
};

constexpr int kMaxCachedStack = 64;
constexpr int kMaxCachedTexts = 1000;
constexpr int kMaxCachedGuards = 8;
constexpr uint8_t kAnyType = 0xFF;

uint8_t prefix_kind(uint8_t b) { return b == '`' ? 1 : b == '#' ? 2 : 0; }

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
    std::vector<std::unique_ptr<char[]>> bufs;
    int next = 0;
    char* take(int& index) {
        if (next >= int(bufs.size())) bufs.emplace_back(new char[kEvalTextBufferSize]);
        index = next;
        return bufs[size_t(next++)].get();
    }
};
TextScratch& text_scratch() {
    static TextScratch s;
    return s;
}

// A cell's text with its owner: -1 for text the cell only looks at
// (constants, variables, call frames), else the scratch buffer it owns.
struct TextCell {
    const char* p;
    uint32_t n;
    int buf;
};

// ---- Run-time helpers -------------------------------------------------------

inline bool guard_holds(const CachedGuard& g, const Variable* table, int32_t count) {
    if (g.var < kFirstScriptVariable) {
        // A system variable: its record (if any) decides the dimensions.
        const uint8_t dims = g.var < count ? table[g.var].dim_count : 0;
        return dims == g.dims;
    }
    if (g.var >= count) return false;
    if (uint8_t(g.type) == kAnyType) return true;
    const Variable& v = table[g.var];
    return v.var_type == g.type && v.dim_count == g.dims;
}

inline bool guards_hold(const CachedExpr& e, const Variable* table, int32_t count) {
    for (const CachedGuard& g : e.guards)
        if (!guard_holds(g, table, count)) return false;
    return true;
}

const CallFrame* current_call_frame() {
    const Task* t = scheduler_state().current_task;
    if (!t || t->call_depth < 0 || t->call_depth >= kMaxCallDepth) return nullptr;
    return t->call_frames[size_t(t->call_depth)].get();
}

// Reads element k of system variable 53-63 as its reader does: 0, 0.0 or
// "" outside the values.
void read_frame_value(uint8_t array, int64_t k, int64_t& i, double& f, const std::string*& s) {
    static const std::string empty;
    i = 0;
    f = 0.0;
    s = &empty;
    if (k < 1 || k > kCallValues) return;
    const size_t x = size_t(k - 1);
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

bool run_ops(const CachedExpr& e, CachedCell* st, TextCell* tx, int& top, CachedScratch& scratch) {
    int32_t count = 0;
    Variable* table = cached_variable_table(count);
    if (!guards_hold(e, table, count)) return false;
    TextScratch& ts = text_scratch();
    ts.next = 0;
    static const char kEmpty[1] = {0};
    top = 0;
    for (const CachedOp& o : e.ops) {
        switch (o.code) {
        case kPushI:
        case kPushF:
            st[top++] = o.k;
            break;
        case kPushT:
            tx[top] = TextCell{e.text.data() + o.k.i, uint32_t(o.var), -1};
            ++top;
            break;
        case kLoadII:
            st[top++].i = table[o.var].int_data[0];
            break;
        case kLoadIF:
            st[top++].f = double(table[o.var].int_data[0]);
            break;
        case kLoadFI:
            st[top++].i = double_to_int64(table[o.var].float_data[0]);
            break;
        case kLoadFF:
            st[top++].f = table[o.var].float_data[0];
            break;
        case kLoadT: {
            const std::string& s = table[o.var].text_data[0];
            tx[top++] = clipped(s.data(), s.size());
            break;
        }
        case kSysI:
            st[top++].i = read_system_int(o.var, 0);
            break;
        case kSysF:
            st[top++].f = read_system_float(o.var, 0);
            break;
        case kSysT: {
            static std::string s;
            read_system_text(o.var, 0, s);
            int b;
            char* buf = ts.take(b);
            const size_t n = fit_text_length(s.data(), s.size(), kEvalMaxText);
            std::memcpy(buf, s.data(), n);
            tx[top++] = TextCell{buf, uint32_t(n), b};
            break;
        }
        case kElem: {
            const int k = o.a;
            top -= k;
            int64_t subs[kEvalMaxSubscripts];
            for (int j = 0; j < k; ++j) subs[j] = st[top + j].i;
            scratch.subscript_count = k;
            for (int j = 0; j < k; ++j) scratch.subscripts[j] = subs[j];
            // The dimensions: the record's, or a system variable's element
            // count as one dimension.
            uint32_t dims[kMaxDimensions];
            int dn;
            const Variable* v = o.var < count ? &table[o.var] : nullptr;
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
                const uint64_t d = j < dn ? dims[j] : 1;
                if (d == 0 || uint64_t(uint32_t(subs[j])) > d - 1) return false;  // 107010
            }
            uint64_t index = 0;
            for (int j = 0; j < dn; ++j) index = index * dims[j] + (j < k ? uint64_t(subs[j]) : 0);
            const int64_t el = int64_t(index);
            scratch.last_element = el;
            CachedCell& c = st[top];
            switch (o.b) {
            case kElemII: c.i = (el >= 0 && el < v->element_count) ? v->int_data[size_t(el)] : 0; break;
            case kElemIF: c.f = (el >= 0 && el < v->element_count) ? double(v->int_data[size_t(el)]) : 0.0; break;
            case kElemFI:
                c.i = (el >= 0 && el < v->element_count) ? double_to_int64(v->float_data[size_t(el)]) : 0;
                break;
            case kElemFF: c.f = (el >= 0 && el < v->element_count) ? v->float_data[size_t(el)] : 0.0; break;
            case kElemT:
                if (el >= 0 && el < v->element_count) {
                    const std::string& s = v->text_data[size_t(el)];
                    tx[top] = clipped(s.data(), s.size());
                } else {
                    tx[top] = TextCell{kEmpty, 0, -1};
                }
                break;
            case kElemNone: c.i = 0; c.f = 0.0; break;
            case kElemSysI: c.i = read_system_int(o.var, el); break;
            case kElemSysF: c.f = read_system_float(o.var, el); break;
            case kElemSysT: {
                static std::string s;
                read_system_text(o.var, el, s);
                int b;
                char* buf = ts.take(b);
                const size_t n = fit_text_length(s.data(), s.size(), kEvalMaxText);
                std::memcpy(buf, s.data(), n);
                tx[top] = TextCell{buf, uint32_t(n), b};
                break;
            }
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
            ++top;
            break;
        }
        case kNegI: st[top - 1].i = int64_t(0 - uint64_t(st[top - 1].i)); break;
        case kNegF: st[top - 1].f = -st[top - 1].f; break;
        case kToTextI:
        case kToTextF: {
            CachedCell& c = st[top - 1];
            int b;
            char* buf = ts.take(b);
            const size_t n = format_number_text(o.code == kToTextI, c.i, c.f, buf);
            tx[top - 1] = TextCell{buf, uint32_t(n), b};
            break;
        }
        case kToNumI:
        case kToNumF: {
            TextCell& t = tx[top - 1];
            // The text must end with a NUL where it was clipped.
            char tmp[kEvalTextBufferSize];
            std::memcpy(tmp, t.p, t.n);
            tmp[t.n] = 0;
            int64_t i;
            double f;
            if (!parse_number_text(tmp, t.n, o.code == kToNumI, i, f)) return false;  // 108210
            if (o.code == kToNumI) st[top - 1].i = i;
            else st[top - 1].f = f;
            break;
        }
        case kCat: {
            TextCell& l = tx[top - 2];
            const TextCell& r = tx[top - 1];
            const size_t add = fit_text_length(r.p, r.n, kEvalMaxText - l.n);
            char* dst;
            if (l.buf >= 0) {
                dst = ts.bufs[size_t(l.buf)].get();
            } else {
                int b;
                dst = ts.take(b);
                std::memcpy(dst, l.p, l.n);
                l = TextCell{dst, l.n, b};
            }
            std::memmove(dst + l.n, r.p, add);
            l.n += uint32_t(add);
            --top;
            break;
        }
        case kEqT:
        case kNeT: {
            const TextCell& l = tx[top - 2];
            const TextCell& r = tx[top - 1];
            const bool eq = l.n == r.n && std::memcmp(l.p, r.p, l.n) == 0;
            const int64_t v = (o.code == kEqT) == eq ? 1 : 0;
            --top;
            // a: 1 in float arithmetic.
            if (o.a) st[top - 1].f = double(v);
            else st[top - 1].i = v;
            break;
        }
        case kDrop:
            if (!o.b) --top;
            break;
        default:
            // A constant right operand (b) is the peephole of a push and
            // the operation.
            if (o.b) {
                if (o.code >= kAddF) st[top - 1].f = float_binary(o.code, st[top - 1].f, o.k.f);
                else st[top - 1].i = int_binary(o.code, st[top - 1].i, o.k.i);
            } else {
                if (o.code >= kAddF) st[top - 2].f = float_binary(o.code, st[top - 2].f, st[top - 1].f);
                else st[top - 2].i = int_binary(o.code, st[top - 2].i, st[top - 1].i);
                --top;
            }
            break;
        }
    }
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
    if (top > 0 && e.slot0_number) out = st[0];
    return true;
}

// ---- The decoder -------------------------------------------------------------------

struct Decoder {
    CachedExpr& e;
    const Variable* table = nullptr;
    int32_t count = 0;

    enum Kind : uint8_t { kNum, kText };
    std::vector<Kind> stack;
    struct Level {
        int32_t var;
        uint8_t prefix;
        size_t base;
    };
    std::vector<Level> levels;
    size_t max_slots = 0;
    size_t max_stack = 0;
    int texts = 0;
    bool ok = true;

    explicit Decoder(CachedExpr& expr) : e(expr) {}

    bool fail() {
        ok = false;
        return false;
    }
    void note_slots() {
        max_slots = std::max(max_slots, stack.size() + levels.size());
        max_stack = std::max(max_stack, stack.size());
    }
    size_t base() const { return levels.empty() ? 0 : levels.back().base; }
    size_t above_base() const { return stack.size() - base(); }

    void push(Kind k) {
        stack.push_back(k);
        note_slots();
    }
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
        for (CachedGuard& have : e.guards) {
            if (have.var != g.var) continue;
            if (uint8_t(have.type) == kAnyType) have = g;
            return true;
        }
        if (e.guards.size() >= size_t(kMaxCachedGuards)) return fail();
        e.guards.push_back(g);
        return true;
    }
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
        const bool integer = (e.mode & 1) != 0 || !levels.empty();
        switch (op) {
        case 'B':
        case 'W':
        case 'I':
        case 'L': {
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
            const int32_t number = load_le16(p + 1);
            const uint8_t prefix = prefix_kind(p[0]);
            var_fact(number, prefix, false);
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
                levels.push_back(Level{number, prefix, stack.size()});
                note_slots();
                return true;
            }
            // PUSH_VAR: element 0.
            if (number < kFirstScriptVariable) {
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
            const size_t k = stack.size() - lv.base;
            if (k > size_t(kEvalMaxSubscripts)) return fail();
            for (size_t j = lv.base; j < stack.size(); ++j)
                if (stack[j] == kText) return fail();  // 160010
            stack.resize(lv.base);
            var_fact(lv.var, lv.prefix, true);
            e.facts.has_end = true;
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
                    emit(op == '=' ? kEqT : kNeT, 0, {}, integer ? 0 : 1);
                    stack.back() = kNum;
                    return true;
                }
                return fail();
            }
            uint8_t code;
            if (integer) {
                static const char ops[] = "+-*/%AO^=!<>SZ&|";
                code = uint8_t(kAddI + (std::strchr(ops, op) - ops));
            } else if (op == '%' || op == 'A' || op == 'O' || op == '^') {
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
            pos += 3 + size_t(len);
        }
        // An element left open, more slots than the evaluator holds, more
        // texts than its pool: left to the general evaluator.
        if (!levels.empty() || max_slots >= size_t(kEvalStackSlots) || max_stack > size_t(kMaxCachedStack) ||
            texts >= kMaxCachedTexts)
            fail();
    }
};

bool is_var_free(const CachedExpr& e) {
    for (const CachedOp& o : e.ops)
        if (o.code >= kLoadII && o.code <= kElem) return false;
    return e.guards.empty() && !e.facts.has_var;
}

// The dimension count a variable had at load (the guard's).
int dims_at_load(const CachedExpr& e, int32_t var) {
    for (const CachedGuard& g : e.guards)
        if (g.var == var) return g.dims;
    return -1;
}

bool is_binary_code(uint8_t c) { return (c >= kAddI && c <= kLOrF) || c == kDrop; }

// Reads one leaf from ops[i...]; false when the operations there are not
// one.
bool parse_leaf(const CachedExpr& e, size_t& i, CachedLeaf& leaf) {
    const auto& o = e.ops;
    if (i >= o.size()) return false;
    const CachedOp& first = o[i];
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
            leaf.frame = first.code == kLoadII ? 1 : 0;
            leaf.sub_var = first.var;
            leaf.k.i = first.code == kPushI ? first.k.i : 0;
            i += 2;
            return true;
        case kElemFrameI:
        case kElemFrameF:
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
    case kLoadII:
    case kLoadIF:
    case kLoadFI:
    case kLoadFF:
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

// Picks the fastest evaluation the decoded operations allow: a leaf, two
// leaves and an operation, or the interpreter.
void choose_shape(CachedExpr& e) {
    if (e.slot0_number) {
        size_t i = 0;
        CachedLeaf a, b;
        if (parse_leaf(e, i, a)) {
            if (i == e.ops.size()) {
                e.shape = kShapeLeaf;
                e.leaf[0] = a;
                return;
            }
            if (parse_leaf(e, i, b) && i + 1 == e.ops.size() && is_binary_code(e.ops[i].code)) {
                e.shape = kShapeBinary;
                e.leaf[0] = a;
                e.leaf[1] = b;
                e.op = e.ops[i].code;
                return;
            }
        }
    }
    // The interpreter: a push of a constant and the binary operation that
    // takes it become one operation.
    std::vector<CachedOp> merged;
    for (size_t i = 0; i < e.ops.size(); ++i) {
        const CachedOp& o = e.ops[i];
        if ((o.code == kPushI || o.code == kPushF) && i + 1 < e.ops.size() && is_binary_code(e.ops[i + 1].code)) {
            CachedOp m = e.ops[i + 1];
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

bool cached_run_ops(const CachedExpr& e, CachedCell& out, CachedScratch& scratch) {
    return run_ops_value(e, out, scratch);
}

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
    if (!store) return e;
    Decoder d(e);
    d.table = store->data();
    d.count = store->size();
    d.run(code, length);
    if (!d.ok) {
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
        e.shape = kShapeOps;
        if (e.text_result) {
            char out[kEvalTextBufferSize];
            size_t n = 0;
            if (cached_text(e, out, n, scratch)) {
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
        e.shape = kShapeOps;
        return e;
    }
    choose_shape(e);
    return e;
}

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
    if (length) std::memcpy(out, tx[0].p, length);
    out[length] = 0;
    return true;
}

double cached_as_float(const CachedExpr& e) {
    if (e.cached() && cached_evaluation_ready()) {
        CachedScratch s;
        CachedCell c;
        if (cached_number(e, c, s)) {
            commit_cached_facts(e, s);
            return (e.mode == kModeFloat) ? c.f : double(c.i);
        }
    }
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
    return evaluator().as_text(e.code, e.length, e.eval_type, out);
}

}  // namespace qz
