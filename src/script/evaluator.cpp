/*
 * Evaluates a compiled expression on a small value stack. run() walks the bytecode record by
 * record and hands each operation to step(), which pushes constants, texts and variable values or
 * combines what is already there, so operands come before their operator. The typed entry points
 * choose the arithmetic through the mode, call run() and read the bottom slot as the result.
 * Slots, text buffers and open array elements belong to the evaluator object and are reset by each
 * run, so a nested run on the same object would destroy the outer one. Failures are reported,
 * request a quit and set failed.
 */
#include "script/evaluator.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/byte_reader.h"
#include "base/report.h"
#include "base/runtime_state.h"
#include "script/variable_access.h"

namespace qz {

namespace {

// The comparisons and logical operations, alike in both arithmetics: 1 or
// 0, and 0 for an operation that is none of them.
template <class T>
int64_t compare(uint8_t op, T a, T b) {
    // Here '&' and '|' are the logical forms, which ask only whether each side is nonzero; 'A',
    // 'O' and '^' in binary() work on the bits. With 6 and 1, '&' gives 1 while 'A' gives 0.
    switch (op) {
    case '=': return a == b;
    case '!': return a != b;
    case '<': return a < b;
    case '>': return a > b;
    case 'S': return a <= b;
    case 'Z': return a >= b;
    case '&': return a != T(0) && b != T(0);
    case '|': return a != T(0) || b != T(0);
    default: return 0;
    }
}

constexpr int kErrBadOperation = 900030;
constexpr int kErrNoVariable = 108010;
constexpr int kErrSubscript = 107010;
constexpr int kErrTextNumberMix = 160010;
constexpr int kErrNotANumber = 108210;
constexpr int kErrNoMemory = 100010;

// First byte of a two-byte Shift-JIS character. The gap from 0xA0 to 0xDF is left out because
// half-width katakana there take a single byte.
bool is_lead(uint8_t c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

size_t fit_length(const char* s, size_t n, size_t limit) { return fit_text_length(s, n, limit); }

uint8_t prefix_kind(uint8_t b) { return b == '`' ? 1 : b == '#' ? 2 : 0; }

// Payload sizes of the operations that read a payload; a shorter payload is
// malformed bytecode.
int payload_need(uint8_t op) {
    // An unknown operation needs 0 bytes here, which lets it through to step(), whose default case
    // reports it. 'H', 'V' and 'v' need a prefix byte and a 16-bit variable number.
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

}  // namespace

// Largest length up to limit that doesn't split a two-byte character. It has to walk from the
// start, since a trail byte can have the same value as a lead byte. With limit 3 and two
// double-byte characters, the walk reaches 2, sees that the next step would end at 4, and returns
// 2.
size_t fit_text_length(const char* s, size_t n, size_t limit) {
    if (n <= limit) return n;
    size_t i = 0;
    while (i < limit) {
        const size_t step = is_lead(uint8_t(s[i])) ? 2 : 1;
        if (i + step > limit) break;
        i += step;
    }
    return i;
}

// Decodes a quoted literal whose first byte is its own delimiter, so len must be at least 1, which
// run() ensures for 'M'. The result isn't NUL-terminated; its length is returned. Text beyond
// kEvalMaxText is dropped while parsing goes on.
size_t parse_text_literal(const uint8_t* p, uint16_t len, char* buf) {
    const uint8_t delim = p[0];
    size_t n = 0;
    size_t i = 1;
    while (i < len) {
        uint8_t c = p[i];
        if (c == '\\') {
            // An escape: "\\" and "\n" and "\t"; before any other
            // character the backslash is dropped and the character is
            // taken as usual.
            if (i + 1 >= len) break;
            const uint8_t e = p[i + 1];
            if (e == '\\' || e == 'n' || e == 't') {
                if (n < kEvalMaxText) buf[n++] = char(e == 'n' ? '\n' : e == 't' ? '\t' : '\\');
                i += 2;
                continue;
            }
            ++i;
            c = e;
        }
        // Both bytes are taken together before the delimiter test, because a trail byte may equal
        // the delimiter or a backslash. They are stored as a pair or not at all, so a full buffer
        // never ends in half a character.
        if (is_lead(c) && i + 1 < len) {
            if (n + 2 <= kEvalMaxText) {
                buf[n++] = char(c);
                buf[n++] = char(p[i + 1]);
            }
            i += 2;
            continue;
        }
        if (c == delim) break;
        if (n < kEvalMaxText) buf[n++] = char(c);
        ++i;
    }
    return n;
}

// buf must have room for 512 bytes. Floats get six decimals, so 1.5 becomes "1.500000". snprintf
// returns the length it wanted to write, hence the clamp to what the buffer can really hold.
size_t format_number_text(bool integer, int64_t i, double f, char* buf) {
    constexpr size_t kSize = 512;
    int n;
    if (integer)
        n = std::snprintf(buf, kSize, "%lld", static_cast<long long>(i));
    else
        n = std::snprintf(buf, kSize, "%f", f);
    if (n < 0) n = 0;
    if (n >= int(kSize)) n = int(kSize) - 1;
    return size_t(n);
}

// Converts a text to both number forms. Only a lowercase "0x" starts a hexadecimal number, an
// empty text gives 0, and any character other than digits, '-' and '.' is refused, which rules out
// exponents and spaces.
bool parse_number_text(const char* t, size_t n, bool integer, int64_t& out_i, double& out_f) {
    if (n >= 2 && t[0] == '0' && t[1] == 'x') {
        // "0x" and 1 to 16 hexadecimal digits; anything else is not a
        // number and is reported instead of ending the evaluation silently.
        uint64_t v = 0;
        size_t digits = n - 2;
        if (digits == 0 || digits > 16) return false;
        for (size_t i = 2; i < n; ++i) {
            const char c = t[i];
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return false;
            v = v << 4 | uint64_t(d);
        }
        out_i = int64_t(v);
        out_f = double(v);
        return true;
    }
    bool dot = false;
    for (size_t i = 0; i < n; ++i) {
        const char c = t[i];
        if (c == '.') dot = true;
        else if (!((c >= '0' && c <= '9') || c == '-')) return false;
    }
    if (dot) {
        // The text is NUL-terminated in every buffer that holds it.
        const double d = std::strtod(t, nullptr);
        out_i = double_to_int64(d);
        // In integer arithmetic the float form is rebuilt from the integer so both fields of the
        // slot agree; in float arithmetic the fraction is kept.
        out_f = integer ? double(out_i) : d;
    } else {
        const long long v = n ? std::strtoll(t, nullptr, 10) : 0;
        out_i = int64_t(v);
        out_f = double(v);
    }
    return true;
}

// The pool starts as empty pointers; set_slot_text() allocates a buffer at its first use, and
// later runs use it again.
Evaluator::Evaluator() : stack_(kEvalStackSlots), pool_(kEvalTextBuffers), pool_len_(kEvalTextBuffers, 0) {}

Evaluator& evaluator() {
    static Evaluator e;
    return e;
}

// --- stack helpers -------------------------------------------------------------

bool Evaluator::push_number(int64_t i, double f) {
    // stack_ never grows after construction, so references to slots stay valid across pushes, and
    // a full stack has to end the evaluation.
    if (top_ >= kEvalStackSlots) {
        report_error_at(kErrBadOperation, true, {"stack"});
        request_quit_flag();
        return false;
    }
    Slot& s = stack_[top_++];
    s.i = i;
    s.f = f;
    s.text = 0;
    return true;
}

// Turns an existing slot into a text by copying into the next unused pool buffer. Buffers aren't
// given back during a run, so every literal, text variable and number converted to text uses one
// up, even if its slot has since been popped.
bool Evaluator::set_slot_text(Slot& s, const char* text, size_t n) {
    if (next_text_ >= kEvalTextBuffers) {
        // Every buffer of the pool is in use by this one expression.
        report_error_at(kErrNoMemory, true);
        request_quit_flag();
        return false;
    }
    const int idx = next_text_;
    if (!pool_[idx]) {
        pool_[idx].reset(new (std::nothrow) char[kEvalTextBufferSize]);
        if (!pool_[idx]) {
            report_error_at(kErrNoMemory, true);
            request_quit_flag();
            return false;
        }
    }
    // Cutting here keeps each stored text within kEvalMaxText, which binary() relies on when it
    // subtracts the left length from that limit.
    n = fit_length(text, n, kEvalMaxText);
    std::memcpy(pool_[idx].get(), text, n);
    pool_[idx][n] = 0;
    pool_len_[idx] = static_cast<uint16_t>(n);
    ++next_text_;
    s.text = static_cast<uint16_t>(idx);
    // Zeroed number fields make a text count as 0 in operations that look only at the numbers.
    s.i = 0;
    s.f = 0.0;
    return true;
}

// Claims the slot as a number first, so a full stack is reported before a text buffer is used.
bool Evaluator::push_text(const char* s, size_t n) {
    if (!push_number(0, 0.0)) return false;
    return set_slot_text(stack_[top_ - 1], s, n);
}

// Numbers below 1000 pass without a lookup. From 1000 on, a missing variable access counts as a
// missing variable.
bool Evaluator::check_exists(int32_t number) {
    if (number < 1000) return true;
    VariableAccess* va = variable_access();
    if (va && va->exists(number)) return true;
    report_error_at(kErrNoVariable, true, {number});
    request_quit_flag();
    return false;
}

// Reads the element in last_element, so the caller must set that first: step() sets 0 for a plain
// variable, end_element() the computed index. Without variable access, or for another type, the
// value is 0.
bool Evaluator::push_variable(int32_t number, bool integer) {
    VariableAccess* va = variable_access();
    if (!va) return push_number(0, 0.0);
    const int64_t element = last_element;
    switch (va->type(number)) {
    case VarType::Int:
    case VarType::Float:
        if (integer) {
            const int64_t v = va->read_int(number, element);
            return push_number(v, static_cast<double>(v));
        } else {
            const double v = va->read_float(number, element);
            return push_number(double_to_int64(v), v);
        }
    case VarType::Text: {
        const std::string t = va->read_text(number, element);
        return push_text(t.data(), t.size());
    }
    default:
        return push_number(0, 0.0);
    }
}

// --- entry points -----------------------------------------------------------------

bool Evaluator::run(const uint8_t* code, size_t length, uint8_t mode) {
    // reference_only and variables_blocked aren't reset here; they are inputs that stay as they
    // were set before the run.
    mode_ = mode;
    // Buffer 0 is never handed out, because text index 0 in a slot means that the slot holds a
    // number.
    next_text_ = 1;
    top_ = 0;
    depth_ = 0;
    subscript_count = 0;
    subscripts[0] = 0;
    last_prefix = 0;
    is_target = 0;
    cannot_resolve = 0;
    failed = false;
    // An expression that pushes nothing gives 0, not what the previous
    // evaluation left behind.
    stack_[0] = Slot{};

    size_t pos = 0;
    while (pos < length) {
        // A record is an operation byte, a little-endian 16-bit payload length and the payload.
        // For example 'W', 2, 0, 5, 0 pushes 5 and moves pos on by 5. Checking for the 3 header
        // bytes first also keeps the subtraction below from wrapping.
        if (length - pos < 3) {
            report_error_at(kErrBadOperation, true, {int(code[pos])});
            request_quit_flag();
            failed = true;
            break;
        }
        const uint8_t op = code[pos];
        const uint16_t len = load_le16(code + pos + 1);
        if (length - pos - 3 < len || len < payload_need(op)) {
            // A record that runs past the expression or lacks its payload.
            report_error_at(kErrBadOperation, true, {int(op)});
            request_quit_flag();
            failed = true;
            break;
        }
        if (!step(op, code + pos + 3, len)) {
            failed = true;
            break;
        }
        pos += 3 + size_t(len);
    }
    return !failed;
}

// eval_type 2 or 4 selects float arithmetic, anything else integer. A text result counts as 0. The
// bottom slot is read even after a failed run, so only failed tells a real 0 from an error.
int64_t Evaluator::as_int(const uint8_t* code, size_t length, uint8_t eval_type) {
    const bool flt = eval_type == 2 || eval_type == 4;
    run(code, length, flt ? kModeFloat : kModeInt);
    const Slot& s = stack_[0];
    if (s.text) return 0;
    return flt ? double_to_int64(s.f) : s.i;
}

double Evaluator::as_float(const uint8_t* code, size_t length, uint8_t eval_type) {
    const bool flt = eval_type == 2 || eval_type == 4;
    run(code, length, flt ? kModeFloat : kModeInt);
    const Slot& s = stack_[0];
    if (s.text) return 0.0;
    return flt ? s.f : static_cast<double>(s.i);
}

double Evaluator::float_entry(const uint8_t* code, size_t length) {
    run(code, length, kModeFloat);
    return stack_[0].text ? 0.0 : stack_[0].f;
}

// out needs room for kEvalMaxText bytes and the final NUL. A number result gives an empty text:
// the bytecode must convert it with 's' itself.
size_t Evaluator::as_text(const uint8_t* code, size_t length, uint8_t eval_type, char* out) {
    run(code, length, eval_type == 4 ? kModeTextFloat : kModeTextInt);
    const Slot& s = stack_[0];
    if (!s.text) {
        out[0] = 0;
        return 0;
    }
    const size_t n = text_length(s);
    std::memcpy(out, text_of(s), n);
    out[n] = 0;
    return n;
}

std::string Evaluator::as_text(const uint8_t* code, size_t length, uint8_t eval_type) {
    run(code, length, eval_type == 4 ? kModeTextFloat : kModeTextInt);
    const Slot& s = stack_[0];
    if (!s.text) return {};
    return std::string(text_of(s), text_length(s));
}

// --- operations ---------------------------------------------------------------------

bool Evaluator::step(uint8_t op, const uint8_t* p, uint16_t len) {
    // Constants and variables fill both the integer and the float field of a slot, so either
    // arithmetic can use them; this flag decides which field leads.
    const bool integer = integer_arithmetic();
    switch (op) {
    case 'B': {
        const int64_t v = static_cast<int8_t>(p[0]);
        return push_number(v, double(v));
    }
    case 'W': {
        const int64_t v = static_cast<int16_t>(load_le16(p));
        return push_number(v, double(v));
    }
    case 'I': {
        const int64_t v = static_cast<int32_t>(load_le32(p));
        return push_number(v, double(v));
    }
    case 'L': {
        const int64_t v = static_cast<int64_t>(load_le64(p));
        return push_number(v, double(v));
    }
    case 'F': {
        double d;
        std::memcpy(&d, p, 8);
        return push_number(double_to_int64(d), d);
    }
    case 'M': {
        char buf[kEvalTextBufferSize];
        const size_t n = parse_text_literal(p, len, buf);
        return push_text(buf, n);
    }
    case 'H':
    case 'V':
    case 'v': {
        const int32_t number = load_le16(p + 1);
        last_var = number;
        last_element = 0;
        last_prefix = prefix_kind(p[0]);
        // Stops without a report or quit request. cannot_resolve tells the caller that the
        // expression depends on a variable, and last_var already names it.
        if (variables_blocked) {
            cannot_resolve = 1;
            return false;
        }
        if (op == 'H') {
            // When only the reference is wanted, the outermost variable is neither checked nor
            // read and pushes nothing; last_var and last_prefix carry the answer. Variables inside
            // subscripts are still read, since depth_ is above 0 there.
            if (reference_only && depth_ == 0) return true;
            if (!check_exists(number)) return false;
            return push_variable(number, integer);
        }
        if (op == 'v') {
            if (!check_exists(number)) return false;
            is_target = 1;
            return push_number(0, 0.0);
        }
        if (!(reference_only && depth_ == 0) && !check_exists(number)) return false;
        if (depth_ >= kEvalMaxNesting) {
            report_error_at(kErrBadOperation, true, {int(op)});
            request_quit_flag();
            return false;
        }
        // Opens an array element. The placeholder slot marks where its subscripts begin, and ')'
        // later puts the element's value in its place. Levels nest, so a subscript may itself be
        // an array element.
        if (!push_number(0, 0.0)) return false;
        levels_[depth_] = Level{top_ - 1, number, last_prefix};
        ++depth_;
        return true;
    }
    case ')':
        return end_element();
    case 'R': {
        if (top_ < 1) break;
        Slot& s = stack_[top_ - 1];
        if (integer) {
            // Negating as unsigned lets the most negative value wrap to itself, where signed
            // negation would overflow.
            s.i = static_cast<int64_t>(0 - static_cast<uint64_t>(s.i));
            s.f = double(s.i);
        } else {
            s.f = -s.f;
            s.i = double_to_int64(s.f);
        }
        return true;
    }
    case 's':
        if (top_ < 1) break;
        return to_text();
    case 'i':
        if (top_ < 1) break;
        return to_number();
    // Nothing to do: each finished subscript simply stays on the stack until end_element() counts
    // them.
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
    case '^':
        if (top_ < 2) break;
        return binary(op);
    default:
        report_error_at(kErrBadOperation, true, {int(op)});
        request_quit_flag();
        return false;
    }
    // An operation without enough operands on the stack: malformed bytecode.
    report_error_at(kErrBadOperation, true, {int(op)});
    request_quit_flag();
    return false;
}

bool Evaluator::binary(uint8_t op) {
    // Both references stay usable after the pop because the slots don't move. The result replaces
    // the left operand.
    Slot& r = stack_[top_ - 1];
    Slot& l = stack_[top_ - 2];
    --top_;
    const bool lt = l.text != 0, rt = r.text != 0;
    if (op == '+' || op == '=' || op == '!') {
        if (lt != rt) {
            report_error_at(kErrTextNumberMix, true);
            request_quit_flag();
            return false;
        }
        if (lt) {
            const size_t ln = text_length(l), rn = text_length(r);
            if (op == '+') {
                // Joins in place in the left operand's buffer, with the right text cut at a
                // character boundary to the space left.
                const size_t add = fit_length(text_of(r), rn, kEvalMaxText - ln);
                std::memmove(text_of(l) + ln, text_of(r), add);
                text_of(l)[ln + add] = 0;
                pool_len_[l.text] = static_cast<uint16_t>(ln + add);
                return true;
            }
            // Texts are equal only if length and bytes match, so case matters. '=' returns that
            // result and '!' its opposite.
            const bool eq = ln == rn && std::memcmp(text_of(l), text_of(r), ln) == 0;
            const int64_t v = (op == '=') == eq ? 1 : 0;
            l = Slot{v, double(v), 0};
            return true;
        }
    }
    // Texts count as the number 0 here: their numeric fields are zero.
    if (integer_arithmetic()) {
        const int64_t a = l.i, b = r.i;
        // Adding, subtracting and multiplying as unsigned makes overflow wrap around, which is
        // undefined for signed values.
        const uint64_t ua = uint64_t(a), ub = uint64_t(b);
        int64_t v = 0;
        switch (op) {
        case '+': v = int64_t(ua + ub); break;
        case '-': v = int64_t(ua - ub); break;
        case '*': v = int64_t(ua * ub); break;
        case '/':
            // Zero divisor gives 0; the most negative value divided by -1
            // wraps to itself instead of trapping.
            v = b == 0 ? 0 : (b == -1 ? int64_t(0 - ua) : a / b);
            break;
        // A divisor of -1 is handled apart because the most negative value % -1 can trap; the
        // remainder is 0 for any value anyway.
        case '%': v = (b == 0 || b == -1) ? 0 : a % b; break;
        case 'A': v = a & b; break;
        case 'O': v = a | b; break;
        case '^': v = a ^ b; break;
        default: v = compare(op, a, b); break;
        }
        l = Slot{v, double(v), 0};
        return true;
    }
    const double a = l.f, b = r.f;
    double v = 0.0;
    switch (op) {
    case '+': v = a + b; break;
    case '-': v = a - b; break;
    case '*': v = a * b; break;
    case '/': v = b == 0.0 ? 0.0 : a / b; break;
    case '%':
    case 'A':
    case 'O':
    case '^':
        // Integer-only operations drop the right operand in float arithmetic.
        v = a;
        break;
    default: v = double(compare(op, a, b)); break;
    }
    l = Slot{double_to_int64(v), v, 0};
    return true;
}

bool Evaluator::to_text() {
    Slot& s = stack_[top_ - 1];
    if (s.text) return true;  // already a text
    char buf[512];
    const size_t n = format_number_text(integer_arithmetic(), s.i, s.f, buf);
    return set_slot_text(s, buf, n);
}

bool Evaluator::to_number() {
    Slot& s = stack_[top_ - 1];
    if (!s.text) return true;  // already a number
    const char* t = text_of(s);
    const size_t n = text_length(s);
    int64_t i = 0;
    double f = 0.0;
    if (!parse_number_text(t, n, integer_arithmetic(), i, f)) {
        report_error_at(kErrNotANumber, true, {std::string_view(t, n)});
        request_quit_flag();
        return false;
    }
    s = Slot{i, f, 0};
    return true;
}

bool Evaluator::end_element() {
    if (depth_ == 0) {
        report_error_at(kErrBadOperation, true, {int(')')});
        request_quit_flag();
        return false;
    }
    --depth_;
    const Level lv = levels_[depth_];
    const int m = lv.marker;
    // Everything above the marker is a subscript. With the marker in slot 0 and two subscripts
    // pushed, top_ is 3 and k is 2. An element without subscripts gives k = 0 and reads element 0.
    const int k = top_ - 1 - m;
    if (k > kEvalMaxSubscripts) {
        report_error_at(kErrSubscript, true, {lv.var, k});
        request_quit_flag();
        return false;
    }
    int64_t subs[kEvalMaxSubscripts] = {};
    for (int j = 0; j < k; ++j) {
        const Slot& s = stack_[m + 1 + j];
        if (s.text) {
            report_error_at(kErrTextNumberMix, true);
            request_quit_flag();
            return false;
        }
        subs[j] = s.i;
    }
    // Variables read inside the subscripts have overwritten these fields, so they are set back to
    // the array itself.
    last_var = lv.var;
    last_prefix = lv.prefix;
    subscript_count = k;
    for (int j = 0; j < k; ++j) subscripts[j] = subs[j];

    // Drops the subscripts and the marker, so the next push lands in the marker's slot. The
    // subscripts had to be copied out before this.
    top_ = m;
    if (reference_only && depth_ == 0) return push_number(0, 0.0);

    VariableAccess* va = variable_access();
    const int dims = va ? va->dimension_count(lv.var) : 0;
    // Each subscript is checked by its low 32 bits against its dimension.
    // Subscripts beyond the declared dimensions must be 0 and missing ones
    // count as 0, so a mismatched count can never address another element.
    for (int j = 0; j < k; ++j) {
        const uint32_t low = static_cast<uint32_t>(subs[j]);
        const int64_t d = j < dims ? va->dimension(lv.var, j) : 1;
        if (d <= 0 || uint64_t(low) > uint64_t(d - 1)) {
            report_error_at(kErrSubscript, true, {subs[j], d});
            request_quit_flag();
            return false;
        }
    }
    // Row-major order: the last subscript varies fastest. For dimensions 3 and 4 with subscripts 1
    // and 2, index goes from 0 to 0 * 3 + 1 = 1 and then to 1 * 4 + 2 = 6.
    uint64_t index = 0;
    for (int j = 0; j < dims && j < kEvalMaxSubscripts; ++j) {
        const uint64_t d = uint64_t(va->dimension(lv.var, j));
        index = index * d + (j < k ? uint64_t(subs[j]) : 0);
    }
    last_element = int64_t(index);
    return push_variable(lv.var, integer_arithmetic());
}

}  // namespace qz
