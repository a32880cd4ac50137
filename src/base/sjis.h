// Shift-JIS (code page 932) helpers. Text stays Shift-JIS bytes inside the
// runtime; every byte-wise walk steps over the trail byte of a double-byte
// character so that a trail byte equal to '\', '/' or a letter is never
// altered.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qz {

// Lead bytes of code page 932: 0x81-0x9F and 0xE0-0xFC.
inline constexpr bool is_sjis_lead(uint8_t b) {
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}
inline bool is_sjis_lead(char c) { return is_sjis_lead(static_cast<uint8_t>(c)); }

// Length in bytes of the character starting at s[i] (1 or 2; 1 when a lead
// byte is the last byte of the text).
inline size_t sjis_char_length(std::string_view s, size_t i) {
    return (is_sjis_lead(s[i]) && i + 1 < s.size()) ? 2 : 1;
}

// ASCII capitals to lower case; double-byte characters are left alone.
void to_lower_ascii(std::string& s);
std::string to_lower_ascii_copy(std::string_view s);

// Replaces every single-byte `from` by `to`, stepping over double-byte
// characters.
void replace_byte_sjis(std::string& s, char from, char to);
inline void backslash_to_slash(std::string& s) { replace_byte_sjis(s, '\\', '/'); }
inline void slash_to_backslash(std::string& s) { replace_byte_sjis(s, '/', '\\'); }

// Position of the last single-byte `c`, double-byte aware; npos if none.
size_t find_last_sjis(std::string_view s, char c);

// Conversions at the operating-system boundary, through iconv's CP932 table
// (NEC and IBM extension rows included). Invalid input is replaced by '?'
// (to CP932) or U+FFFD (to UTF-8) so a bad byte never loses the rest.
std::string cp932_to_utf8(std::string_view s);
std::string utf8_to_cp932(std::string_view s);
// Strict forms: false when any character cannot be converted.
bool cp932_to_utf8_strict(std::string_view s, std::string& out);
bool utf8_to_cp932_strict(std::string_view s, std::string& out);

}  // namespace qz
