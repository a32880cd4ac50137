/*
 * Counts each report, then hands it to the installed reporter or, when there is none, stores it in
 * a list and prints a line to stderr. Both report_error and report_error_at build an ErrorReport
 * and go through dispatch_report. One mutex guards the reporter and additions to the list, while
 * the counters are atomics and need no lock. format_message stands apart: it uses none of this
 * state and turns a format text and typed arguments into a string.
 */
#include "base/report.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace qz {

namespace {
std::mutex g_report_mutex;
ErrorReporter g_reporter;
std::vector<ErrorReport> g_default_reports;
std::atomic<size_t> g_report_count{0};
std::atomic<size_t> g_fatal_report_count{0};
}  // namespace

size_t report_count() { return g_report_count.load(); }
size_t fatal_report_count() { return g_fatal_report_count.load(); }
// Leaves the stored default reports alone; clear_default_reports empties those.
void reset_report_counts() {
    g_report_count.store(0);
    g_fatal_report_count.store(0);
}

// A dispatch that has already copied the old reporter may still call it after this returns.
void set_error_reporter(ErrorReporter reporter) {
    std::lock_guard<std::mutex> lock(g_report_mutex);
    g_reporter = std::move(reporter);
}

void dispatch_report(const ErrorReport& report) {
    ++g_report_count;
    if (report.fatal) ++g_fatal_report_count;
    ErrorReporter reporter;
    {
        // The reporter is copied under the lock and called after its release: the mutex is not
        // recursive, so a reporter that reports an error itself would otherwise lock it twice.
        std::lock_guard<std::mutex> lock(g_report_mutex);
        reporter = g_reporter;
        if (!reporter) {
            g_default_reports.push_back(report);
        }
    }
    if (reporter) {
        reporter(report);
        return;
    }
    std::fprintf(stderr, "error %06d%s\n", report.number, report.fatal ? " (fatal)" : "");
}

void report_error_at(int number, bool fatal, std::initializer_list<ReportArg> args) {
    dispatch_report(ErrorReport{number, fatal, true, std::vector<ReportArg>(args)});
}

void report_error(int number, bool fatal, std::initializer_list<ReportArg> args) {
    dispatch_report(ErrorReport{number, fatal, false, std::vector<ReportArg>(args)});
}

const std::vector<ErrorReport>& default_reports() { return g_default_reports; }

void clear_default_reports() {
    std::lock_guard<std::mutex> lock(g_report_mutex);
    g_default_reports.clear();
}

std::string format_message(std::string_view format, const std::vector<ReportArg>& args) {
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(format[i]);
        // A lead byte is copied together with its follower, so the follower is never taken for a
        // conversion; a lead byte at the end of the text goes alone.
        if ((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC)) {
            out.push_back(format[i]);
            if (i + 1 < format.size()) out.push_back(format[++i]);
            continue;
        }
        if (c != '%') {
            out.push_back(format[i]);
            continue;
        }
        // Parse one conversion: flags, width, precision, length, type.
        size_t j = i + 1;
        std::string spec = "%";
        while (j < format.size() && std::string_view("-+ #0").find(format[j]) != std::string_view::npos)
            spec.push_back(format[j++]);
        // At most three digits, so a padded number fits buf. In %1000d the fourth digit is then
        // read as the type and the text comes back unformatted.
        int digits = 0;
        while (j < format.size() && format[j] >= '0' && format[j] <= '9' && digits < 3) spec.push_back(format[j++]), ++digits;
        if (j < format.size() && format[j] == '.') {
            spec.push_back(format[j++]);
            digits = 0;
            while (j < format.size() && format[j] >= '0' && format[j] <= '9' && digits < 3) spec.push_back(format[j++]), ++digits;
        }
        while (j < format.size() && (format[j] == 'l' || format[j] == 'h' || format[j] == 'I' || format[j] == '6' || format[j] == '4')) ++j;
        if (j >= format.size()) return std::string(format);
        char type = format[j];
        if (type == '%') {
            out.push_back('%');
            i = j;
            continue;
        }
        bool wants_text = type == 's';
        bool wants_int = std::string_view("diuxXc").find(type) != std::string_view::npos;
        if ((!wants_text && !wants_int) || next >= args.size()) return std::string(format);
        const ReportArg& a = args[next++];
        if (wants_text != (a.kind == ReportArg::Kind::Text)) return std::string(format);
        char buf[4200];
        if (wants_text) {
            spec.push_back('s');
            std::snprintf(buf, sizeof buf, spec.c_str(), a.s.c_str());
        } else if (type == 'c') {
            spec.push_back('c');
            std::snprintf(buf, sizeof buf, spec.c_str(), static_cast<int>(a.i));
        } else {
            // Length letters in the text were skipped, because the integer is passed as 64 bits:
            // %5d and %I64d become %5lld and %lld.
            spec += "ll";
            spec.push_back(type);
            std::snprintf(buf, sizeof buf, spec.c_str(), static_cast<long long>(a.i));
        }
        out += buf;
        i = j;
    }
    // Arguments beyond the conversions are ignored, as printf does.
    return out;
}

}  // namespace qz
