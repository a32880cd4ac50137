#include "script/errors.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/json_writer.h"
#include "base/licence.h"
#include "base/runtime_state.h"
#include "base/sjis.h"
#include "base/state_dump.h"
#include "platform/platform.h"
#include "script/script_set.h"
#include "script/task.h"

namespace qz {

namespace {

// Built-in texts, written here in UTF-8 and converted to Shift-JIS once.
struct BuiltIn {
    int number;
    const char* utf8;
};

constexpr BuiltIn kBuiltIns[] = {
    {100010, "メモリ不足です。"},
    {104010, "[%s]ファイルを\n読み込めませんでした。"},
    {104030, "メモリ不足のため[%s]ファイルを\n読み込めませんでした。"},
    {104060, "[%s]ファイルが\n存在しません。"},
    {104100, "パックファイル中に破損ファイルが見つかりました。\n\nPacFile = %s\nFile = %s"},
    {104110, "フォルダの数が多すぎます。"},
    {104111, "フォルダの階層が深すぎます。"},
    {104120, "パックファイル仕様が現在の仕様と一致しません。\n\n[%s]"},
    {104130, "パックファイルを同時に扱えるのは %d 個までです。"},
    {104140, "パックファイル内に含まれるファイルが、合計 %d 個を超えました。"},
    {104150, "パックファイル内のファイル\n[%s]が\n重複しています。"},
    {106010, "メモリ不足により\n[%s]ファイルを展開出来ませんでした。"},
    {900040, "[内部エラー]\n\nバッファ不足により\n[%s]ファイルを展開出来ませんでした。"},
    {901040, "[内部エラー]\n\nパックファイル[%s]が\nオープンできませんでした。"},
};

// Errors that start-up can report before the message file of the compiled
// set has been read (the sound device is set up before the scripts load).
// The message file's own text wins when it has one; without these the
// player would be told of an internal error instead of what happened.
constexpr BuiltIn kStartUpTexts[] = {
    {110010, "サウンドデバイスを初期化できませんでした。\nサウンドを使わずに続けます。"},
};

constexpr const char* kUnknownNumberText =
    "[内部エラー]\n\nエラー文字列の指定ミスです。\nシステム開発者までお問い合わせください。";
constexpr const char* kLocationHeader = "[対象ファイル]\n%s\n\n[場所]\n%d 行目\n\n[内容]\n\n";
constexpr const char* kDefaultTitle = "ORVAN Debug Info.";
constexpr const char* kEditLabel = "編集(E)";
constexpr const char* kExitLabel = "終了(X)";
// The editor button keeps the dialog open; this many openings at most, so a
// dialog that always answers "edit" cannot hold the program forever.
constexpr int kMaxEditorOpenings = 16;

const std::string& sjis(const char* utf8) {
    static std::mutex m;
    static std::vector<std::pair<const char*, std::string>> cache;
    std::lock_guard<std::mutex> lock(m);
    for (auto& [k, v] : cache)
        if (k == utf8) return v;
    cache.emplace_back(utf8, utf8_to_cp932(utf8));
    return cache.back().second;
}

struct ReporterState {
    std::mutex mutex;
    std::vector<ReportedError> kept;
    size_t total = 0;
    std::optional<std::string> error_file;
    int error_line = 1;
    bool dialog_shown = false;
    std::string dialog_title;
    ErrorDialogHook dialog_hook;
    EditorLauncher editor_launcher;
};

ReporterState& state() {
    static ReporterState s;
    return s;
}

// Cuts a Shift-JIS text to at most `limit` bytes without splitting a
// double-byte character.
std::string clip(std::string s, size_t limit) {
    if (s.size() <= limit) return s;
    size_t n = 0;
    while (n < s.size()) {
        size_t len = sjis_char_length(s, n);
        if (n + len > limit) break;
        n += len;
    }
    s.resize(n);
    return s;
}

bool platform_is_headless() { return std::string_view(platform().name()) == "headless"; }

std::string one_line_utf8(const std::string& sjis_text) {
    std::string u = cp932_to_utf8(sjis_text);
    for (char& c : u)
        if (c == '\n' || c == '\r') c = ' ';
    return u;
}

int default_dialog(const ErrorDialog& d) {
    MessageBoxRequest req;
    req.caption = d.title;
    req.text = d.text;
    req.icon = MessageBoxIcon::Error;
    req.owner = platform().main_window();
    if (d.show_edit && d.edit_enabled) {
        // In debug mode with a known file the edit button is the default;
        // Escape still ends the dialog. A message box cannot show a
        // disabled button, so without a file the edit button is left out.
        req.buttons.push_back(MessageBoxButton{kDialogEditButton, sjis(kEditLabel), true, false});
        req.buttons.push_back(MessageBoxButton{kDialogExitButton, sjis(kExitLabel), false, true});
    } else {
        req.buttons.push_back(MessageBoxButton{kDialogExitButton, sjis(kExitLabel), true, true});
    }
    return platform().message_box(req);
}

std::string basename_lower(std::string_view program) {
    size_t cut = program.find_last_of("/\\");
    std::string name(cut == std::string_view::npos ? program : program.substr(cut + 1));
    to_lower_ascii(name);
    return name;
}

// Splits an editor setting such as "code --wait" into words; double quotes
// group words with spaces. Nothing else is interpreted.
std::vector<std::string> split_words(std::string_view s) {
    std::vector<std::string> words;
    std::string cur;
    bool in_quotes = false, have = false;
    for (char c : s) {
        if (c == '"') {
            in_quotes = !in_quotes;
            have = true;
        } else if (!in_quotes && (c == ' ' || c == '\t')) {
            if (have) words.push_back(cur);
            cur.clear();
            have = false;
        } else {
            cur.push_back(c);
            have = true;
        }
    }
    if (have) words.push_back(cur);
    return words;
}

// The script list is held in record order; the number of each record says
// which script it names.
std::string script_file_name(uint32_t script_no) {
    const auto& scripts = script_set().scripts;
    if (script_no < scripts.size() && scripts[script_no].number == script_no) return scripts[script_no].name;
    for (const ScriptListEntry& e : scripts)
        if (e.number == script_no) return e.name;
    return script_no < scripts.size() ? scripts[script_no].name : std::string();
}

bool default_launch(const std::string& program, const std::vector<std::string>& args) {
    return platform().processes().launch(program, args) > 0;
}

}  // namespace

std::string lookup_message(int number) {
    if (number == kLicenceMessageNumber) return licence_text();
    for (const BuiltIn& b : kBuiltIns)
        if (b.number == number) return sjis(b.utf8);
    for (const auto& [n, text] : script_set().messages)
        if (n == number) return text;
    for (const BuiltIn& b : kStartUpTexts)
        if (b.number == number) return sjis(b.utf8);
    return sjis(kUnknownNumberText);
}

std::vector<std::string> editor_arguments(std::string_view program, int line, const std::string& path) {
    std::string name = basename_lower(program);
    std::string l = std::to_string(line);
    // Editors of the original platform, with the line options they take.
    if (name == "apsaly.exe" || name == "oseditor2.exe") return {"/j" + l, path};
    if (name == "emeditor.exe") return {path, "/l", l};
    if (name == "ginnie.exe" || name == "ginniefe.exe" || name == "jcref.exe") return {path, "/r" + l};
    if (name == "jmedit2.exe") return {path + "/" + l};
    if (name == "k2editor.exe" || name == "wzeditor.exe") return {path, "/j" + l};
    if (name == "miw.exe") return {path + "+" + l};
    if (name == "otbedit.exe") return {path, "/r" + l};
    if (name == "qxw32.exe") return {"-J" + l, path};
    if (name == "tepa.exe" || name == "hidemaru.exe") return {"/j" + l, path};
    if (name == "terapad.exe") return {"/jl=" + l, path};
    if (name == "whinny.exe") return {path + "/" + l};
    if (name == "sakura.exe") return {path, "-Y=" + l};
    // Editors of this platform.
    static const char* plus_line[] = {"vi", "vim", "nvim", "gvim", "nano", "emacs", "emacsclient", "micro",
                                      "joe", "jed", "mcedit", "gedit", "kak", "ne", "pluma", "xed", "vis"};
    for (const char* e : plus_line)
        if (name == e) return {"+" + l, path};
    if (name == "code" || name == "codium" || name == "code-oss") return {"-g", path + ":" + l};
    if (name == "kate" || name == "kwrite") return {"-l", l, path};
    if (name == "subl" || name == "sublime_text" || name == "zed") return {path + ":" + l};
    return {path};
}

bool open_error_in_editor() {
    std::optional<std::string> file;
    int line;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        file = state().error_file;
        line = state().error_line;
    }
    if (!file || file->empty()) return false;
    const RuntimeState& rs = runtime_state();
    std::string project = rs.project_folder_native;
    if (project.empty()) project = rs.module_folder_native;
    if (project.empty()) return false;
    std::string relative = *file;
    backslash_to_slash(relative);
    std::string utf8;
    if (!cp932_to_utf8_strict(relative, utf8)) return false;
    FileSystem& fs = platform().files();
    std::string root = fs.canonical_path(project);
    std::string target = fs.canonical_path(project + "/" + utf8);
    // The script name comes from a game file: only a file inside the project
    // folder may be opened.
    if (root.empty() || target.empty() || target.size() <= root.size() + 1 ||
        target.compare(0, root.size(), root) != 0 || target[root.size()] != '/' || !fs.is_regular_file(target))
        return false;

    std::vector<std::string> command;
    for (const char* var : {"VISUAL", "EDITOR"}) {
        const char* v = std::getenv(var);
        if (v && *v) {
            command = split_words(v);
            if (!command.empty()) break;
        }
    }
    std::vector<std::string> args;
    if (command.empty()) {
        command = {"xdg-open"};
        args = {target};
    } else {
        args.assign(command.begin() + 1, command.end());
        std::vector<std::string> tail = editor_arguments(command[0], line, target);
        args.insert(args.end(), tail.begin(), tail.end());
    }
    EditorLauncher launcher;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        launcher = state().editor_launcher;
    }
    return launcher ? launcher(command[0], args) : default_launch(command[0], args);
}

void handle_error_report(const ErrorReport& report) {
    std::string body = clip(format_message(lookup_message(report.number), report.args), kMaxErrorText);

    // The location: the current task's script file and the source line of
    // the instruction being run.
    std::optional<std::string> file;
    int line = 1;
    if (report.with_location) {
        const ScriptSet& set = script_set();
        const SchedulerState& ss = scheduler_state();
        const Task* task = ss.current_task;
        if (task && !set.scripts.empty()) {
            file = script_file_name(task->script_no);
            line = 0;
            const ScriptBody* body = task->body;
            if (body && ss.current_pc >= 0 && static_cast<size_t>(ss.current_pc) < body->lines.size())
                line = body->lines[static_cast<size_t>(ss.current_pc)];
        }
    }
    std::string shown = body;
    if (file) shown = clip(format_message(sjis(kLocationHeader), {ReportArg(*file), ReportArg(line)}) + body, kMaxErrorText);

    // The program's exit status is the shell's to decide from the counts
    // of reports; a fatal report only ends the run.
    if (report.fatal) request_quit_flag();

    bool show;
    ErrorDialog dialog;
    ErrorDialogHook hook;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        ReporterState& s = state();
        ++s.total;
        if (s.kept.size() < kMaxKeptReports)
            s.kept.push_back({report.number, report.fatal, body, file.value_or(""), file ? line : 0});
        if (report.with_location) {
            s.error_file = file;
            s.error_line = file ? line : 1;
        } else {
            s.error_file.reset();
            s.error_line = 1;
        }
        if (report.number == kLicenceMessageNumber) s.dialog_title = kLicenceCaption;
        show = !s.dialog_shown;
        s.dialog_shown = true;
        dialog.title = s.dialog_title.empty() ? std::string(kDefaultTitle) : s.dialog_title;
        dialog.text = shown;
        dialog.show_edit = runtime_state().debug_mode;
        dialog.edit_enabled = s.error_file.has_value() && !s.error_file->empty();
        hook = s.dialog_hook;
    }

    bool headless = !hook && platform_is_headless();
    if (headless || !show) {
        // Every report reaches stderr in headless runs, and every report
        // after the one dialog of a run does too, so none is lost.
        std::string where = file ? cp932_to_utf8(*file) + ":" + std::to_string(line) : std::string("qzrun");
        std::fprintf(stderr, "%s: error %06d: %s\n", where.c_str(), report.number, one_line_utf8(body).c_str());
        std::fflush(stderr);
        if (headless) return;
    }
    if (!show) return;
    platform().show_cursor(true);
    for (int opened = 0; opened <= kMaxEditorOpenings; ++opened) {
        int answer = hook ? hook(dialog) : default_dialog(dialog);
        if (answer != kDialogEditButton || !dialog.show_edit || !dialog.edit_enabled) break;
        if (opened < kMaxEditorOpenings) open_error_in_editor();
    }
}

void install_error_reporter() {
    set_error_reporter([](const ErrorReport& r) { handle_error_report(r); });
    register_state_section("errors", [](JsonWriter& w) {
        std::vector<ReportedError> list = reported_errors();
        w.begin_array();
        for (const ReportedError& e : list) {
            w.begin_object();
            w.member("number", e.number);
            w.member("fatal", e.fatal);
            w.key("text");
            w.value_sjis(e.text);
            // A report without a place in a script has neither a file nor
            // a line.
            if (!e.file.empty()) {
                w.key("file");
                w.value_sjis(e.file);
                w.member("line", e.line);
            }
            w.end_object();
        }
        w.end_array();
    });
}

std::vector<ReportedError> reported_errors() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().kept;
}

size_t reported_error_count() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().total;
}

std::optional<std::string> error_file() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().error_file;
}

int error_line() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().error_line;
}

void set_dialog_title(std::string_view title) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().dialog_title = std::string(title);
}

std::string dialog_title() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().dialog_title.empty() ? std::string(kDefaultTitle) : state().dialog_title;
}

bool dialog_shown() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().dialog_shown;
}

void set_error_dialog_hook(ErrorDialogHook hook) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().dialog_hook = std::move(hook);
}

void set_editor_launcher(EditorLauncher launcher) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().editor_launcher = std::move(launcher);
}

void reset_error_reporter_state() {
    std::lock_guard<std::mutex> lock(state().mutex);
    ReporterState& s = state();
    s.kept.clear();
    s.total = 0;
    s.error_file.reset();
    s.error_line = 1;
    s.dialog_shown = false;
    s.dialog_title.clear();
}

}  // namespace qz
