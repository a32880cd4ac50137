#include <gtest/gtest.h>

#include "base/runtime_state.h"
#include "platform/headless/headless_platform.h"
#include "shell/hooks.h"
#include "shell/shell.h"
#include "shell/windows.h"

using namespace qz;

// These cases run the frame function in this process; none of them may set
// quit_requested, which is one-way for the whole process. The quitting
// paths are covered by running qzrun itself (qzrun_test.cpp).
class FrameFunction : public ::testing::Test {
protected:
    void SetUp() override {
        set_platform(&platform_);
        reset_shell_hooks();
        reset_window_records();
        WindowRecord& w = main_window_record();
        ASSERT_TRUE(allocate_frame_buffer(w, 8, 4));
        w.hwnd = platform_.create_window({"t", 8, 4});
        w.existence = 1;
        platform_.set_main_window(w.hwnd);
        runtime_state().skip_draw_this = false;
        start_frame_clock_now();
    }
    void TearDown() override {
        reset_shell_hooks();
        reset_window_records();
        set_platform(nullptr);
    }
    void start_frame_clock_now() {
        RuntimeState& s = runtime_state();
        s.frame_start_time = platform_.now_ms();
        s.frame_accumulator = 0;
    }
    HeadlessPlatform platform_;
};

TEST_F(FrameFunction, FurtherPassRequestsRunMorePassesInTheSameFrame) {
    RuntimeState& s = runtime_state();
    int calls = 0;
    shell_hooks().run_scheduler_pass = [&] {
        // The first two passes of the frame ask for another.
        if (++calls < 3) s.further_pass_requested = 1;
        return 0;
    };
    uint64_t frames = s.frame_counter, passes = s.scheduler_pass_counter;
    ASSERT_EQ(frame_function(), 0);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(s.frame_counter, frames + 1);
    EXPECT_EQ(s.scheduler_pass_counter, passes + 3);
    EXPECT_EQ(s.further_pass_requested, 0);
    ASSERT_EQ(frame_function(), 0);
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(s.scheduler_pass_counter, passes + 4);
}

TEST_F(FrameFunction, StepsRunInOrderAndDrawingFollowsTheSkipDecision) {
    RuntimeState& s = runtime_state();
    std::string order;
    ShellHooks& h = shell_hooks();
    h.input_step = [&] { order += "i"; };
    h.run_scheduler_pass = [&] { order += "s"; return 0; };
    h.update_layers = [&] { order += "u"; };
    h.prepare_window = [&](int index) {
        order += "c" + std::to_string(index);
        return 0;
    };
    h.plugin_pacing_step = [&](uint32_t) { order += "p"; };
    h.update_menu_strip = [&] { order += "m"; };
    h.reset_dirty = [&] { order += "r"; };
    h.popup_menu = [&] { order += "M"; };
    ASSERT_EQ(frame_function(), 0);
    // Only window 0 exists, so only it is composed and presented.
    EXPECT_EQ(order, "isuc0pmrM");
    EXPECT_EQ(platform_.present_count(main_window_record().hwnd), 1);

    // A frame marked to skip drawing neither composes nor presents.
    order.clear();
    s.skip_draw_this = true;
    ASSERT_EQ(frame_function(), 0);
    EXPECT_EQ(order, "isupmM");
    EXPECT_EQ(platform_.present_count(main_window_record().hwnd), 1);
    EXPECT_FALSE(s.skip_draw_this);  // the pacing found this frame on time

    // Nor does one whose screen a movie owns.
    order.clear();
    h.movie_owns_screen = [] { return true; };
    ASSERT_EQ(frame_function(), 0);
    EXPECT_EQ(order, "isupmM");
}

TEST_F(FrameFunction, CloseQuestionFreezesTheFrame) {
    RuntimeState& s = runtime_state();
    int passes = 0;
    shell_hooks().run_scheduler_pass = [&] { return ++passes, 0; };
    s.close_question_open = true;
    uint64_t frames = s.frame_counter;
    EXPECT_EQ(frame_function(), 0);
    EXPECT_EQ(passes, 0);
    EXPECT_EQ(s.frame_counter, frames + 1);
    s.close_question_open = false;
}

TEST_F(FrameFunction, DefaultPresentationShowsTheFrameBuffer) {
    WindowRecord& w = main_window_record();
    w.frame_buffer[0] = 0x12;  // first pixel's blue byte
    ASSERT_EQ(frame_function(), 0);
    Image img = platform_.last_frame(w.hwnd);
    ASSERT_EQ(img.width, 8);
    ASSERT_EQ(img.height, 4);
    EXPECT_EQ(img.pixels[0], 0x12);
    // A fresh frame buffer is black.
    EXPECT_EQ(img.pixels[4], 0);
    EXPECT_EQ(img.pixels[5], 0);
    EXPECT_EQ(img.pixels[6], 0);
}

TEST(WindowRecords, FrameBufferSizeAndLimits) {
    WindowRecord r;
    EXPECT_TRUE(allocate_frame_buffer(r, 640, 480));
    EXPECT_EQ(r.frame_buffer.size(), (640u * 480u + 640u) * 4u + 4u);
    EXPECT_EQ(r.surface().stride, 640 * 4);
    EXPECT_TRUE(allocate_frame_buffer(r, 8192, 1));
    EXPECT_FALSE(allocate_frame_buffer(r, 8193, 1));
    EXPECT_FALSE(allocate_frame_buffer(r, 1, 8193));
    EXPECT_FALSE(allocate_frame_buffer(r, 0, 10));
    EXPECT_EQ(r.surface_width, 8192);  // a refused size leaves the old one
}
