/*
 * Splits a command line in a single pass, collecting bytes into the current argument and closing
 * it at an unquoted blank or at the end of the text.
 */
#include "saves/windows_arguments.h"

#include "base/sjis.h"

namespace qz {

std::vector<std::string> split_windows_arguments(std::string_view s) {
    std::vector<std::string> args;
    std::string current;
    bool in_argument = false;
    bool in_quotes = false;
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const char c = s[i];
        // Both bytes are taken together before any other test, because the second may equal a
        // backslash.
        if (is_sjis_lead(c) && i + 1 < n) {
            current.append(s.substr(i, 2));
            in_argument = true;
            i += 2;
            continue;
        }
        if ((c == ' ' || c == '\t') && !in_quotes) {
            if (in_argument) args.push_back(std::move(current));
            current.clear();
            in_argument = false;
            ++i;
            continue;
        }
        // Set even for a bare quote, so "" yields an empty argument instead of none.
        in_argument = true;
        if (c == '\\') {
            size_t k = 0;
            while (i + k < n && s[i + k] == '\\') ++k;
            if (i + k < n && s[i + k] == '"') {
                // Three backslashes and a quote give one backslash and a literal quote; two give
                // one backslash, and the quote then opens or closes quoting.
                current.append(k / 2, '\\');
                if (k % 2 == 1) {
                    current.push_back('"');
                    i += k + 1;
                } else {
                    i += k;  // the quote is a delimiter, handled next
                }
            } else {
                current.append(k, '\\');
                i += k;
            }
            continue;
        }
        if (c == '"') {
            if (in_quotes && i + 1 < n && s[i + 1] == '"') {
                current.push_back('"');
                i += 2;
                continue;
            }
            in_quotes = !in_quotes;
            ++i;
            continue;
        }
        current.push_back(c);
        ++i;
    }
    if (in_argument) args.push_back(std::move(current));
    return args;
}

}  // namespace qz
