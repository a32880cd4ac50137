/*
 * Runs the headless platform and the system helpers beside it against real temporary folders and
 * needs no display. Script text is parsed into events tagged with a frame, polling hands out those
 * that are due, and the tests then read the key, mouse and focus state that results. Presented
 * pixels are kept as a copy, written as PNG and read back through libpng to check the channel
 * order. The lock tests share a lock folder setting that lives outside the fixture, so it is set
 * before each test and reset afterwards.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "base/sjis.h"
#include "platform/headless/headless_platform.h"
#include "platform/headless/png_writer.h"
#include "platform/instance_lock.h"
#include "platform/platform.h"

using namespace qz;

namespace {

// Returns the new folder's path, or an empty string when it can't be made. mkdtemp replaces the
// six X characters in place, which is why it works on a writable copy of the pattern.
std::string temp_folder(const char* tag) {
    std::string pattern = std::string("/tmp/qz-platform-") + tag + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    // The range copied from the string leaves out its terminator, which mkdtemp needs.
    buf.push_back(0);
    char* d = mkdtemp(buf.data());
    return d ? std::string(d) : std::string();
}

// Polls until nothing more is due at the current frame. Events for later frames stay queued, so a
// test can drain once per frame.
std::vector<Event> drain(HeadlessPlatform& p) {
    std::vector<Event> out;
    Event e;
    while (p.poll_event(e)) out.push_back(e);
    return out;
}

}  // namespace

TEST(VirtualClock, SleepAdvancesTimeAndNothingElseDoes) {
    HeadlessPlatform p;
    uint32_t t0 = p.now_ms();
    EXPECT_EQ(p.now_ms(), t0);
    p.sleep_ms(16);
    EXPECT_EQ(p.now_ms(), t0 + 16);
    // Time stamps wrap like the real 32-bit clock.
    p.virtual_clock().set(0xFFFFFFF0u);
    // 0xFFFFFFF0 + 0x20 is 0x100000010, which leaves 0x10 in 32 bits.
    p.sleep_ms(0x20);
    EXPECT_EQ(p.now_ms(), 0x10u);
}

// Names match in either case, and a code may be given as a number, as 0x20 is. A single digit is
// the key of that character, so "7" gives '7' and not code 7. Unknown names, the empty name and
// numbers or F keys out of range give -1.
TEST(KeyNames, NamesAndCodes) {
    struct Case {
        const char* name;
        int code;
    } cases[] = {{"a", 'A'},       {"Z", 'Z'},        {"7", '7'},       {"return", key::kReturn},
                 {"ESC", key::kEscape}, {"F1", key::kF1}, {"f24", key::kF1 + 23}, {"numpad3", key::kNumpad0 + 3},
                 {"0x20", key::kSpace}, {"F25", -1},  {"nosuchkey", -1}, {"", -1}, {"300", -1}};
    for (const Case& c : cases) EXPECT_EQ(key::key_from_name(c.name), c.code) << c.name;
}

TEST(HeadlessInput, EventsArriveAtTheirFrameInFileOrder) {
    HeadlessPlatform p;
    WindowId w = p.create_window({});
    p.set_main_window(w);
    uint64_t frame = 1;
    // The lambda reads the local by reference, so assigning to frame moves the script along.
    p.set_frame_source([&] { return frame; });
    std::string error;
    ASSERT_TRUE(p.parse_input_script("# comment\n"
                                     "3 key press A\n"
                                     "2 mouse move 10 20\n"
                                     "2 click left 30 40\n"
                                     "5 wheel -120\n"
                                     "6 focus out\n",
                                     error))
        << error;
    EXPECT_TRUE(drain(p).empty());
    frame = 2;
    auto ev = drain(p);
    // Two script lines give three events: one move, then the click's own move and button press.
    // The click's release waits for frame 3.
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].type, EventType::MouseMove);
    EXPECT_EQ(ev[1].type, EventType::MouseMove);  // the click moves first
    EXPECT_EQ(ev[2].type, EventType::MouseDown);
    EXPECT_EQ(ev[2].window, w);
    MouseState m = p.mouse_state(w);
    EXPECT_EQ(m.x, 30);
    EXPECT_EQ(m.y, 40);
    EXPECT_EQ(m.buttons, 1);
    EXPECT_TRUE(p.is_key_down(key::kMouseLeft));
    frame = 3;
    ev = drain(p);
    // The key press comes first in the file, so it comes before the
    // click's generated release.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].type, EventType::KeyDown);
    EXPECT_EQ(ev[1].type, EventType::MouseUp);
    EXPECT_TRUE(p.is_key_down('A'));
    EXPECT_EQ(p.mouse_state(w).buttons, 0);
    frame = 4;
    // "3 key press A" put the key down at frame 3 and lets it go one frame later, so this event is
    // the generated release.
    ev = drain(p);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_FALSE(p.is_key_down('A'));
    // Several frames at once: everything due is delivered.
    EXPECT_TRUE(p.is_main_window_active());
    frame = 10;
    ev = drain(p);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].wheel, -120);
    EXPECT_FALSE(p.is_main_window_active());
    // The cursor's screen position adds the window's place on the display.
    Point sp = p.cursor_screen_position();
    // A 640 wide window centred on a 1920 wide display starts at 640, so the click's x of 30
    // becomes 670.
    EXPECT_EQ(sp.x, 30 + (1920 / 2 - 640 / 2));
}

TEST(HeadlessInput, MalformedLinesAreRejectedWithTheLineNumber) {
    // Covers missing, surplus and unknown words as well as numbers out of range: the long frame
    // number doesn't fit 64 bits, and 99999999 is refused as a coordinate.
    const char* bad[] = {"x key down A",         "1 key down NOSUCH", "1 key sideways A", "1 mouse move 1",
                         "1 mouse down thumb",   "1 click left 1",    "1 wheel",          "1 focus maybe",
                         "1 close now",          "1 teleport",        "answer yes",       "99999999999999999999 close",
                         "1 mouse move 1 99999999"};
    for (const char* line : bad) {
        HeadlessPlatform p;
        std::string error;
        EXPECT_FALSE(p.parse_input_script(std::string("1 close\n") + line + "\n", error)) << line;
        // The bad line follows a valid one, so an error that counts from zero or names only the
        // first line is noticed.
        EXPECT_NE(error.find("line 2"), std::string::npos) << error;
    }
}

TEST(HeadlessDialogs, AnswersByCaptionWildcardAndDefault) {
    HeadlessPlatform p;
    p.set_echo_message_boxes(false);
    std::string error;
    ASSERT_TRUE(p.parse_input_script("answer no 確認\nanswer キャンセル 保存\n", error)) << error;
    // The script is UTF-8 while the boxes take Shift-JIS captions, so the caption has to be
    // converted to match its answer.
    std::string confirm = utf8_to_cp932("確認");
    EXPECT_EQ(p.message_box(confirm, "q", StandardButtons::YesNo), kAnswerNo);
    // A label in UTF-8 picks the button with that Shift-JIS label.
    EXPECT_EQ(p.message_box(utf8_to_cp932("保存"), "q", StandardButtons::OkCancel), kAnswerCancel);
    // No answer for the caption: the default button.
    EXPECT_EQ(p.message_box("other", "q", StandardButtons::YesNo), kAnswerYes);
    // An answer that names no button of the box also takes the default.
    EXPECT_EQ(p.message_box(confirm, "q", StandardButtons::Ok), kAnswerOk);
    // Custom buttons without a default: the first.
    MessageBoxRequest r;
    r.caption = "custom";
    r.buttons = {{1033, "Edit"}, {1034, "Exit"}};
    EXPECT_EQ(p.message_box(r), 1033);
    // The wildcard serves captions without an answer of their own, and this answer picks the
    // button by its id instead of its label.
    p.set_answer("*", "1034");
    EXPECT_EQ(p.message_box(r), 1034);
    auto boxes = p.message_boxes();
    ASSERT_EQ(boxes.size(), 6u);
    EXPECT_EQ(boxes[0].caption, confirm);
    EXPECT_EQ(boxes[0].answer, kAnswerNo);
}

TEST(HeadlessFrames, PresentKeepsACopyAndPngRoundTrips) {
    HeadlessPlatform p;
    WindowId w = p.create_window({"t", 3, 2});
    ASSERT_NE(w, 0);
    // A 3x2 image inside a wider buffer (stride 16 bytes).
    std::vector<uint8_t> px(16 * 2, 0xEE);
    // Pixels are stored as blue, green, red and an unused byte. With 16 bytes to a row, pixel (2,
    // 1) starts at 16 + 8 = 24, and the last four bytes of each row are padding.
    auto put = [&](int x, int y, uint8_t b, uint8_t g, uint8_t r) {
        uint8_t* q = px.data() + y * 16 + x * 4;
        q[0] = b, q[1] = g, q[2] = r, q[3] = 0;
    };
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) put(x, y, 0, 0, 0);
    put(0, 0, 255, 0, 0);   // blue
    put(2, 1, 0, 128, 64);  // dark orange-green
    EXPECT_EQ(p.present(w, {px.data(), 3, 2, 16}), 0);
    std::fill(px.begin(), px.end(), 0);  // the copy must not follow the caller's buffer
    Image img = p.last_frame(w);
    ASSERT_EQ(img.width, 3);
    EXPECT_EQ(img.pixels[0], 255);
    EXPECT_EQ(p.present_count(w), 1);
    // Zero means success, so null pixels and an unknown window must both give something else.
    EXPECT_NE(p.present(w, {nullptr, 3, 2, 12}), 0);
    EXPECT_NE(p.present(w + 99, img.view()), 0);

    std::string dir = temp_folder("png");
    std::string path = dir + "/f.png";
    ASSERT_TRUE(write_png_rgb(path, img.view()));
    png_image in{};
    // libpng's simplified reader wants a zeroed structure with the version set before the first
    // call.
    in.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&in, path.c_str()));
    EXPECT_EQ(in.width, 3u);
    EXPECT_EQ(in.height, 2u);
    // Beginning the read fills in the file's own format, so the wanted one is set after it. The
    // buffer size below is computed from this format and has to come later still.
    in.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(in));
    ASSERT_TRUE(png_image_finish_read(&in, nullptr, rgb.data(), 0, nullptr));
    EXPECT_EQ((std::vector<uint8_t>{rgb[0], rgb[1], rgb[2]}), (std::vector<uint8_t>{0, 0, 255}));
    // Rows are packed at 9 bytes here, so pixel (2, 1) starts at 9 + 6 = 15, and its red 64 now
    // comes first.
    EXPECT_EQ((std::vector<uint8_t>{rgb[15], rgb[16], rgb[17]}), (std::vector<uint8_t>{64, 128, 0}));
    std::string error;
    EXPECT_FALSE(write_png_rgb(dir + "/missing/f.png", img.view(), &error));
    EXPECT_FALSE(error.empty());
    std::remove(path.c_str());
    rmdir(dir.c_str());
}

class LockTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = temp_folder("locks");
        ASSERT_FALSE(dir_.empty());
        // The run subfolder doesn't exist yet, so taking the first lock also has to create it.
        set_lock_folder_override(dir_ + "/run");
    }
    void TearDown() override {
        // The setting outlives the fixture, so it is reset before the folder it points into is
        // deleted.
        set_lock_folder_override("");
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
    }
    std::string dir_;
};

// Both holders live in one process, so a lock that only excludes other processes would wrongly let
// the second one in. A refused object stays usable and can take another name.
TEST_F(LockTest, SecondHolderIsRefusedUntilRelease) {
    InstanceLock a, b;
    std::string name = "\\home\\user\\game\\qzrun";
    EXPECT_EQ(a.try_acquire(name), InstanceLock::Result::Acquired);
    EXPECT_EQ(b.try_acquire(name), InstanceLock::Result::HeldByOther);
    EXPECT_EQ(b.try_acquire(name + "2"), InstanceLock::Result::Acquired);
    a.release();
    InstanceLock c;
    EXPECT_EQ(c.try_acquire(name), InstanceLock::Result::Acquired);
}

TEST_F(LockTest, FileNamesAreSafeAndTellNamesApart) {
    // ':' from the name derivation, Shift-JIS bytes, a path-like tail.
    std::string a = ":home:user:" + utf8_to_cp932("表示") + ":qzrun";
    std::string n = lock_file_name(a);
    for (char c : n) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.') << n;
    EXPECT_NE(lock_file_name(a), lock_file_name(a + "x"));
    // Names that differ only before the readable tail still differ.
    std::string long_a = std::string(100, 'a') + "tail";
    std::string long_b = std::string(100, 'b') + "tail";
    EXPECT_NE(lock_file_name(long_a), lock_file_name(long_b));
    // The input is 104 characters long, so the name has been shortened and the two must differ by
    // more than their common tail.
    EXPECT_LT(lock_file_name(long_a).size(), 64u);
    // Separate processes can only meet at the same lock if a name gives the same file each time.
    EXPECT_EQ(lock_file_name("../x"), lock_file_name("../x"));
    EXPECT_EQ(lock_file_name("../x").find('/'), std::string::npos);
}

TEST_F(LockTest, FolderOthersCanEnterIsRefused) {
    std::string open_dir = dir_ + "/open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
    // mkdir's mode is reduced by the umask, for example to 0755 under 022, so the wide permissions
    // are set explicitly.
    chmod(open_dir.c_str(), 0777);
    set_lock_folder_override(open_dir);
    EXPECT_EQ(lock_folder(), "");
    InstanceLock a;
    // A refused folder is reported as an error and not as a lock held by someone else.
    EXPECT_EQ(a.try_acquire("x"), InstanceLock::Result::Error);
}

TEST_F(LockTest, ActivationReachesTheListener) {
    ActivationListener l;
    ASSERT_TRUE(l.open("game:one"));
    EXPECT_FALSE(l.poll());
    // A request fails when nobody listens under that name, so a caller can tell whether it was
    // heard.
    EXPECT_FALSE(request_activation("game:two"));
    EXPECT_TRUE(request_activation("game:one"));
    EXPECT_TRUE(l.poll());
    // The previous poll took the request, so one request is reported once.
    EXPECT_FALSE(l.poll());
    l.close();
    EXPECT_FALSE(request_activation("game:one"));
}

TEST(ProcessLauncher, ArgumentsAreNeverInterpretedByAShell) {
    std::string dir = temp_folder("spawn");
    ASSERT_FALSE(dir.empty());
    // A name a shell would split and expand; touch must get it verbatim.
    std::string name = "a b;$(echo x)*";
    ProcessLauncher launcher;
    // The relative file name ends up in dir because the third argument is the program's working
    // folder.
    int pid = launcher.launch("/usr/bin/touch", {name}, dir);
    ASSERT_GT(pid, 0);
    std::string path = dir + "/" + name;
    struct stat st;
    bool found = false;
    // The launch doesn't wait for the program, so the file is awaited for up to 500 * 10 ms, or 5
    // seconds.
    for (int i = 0; i < 500 && !found; ++i) {
        found = stat(path.c_str(), &st) == 0;
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(launcher.launch(dir + "/no-such-program", {}), -1);
    std::remove(path.c_str());
    rmdir(dir.c_str());
}

TEST(FileSystem, UserFoldersFollowXdgAndIgnoreRelativeValues) {
    FileSystem fs;
    const char* old = std::getenv("XDG_DATA_HOME");
    // The text is copied because setenv may invalidate the pointer getenv returned. Afterwards the
    // pointer only tells whether the variable was set.
    std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", "/srv/data/", 1);
    EXPECT_EQ(fs.user_data_folder(), "/srv/data");
    setenv("XDG_DATA_HOME", "relative/data", 1);
    EXPECT_EQ(fs.user_data_folder(), fs.home_folder() + "/.local/share");
    if (old) setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
    EXPECT_FALSE(fs.documents_folder().empty());
    EXPECT_EQ(fs.documents_folder()[0], '/');
}

TEST(HeadlessWindows, ShowingAHiddenWindowActivatesIt) {
    HeadlessPlatform p;
    WindowDesc d;
    d.visible = false;
    WindowId w = p.create_window(d);
    p.set_main_window(w);
    EXPECT_FALSE(p.is_main_window_active());
    p.show_window(w, true);
    EXPECT_TRUE(p.is_main_window_active());
    p.show_window(w, false);
    EXPECT_FALSE(p.is_main_window_active());
    // While the user has focused another program, showing does not steal
    // the focus.
    p.push_event({EventType::Deactivated, w});
    Event e;
    // The deactivation counts once it has been polled, so the queue is emptied before the window
    // is shown again.
    while (p.poll_event(e)) {
    }
    p.show_window(w, true);
    EXPECT_FALSE(p.is_main_window_active());
}
