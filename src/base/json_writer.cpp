/*
 * Appends JSON text to one string while a stack of open containers decides where commas and line
 * breaks go. Each value, containers included, passes through before_value, which writes the
 * separator. Inside an object, key writes the separator instead and sets after_key_, so the value
 * that follows adds none. An end call must match the container on top of the stack; otherwise it
 * is ignored.
 */
#include "base/json_writer.h"

#include <cmath>
#include <cstdio>

#include "base/sjis.h"

namespace qz {

// The depth is the size of the stack, so the stack must be up to date before the call: two open
// containers with indent 2 give 4 spaces.
void JsonWriter::newline() {
    if (indent_ <= 0) return;
    out_.push_back('\n');
    out_.append(stack_.size() * static_cast<size_t>(indent_), ' ');
}

void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) {
        wrote_root_ = true;
        return;
    }
    Level& top = stack_.back();
    if (top.has_items) out_.push_back(',');
    top.has_items = true;
    newline();
}

void JsonWriter::begin_object() {
    before_value();
    out_.push_back('{');
    stack_.push_back({true});
}

void JsonWriter::begin_array() {
    before_value();
    out_.push_back('[');
    stack_.push_back({false});
}

void JsonWriter::end_object() {
    if (stack_.empty() || !stack_.back().is_object) return;
    // The level is popped before the line break so that the brace lines up with its opener; an
    // empty object stays {} on one line.
    bool had = stack_.back().has_items;
    stack_.pop_back();
    if (had) newline();
    out_.push_back('}');
}

void JsonWriter::end_array() {
    if (stack_.empty() || stack_.back().is_object) return;
    bool had = stack_.back().has_items;
    stack_.pop_back();
    if (had) newline();
    out_.push_back(']');
}

void JsonWriter::key(std::string_view name) {
    // Outside an object a key is dropped without setting after_key_, so the next value is
    // separated as usual.
    if (stack_.empty() || !stack_.back().is_object) return;
    Level& top = stack_.back();
    if (top.has_items) out_.push_back(',');
    top.has_items = true;
    newline();
    write_string(name);
    out_.append(indent_ > 0 ? ": " : ":");
    after_key_ = true;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid
// (overlong forms, surrogates and code points above U+10FFFF included).
static size_t utf8_sequence(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    size_t n;
    uint32_t cp;
    // C0 and C1 could only begin overlong two-byte forms, so the range starts at C2.
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 80 80 decodes to 0, and F4 90 80 80 to
    // 0x110000.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return n;
}

void JsonWriter::write_string(std::string_view s) {
    out_.push_back('"');
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            size_t n = utf8_sequence(s, i);
            if (n == 0) {
                // One bad byte gives one replacement character and the scan resumes at the very
                // next byte, so E3 41 keeps its 'A'.
                out_.append("\xEF\xBF\xBD");
                ++i;
            } else {
                out_.append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"': out_.append("\\\""); break;
            case '\\': out_.append("\\\\"); break;
            case '\n': out_.append("\\n"); break;
            case '\r': out_.append("\\r"); break;
            case '\t': out_.append("\\t"); break;
            case '\b': out_.append("\\b"); break;
            case '\f': out_.append("\\f"); break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out_.append(buf);
                } else {
                    out_.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out_.push_back('"');
}

void JsonWriter::value(std::string_view utf8) {
    before_value();
    write_string(utf8);
}

void JsonWriter::value_sjis(std::string_view sjis) {
    before_value();
    write_string(cp932_to_utf8(sjis));
}

void JsonWriter::value(bool b) {
    before_value();
    out_.append(b ? "true" : "false");
}

void JsonWriter::write_int(long long v) {
    before_value();
    out_.append(std::to_string(v));
}

void JsonWriter::write_uint(unsigned long long v) {
    before_value();
    out_.append(std::to_string(v));
}

void JsonWriter::value(double v) {
    before_value();
    if (!std::isfinite(v)) {
        out_.append("null");
        return;
    }
    char buf[32];
    // 17 significant digits are enough to read the same double back, and the longest result, about
    // 24 characters, fits the buffer.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    std::string t(buf);
    // Keep the number recognisably floating-point.
    if (t.find_first_of(".eE") == std::string::npos) t.append(".0");
    out_.append(t);
}

void JsonWriter::null() {
    before_value();
    out_.append("null");
}

}  // namespace qz
