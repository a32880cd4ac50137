// VARIABLE_OPS (100) and VARIABLE_INFO (101): the text and array
// operations of the variable utility command and the variable queries.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/report.h"
#include "base/sjis.h"
#include "platform/platform.h"
#include "script/arguments.h"
#include "script/evaluator.h"
#include "script/system_variables.h"
#include "script/commands/variable_command_support.h"
#include "script/commands/variable_commands.h"
#include "script/variables.h"
#include "script/commands/variable_text.h"

namespace qz {

using namespace varcmd;

namespace {

// Full-width forms of the single-byte characters 0x20-0x7E and of the
// half-width katakana 0xA1-0xDF, as code page 932 maps them.
constexpr uint16_t kFullAscii[0x5F] = {
    0x8140, 0x8149, 0x8168, 0x8194, 0x8190, 0x8193, 0x8195, 0x8166, 0x8169, 0x816A, 0x8196, 0x817B,
    0x8143, 0x817C, 0x8144, 0x815E, 0x824F, 0x8250, 0x8251, 0x8252, 0x8253, 0x8254, 0x8255, 0x8256,
    0x8257, 0x8258, 0x8146, 0x8147, 0x8183, 0x8181, 0x8184, 0x8148, 0x8197, 0x8260, 0x8261, 0x8262,
    0x8263, 0x8264, 0x8265, 0x8266, 0x8267, 0x8268, 0x8269, 0x826A, 0x826B, 0x826C, 0x826D, 0x826E,
    0x826F, 0x8270, 0x8271, 0x8272, 0x8273, 0x8274, 0x8275, 0x8276, 0x8277, 0x8278, 0x8279, 0x816D,
    0x818F, 0x816E, 0x814F, 0x8151, 0x814D, 0x8281, 0x8282, 0x8283, 0x8284, 0x8285, 0x8286, 0x8287,
    0x8288, 0x8289, 0x828A, 0x828B, 0x828C, 0x828D, 0x828E, 0x828F, 0x8290, 0x8291, 0x8292, 0x8293,
    0x8294, 0x8295, 0x8296, 0x8297, 0x8298, 0x8299, 0x829A, 0x816F, 0x8162, 0x8170, 0x8150,
};
// Position k holds the form of byte 0xA1 + k. The lookups in both directions rely on that order,
// so an entry cannot be moved, added or removed on its own.
constexpr uint16_t kFullKana[0x3F] = {
    0x8142, 0x8175, 0x8176, 0x8141, 0x8145, 0x8392, 0x8340, 0x8342, 0x8344, 0x8346, 0x8348, 0x8383, 0x8385,
    0x8387, 0x8362, 0x815B, 0x8341, 0x8343, 0x8345, 0x8347, 0x8349, 0x834A, 0x834C, 0x834E, 0x8350, 0x8352,
    0x8354, 0x8356, 0x8358, 0x835A, 0x835C, 0x835E, 0x8360, 0x8363, 0x8365, 0x8367, 0x8369, 0x836A, 0x836B,
    0x836C, 0x836D, 0x836E, 0x8371, 0x8374, 0x8377, 0x837A, 0x837D, 0x837E, 0x8380, 0x8381, 0x8382, 0x8384,
    0x8386, 0x8388, 0x8389, 0x838A, 0x838B, 0x838C, 0x838D, 0x838F, 0x8393, 0x814A, 0x814B,
};

// A piece that would pass the limit is dropped whole, so a double-byte character is not cut in
// half. There is no error, and a shorter piece that comes later may still fit.
void append_limited(std::string& out, std::string_view piece) {
    if (out.size() + piece.size() <= kMaxExpressionText) out.append(piece);
}

// These texts go to plain_box directly and not through report_error_at, so they carry no error
// number. They are converted to code page 932 when shown.
const char kNotOneDimSize[] = "配列サイズを変更しようとしましたが、この変数は１次元配列ではありません。";
const char kBadSize[] = "変更後の配列サイズが不正です。";
const char kNotOneDimInsert[] = "配列挿入処理をしようとしましたが、この変数は１次元配列ではありません。";
const char kNotOneDimDelete[] = "配列削除処理をしようとしましたが、この変数は１次元配列ではありません。";

// A plain system-modal box without caption; the task stops for this pass.
int plain_box(const char* utf8) {
    platform().message_box("", utf8_to_cp932(utf8));
    return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Text conversions (also used by tests through variable_text.h).

size_t count_sjis_chars(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); i += sjis_char_length(s, i)) ++n;
    return n;
}

// Byte offset after skipping `chars` characters; false when the text ends
// first.
bool skip_sjis_chars(std::string_view s, int64_t chars, size_t& offset) {
    offset = 0;
    for (int64_t k = 0; k < chars; ++k) {
        // Landing exactly on the end still counts as success: in a text of three characters,
        // skipping 3 gives offset = size and true, while skipping 4 gives false. A count of zero
        // or less leaves the offset at 0.
        if (offset >= s.size()) return false;
        offset += sjis_char_length(s, offset);
    }
    return true;
}

// Works character by character without joining any, so a half-width kana followed by a voicing
// mark becomes two full-width characters. Control characters and text that is already double-byte
// are copied as they are.
std::string to_full_width(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        size_t len = sjis_char_length(s, i);
        uint8_t b = static_cast<uint8_t>(s[i]);
        if (len == 1 && ((b >= 0x20 && b <= 0x7E) || (b >= 0xA1 && b <= 0xDF))) {
            // For example 'A' is 0x41, index 0x21 in the ASCII table, which holds 0x8260. The high
            // byte is written first, as Shift-JIS stores it.
            uint16_t w = b <= 0x7E ? kFullAscii[b - 0x20] : kFullKana[b - 0xA1];
            char two[2] = {static_cast<char>(w >> 8), static_cast<char>(w & 0xFF)};
            append_limited(out, std::string_view(two, 2));
        } else {
            append_limited(out, s.substr(i, len));
        }
        i += len;
    }
    return out;
}

// The reverse lookup searches the same two tables, and the index found gives the byte: 0x8260 is
// at index 0x21, so it becomes 0x20 + 0x21 = 0x41. A voiced kana with a code of its own is in
// neither table and stays double-byte.
std::string to_half_width(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        size_t len = sjis_char_length(s, i);
        bool mapped = false;
        if (len == 2) {
            uint16_t w = static_cast<uint16_t>(static_cast<uint8_t>(s[i]) << 8 | static_cast<uint8_t>(s[i + 1]));
            for (int k = 0; k < 0x5F && !mapped; ++k)
                if (kFullAscii[k] == w) {
                    append_limited(out, std::string(1, static_cast<char>(0x20 + k)));
                    mapped = true;
                }
            for (int k = 0; k < 0x3F && !mapped; ++k)
                if (kFullKana[k] == w) {
                    append_limited(out, std::string(1, static_cast<char>(0xA1 + k)));
                    mapped = true;
                }
        }
        if (!mapped) append_limited(out, s.substr(i, len));
        i += len;
    }
    return out;
}

// Changes the text in place and keeps its length. It must step by whole characters, because the
// second byte of a double-byte character can look like an ASCII letter: in 0x8341 it is 0x41, and
// changing that byte alone would give another character.
void change_case(std::string& s, bool upper, bool double_byte_aware) {
    for (size_t i = 0; i < s.size();) {
        size_t len = sjis_char_length(s, i);
        uint8_t b = static_cast<uint8_t>(s[i]);
        if (len == 1) {
            if (upper && b >= 'a' && b <= 'z') s[i] = static_cast<char>(b - 32);
            if (!upper && b >= 'A' && b <= 'Z') s[i] = static_cast<char>(b + 32);
        } else if (double_byte_aware && b == 0x82) {
            // The full-width Latin letters of the code page: capitals
            // 0x8260-0x8279, small letters 0x8281-0x829A.
            uint8_t t = static_cast<uint8_t>(s[i + 1]);
            // The two full-width alphabets lie 0x21 apart in the second byte, not 32 as in ASCII:
            // 0x8281 minus 0x21 is 0x8260. The first byte is 0x82 for both.
            if (upper && t >= 0x81 && t <= 0x9A) s[i + 1] = static_cast<char>(t - 0x21);
            if (!upper && t >= 0x60 && t <= 0x79) s[i + 1] = static_cast<char>(t + 0x21);
        }
        i += len;
    }
}

// Fills both i and f on success, so the caller can pick the one that suits the destination. An
// empty text passes the character check and reads as the integer 0.
bool text_to_number(std::string_view t, bool& is_float, int64_t& i, double& f) {
    is_float = false;
    i = 0;
    f = 0.0;
    // The prefix needs a small x. "0X10" falls through to the decimal check below and fails there
    // on the X.
    if (t.size() >= 2 && t[0] == '0' && t[1] == 'x') {
        std::string_view digits = t.substr(2);
        // Sixteen digits fill exactly 64 bits, so the shifts below lose nothing. The bits are then
        // read as signed: "0x1F" gives 31, and sixteen F digits give -1.
        if (digits.empty() || digits.size() > 16) return false;
        uint64_t v = 0;
        for (char c : digits) {
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return false;
            v = v << 4 | static_cast<uint64_t>(d);
        }
        i = static_cast<int64_t>(v);
        f = static_cast<double>(i);
        return true;
    }
    for (char c : t) {
        // This checks the characters, not their order. A plus sign, a space or an exponent is
        // refused, but "1-2" passes and the conversion below stops at the second sign, giving 1.
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
        if (c == '.') is_float = true;
    }
    // The C conversion functions need a terminated string, which a string_view does not promise.
    std::string z(t);
    if (is_float) {
        f = std::strtod(z.c_str(), nullptr);
        i = truncate_to_int(f);
    } else {
        // A number too large for 64 bits is held at the nearest limit by strtoll, and the function
        // still returns true.
        i = std::strtoll(z.c_str(), nullptr, 10);
        f = static_cast<double>(i);
    }
    return true;
}

// ---------------------------------------------------------------------------
// VARIABLE_OPS (100)

// Step 10 of VARIABLE_OPS: ids 17-28 select which global variables are
// created again with their initial values; their values do not matter.
static int reinit_from_arguments(const ArgumentSlots& a) {
    // Argument 16 switches the whole step on. Without it, ids 17-28 have no effect.
    if (!a.given(16)) return 0;
    uint8_t masks[3] = {0, 0, 0};
    // Four ids share one mask: 17-20 go to the first, 21-24 to the second and 25-28 to the third.
    // Id 22, for example, sets bit 1 of masks[1].
    for (int id = 17; id <= 28; ++id)
        if (a.given(id)) masks[(id - 17) / 4] |= static_cast<uint8_t>(1u << ((id - 17) % 4));
    return reinit_selected_globals(masks[0], masks[1], masks[2]) != 0 ? -1 : 0;
}

// Convert, mid and cut end the command with their own result. The later steps fall through, so one
// call can change the case, resize, insert, delete and re-initialise, in that order. A return of
// -1 at any step leaves out the rest but does not undo what was already stored.
int VARIABLE_OPS() {
    if (fetch_arguments(100) != 0) return -1;
    ArgumentSlots& a = argument_slots();
    VariableStore& store = variable_store();
    // Re-initialising works on the globals, not on a source variable, so it
    // needs none; every other operation does.
    if (!a.given(0)) return reinit_from_arguments(a);
    // Slots are addressed by position, not by argument id. These two helpers are used only for ids
    // already known to be given.
    auto pos = [&](int id) { return static_cast<size_t>(a.position(id)); };
    auto value = [&](int id) { return a.arg_value[pos(id)]; };
    const int32_t src = a.arg_var[pos(0)];
    const int64_t src_el = a.arg_element[pos(0)];
    const bool has_dest = a.given(1);
    // Without a destination the result of the conversions goes to element
    // 0 of variable 0, as the command has always done.
    const int32_t dst = has_dest ? a.arg_var[pos(1)] : 0;
    const int64_t dst_el = has_dest ? a.arg_element[pos(1)] : 0;
    // With no destination, dt is the type of variable 0, so the checks of the conversions below
    // depend on that variable too.
    const VarType st = store.type(src), dt = store.type(dst);

    // 1. Convert.
    if (a.given(6)) {
        // Exactly one side must be text. A conversion between integer and float is refused here,
        // as is one between equal types.
        if (st == dt || (st != VarType::Text && dt != VarType::Text)) {
            report_error_at(108200, true);
            return -1;
        }
        if (dt == VarType::Text) {
            // An integer needs at most 20 characters and fits. A float is written with six
            // decimals, so 1.5 becomes "1.500000".
            char buf[64];
            if (st == VarType::Int)
                std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(store.read_int(src, src_el)));
            else
                std::snprintf(buf, sizeof buf, "%f", store.read_float(src, src_el));
            // Huge doubles print more digits than the buffer holds; the text
            // is cut like every expression text.
            return store_text_result(dst, dst_el, buf);
        }
        std::string t = store.read_text(src, src_el);
        bool is_float;
        int64_t i;
        double f;
        if (!text_to_number(t, is_float, i, f)) {
            report_error_at(108210, true, {t});
            return -1;
        }
        if (dt == VarType::Int) return store_number(dst, dst_el, true, i, f);
        return store_number(dst, dst_el, false, i, is_float ? f : static_cast<double>(i));
    }

    // 2. and 3. Mid and cut.
    if (a.given(3) || a.given(2)) {
        // When both operations are given, mid wins and the cut is not done.
        const bool mid = a.given(3);
        if (st != VarType::Text || (has_dest && dt != VarType::Text)) {
            report_error_at(108220, true);
            return -1;
        }
        std::string t = store.read_text(src, src_el);
        // Positions count from 1, and a missing, zero or negative one means the first character.
        // With "ABCDE", position 2 and count 3, start is 1 and end is 4: mid gives "BCD" and cut
        // gives "AE".
        int64_t p = a.given(4) ? value(4) : 0;
        size_t start;
        if (!skip_sjis_chars(t, p > 1 ? p - 1 : 0, start)) {
            report_error_at(mid ? 120010 : 120110, true);
            return -1;
        }
        // A missing count, or one of zero or less, leaves end at start: mid then gives an empty
        // text and cut the unchanged one. A count that runs past the end is an error and is not
        // shortened.
        int64_t n = a.given(5) ? value(5) : 0;
        size_t end = start;
        if (n > 0) {
            size_t taken;
            if (!skip_sjis_chars(std::string_view(t).substr(start), n, taken)) {
                report_error_at(mid ? 120020 : 120120, true);
                return -1;
            }
            end = start + taken;
        }
        std::string result = mid ? t.substr(start, end - start) : t.substr(0, start) + t.substr(end);
        // Unlike the conversions, mid and cut write back to the source when no destination is
        // given, not to variable 0.
        return has_dest ? store_text_result(dst, dst_el, result) : store_text_result(src, src_el, result);
    }

    // 4. to 6. Width and case conversions, in this order.
    static const int text_ops[] = {11, 12, 7, 8, 9, 10};
    for (int id : text_ops) {
        if (!a.given(id)) continue;
        if (st != VarType::Text || dt != VarType::Text) {
            report_error_at(108220, true);
            return -1;
        }
        // The source is read again for each option. With a separate destination the last option
        // given decides the result, while with the same element on both sides the options build on
        // each other.
        std::string t = store.read_text(src, src_el);
        // Ids 7 and 8 make capitals, 9 and 10 small letters. 8 and 10 also cover the full-width
        // Latin letters.
        if (id == 11)
            t = to_full_width(t);
        else if (id == 12)
            t = to_half_width(t);
        else
            change_case(t, id == 7 || id == 8, id == 8 || id == 10);
        if (store_text_result(dst, dst_el, t) != 0) return -1;
    }

    // 7. Array size.
    if (a.given(13)) {
        const Variable* v = store.record(src);
        if (!v || v->dim_count != 1 || v->var_type == VarType::None) return plain_box(kNotOneDimSize);
        int64_t cur = v->element_count, n = cur, arg = value(13);
        // The operator on the argument makes the new size relative to the current one: from 10
        // elements, operator 1 with 5 gives 15 and operator 4 with 3 gives 3. Any operator outside
        // 1-4 sets the size directly.
        switch (a.arg_operator[pos(13)]) {
        // The sums are done unsigned because signed overflow is undefined in C++. A result that
        // wraps to a negative number is refused by the check below.
        case 1: n = static_cast<int64_t>(static_cast<uint64_t>(cur) + static_cast<uint64_t>(arg)); break;
        case 2: n = static_cast<int64_t>(static_cast<uint64_t>(cur) - static_cast<uint64_t>(arg)); break;
        case 3: n = static_cast<int64_t>(static_cast<uint64_t>(cur) * static_cast<uint64_t>(arg)); break;
        // A zero divisor keeps the size. Division by -1 is written as a negation, since dividing
        // the lowest 64-bit value by -1 would overflow.
        case 4: n = arg == 0 ? cur : (arg == -1 ? -cur : cur / arg); break;
        default: n = arg; break;
        }
        if (n <= 0) return plain_box(kBadSize);
        if (n != cur && store.resize(src, n) != 0) return -1;
    }

    // 8. and 9. Array insert and delete.
    for (int id : {14, 15}) {
        if (!a.given(id)) continue;
        // The record is fetched again after the resize, so count is the new size. Growing by one
        // and inserting in the same call therefore keeps all the old elements.
        Variable* v = store.record(src);
        if (!v || v->dim_count != 1 || v->var_type == VarType::None)
            return plain_box(id == 14 ? kNotOneDimInsert : kNotOneDimDelete);
        const int64_t count = v->element_count, i = value(id);
        // A negative index names no element: nothing moves.
        if (i < 0 || count <= 0) continue;
        const size_t last = static_cast<size_t>(count - 1);
        // An index past the end means the last element: with 5 elements, index 9 becomes 4.
        const size_t at = static_cast<size_t>(std::min<int64_t>(i, count - 1));
        // The element count stays the same. Inserting at 1 turns 1,2,3,4 into 1,0,2,3 and loses
        // the last value; deleting at 1 gives 1,3,4,0.
        auto shift = [&](auto& data, auto zero) {
            if (id == 14) {
                // Runs from the back so that each element is moved on before its slot is
                // overwritten. Deleting runs from the front for the same reason.
                for (size_t k = last; k > at; --k) data[k] = std::move(data[k - 1]);
                data[at] = zero;
            } else {
                for (size_t k = at; k < last; ++k) data[k] = std::move(data[k + 1]);
                data[last] = zero;
            }
        };
        switch (v->var_type) {
        case VarType::Int: shift(v->int_data, int64_t{0}); break;
        case VarType::Float: shift(v->float_data, 0.0); break;
        case VarType::Text: shift(v->text_data, std::string()); break;
        default: break;
        }
    }

    // 10. Re-initialise selected global variables.
    return reinit_from_arguments(a);
}

// ---------------------------------------------------------------------------
// VARIABLE_INFO (101)

int VARIABLE_INFO() {
    if (fetch_arguments(101) != 0) return -1;
    ArgumentSlots& a = argument_slots();
    VariableStore& store = variable_store();
    // The queries need both a source and a destination. Without either the command does nothing
    // and still succeeds.
    if (!a.given(0) || !a.given(1)) return 0;
    auto pos = [&](int id) { return static_cast<size_t>(a.position(id)); };
    const int32_t src = a.arg_var[pos(0)];
    const int64_t src_el = a.arg_element[pos(0)];
    const int32_t dst = a.arg_var[pos(1)];
    const int64_t dst_el = a.arg_element[pos(1)];
    auto result = [&](int64_t v) { return store_number(dst, dst_el, true, v, static_cast<double>(v)); };

    // The first query given, in the order tested here, is the one answered; any others in the same
    // call are ignored.
    if (a.given(2)) return result(static_cast<int64_t>(store.type(src)));
    if (a.given(3)) {
        std::string t = store.read_text(src, src_el);
        // An empty text has no first character whose width could be told, so it is an error and
        // not a result of 0.
        if (t.empty()) {
            report_error_at(101450, true, {command_name(101), argument_name(101, 0)});
            return -1;
        }
        return result(sjis_char_length(t, 0) == 2 ? 2 : 1);
    }
    if (a.given(4)) return result(store.dimension_count(src));
    // Ids 5-12 ask for dimensions 0-7, so id 7 gives the size of dimension 2.
    for (int id = 5; id <= 12; ++id)
        if (a.given(id)) return result(store.dimension(src, id - 5));
    if (a.given(13)) return result(static_cast<int64_t>(count_sjis_chars(store.read_text(src, src_el))));
    // Finds the first element equal to the wanted value and stores its index, or -1 without a
    // match. A variable below kFirstScriptVariable is not searched and also gives -1. A wanted
    // value that is not given counts as zero or as an empty text.
    if (a.given(14)) {
        const Variable* v = store.record(src);
        int64_t found = -1;
        if (v && v->var_type != VarType::None && src >= kFirstScriptVariable) {
            int64_t start = a.given(18) ? a.arg_value[pos(18)] : 0;
            if (start < 0) start = 0;
            // The search stays within the first dimension, so in an array of several dimensions
            // only the first dims[0] stored elements are compared. A start at or past this end
            // gives -1.
            const int64_t end = std::min<int64_t>(v->dims[0], v->element_count);
            if (v->var_type == VarType::Int) {
                int64_t want = a.given(15) ? a.arg_value[pos(15)] : 0;
                for (int64_t k = start; k < end && found < 0; ++k)
                    if (v->int_data[static_cast<size_t>(k)] == want) found = k;
            } else if (v->var_type == VarType::Float) {
                double want = 0.0;
                if (a.given(16)) {
                    const uint8_t* code;
                    size_t len;
                    uint8_t type;
                    // Evaluating the raw argument as a float keeps a fraction such as 0.5. The
                    // slot's integer value serves only when that form is not available.
                    if (argument_kind(101, 16) == 2 && raw_argument(16, code, len, type))
                        want = evaluator().as_float(code, len, type);
                    else
                        want = static_cast<double>(a.arg_value[pos(16)]);
                }
                // The comparison is exact, so a stored sum of 0.1 and 0.2 is not found by
                // searching for 0.3.
                for (int64_t k = start; k < end && found < 0; ++k)
                    if (v->float_data[static_cast<size_t>(k)] == want) found = k;
            } else {
                const std::string want = a.given(17) ? a.arg_text[pos(17)] : std::string();
                for (int64_t k = start; k < end && found < 0; ++k)
                    if (v->text_data[static_cast<size_t>(k)] == want) found = k;
            }
        }
        return result(found);
    }
    // No query was given, so the destination keeps its value.
    return 0;
}

}  // namespace qz
