// The windows and input devices end to end: assembled scripts played by
// `qzrun --headless` with an input file, checking what the scripts saw
// (their variables in the state dump), the windows in the dump, and the
// exit status.
//
// Every project has `int r[40]` (number 1000) for the script's readings,
// and `int a` (1001), `text t` (1002).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "runner.h"

namespace qz::e2e {
namespace {

using nlohmann::json;

// What one run left behind. r is whatever values_of found in the dump, so after a run that wrote
// no usable dump it need not be an array; the tests that index it first assert is_array and print
// the run's error output instead.
struct Played {
    RunResult result;
    json r;  // variable 1000
};

// Plays `script` (after "SYSTEM_START:") for `frames` frames with `input`.
Played play(const std::string& script, const std::string& input, int frames, const std::string& extra_project = "",
         std::vector<std::string> extra_args = {}) {
    // The Game lives no longer than this call, so a caller gets just what is copied into Played. A
    // test that wants the files of a run afterwards makes a Game of its own, as
    // ScreenshotsOfEveryWindow does.
    Game game;
    // The window is shown (and so active) from the start, not at the end of
    // the first frame.
    game.write("project.qzp", "title \"window cases\"\nscreen 640, 480\nwindow_options 1, 1\nshow_on_first_frame 0\n"
                              "script \"main.qzs\"\nint r[40] = 0\nint a = 0\ntext t = \"\"\n" +
                                  extra_project);
    game.write("main.qzs", "SYSTEM_START:\n" + script);
    const std::string input_file = game.dir() + "/input.txt";
    // The unnamed stream is closed at the end of this statement, so the whole text is on disk
    // before the game starts. The file is written and passed even when `input` is empty.
    std::ofstream(input_file) << input;
    std::vector<std::string> args{"--input", input_file};
    for (std::string& a : extra_args) {
        // Callers cannot know the directory, which is made in here, so a leading @ stands for it:
        // "@sub.png" becomes the game's directory plus "/sub.png". Other arguments pass unchanged.
        if (a.rfind("@", 0) == 0) a = game.dir() + "/" + a.substr(1);
        args.push_back(a);
    }
    Played run;
    run.result = game.run_with(frames, args);
    // An ASSERT_ macro returns without a value and so cannot be used in a function that returns
    // Played. A failed assembly is recorded here and the caller's own asserts stop the test.
    EXPECT_TRUE(run.result.assembled) << run.result.assembler_errors;
    run.r = values_of(run.result.dump, 1000);
    return run;
}

// Without a dump object this gives null, and null counts as empty. A test that expects no errors
// therefore asserts first that r is an array, while one that expects an error fails on the null.
json errors_of(const Played& run) { return run.result.dump.is_object() ? run.result.dump["errors"] : json(); }

// Each frame the script writes its reading of frame @frame_counter into
// r[frame - 1]; the loop ends with a wait. (WAIT frames=N in frame 1 goes
// on in frame 1 + N.)
std::string each_frame(const std::string& reading) {
    // The limit of 40 matches `int r[40]`: frame 1 goes to r[0] and frame 40 to r[39]. WAIT stands
    // outside the if, so the loop still gives up its frame once the array is full.
    return "    loop -1\n"
           "        if @frame_counter <= 40\n"
           "            r[@frame_counter - 1] = " + reading + "\n"
           "        end\n"
           "        WAIT frames=1\n"
           "    end\n";
}

TEST(WindowCases, KeyCountersAsScriptsReadThem) {
    // Held three frames, then released; the key table maps script key 10
    // to key index 65 (A).
    Played run = play(each_frame("@key(10) * 1000 + @press(10)"), "2 key down A\n5 key up A\n", 7, "key 10, 65\n");
    ASSERT_TRUE(run.r.is_array()) << run.result.err;
    // The thousands are @key and the units @press. Before the press that is -1 * 1000 + 0; in
    // frame 2, the first one held, it is 1 * 1000 + 1.
    EXPECT_EQ(run.r[0], -1000);
    EXPECT_EQ(run.r[1], 1001);
    EXPECT_EQ(run.r[2], 2001);
    EXPECT_EQ(run.r[3], 3001);
    // Released in frame 5: @key turns to -1 and counts down from there, while @press still gives
    // 1, so the sum is -1000 + 1, then -2000 + 1 in frame 6.
    EXPECT_EQ(run.r[4], -999);
    EXPECT_EQ(run.r[5], -1999);
    EXPECT_EQ(run.result.status, 0) << run.result.err;
}

TEST(WindowCases, ScriptsRestartOrClearCountersByTheSignRule) {
    // While A is held: -5 stores 0, 1 restarts the count.
    Played run = play("    WAIT frames=2\n"
                   "    @key_counter[65] = -5\n"
                   "    r[0] = @key_counter[65]\n"
                   "    @key_counter[65] = 1\n"
                   "    WAIT frames=1\n"
                   "    r[1] = @key_counter[65]\n"
                   "    @key_counter[66] = 3\n"
                   "    r[2] = @key_counter[66]\n"
                   "    WAIT frames=100\n",
                   "1 key down A\n", 5);
    ASSERT_TRUE(run.r.is_array()) << run.result.err;
    EXPECT_EQ(run.r[0], 0);
    // The script stored 1 in frame 3 and the key is still down, so frame 4 counts on to 2. Without
    // the store the counter would be at 4 by then.
    EXPECT_EQ(run.r[1], 2);
    // Key 66 is not held, so the positive 3 is stored as 0, the mirror image of the -5 on the held
    // key: a value whose sign does not fit the key's state becomes 0.
    EXPECT_EQ(run.r[2], 0);
}

TEST(WindowCases, MouseClickPositionWheelAndLastButton) {
    Played run = play("    WAIT frames=2\n"
                   "    r[0] = @key_counter[1]\n"
                   "    r[1] = @mouse_x\n"
                   "    r[2] = @mouse_y\n"
                   "    r[3] = @last_mouse_button\n"
                   "    r[4] = @key_counter[5]\n"
                   "    r[5] = @key_counter[6]\n"
                   "    WAIT frames=1\n"
                   "    r[6] = @key_counter[1]\n"
                   "    r[7] = @key_counter[6]\n"
                   "    r[8] = @mouse_x1\n"
                   "    WAIT frames=100\n",
                   "2 mouse move 5 5\n3 click right 123 45\n3 wheel -120\n3 mouse down left 123 45\n", 6);
    ASSERT_TRUE(run.r.is_array()) << run.result.err;
    // WAIT frames=2 goes on in frame 3, after that frame's input has been taken in, so the press
    // of the same frame already counts 1.
    EXPECT_EQ(run.r[0], 1);
    EXPECT_EQ(run.r[1], 123);
    EXPECT_EQ(run.r[2], 45);
    EXPECT_EQ(run.r[3], 1);  // the left press came last
    // The wheel was not turned this way. An idle counter goes down by one a frame, from -1 in
    // frame 1 to -3 in frame 3.
    EXPECT_EQ(run.r[4], -3);
    EXPECT_EQ(run.r[5], 1);
    EXPECT_EQ(run.r[6], 2);
    // A turn of the wheel counts as held for a single frame: 1 in frame 3, -1 in frame 4. The left
    // button beside it stays down and goes on to 2.
    EXPECT_EQ(run.r[7], -1);
    EXPECT_EQ(run.r[8], 0);  // window 1 does not exist
}

TEST(WindowCases, FocusOutReleasesHeldKeys) {
    Played run = play(each_frame("@key_counter[32]"), "1 key down SPACE\n3 focus out\n5 focus in\n", 6);
    ASSERT_TRUE(run.r.is_array()) << run.result.err;
    // SPACE is never released in the input file. Losing the focus in frame 3 makes it count as
    // released, and when the focus returns in frame 5 it counts from 1 again without a new key
    // down.
    const int want[] = {1, 2, -1, -2, 1, 2};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(run.r[i], want[i]) << "frame " << i + 1;
}

TEST(WindowCases, InputEnableFreezesTheSwitchedOffDevices) {
    Played run = play("    INPUT_ENABLE keyboard=0, mouse=0\n" + each_frame("@key_counter[65] * 100 + @key_counter[1]"),
                   "2 key down A\n2 mouse down left 10 10\n", 3);
    ASSERT_TRUE(run.r.is_array()) << run.result.err;
    // Switched off in frame 1 after its input step: both stay at -1.
    EXPECT_EQ(run.r[0], -101);
    // -1 * 100 + -1, still the value of frame 1. Working devices would give 2 * 100 + 2 here, and
    // even idle ones would have counted down to -3.
    EXPECT_EQ(run.r[2], -101);
    EXPECT_EQ(run.result.dump["input"]["keyboard"], false);
}

TEST(WindowCases, CloseModeZeroSetsTheNoticeAndTheGameGoesOn) {
    Played run = play("    WINDOW window=0, close_mode=0\n" + each_frame("@close_request"), "3 close\n", 5);
    ASSERT_TRUE(run.r.is_array()) << run.result.err;
    EXPECT_EQ(run.r[1], 0);
    EXPECT_EQ(run.r[2], 1);
    // All five frames were played, so the close in frame 3 left nothing but the notice.
    EXPECT_EQ(run.result.dump["frame_counter"], 5);
    EXPECT_EQ(run.result.status, 0);
}

TEST(WindowCases, TheCloseQuestionEndsTheGameOnlyOnYes) {
    Played no = play(each_frame("1"), "answer no *\n3 close\n", 6);
    EXPECT_EQ(no.result.dump["frame_counter"], 6);
    // The headless run prints the question to its error output, which shows that it was asked and
    // not skipped. The "answer" line stands before the close because the reply must be there when
    // the question comes.
    EXPECT_NE(no.result.err.find("終了します。よろしいですか？"), std::string::npos) << no.result.err;
    Played yes = play(each_frame("1"), "answer yes *\n3 close\n", 10);
    EXPECT_EQ(yes.result.status, 0) << yes.result.err;
    EXPECT_LT(yes.result.dump["frame_counter"].get<int>(), 10);
    // Close mode 2 ends without a question.
    Played quit = play("    WINDOW window=0, close_mode=2\n" + each_frame("1"), "3 close\n", 10);
    EXPECT_LT(quit.result.dump["frame_counter"].get<int>(), 10);
    EXPECT_EQ(quit.result.err.find("終了します"), std::string::npos);
}

TEST(WindowCases, SubWindowsAreMadeShownReadAndHidden) {
    Played run = play("    WINDOW window=2, title=\"二枚目\", width=200, height=100, alpha=77, close_mode=3\n"
                   "    WINDOW_GET window=2, result=r[0], exists=1\n"
                   "    WINDOW_GET window=2, result=r[1], alpha=1\n"
                   "    WINDOW_GET window=2, result=r[2], client_width=1\n"
                   "    WINDOW_GET window=2, result=r[3], height=1\n"
                   "    WINDOW_GET window=2, result=t, title=1\n"
                   "    WINDOW_GET window=3, result=r[4], exists=1\n"
                   "    WINDOW window=2, x=30, y=40\n"
                   "    WINDOW_GET window=2, result=r[5], x=1\n"
                   "    WINDOW_GET window=2, result=r[6], y=1\n"
                   "    WINDOW_HIDE window=2\n"
                   "    WINDOW_GET window=2, result=r[7], shown=1\n"
                   "    WINDOW window=1, title=\"x\"\n"
                   "    WINDOW_GET window=1, result=r[8], width=1\n"
                   "    WAIT frames=100\n",
                   "", 3, "", {"--screenshot-window", "2", "@sub.png"});
    ASSERT_TRUE(run.r.is_array()) << run.result.err;
    EXPECT_TRUE(errors_of(run).empty()) << errors_of(run).dump();
    // In the order of r: window 2 exists, its alpha, client width and height; window 3 does not
    // exist; the x and y set by the second WINDOW; shown after WINDOW_HIDE; and 128, the width
    // window 1 gets when none is given.
    const int want[] = {1, 77, 200, 100, 0, 30, 40, 0, 128};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(run.r[i], want[i]) << i;
    EXPECT_EQ(values_of(run.result.dump, 1002)[0], "二枚目");
    const json& windows = run.result.dump["windows"];
    // Windows 0, 1 and 2. Asking whether window 3 exists did not make it, and the list goes by
    // window number although window 2 was made before window 1.
    ASSERT_EQ(windows.size(), 3u);
    const std::string main_class = windows[0]["class_name"];
    EXPECT_EQ(windows[2]["class_name"], main_class + "_sub_2");
    EXPECT_EQ(windows[2]["close_mode"], 3);
    // A window screenshot that cannot be written ends the run with status 1, so 0 also shows that
    // window 2 still had a picture to save after it was hidden.
    EXPECT_EQ(run.result.status, 0) << run.result.err;
}

TEST(WindowCases, WindowCommandErrors) {
    // Some of these are refused for their target, not their form:
    // SubWindowsAreMadeShownReadAndHidden makes window 2 once a title is given, and close mode 3
    // is accepted there for a sub window but not here for window 0. Window 4 is outside the range,
    // while asking about window 3 is no error.
    struct Case {
        const char* line;
        int error;
    } cases[] = {
        {"WINDOW window=2, width=100", 101320},
        {"WINDOW_HIDE window=0", 101330},
        {"WINDOW window=0, z_order=3", 101310},
        {"WINDOW window=0, close_mode=3", 101310},
        {"WINDOW window=0, layer_set=\":nothing\"", 101250},
        {"WINDOW window=0, drag=\"nothing\"", 101250},
        {"WINDOW window=4", 101000},
    };
    for (const Case& c : cases) {
        Played run = play(std::string("    ") + c.line + "\n    WAIT frames=100\n", "", 2);
        json errors = errors_of(run);
        ASSERT_FALSE(errors.empty()) << c.line;
        EXPECT_EQ(errors[0]["number"], c.error) << c.line << ": " << errors.dump();
        EXPECT_EQ(errors[0]["line"], 2) << c.line;
        EXPECT_EQ(errors[0]["text"].get<std::string>().find("エラー文字列の指定ミス"), std::string::npos);
    }
}

TEST(WindowCases, FrameRateAndLogicalSize) {
    Played run = play("    FRAME_RATE rate=30, skip=0\n"
                   "    SYSTEM_SETTINGS width=800, height=600\n"
                   "    WINDOW_GET window=0, result=r[0], width=1\n"
                   "    WINDOW_GET window=0, result=r[1], client_height=1\n"
                   "    WINDOW window=0, layer_set=\":W0\"\n"
                   "    WAIT frames=100\n",
                   "", 4);
    ASSERT_TRUE(run.r.is_array()) << run.result.err;
    // The project says 640 x 480. There is no WAIT between SYSTEM_SETTINGS and the readings, so
    // the new size must hold at once, within the same frame.
    EXPECT_EQ(run.r[0], 800);
    EXPECT_EQ(run.r[1], 600);
    // Three frames at 30 a second take 100 ms and four take 133, whereas four frames at 60 a
    // second take about 67. The lower bound of 100 on the frame time thus tells the new rate from
    // the faster one.
    const json& rate = run.result.dump["frame_rate"];
    EXPECT_EQ(rate["target"], 30);
    EXPECT_EQ(rate["skip_allowed"], false);
    // 30 frames a second: 33 or 34 ms a frame on the virtual clock.
    EXPECT_GE(rate["frame_time"].get<int>(), 100);
    EXPECT_EQ(run.result.dump["windows"][0]["surface_width"], 800);
    EXPECT_TRUE(errors_of(run).empty()) << errors_of(run).dump();
}

TEST(WindowCases, AltEnterAndTheCursorInFullScreen) {
    // The headless display is 1920 x 1080: a 640 x 480 picture fits as
    // 1440 x 1080, 240 pixels from the left.
    Played run = play("    WAIT frames=3\n"
                   "    WINDOW_GET window=0, result=r[0], fullscreen=1\n"
                   "    r[1] = @mouse_x\n"
                   "    r[2] = @mouse_y\n"
                   "    WINDOW window=0, fullscreen=0\n"
                   "    WINDOW_GET window=0, result=r[3], fullscreen=1\n"
                   "    WINDOW_GET window=0, result=r[4], client_width=1\n"
                   "    WAIT frames=100\n",
                   "1 key down ALT\n1 key press RETURN\n2 key up ALT\n3 mouse move 960 540\n", 5);
    ASSERT_TRUE(run.r.is_array()) << run.result.err;
    EXPECT_EQ(run.r[0], 1);
    // The picture is scaled by 1080 / 480 = 2.25, so the pointer at 960, 540 on the display is
    // (960 - 240) / 2.25 = 320 and 540 / 2.25 = 240 in the script's coordinates.
    EXPECT_EQ(run.r[1], 320);
    EXPECT_EQ(run.r[2], 240);
    EXPECT_EQ(run.r[3], 0);
    // Leaving full screen also works at once: the next commands, still in the same frame, read the
    // window's old width again.
    EXPECT_EQ(run.r[4], 640);
}

TEST(WindowCases, DroppedFilesAndJoysticks) {
    Played run = play("    WAIT frames=2\n"
                   "    r[0] = @dropped_count\n"
                   "    t = @dropped_files[1]\n"
                   "    r[1] = @joy_button[2 * 32 + 4]\n"
                   "    r[2] = @stick(1)[2]\n"
                   "    @dropped_count = 0\n"
                   "    r[3] = @dropped_count\n"
                   "    WAIT frames=100\n",
                   "1 drop /tmp/first.txt\n1 drop /tmp/二つ目.png\n1 joystick 2 button 5 down\n"
                   "1 joystick 2 axis x 30000\n",
                   3);
    ASSERT_TRUE(run.r.is_array()) << run.result.err;
    EXPECT_EQ(run.r[0], 2);
    // Index 1 is the second file dropped, so the order of the drops is kept. Scripts see the path
    // with backslashes in place of slashes.
    EXPECT_EQ(values_of(run.result.dump, 1002)[0], "\\tmp\\二つ目.png");
    // Read in frame 3: held since frame 1.
    EXPECT_EQ(run.r[1], 3);
    EXPECT_EQ(run.r[2], 3);
    EXPECT_EQ(run.r[3], 0);
}

TEST(WindowCases, InFrameThreadModeTheFrameThreadTakesTheWindowEvents) {
    // The events reach the frame thread at its next input step; when
    // exactly depends on the two threads, so only what was seen is checked.
    Played run = play("    WINDOW window=0, close_mode=0\n"
                      "    loop -1\n"
                      "        if @key_counter[65] > r[0]\n"
                      "            r[0] = @key_counter[65]\n"
                      "        end\n"
                      "        if @close_request > r[1]\n"
                      "            r[1] = @close_request\n"
                      "        end\n"
                      "        r[2] = @last_mouse_button\n"
                      "        WAIT frames=1\n"
                      "    end\n",
                      "2 key down A\n4 click right 10 10\n5 close\n", 30, "frame_thread 1\n");
    ASSERT_TRUE(run.r.is_array()) << run.result.err;
    EXPECT_GT(run.r[0], 1);
    EXPECT_EQ(run.r[1], 1);
    // 2 is the right button; the left one reads 1 in MouseClickPositionWheelAndLastButton.
    EXPECT_EQ(run.r[2], 2);
    EXPECT_EQ(run.result.status, 0) << run.result.err;
}

TEST(WindowCases, ScreenshotsOfEveryWindow) {
    Game game;
    game.write("project.qzp", "screen 320, 240\nscript \"main.qzs\"\n");
    game.write("main.qzs", "SYSTEM_START:\n    WINDOW window=1, title=\"one\", width=64, height=32\n"
                           "    WAIT frames=100\n");
    const std::string main_png = game.dir() + "/main.png", sub_png = game.dir() + "/sub.png",
                      none_png = game.dir() + "/none.png";
    RunResult r = game.run_with(3, {"--screenshot", main_png, "--screenshot-window", "1", sub_png});
    ASSERT_TRUE(r.assembled) << r.assembler_errors;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(main_png));
    ASSERT_TRUE(std::filesystem::exists(sub_png));
    // A PNG's width and height are big-endian words at bytes 16 and 20.
    std::string png = read_text_file(sub_png);
    ASSERT_GT(png.size(), 24u);
    // Byte 19 is the lowest of the width and byte 23 the lowest of the height; 64 and 32 fit in
    // one byte each. The cast keeps a signed char from giving negative values for larger sizes.
    EXPECT_EQ(static_cast<unsigned char>(png[19]), 64);
    EXPECT_EQ(static_cast<unsigned char>(png[23]), 32);
    // A window that was never opened has nothing to write.
    RunResult bad = game.run_with(3, {"--screenshot-window", "3", none_png});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("never opened"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace qz::e2e
