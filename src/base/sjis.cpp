#include "base/sjis.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace qz {

void to_lower_ascii(std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) {
        uint8_t b = static_cast<uint8_t>(s[i]);
        if (is_sjis_lead(b)) {
            ++i;
        } else if (b >= 'A' && b <= 'Z') {
            s[i] = static_cast<char>(b + 32);
        }
    }
}

std::string to_lower_ascii_copy(std::string_view s) {
    std::string r(s);
    to_lower_ascii(r);
    return r;
}

void replace_byte_sjis(std::string& s, char from, char to) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (is_sjis_lead(s[i])) {
            ++i;
        } else if (s[i] == from) {
            s[i] = to;
        }
    }
}

size_t find_last_sjis(std::string_view s, char c) {
    size_t found = std::string_view::npos;
    for (size_t i = 0; i < s.size(); ++i) {
        if (is_sjis_lead(s[i])) {
            ++i;
        } else if (s[i] == c) {
            found = i;
        }
    }
    return found;
}

namespace {

// Runs iconv over the whole input. With `strict`, stops at the first bad
// sequence and reports failure; otherwise writes `replacement` for it and
// skips one input byte.
bool convert(const char* to, const char* from, std::string_view in, std::string& out, bool strict,
             std::string_view replacement) {
    out.clear();
    // Both encodings keep the 7-bit range as it is, and most names are
    // plain ASCII: those need no converter (opening one costs far more than
    // the copy).
    if (std::all_of(in.begin(), in.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        out.assign(in);
        return true;
    }
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    std::string buf;
    buf.resize(in.size() * 4 + 16);
    bool ok = true;
    while (src_left > 0) {
        char* dst = buf.data();
        size_t dst_left = buf.size();
        size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
        out.append(buf.data(), buf.size() - dst_left);
        if (r != static_cast<size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        // EILSEQ or EINVAL: an invalid or truncated sequence.
        ok = false;
        if (strict) break;
        out.append(replacement);
        ++src;
        --src_left;
    }
    iconv_close(cd);
    return ok;
}

}  // namespace

std::string cp932_to_utf8(std::string_view s) {
    std::string out;
    convert("UTF-8", "CP932", s, out, false, "\xEF\xBF\xBD");
    return out;
}

std::string utf8_to_cp932(std::string_view s) {
    std::string out;
    convert("CP932", "UTF-8", s, out, false, "?");
    return out;
}

bool cp932_to_utf8_strict(std::string_view s, std::string& out) {
    return convert("UTF-8", "CP932", s, out, true, {});
}

bool utf8_to_cp932_strict(std::string_view s, std::string& out) {
    return convert("CP932", "UTF-8", s, out, true, {});
}

}  // namespace qz
