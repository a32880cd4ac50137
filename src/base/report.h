// The one entry point through which every subsystem reports a numbered
// error. The script runtime's error reporter installs itself at start-up;
// before that (and in unit tests) reports are kept in a list and printed
// to stderr.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

// One printf-style argument of a report: an integer (%d, %u, %x, %c) or a
// Shift-JIS text (%s).
struct ReportArg {
    enum class Kind { Int, Text } kind;
    int64_t i = 0;
    std::string s;
    ReportArg(int v) : kind(Kind::Int), i(v) {}
    ReportArg(long v) : kind(Kind::Int), i(v) {}
    ReportArg(long long v) : kind(Kind::Int), i(v) {}
    ReportArg(unsigned v) : kind(Kind::Int), i(v) {}
    ReportArg(unsigned long v) : kind(Kind::Int), i(static_cast<int64_t>(v)) {}
    ReportArg(unsigned long long v) : kind(Kind::Int), i(static_cast<int64_t>(v)) {}
    ReportArg(const char* v) : kind(Kind::Text), s(v ? v : "") {}
    ReportArg(std::string_view v) : kind(Kind::Text), s(v) {}
    ReportArg(const std::string& v) : kind(Kind::Text), s(v) {}
};

struct ErrorReport {
    int number = 0;
    bool fatal = false;
    bool with_location = false;
    std::vector<ReportArg> args;
};

using ErrorReporter = std::function<void(const ErrorReport&)>;

// Installs the reporter (nullptr restores the default list-and-stderr one).
void set_error_reporter(ErrorReporter reporter);

// The four reporting calls: with or without the script location, with or
// without arguments (an empty list means none).
void report_error_at(int number, bool fatal, std::initializer_list<ReportArg> args = {});
void report_error(int number, bool fatal, std::initializer_list<ReportArg> args = {});
void dispatch_report(const ErrorReport& report);

// How many reports were dispatched since the program started (or since
// reset_report_counts), in all and of them fatal ones.
size_t report_count();
size_t fatal_report_count();
void reset_report_counts();

// Reports seen by the default reporter, for tests and early start-up.
const std::vector<ErrorReport>& default_reports();
void clear_default_reports();

// Formats a printf-style Shift-JIS text with typed arguments. Conversions
// %d %i %u %x %X %c %s %% with flags, width and precision are understood.
// When the conversions do not match the arguments in number or kind, the
// text is returned unformatted: format texts come from game files and must
// never be handed to printf.
std::string format_message(std::string_view format, const std::vector<ReportArg>& args);

}  // namespace qz
