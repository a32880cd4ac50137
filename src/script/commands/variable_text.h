// Shift-JIS text helpers of the variable commands: character counts,
// full-width and half-width forms, case conversion and the text-to-number
// rule of the convert operation.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qz {

// Characters in a text, a double-byte character counting one.
size_t count_sjis_chars(std::string_view s);
// Byte offset after skipping `chars` characters; false when the text ends
// before that.
bool skip_sjis_chars(std::string_view s, int64_t chars, size_t& offset);
// Single-byte characters (ASCII and half-width katakana) to their
// double-byte forms; the result keeps at most 4095 bytes.
std::string to_full_width(std::string_view s);
// Double-byte characters that have a single-byte form to that byte.
std::string to_half_width(std::string_view s);
// ASCII letters only, or also the full-width Latin letters of the code page.
void change_case(std::string& s, bool upper, bool double_byte_aware);
// "0x" and 1-16 hexadecimal digits, or digits, '.' and '-' only (a '.'
// makes it a float). False for any other text.
bool text_to_number(std::string_view t, bool& is_float, int64_t& i, double& f);

}  // namespace qz
