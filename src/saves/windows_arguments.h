// The parameters text of a program started by a script, split into an
// argument list by the rules Windows programs use for their command line:
// blanks and tabs separate arguments outside double quotes; backslashes are
// literal except before a double quote, where each pair gives one backslash
// and an odd one makes the quote literal; "" inside quotes is one literal
// quote. The text is Shift-JIS: the second byte of a double-byte character
// is never taken for a backslash, a quote or a blank.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace qz {

std::vector<std::string> split_windows_arguments(std::string_view text);

}  // namespace qz
