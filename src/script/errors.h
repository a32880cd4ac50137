// The script runtime's error reporter. Every numbered report goes through
// base/report.h; this reporter looks the text up (the built-in texts, then
// the message file qze.qbn), formats it safely with the report's
// arguments, puts the script file and line in front when the report has a
// location, applies the fatal flag and shows the error dialog once per run.
// Headless runs write each report to stderr instead, one line each:
//   file:line: error NNNNNN: text
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/report.h"

namespace qz {

inline constexpr int kDialogEditButton = 1033;
inline constexpr int kDialogExitButton = 1034;
// Reports kept for the state dump; later ones are counted, not kept.
inline constexpr size_t kMaxKeptReports = 1000;
// The composed text is cut (at a character boundary) beyond this size.
inline constexpr size_t kMaxErrorText = 4095;

struct ReportedError {
    int number = 0;
    bool fatal = false;
    std::string text;  // the formatted message without the location header (Shift-JIS)
    std::string file;  // script file (Shift-JIS), empty without location
    int line = 0;
};

// What the error dialog shows.
struct ErrorDialog {
    std::string title;  // Shift-JIS
    std::string text;   // with the location header (Shift-JIS)
    bool show_edit = false;     // debug mode
    bool edit_enabled = false;  // the script file is known
};

// Installs the reporter through set_error_reporter() and registers the
// "errors" section of the state dump.
void install_error_reporter();

// The unformatted text of a message number: a built-in text, else the first
// qze.qbn entry with that number, else the internal-error text.
std::string lookup_message(int number);

// Handles one report (what the installed reporter calls).
void handle_error_report(const ErrorReport& report);

// Reports handled so far in this run, oldest first.
std::vector<ReportedError> reported_errors();
size_t reported_error_count();

// The location of the last report with location (none after a report
// without one, whose line is then 1).
std::optional<std::string> error_file();
int error_line();

void set_dialog_title(std::string_view title);
std::string dialog_title();
bool dialog_shown();

// How the dialog is shown. The default uses the platform's message box,
// and writes to stderr only when the platform is headless. Returns the
// button chosen (kDialogEditButton or kDialogExitButton).
using ErrorDialogHook = std::function<int(const ErrorDialog&)>;
void set_error_dialog_hook(ErrorDialogHook hook);  // nullptr: default

// How the editor is started (program, arguments); the default starts it
// through the platform's process launcher, never through a shell.
using EditorLauncher = std::function<bool(const std::string& program, const std::vector<std::string>& args)>;
void set_editor_launcher(EditorLauncher launcher);  // nullptr: default

// The arguments that open `path` at `line` in the editor program named
// `program` (any path; its file name decides, without regard to case).
std::vector<std::string> editor_arguments(std::string_view program, int line, const std::string& path);

// Opens the script file of the last located error in the user's editor
// ($VISUAL, $EDITOR, else the desktop's opener). The file must lie inside
// the project folder. False when nothing was started.
bool open_error_in_editor();

// Forgets every report and the dialog state (tests; a relaunch).
void reset_error_reporter_state();

}  // namespace qz
