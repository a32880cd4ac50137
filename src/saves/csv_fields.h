// The comma-separated text that CSV_READ reads: fields split at commas
// outside quotes, lines ended by CR LF, CR or LF, leading blanks dropped.
// Quote marks stay in the field text. Double-byte characters are taken
// whole, so their second byte never acts as a comma or a quote.
#pragma once
#include <cstdint>
#include <functional>
#include <string_view>

namespace qz {

// Longest field a script receives, in bytes; a longer one is cut at a
// character boundary.
inline constexpr size_t kMaxCsvField = 4095;

// Calls `emit` with every field of `text` in order (the read mode, which
// appends a CR LF to the file first).
void split_csv_fields(std::string_view text, const std::function<void(std::string_view field)>& emit);

// The count mode: 1, plus 1 for every separating comma, plus at every line
// end 1 when the line held a separating comma and 1 when it held nothing but
// blanks, tabs and quote marks.
int64_t count_csv_fields(std::string_view text);

}  // namespace qz
