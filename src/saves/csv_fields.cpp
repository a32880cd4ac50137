#include "saves/csv_fields.h"

#include "base/sjis.h"

namespace qz {

namespace {

// One scan serves both modes: `on_field` receives each emitted field.
template <typename OnField>
void scan(std::string_view text, OnField&& on_field) {
    bool double_quote = false;
    bool single_quote = false;  // carries over to the next line
    size_t field_start = 0;
    bool field_has_content = false;  // a character other than blanks, tabs, quotes
    bool line_has_comma = false;
    bool line_only_blank = true;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (is_sjis_lead(c) && i + 1 < n) {
            field_has_content = true;
            line_only_blank = false;
            i += 2;
            continue;
        }
        if (c == '\r' || c == '\n') {
            const size_t line_end = i;
            i += (c == '\r' && i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
            if (line_has_comma)
                on_field(text.substr(field_start, line_end - field_start), true);
            else if (line_only_blank)
                on_field(std::string_view(), false);
            double_quote = false;
            field_start = i;
            field_has_content = false;
            line_has_comma = false;
            line_only_blank = true;
            continue;
        }
        if (c == ',' && !double_quote && !single_quote) {
            on_field(text.substr(field_start, i - field_start), true);
            line_has_comma = true;
            line_only_blank = false;
            ++i;
            field_start = i;
            field_has_content = false;
            continue;
        }
        if (c == '"') {
            double_quote = !double_quote;
        } else if (c == '\'') {
            single_quote = !single_quote;
        } else if (c == ' ' || c == '\t') {
            if (!field_has_content) field_start = i + 1;
        } else {
            field_has_content = true;
            line_only_blank = false;
        }
        ++i;
    }
}

std::string_view cut_field(std::string_view f) {
    if (f.size() <= kMaxCsvField) return f;
    size_t end = 0;
    while (end < f.size()) {
        size_t len = sjis_char_length(f, end);
        if (end + len > kMaxCsvField) break;
        end += len;
    }
    return f.substr(0, end);
}

}  // namespace

void split_csv_fields(std::string_view text, const std::function<void(std::string_view field)>& emit) {
    scan(text, [&](std::string_view field, bool) { emit(cut_field(field)); });
}

int64_t count_csv_fields(std::string_view text) {
    int64_t count = 1;
    // A comma adds one when it is seen and the line end after it one more;
    // an empty line adds one at its end.
    scan(text, [&](std::string_view, bool) { ++count; });
    return count;
}

}  // namespace qz
