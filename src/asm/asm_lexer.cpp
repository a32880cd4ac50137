/*
 * Turns source text into a flat token list in one pass, and writes Shift-JIS bytes back as a
 * literal that the same pass can read. tokenize keeps one read position and tries the kinds of
 * token in a fixed order: blanks, comments and continuations, numbers, names, texts, raw bytes,
 * then punctuation. Line, column and bracket depth are shared by small lambdas that add tokens,
 * report errors and end statements. The first error stops the pass, so the token list is complete
 * only when the result is true. quote_text relies on the escapes that tokenize understands, so the
 * two must change together.
 */
#include "asm/asm_lexer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/sjis.h"

namespace qz::asmtext {

// Bytes from 0x80 up count as letters, so a name may hold non-ASCII characters without their UTF-8
// being decoded here.
bool is_ident_start(unsigned char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; }
bool is_ident_char(unsigned char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

namespace {

// Gives -1 for anything that is not a hexadecimal digit; callers use the sign to see where a run
// of digits ends.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Longer entries must stay ahead of their own prefixes, because tokenize takes the first match:
// with "<" before "<=", the text "<=" would split into two tokens. The minus sign is a token of
// its own, so "-5" arrives as "-" and 5.
const char* const kPuncts[] = {"==", "!=", "<=", ">=", "&&", "||", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "->",
                               "+",  "-",  "*",  "/",  "%",  "<",  ">",  "=",  "!",  "&",  "|",  "^",  "(",  ")",
                               "[",  "]",  ",",  ":",  "@",  "#",  "`",  "$",  ";"};

}  // namespace

bool tokenize(const std::string& src, std::vector<Token>& out, LexError& error) {
    out.clear();
    int line = 1;
    size_t line_start = 0;
    int depth = 0;  // open ( and [
    size_t i = 0;
    // Columns count characters, not bytes: UTF-8 continuation bytes are skipped.
    // The count is carried forward along the line, so long lines stay linear.
    size_t col_pos = 0;
    int col_val = 1;
    // Counts on from the last position asked for, and starts again at the line start when the line
    // has changed or an earlier position is wanted. If a line begins with a three-byte character
    // followed by x, then x is at byte offset 3 but in column 2.
    auto column_of = [&](size_t at) {
        if (col_pos < line_start || at < col_pos) {
            col_pos = line_start;
            col_val = 1;
        }
        for (; col_pos < at && col_pos < src.size(); ++col_pos)
            if ((uint8_t(src[col_pos]) & 0xC0) != 0x80) ++col_val;
        return col_val;
    };
    auto fail = [&](size_t at, std::string msg) {
        error.line = line;
        error.column = column_of(at);
        error.message = std::move(msg);
        return false;
    };
    auto push = [&](Token t, size_t at) {
        t.line = line;
        t.column = column_of(at);
        out.push_back(std::move(t));
    };
    auto newline = [&](size_t at) {
        // The test looks at the last token, not the last character, so blanks, comments and empty
        // lines after a comma do not break the continuation.
        const bool continued = depth > 0 || (!out.empty() && out.back().is(","));
        // A Newline token neither opens the list nor follows another one, so empty lines leave no
        // trace. It is pushed before the line number moves on and so carries the number of the
        // line it ends.
        if (!continued && !out.empty() && out.back().kind != Tok::Newline) {
            Token t;
            t.kind = Tok::Newline;
            push(t, at);
        }
        ++line;
        line_start = at + 1;
    };
    // A byte-order mark at the start is skipped.
    if (src.size() >= 3 && uint8_t(src[0]) == 0xEF && uint8_t(src[1]) == 0xBB && uint8_t(src[2]) == 0xBF) i = 3, line_start = 3;
    while (i < src.size()) {
        const unsigned char c = uint8_t(src[i]);
        if (c == '\n') {
            newline(i);
            ++i;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
            while (i < src.size() && src[i] != '\n') ++i;
            continue;
        }
        if (c == '\\') {
            // Line continuation: only blanks may follow up to the line end.
            size_t j = i + 1;
            while (j < src.size() && (src[j] == ' ' || src[j] == '\t' || src[j] == '\r')) ++j;
            if (j < src.size() && src[j] != '\n') return fail(i, "a backslash outside a text must end the line");
            if (j < src.size()) {
                // Only the position moves on. The newline lambda is not called, so no Newline
                // token is made and the statement continues.
                ++line;
                line_start = j + 1;
            }
            // When the backslash closes the source, j equals its size and i ends up one past it.
            // The outer loop then stops, and column_of limits its count to the source size.
            i = j + 1;
            continue;
        }
        const size_t start = i;
        if (c >= '0' && c <= '9') {
            Token t;
            if (c == '0' && i + 1 < src.size() && (src[i + 1] == 'x' || src[i + 1] == 'X')) {
                i += 2;
                uint64_t v = 0;
                int digits = 0;
                while (i < src.size() && hex_value(src[i]) >= 0) {
                    v = v << 4 | uint64_t(hex_value(src[i]));
                    ++i;
                    // Sixteen digits fill 64 bits, and a seventeenth would push the top one out.
                    // Leading zeros count towards the limit too.
                    if (++digits > 16) return fail(start, "hexadecimal number longer than 16 digits");
                }
                if (digits == 0) return fail(start, "hexadecimal number without digits");
                t.kind = Tok::Int;
                // The bit pattern is kept, so 0xFFFFFFFFFFFFFFFF becomes -1.
                t.ival = int64_t(v);
            } else {
                while (i < src.size() && src[i] >= '0' && src[i] <= '9') ++i;
                bool is_float = false;
                // A dot belongs to the number only when a digit follows: "1.5" is one Float, while
                // "1.a" gives the Int 1 and the name ".a".
                if (i + 1 < src.size() && src[i] == '.' && src[i + 1] >= '0' && src[i + 1] <= '9') {
                    is_float = true;
                    ++i;
                    while (i < src.size() && src[i] >= '0' && src[i] <= '9') ++i;
                }
                if (i < src.size() && (src[i] == 'e' || src[i] == 'E')) {
                    // j looks ahead so that i moves only when the exponent has digits. "2e-3" is a
                    // Float; for "2e" i stays on the e, which the check after the number then
                    // rejects.
                    size_t j = i + 1;
                    if (j < src.size() && (src[j] == '+' || src[j] == '-')) ++j;
                    if (j < src.size() && src[j] >= '0' && src[j] <= '9') {
                        is_float = true;
                        i = j;
                        while (i < src.size() && src[i] >= '0' && src[i] <= '9') ++i;
                    }
                }
                const std::string text = src.substr(start, i - start);
                if (is_float) {
                    t.kind = Tok::Float;
                    t.fval = std::strtod(text.c_str(), nullptr);
                } else {
                    t.kind = Tok::Int;
                    // strtoull sets errno on overflow but does not clear it on success, so an old
                    // value has to go first. Base 10 reads "010" as ten, not as octal.
                    errno = 0;
                    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
                    // 9223372036854775808 is allowed so that its negation is the lowest integer.
                    if (errno != 0 || v > 9223372036854775808ull) return fail(start, "integer out of range");
                    t.ival = int64_t(v);
                }
            }
            if (i < src.size() && is_ident_char(uint8_t(src[i]))) return fail(i, "letter directly after a number");
            t.text = src.substr(start, i - start);
            push(std::move(t), start);
            continue;
        }
        // A leading dot becomes part of the name and a later dot ends it, so "a.b" gives "a" and
        // ".b".
        if (is_ident_start(c) || (c == '.' && i + 1 < src.size() && is_ident_start(uint8_t(src[i + 1])))) {
            ++i;
            while (i < src.size() && is_ident_char(uint8_t(src[i]))) ++i;
            Token t;
            t.kind = Tok::Ident;
            t.text = src.substr(start, i - start);
            push(std::move(t), start);
            continue;
        }
        if (c == '"') {
            ++i;
            std::string utf8run, bytes;
            // utf8run gathers characters up to the next raw byte or the closing quote and is
            // converted as a whole, so a multi-byte character reaches the converter complete.
            // Finished Shift-JIS collects in bytes.
            auto flush = [&]() -> bool {
                if (utf8run.empty()) return true;
                std::string conv;
                if (!utf8_to_cp932_strict(utf8run, conv)) return false;
                bytes += conv;
                utf8run.clear();
                return true;
            };
            bool closed = false;
            while (i < src.size()) {
                const char ch = src[i];
                if (ch == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                if (ch == '\n') break;
                if (ch == '\\') {
                    if (i + 1 >= src.size()) break;
                    const char e = src[i + 1];
                    if (e == 'n') utf8run += '\n';
                    else if (e == 't') utf8run += '\t';
                    else if (e == 'r') utf8run += '\r';
                    else if (e == '\\') utf8run += '\\';
                    else if (e == '"') utf8run += '"';
                    else if (e == '0') utf8run += '\0';
                    else if (e == 'x') {
                        if (i + 3 >= src.size() || hex_value(src[i + 2]) < 0 || hex_value(src[i + 3]) < 0)
                            return fail(i, "\\x needs two hexadecimal digits");
                        // The characters before the raw byte must be converted first, or the byte
                        // would land ahead of them. Exactly two digits are taken: "\x414" is the
                        // byte 0x41 followed by the character 4.
                        if (!flush()) return fail(start, "text cannot be written in code page 932");
                        bytes += char(hex_value(src[i + 2]) * 16 + hex_value(src[i + 3]));
                        i += 4;
                        continue;
                    } else
                        return fail(i, std::string("unknown escape \\") + e);
                    i += 2;
                    continue;
                }
                utf8run += ch;
                ++i;
            }
            if (!closed) return fail(start, "text literal without closing quote");
            if (!flush()) return fail(start, "text cannot be written in code page 932");
            Token t;
            t.kind = Tok::Text;
            t.text = std::move(bytes);
            push(std::move(t), start);
            continue;
        }
        if (c == '{') {
            ++i;
            Token t;
            t.kind = Tok::Raw;
            // Holds the first digit of a pair, or -1 when none is waiting. Blanks do not reset it,
            // so "{0A f F}" gives the bytes 0x0A and 0xFF.
            int nibble = -1;
            bool closed = false;
            while (i < src.size()) {
                const char ch = src[i];
                if (ch == '}') {
                    closed = true;
                    ++i;
                    break;
                }
                if (ch == '\n') break;
                if (ch == ' ' || ch == '\t') {
                    ++i;
                    continue;
                }
                const int h = hex_value(ch);
                if (h < 0) return fail(i, "only hexadecimal digits may stand between { and }");
                if (nibble < 0) nibble = h;
                else {
                    t.raw.push_back(uint8_t(nibble * 16 + h));
                    nibble = -1;
                }
                ++i;
            }
            if (!closed) return fail(start, "raw bytes without closing }");
            if (nibble >= 0) return fail(start, "odd number of hexadecimal digits");
            push(std::move(t), start);
            continue;
        }
        bool matched = false;
        for (const char* p : kPuncts) {
            const size_t n = std::strlen(p);
            // compare shortens the piece at the end of the source, so a longer entry simply fails
            // to match there.
            if (src.compare(i, n, p) == 0) {
                Token t;
                t.kind = Tok::Punct;
                t.text = p;
                if (t.text == "(" || t.text == "[") ++depth;
                // Depth stops at zero. If an extra closing bracket took it to -1, the next opening
                // one would only bring it back to 0 and its lines would no longer be joined.
                if ((t.text == ")" || t.text == "]") && depth > 0) --depth;
                push(std::move(t), start);
                i += n;
                matched = true;
                break;
            }
        }
        if (!matched) return fail(i, std::string("unexpected character '") + char(c) + "'");
    }
    // The last statement gets its Newline even without a final line end or with a bracket still
    // open. A source without tokens yields just End.
    if (!out.empty() && out.back().kind != Tok::Newline) {
        Token t;
        t.kind = Tok::Newline;
        push(t, i);
    }
    Token end;
    end.kind = Tok::End;
    push(end, i);
    return true;
}

std::string quote_text(const std::string& sjis) {
    std::string out = "\"";
    size_t i = 0;
    while (i < sjis.size()) {
        const uint8_t c = uint8_t(sjis[i]);
        if (c >= 0x80) {
            // Convert the longest run of valid double-byte or katakana
            // characters; bytes that do not convert are written as \xNN.
            size_t n = is_sjis_lead(c) ? 2 : 1;
            std::string conv;
            // Both bytes are taken together because the second may look like ASCII: in 83 5C the
            // 5C is no backslash and must not be escaped. A lead byte at the very end fails the
            // size check and is written as an escape.
            if (i + n <= sjis.size() && cp932_to_utf8_strict(sjis.substr(i, n), conv)) {
                std::string back;
                // Code page 932 has more than one code for some characters. Converting back finds
                // those that would return as different bytes, and they are escaped instead.
                if (utf8_to_cp932_strict(conv, back) && back == sjis.substr(i, n)) {
                    out += conv;
                    i += n;
                    continue;
                }
            }
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
            // Only one byte is used up, so the second byte of a rejected pair is looked at again
            // on its own: 83 22 becomes \x83 followed by \".
            ++i;
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02X", c);
                    out += buf;
                } else
                    out += char(c);
        }
        ++i;
    }
    out += '"';
    return out;
}

}  // namespace qz::asmtext
