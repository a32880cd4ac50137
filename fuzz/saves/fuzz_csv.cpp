// Feeds arbitrary bytes to the CSV field rules of CSV_READ, in both modes,
// and checks what every script relies on: no field is longer than the
// limit, and the count mode counts one more than the fields it scans.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "saves/csv_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    int64_t fields = 0;
    qz::split_csv_fields(text, [&](std::string_view f) {
        if (f.size() > qz::kMaxCsvField) std::abort();
        // A field is a piece of the text it was read from.
        if (!f.empty() && (f.data() < text.data() || f.data() + f.size() > text.data() + text.size())) std::abort();
        ++fields;
    });
    if (qz::count_csv_fields(text) != fields + 1) std::abort();
    return 0;
}
