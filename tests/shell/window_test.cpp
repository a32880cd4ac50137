// The windows and the input devices in this process, on the headless
// backend: the sizing rules, the window procedure's answers to what the
// user does, the key counters and the cursor. Nothing here may set
// quit_requested (one-way for the whole process); closing that ends the
// program is covered by the end-to-end cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/runtime_state.h"
#include "base/sjis.h"
#include "graphics/layer.h"
#include "platform/headless/headless_platform.h"
#include "script/system_variables.h"
#include "shell/hooks.h"
#include "shell/input.h"
#include "shell/shell.h"
#include "shell/window_procedure.h"
#include "shell/windows.h"

using namespace qz;

namespace {

TEST(SurfaceSize, ScalingModesAndTheScreenLimit) {
    struct Case {
        int w, h, W, H, mode, configured;
        Point want;
    } cases[] = {
        {800, 600, 1920, 1080, 1, 1, {1440, 1080}},  // fit inside: the display is wider
        {800, 600, 1920, 1080, 3, 3, {1920, 1080}},  // stretch
        {800, 600, 1920, 1080, 0, 0, {800, 600}},    // none
        {800, 600, 1920, 1080, 2, 2, {1920, 1440}},  // cover: larger than the screen, kept
        {1080, 1920, 1920, 1080, 1, 1, {607, 1080}}, // a tall picture
        {800, 800, 1000, 600, 1, 1, {600, 600}},
        {3000, 2000, 1920, 1080, 0, 0, {960, 540}},  // larger than the screen: half of it
        {800, 600, 1920, 1080, 1, 2, {1440, 1080}},  // a maximised window under "cover"
        {800, 600, 1920, 1080, 7, 7, {5, 6}},        // an unknown mode keeps the size
    };
    for (const Case& c : cases) {
        Point s = surface_size(c.w, c.h, c.W, c.H, c.mode, c.configured, 1920, 1080, {5, 6});
        EXPECT_EQ(s.x, c.want.x) << c.w << "x" << c.h << " mode " << c.mode;
        EXPECT_EQ(s.y, c.want.y) << c.w << "x" << c.h << " mode " << c.mode;
    }
}

TEST(KeepAspect, TheEdgeOppositeTheDraggedOneFollows) {
    struct Case {
        Point old_size, asked, want;
    } cases[] = {
        {{800, 600}, {1000, 600}, {1000, 750}},   // right edge of a 4:3 window
        {{800, 600}, {800, 300}, {400, 300}},     // bottom edge
        {{800, 600}, {900, 700}, {933, 700}},     // corner: the height grew more, the width follows
        {{800, 600}, {1000, 650}, {1000, 750}},   // corner: the width grew more
        {{800, 600}, {2500, 600}, {1440, 1080}},  // never larger than the screen
        {{800, 600}, {20, 600}, {200, 150}},      // never smaller than a quarter of the height
    };
    for (const Case& c : cases) {
        Point s = keep_aspect(800, 600, c.old_size, c.asked, 1920, 1080);
        EXPECT_EQ(s.x, c.want.x) << c.asked.x << "x" << c.asked.y;
        EXPECT_EQ(s.y, c.want.y) << c.asked.x << "x" << c.asked.y;
    }
    Point m = min_client_size(800, 600);
    EXPECT_EQ(m.x, 200);
    EXPECT_EQ(m.y, 150);
}

// A main window of 640 x 480 on the headless display, with the shell's
// window procedure and input step, driven by queued events.
class Windows : public ::testing::Test {
protected:
    void SetUp() override {
        set_platform(&platform_);
        platform_.set_echo_message_boxes(false);
        reset_shell_hooks();
        reset_window_records();
        reset_input_state();
        set_event_thread();
        clear_deferred_window_events();
        RuntimeState& s = runtime_state();
        s.screen_width = 1920;
        s.screen_height = 1080;
        s.frame_thread_mode = false;
        std::lock_guard<std::recursive_mutex> lock(global_lock());
        system_texts().window_notice.fill(0);
        system_texts().dropped_files.clear();
        system_texts().dropped_count = 0;
        WindowRecord& w = main_window_record();
        w.logical_width = 640;
        w.logical_height = 480;
        w.sizing_border = true;
        ASSERT_TRUE(allocate_frame_buffer(w, 640, 480));
        WindowDesc d;
        d.title = "t";
        d.client_width = 640;
        d.client_height = 480;
        w.hwnd = platform_.create_window(d);
        w.existence = 1;
        w.client_width = w.accepted_client_width = 640;
        w.client_height = w.accepted_client_height = 480;
        w.is_active = true;
        platform_.set_main_window(w.hwnd);
        update_size_limits();
        uint64_t* frame = &frame_;
        platform_.set_frame_source([frame] { return *frame; });
    }
    void TearDown() override {
        reset_shell_hooks();
        reset_window_records();
        reset_input_state();
        screen_settings() = ScreenSettings{};
        set_platform(nullptr);
    }
    // The script of user actions, frame by frame.
    void script(const std::string& text) {
        std::string error;
        ASSERT_TRUE(platform_.parse_input_script(text, error)) << error;
    }
    // One frame: the events of frame `frame_` through the window
    // procedure, then the input step.
    void frame() {
        Event e;
        while (platform_.poll_event(e)) dispatch_window_event(e);
        input_step();
        ++frame_;
    }
    int64_t counter(int index) { return input_counters().key_counter[static_cast<size_t>(index)]; }
    HeadlessPlatform platform_;
    uint64_t frame_ = 1;
};

TEST_F(Windows, KeyCountersCountFramesHeldAndReleased) {
    script("1 key down A\n4 key up A\n6 key press B\n");
    int64_t a[6], b[6], any[6];
    for (int i = 0; i < 6; ++i) {
        frame();
        a[i] = counter('A');
        b[i] = counter('B');
        any[i] = counter(0);
    }
    const int64_t want_a[6] = {1, 2, 3, -1, -2, -3};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(a[i], want_a[i]) << "frame " << i + 1;
    // A key never pressed counts down from the first frame.
    EXPECT_EQ(b[0], -1);
    EXPECT_EQ(b[5], 1);
    EXPECT_EQ(any[0], 1);
    EXPECT_EQ(any[4], -2);
    EXPECT_EQ(input_counters().press_count['A'], 1);
    // Key 0 went down for A and again for B.
    EXPECT_EQ(input_counters().press_count[0], 2);
    EXPECT_EQ(input_counters().last_key, 'B');
}

TEST_F(Windows, AKeyPressedAndReleasedBetweenFramesIsNotSeen) {
    script("1 key down C\n1 key up C\n");
    frame();
    EXPECT_EQ(counter('C'), -1);
    EXPECT_EQ(input_counters().press_count['C'], 0);
    // The window message still names it as the last key.
    EXPECT_EQ(input_counters().last_key, 'C');
}

TEST_F(Windows, KeysWithAltAndF10AreNotTheLastKey) {
    script("1 key down ALT\n1 key press X\n2 key up ALT\n2 key press F10\n3 key press Y\n");
    frame();
    EXPECT_EQ(input_counters().last_key, 0);
    frame();
    EXPECT_EQ(input_counters().last_key, 0);
    frame();
    EXPECT_EQ(input_counters().last_key, 'Y');
}

TEST_F(Windows, WithoutAnActiveWindowEveryKeyIsReleased) {
    script("1 key down A\n3 focus out\n5 focus in\n");
    frame();
    frame();
    EXPECT_EQ(counter('A'), 2);
    frame();
    EXPECT_EQ(active_window_index(), -1);
    EXPECT_EQ(counter('A'), -1);
    frame();
    EXPECT_EQ(counter('A'), -2);
    frame();  // active again, the key is still held
    EXPECT_EQ(counter('A'), 1);
    EXPECT_EQ(input_counters().press_count['A'], 2);
}

TEST_F(Windows, MouseButtonsWheelAndTheMovedMarker) {
    script("1 click left 10 20\n3 wheel -120\n4 wheel 240\n5 mouse move 30 40\n");
    frame();
    EXPECT_EQ(counter(1), 1);
    EXPECT_EQ(counter(7), 1);  // the click moved the cursor there
    EXPECT_EQ(input_counters().last_mouse_button, 1);
    frame();
    EXPECT_EQ(counter(1), -1);
    EXPECT_EQ(counter(7), -1);
    frame();
    EXPECT_EQ(counter(6), 1);
    EXPECT_EQ(counter(5), -3);
    frame();
    EXPECT_EQ(counter(5), 1);
    EXPECT_EQ(counter(6), -1);
    frame();
    EXPECT_EQ(counter(7), 1);
    EXPECT_EQ(input_counters().cursor[0], 30);
    EXPECT_EQ(input_counters().cursor[5], 40);
}

TEST_F(Windows, AClickOutsideTheWindowDoesNotRegisterAHeldButtonStays) {
    // Outside the client area: the press is not taken.
    script("1 mouse down left -5 10\n2 mouse up left -5 10\n3 mouse down left 5 5\n4 mouse move 900 10\n");
    frame();
    EXPECT_TRUE(main_window_record().cursor_far_outside);
    EXPECT_EQ(counter(1), -1);
    frame();
    frame();
    EXPECT_EQ(counter(1), 1);
    frame();  // held while the cursor leaves
    EXPECT_TRUE(main_window_record().cursor_far_outside);
    EXPECT_EQ(counter(1), 2);
}

TEST_F(Windows, CursorInLogicalPixelsOfTheScaledPicture) {
    WindowRecord r;
    r.window_index = 0;
    r.logical_width = 640;
    r.logical_height = 480;
    r.surface_width = 1440;
    r.surface_height = 1080;
    r.image_offset_x = 240;
    WindowGeometry client{100, 50, 1920, 1080};
    CursorSample c = map_cursor(r, {100 + 240 + 720, 50 + 540}, client);
    EXPECT_EQ(c.x, 320);
    EXPECT_EQ(c.y, 240);
    EXPECT_FALSE(c.outside);
    // In the black margin: outside the picture, still inside the window.
    c = map_cursor(r, {100 + 10, 50 + 10}, client);
    EXPECT_LT(c.x, 0);
    EXPECT_TRUE(c.outside);
    EXPECT_FALSE(c.far_outside);
    // Beyond the client area.
    c = map_cursor(r, {99, 60}, client);
    EXPECT_TRUE(c.far_outside);
    // Half a logical pixel left of the picture is still outside.
    c = map_cursor(r, {100 + 239, 60}, client);
    EXPECT_EQ(c.x, -1);
}

TEST_F(Windows, DraggingTheFrameKeepsTheAspectRatio) {
    script("1 resize 1000 480\n");
    frame();
    WindowRecord& w = main_window_record();
    EXPECT_EQ(w.client_width, 1000);
    EXPECT_EQ(w.client_height, 750);
    EXPECT_EQ(w.surface_width, 1000);
    EXPECT_EQ(w.surface_height, 750);
    Point c = platform_.client_size(w.hwnd);
    EXPECT_EQ(c.x, 1000);
    EXPECT_EQ(c.y, 750);
    // The corrected size comes back from the desktop and stays.
    frame();
    EXPECT_EQ(w.client_width, 1000);
    EXPECT_EQ(w.client_height, 750);
    EXPECT_EQ(platform_.requests(w.hwnd).minimum_size.y, 120);
}

TEST_F(Windows, MaximiseIsToldAndBlockedUnlessAllowed) {
    WindowRecord& w = main_window_record();
    w.maximize_allowed = false;
    script("1 maximize\n");
    frame();
    frame();
    EXPECT_EQ(system_texts().window_notice[0], 1);
    EXPECT_FALSE(w.maximized);
    EXPECT_EQ(platform_.window_state(w.hwnd), WindowState::Normal);
    EXPECT_EQ(w.client_width, 640);

    system_texts().window_notice[0] = 0;
    w.maximize_allowed = true;
    script("1 maximize\n3 restore\n");
    frame_ = 1;
    frame();
    EXPECT_TRUE(w.maximized);
    EXPECT_EQ(system_texts().window_notice[0], 1);
    // The picture keeps its ratio inside the work area, centred.
    EXPECT_EQ(w.client_width, 1920);
    EXPECT_EQ(w.surface_width, 1440);
    EXPECT_EQ(w.surface_height, 1080);
    EXPECT_EQ(w.image_offset_x, 240);
    frame();
    frame();
    EXPECT_FALSE(w.maximized);
    EXPECT_EQ(w.client_width, 640);
    EXPECT_EQ(w.surface_width, 640);
    EXPECT_EQ(w.image_offset_x, 0);
}

TEST_F(Windows, MinimisedWindowsAreNotActive) {
    WindowRecord& w = main_window_record();
    script("1 minimize\n3 restore\n");
    frame();
    EXPECT_TRUE(w.minimized);
    EXPECT_FALSE(w.is_active);
    EXPECT_EQ(system_texts().window_notice[1], 1);
    frame();
    frame();
    EXPECT_FALSE(w.minimized);
    EXPECT_TRUE(w.is_active);
}

TEST_F(Windows, AltEnterTogglesFullScreenWithThePictureCentred) {
    screen_settings().scaling_mode = 0;
    script("1 key down ALT\n1 key press RETURN\n2 key up ALT\n3 key down ALT\n3 key press RETURN\n");
    WindowRecord& w = main_window_record();
    frame();
    EXPECT_TRUE(w.full_screen);
    EXPECT_TRUE(platform_.is_fullscreen(w.hwnd));
    EXPECT_EQ(w.client_width, 1920);
    // Scaling mode 0: the picture stays 640 x 480 in the middle.
    EXPECT_EQ(w.surface_width, 640);
    EXPECT_EQ(w.image_offset_x, 640);
    EXPECT_EQ(w.image_offset_y, 300);
    frame();
    frame();
    EXPECT_FALSE(w.full_screen);
    EXPECT_EQ(w.client_width, 640);
    EXPECT_EQ(w.surface_width, 640);
    EXPECT_EQ(w.image_offset_x, 0);
    EXPECT_EQ(platform_.client_size(w.hwnd).x, 640);
}

TEST_F(Windows, CloseModeZeroTellsScriptsAndNoStaysOpen) {
    WindowRecord& w = main_window_record();
    w.close_mode = 0;
    script("1 close\nanswer no *\n");
    frame();
    EXPECT_EQ(system_texts().window_notice[2], 1);
    EXPECT_TRUE(platform_.message_boxes().empty());
    w.close_mode = 1;
    script("1 close\nanswer no *\n");
    frame_ = 1;
    frame();
    ASSERT_EQ(platform_.message_boxes().size(), 1u);
    EXPECT_EQ(platform_.message_boxes()[0].text, utf8_to_cp932("終了します。よろしいですか？"));
    EXPECT_FALSE(runtime_state().quit_requested);
    EXPECT_EQ(w.existence, 1);
}

TEST_F(Windows, ASubWindowWithCloseModeThreeClosesAlone) {
    WindowRecord& sub = window_records()[2];
    sub.logical_width = 200;
    sub.logical_height = 100;
    sub.window_title = "sub";
    sub.class_name = "main_sub_2";
    ASSERT_EQ(create_sub_window(sub), 0);
    EXPECT_EQ(sub.surface_width, 200);
    EXPECT_EQ(platform_.requests(sub.hwnd).class_name, "main_sub_2");
    sub.close_mode = 3;
    Event e;
    e.type = EventType::CloseRequested;
    e.window = sub.hwnd;
    const WindowId id = sub.hwnd;
    window_procedure(e);
    EXPECT_EQ(sub.existence, -1);
    EXPECT_EQ(sub.hwnd, 0);
    EXPECT_FALSE(platform_.window_exists(id));
    EXPECT_FALSE(runtime_state().quit_requested);
}

TEST_F(Windows, DroppedFilesReplaceTheListFoldersEndInABackslash) {
    char pattern[] = "/tmp/qz-drop-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string long_name = "/tmp/" + std::string(600, 'x');
    script("1 drop " + dir + "\n1 drop /tmp/a file.txt\n1 drop " + long_name + "\n2 drop /tmp/b.txt\n");
    frame();
    {
        std::lock_guard<std::recursive_mutex> lock(global_lock());
        ASSERT_EQ(system_texts().dropped_files.size(), 2u);
        EXPECT_EQ(system_texts().dropped_files[0], "\\tmp\\" + dir.substr(5) + "\\");
        EXPECT_EQ(system_texts().dropped_files[1], "\\tmp\\a file.txt");
        EXPECT_EQ(read_system_int(15, 0), 2);
    }
    frame();
    EXPECT_EQ(read_system_int(15, 0), 1);
    rmdir(dir.c_str());
}

TEST_F(Windows, JoystickStickAndButtonsReachTheirKeyIndices) {
    script("1 joystick 2 button 5 down\n1 joystick 2 axis x -32768\n2 joystick 2 axis y 20000\n");
    detect_joysticks();
    frame();
    // Joystick 2's button 5 is key index 384 + 72 + 8.
    EXPECT_EQ(counter(464), 1);
    EXPECT_EQ(read_system_int(273, 2 * 32 + 4), 1);
    EXPECT_EQ(read_system_int(269, 2), 1);  // left
    EXPECT_EQ(read_system_int(270, 2), -1);
    frame();
    EXPECT_EQ(read_system_int(272, 2), 1);  // down
    EXPECT_EQ(read_system_int(540, 68), 464);
    input_switches().joystick = false;
    frame();
    EXPECT_EQ(counter(464), 2);  // frozen while joystick input is off
}

TEST_F(Windows, ALeftPressOnTheDragLayerDragsTheWindow) {
    NamedNode* w0 = create_layer_tree(640, 480);
    ASSERT_NE(w0, nullptr);
    Layer* bar = create_layer("W0/bar", 10);
    ASSERT_NE(bar, nullptr);
    ASSERT_EQ(allocate_surface(*bar, 100, 20), 0);
    std::memset(bar->pixels, 0, static_cast<size_t>(100) * 20 * 4);
    for (int x = 0; x < 50; ++x) bar->pixels[(5 * 100 + x) * 4 + 2] = 255;  // a red stroke on row 5
    bar->x = 10;
    bar->y = 10;
    WindowRecord& w = main_window_record();
    w.drag_layer = "W0/bar";
    const WindowGeometry before = platform_.window_geometry(w.hwnd);
    // A press on black does nothing; on the stroke the window follows.
    script("1 mouse down left 15 16\n2 mouse up left\n3 mouse down left 15 15\n4 mouse move 25 45\n6 mouse up left\n");
    frame();
    EXPECT_EQ(dragged_window(), 0);
    frame();
    frame();
    EXPECT_EQ(dragged_window(), 1);
    frame();
    const WindowGeometry moved = platform_.window_geometry(w.hwnd);
    EXPECT_EQ(moved.x, before.x + 10);
    EXPECT_EQ(moved.y, before.y + 30);
    frame();
    frame();
    EXPECT_EQ(dragged_window(), 0);
    destroy_layer_tree();
}

}  // namespace
