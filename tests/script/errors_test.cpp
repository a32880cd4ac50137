// The error reporter: text lookup, safe formatting, the location header,
// the fatal flag, one dialog per run, the headless stderr line and the
// editor jump.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/json_writer.h"
#include "base/licence.h"
#include "base/runtime_state.h"
#include "base/sjis.h"
#include "base/state_dump.h"
#include "platform/headless/headless_platform.h"
#include "platform/platform.h"
#include "script/errors.h"
#include "script/script_set.h"
#include "script/task.h"

namespace qz {
namespace {

std::string sj(const char* utf8) { return utf8_to_cp932(utf8); }

// Sets up a task that stands on a known line of a known script, and collects the dialogs in place
// of showing them. The reporter works on global state, so what SetUp installs is taken back in
// TearDown.
class ErrorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        install_error_reporter();
        // The reporter shows one dialog per run and keeps its reports, so without this reset a
        // test would start with the history of the one before.
        reset_error_reporter_state();
        runtime_state().quit_requested.store(false);
        runtime_state().exit_code.store(0);
        runtime_state().debug_mode = false;
        script_set().messages.clear();
        script_set().scripts = {ScriptListEntry{0, "main.txt", 0}, ScriptListEntry{1, "sub\\other.txt", 0}};
        body.loaded = true;
        body.instruction_count = 3;
        body.lines = {10, 12, 14};
        task.body = &body;
        task.script_no = 1;
        scheduler_state().current_task = &task;
        scheduler_state().current_pc = 1;
        // The hook keeps the dialog and returns the button a test has chosen in answer. It
        // captures this, so it must be removed before the fixture goes away.
        set_error_dialog_hook([this](const ErrorDialog& d) {
            dialogs.push_back(d);
            return answer;
        });
    }
    void TearDown() override {
        set_error_dialog_hook(nullptr);
        set_editor_launcher(nullptr);
        set_error_reporter(nullptr);
        // The task is a member of the fixture, so the pointer would dangle once the test ends.
        scheduler_state().current_task = nullptr;
        script_set().scripts.clear();
        script_set().messages.clear();
        runtime_state().quit_requested.store(false);
        runtime_state().exit_code.store(0);
        runtime_state().debug_mode = false;
    }
    Task task;
    ScriptBody body;
    std::vector<ErrorDialog> dialogs;
    int answer = kDialogExitButton;
};

TEST_F(ErrorsTest, LookupPrefersBuiltInTexts) {
    // 104060 has a built-in text, which wins over "other". For 555 the first of two entries
    // counts, and 777, known to neither side, gives the internal error text.
    script_set().messages = {{104060, "other"}, {555, "first"}, {555, "second"}};
    EXPECT_EQ(lookup_message(104060), sj("[%s]ファイルが\n存在しません。"));
    EXPECT_EQ(lookup_message(555), "first");
    EXPECT_EQ(lookup_message(777), sj("[内部エラー]\n\nエラー文字列の指定ミスです。\nシステム開発者までお問い合わせください。"));
    EXPECT_EQ(lookup_message(100000), licence_text());
    EXPECT_NE(licence_text().find("zlib"), std::string::npos);
    // The sound device fails before the message file is read: the player
    // learns what happened, not of an internal error; a game's own text
    // for the number still wins once it is there.
    EXPECT_EQ(lookup_message(110010), sj("サウンドデバイスを初期化できませんでした。\nサウンドを使わずに続けます。"));
    script_set().messages.push_back({110010, "own"});
    EXPECT_EQ(lookup_message(110010), "own");

    report_error(104060, true, {"qzbin\\qzc.qbn"});
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].text, sj("[qzbin\\qzc.qbn]ファイルが\n存在しません。"));
    EXPECT_EQ(dialogs[0].title, "ORVAN Debug Info.");
}

TEST_F(ErrorsTest, LocationHeaderAndFatalFlag) {
    script_set().messages = {{101140, "type %d"}};
    // The number 7 fills %d, and the header takes file and line from the current task. The dialog
    // holds header and text, while the kept report has just "type 7" with file and line in fields
    // of their own.
    report_error_at(101140, true, {7});
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].text, sj("[対象ファイル]\nsub\\other.txt\n\n[場所]\n12 行目\n\n[内容]\n\ntype 7"));
    // The second argument of the report call is the fatal flag; it asks the program to quit but
    // does not end it, so the test can go on.
    EXPECT_TRUE(runtime_state().quit_requested.load());
    EXPECT_EQ(error_file().value_or(""), "sub\\other.txt");
    EXPECT_EQ(error_line(), 12);

    auto list = reported_errors();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].number, 101140);
    EXPECT_EQ(list[0].text, "type 7");
    EXPECT_EQ(list[0].file, "sub\\other.txt");
    EXPECT_EQ(list[0].line, 12);

    // A report without location forgets the file; line 1 for the editor,
    // but the kept report has no line.
    report_error(105210, false);
    EXPECT_FALSE(error_file().has_value());
    EXPECT_EQ(error_line(), 1);
    list = reported_errors();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].file, "");
    EXPECT_EQ(list[1].line, 0);
}

TEST_F(ErrorsTest, ScriptNamesFollowTheirNumbers) {
    // The list is in record order; the record's number names the script.
    script_set().scripts = {ScriptListEntry{1, "one.txt", 0}, ScriptListEntry{0, "zero.txt", 0}};
    // The task runs script 1, which is at position 0 here. Using the number as an index would give
    // "zero.txt".
    report_error_at(101140, true);
    EXPECT_EQ(reported_errors()[0].file, "one.txt");
}

TEST_F(ErrorsTest, NonFatalLeavesTheProgramRunning) {
    report_error_at(110200, false);
    EXPECT_FALSE(runtime_state().quit_requested.load());
    EXPECT_EQ(runtime_state().exit_code.load(), 0);
}

// Without a task there is no location, so the text stands alone. Debug mode still shows the edit
// button, but it is disabled because there is no file to open.
TEST_F(ErrorsTest, NoTaskMeansNoHeader) {
    scheduler_state().current_task = nullptr;
    script_set().messages = {{900050, "bad"}};
    runtime_state().debug_mode = true;
    report_error_at(900050, true);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].text, "bad");
    EXPECT_TRUE(dialogs[0].show_edit);
    EXPECT_FALSE(dialogs[0].edit_enabled);
}

TEST_F(ErrorsTest, FormatTextsThatDoNotMatchAreShownAsTheyAre) {
    // Texts from the message file are outside input.
    script_set().messages = {{600, "%s and %s"}, {601, "%d%n"}, {602, "%08x|%-4d|%%|%c"}};
    report_error(600, false, {5, 6});
    report_error(601, false, {5});
    report_error(602, false, {255, 3, 65});
    auto list = reported_errors();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].text, "%s and %s");
    EXPECT_EQ(list[1].text, "%d%n");
    EXPECT_EQ(list[2].text, "000000ff|3   |%|A");
}

// Each row is a format, its arguments and the expected text. A format that cannot be filled comes
// back unchanged, which also holds for a lone percent sign and a width of 99999. In %5.2s the
// precision first cuts "abc" to "ab", then the width pads it to five.
TEST_F(ErrorsTest, FormatMessageCases) {
    struct Case {
        const char* format;
        std::vector<ReportArg> args;
        std::string expected;
    } cases[] = {
        {"[%s]", {ReportArg("a%sb")}, "[a%sb]"},   // an argument is never a format
        {"%d", {}, "%d"},                         // too few arguments
        {"%s", {ReportArg(3)}, "%s"},             // wrong kind
        {"%d", {ReportArg(1), ReportArg(2)}, "1"},  // extra arguments are ignored
        {"%lld %I64d", {ReportArg(int64_t{1} << 40), ReportArg(-1)}, "1099511627776 -1"},
        {"%5.2s|", {ReportArg("abc")}, "   ab|"},
        {"%", {}, "%"},
        {"%99999d", {ReportArg(1)}, "%99999d"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_message(c.format, c.args), c.expected) << c.format;
    // A trail byte is never taken for a conversion.
    std::string sjis = sj("表%d");
    EXPECT_EQ(format_message(sjis, {ReportArg(4)}), sj("表4"));
}

TEST_F(ErrorsTest, OneDialogPerRunAndStderrAfterwards) {
    report_error_at(101140, true);
    // Capturing starts after the first report, so the text holds only what the second one writes
    // once the dialog has been used up. That second report is still counted.
    testing::internal::CaptureStderr();
    report_error_at(108120, true);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dialogs.size(), 1u);
    EXPECT_TRUE(dialog_shown());
    EXPECT_NE(err.find("sub\\other.txt:12: error 108120: "), std::string::npos) << err;
    EXPECT_EQ(reported_error_count(), 2u);
    EXPECT_TRUE(runtime_state().quit_requested.load());
}

TEST_F(ErrorsTest, HeadlessWritesOneUtf8LinePerReport) {
    set_error_dialog_hook(nullptr);  // the default platform is headless
    // The two bytes are あ in CP932 and come out as the three UTF-8 bytes expected below. The line
    // break becomes a space, so one report stays on one line, and the number is padded to six
    // digits.
    script_set().messages = {{700, "\x82\xA0\nline two %d"}};
    testing::internal::CaptureStderr();
    report_error_at(700, true, {3});
    // A report without location starts with the program name in place of file and line.
    report_error(700, false, {4});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "sub\\other.txt:12: error 000700: \xE3\x81\x82 line two 3\nqzrun: error 000700: \xE3\x81\x82 line two 4\n");
}

// A desktop backend: the dialog is a real message box, shown once.
class DesktopPlatform : public HeadlessPlatform {
public:
    // Apart from its name this platform behaves like the headless one, so the name is what makes
    // the reporter show a box.
    const char* name() const override { return "desktop"; }
};

TEST_F(ErrorsTest, DesktopShowsOneMessageBox) {
    DesktopPlatform desktop;
    desktop.set_echo_message_boxes(false);
    set_platform(&desktop);
    // The hook from SetUp would catch the dialog first, so it is removed to let the report reach
    // the platform.
    set_error_dialog_hook(nullptr);
    script_set().messages = {{101140, "type"}};
    report_error_at(101140, true);
    // The first report has already shown its box, so the second must appear on stderr and add no
    // box.
    testing::internal::CaptureStderr();
    report_error_at(101140, true);
    std::string err = testing::internal::GetCapturedStderr();
    set_platform(nullptr);
    auto boxes = desktop.message_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "ORVAN Debug Info.");
    EXPECT_EQ(boxes[0].text, sj("[対象ファイル]\nsub\\other.txt\n\n[場所]\n12 行目\n\n[内容]\n\ntype"));
    EXPECT_EQ(boxes[0].answer, kDialogExitButton);
    EXPECT_NE(err.find("error 101140: type"), std::string::npos);
}

// Number 100000 uses a title of its own, and its text carries no location header.
TEST_F(ErrorsTest, LicenceNoticeSetsTheTitle) {
    report_error(100000, true);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "License Information");
    EXPECT_EQ(dialogs[0].text, licence_text());
}

TEST_F(ErrorsTest, LongTextsAreBounded) {
    script_set().messages = {{800, "%s"}};
    // The 9000 characters arrive through the argument, so the limit must hold for the formatted
    // text and not just for the format.
    report_error(800, false, {std::string(9000, 'x')});
    EXPECT_EQ(reported_errors()[0].text.size(), kMaxErrorText);
}

TEST_F(ErrorsTest, DumpSection) {
    report_error_at(101140, true);
    // With 0 the writer puts no spaces or line breaks between the parts, which the searched
    // strings rely on.
    JsonWriter w(0);
    write_state_dump(w);
    EXPECT_NE(w.str().find("\"errors\":[{\"number\":101140"), std::string::npos) << w.str();
    EXPECT_NE(w.str().find("\"line\":12"), std::string::npos);
}

// The name of the program picks the form of the line argument; its folder and a .exe ending do not
// matter. The line can stand before the file, behind it or be joined to it, and an unknown program
// gets the file alone.
TEST(EditorArguments, KnownEditors) {
    const std::string p = "/g/script.txt";
    EXPECT_EQ(editor_arguments("C:\\tools\\TeraPad.exe", 12, p), (std::vector<std::string>{"/jl=12", p}));
    EXPECT_EQ(editor_arguments("sakura.exe", 3, p), (std::vector<std::string>{p, "-Y=3"}));
    EXPECT_EQ(editor_arguments("/usr/bin/vim", 12, p), (std::vector<std::string>{"+12", p}));
    EXPECT_EQ(editor_arguments("code", 7, p), (std::vector<std::string>{"-g", p + ":7"}));
    EXPECT_EQ(editor_arguments("xdg-open", 7, p), (std::vector<std::string>{p}));
}

// Works on real files: a project folder with one script, and a second file just outside it that
// must not be opened. The launcher records each call, so no editor is started.
class EditorJump : public ErrorsTest {
protected:
    void SetUp() override {
        ErrorsTest::SetUp();
        // The process id in the name keeps test runs at the same time from sharing or deleting
        // each other's folder.
        root = std::filesystem::temp_directory_path() / ("qz_errors_" + std::to_string(::getpid()));
        std::filesystem::create_directories(root / "game" / "sub");
        std::ofstream(root / "game" / "sub" / "other.txt") << "x";
        std::ofstream(root / "secret.txt") << "x";
        saved_project = runtime_state().project_folder_native;
        runtime_state().project_folder_native = (root / "game").string();
        set_editor_launcher([this](const std::string& program, const std::vector<std::string>& args) {
            // The environment variable set below holds a program with an option, so the tests can
            // see that it is split into the program and its first argument.
            launches.push_back({program, args});
            return true;
        });
        ::setenv("VISUAL", "vim -p", 1);
        // The base SetUp switches debug mode off, so this has to come after it.
        runtime_state().debug_mode = true;
    }
    void TearDown() override {
        ::unsetenv("VISUAL");
        // The folder setting is global and is put back before the files are removed. The base
        // TearDown comes last and drops the launcher, which captures this.
        runtime_state().project_folder_native = saved_project;
        std::filesystem::remove_all(root);
        ErrorsTest::TearDown();
    }
    std::filesystem::path root;
    std::string saved_project;
    std::vector<std::pair<std::string, std::vector<std::string>>> launches;
};

TEST_F(EditorJump, OpensTheScriptAtItsLine) {
    // The hook answers each dialog with the edit button, so the reporter keeps asking until its
    // own limit ends the loop; at most 17 dialogs are allowed here.
    answer = kDialogEditButton;
    report_error_at(101140, true);
    // The edit button keeps the dialog open; a dialog that never closes is
    // cut off.
    EXPECT_GT(dialogs.size(), 1u);
    EXPECT_LE(dialogs.size(), 17u);
    ASSERT_FALSE(launches.empty());
    EXPECT_EQ(launches[0].first, "vim");
    // The temporary folder may be reached through a symbolic link, so the expected path is
    // resolved first. The backslash in the script name has become a folder separator.
    std::string file = std::filesystem::canonical(root / "game" / "sub" / "other.txt").string();
    // The option from the environment comes first, then the line, then the file.
    EXPECT_EQ(launches[0].second, (std::vector<std::string>{"-p", "+12", file}));
}

TEST_F(EditorJump, NeverLeavesTheProjectFolder) {
    // The names climb out directly, climb out by way of an existing folder, are absolute, or name
    // no file. secret.txt does exist, so its refusal comes from its place and not from a missing
    // file.
    for (const char* name : {"..\\secret.txt", "sub\\..\\..\\secret.txt", "/etc/passwd", "missing.txt"}) {
        script_set().scripts[1].name = name;
        // Each name starts as a new run with its own dialog. The answer is still the exit button,
        // so the explicit call below is what asks for the editor.
        reset_error_reporter_state();
        report_error_at(101140, true);
        EXPECT_FALSE(open_error_in_editor()) << name;
    }
    EXPECT_TRUE(launches.empty());
}

}  // namespace
}  // namespace qz
