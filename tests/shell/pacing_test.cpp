#include <gtest/gtest.h>

#include <vector>

#include "platform/headless/headless_platform.h"
#include "shell/pacing.h"

using namespace qz;

namespace {

// A virtual clock that records every sleep.
class RecordingClock : public Clock {
public:
    uint32_t now_ms() override { return now; }
    void sleep_ms(uint32_t ms) override {
        sleeps.push_back(ms);
        now += ms;
    }
    uint32_t now = 0;
    std::vector<uint32_t> sleeps;
};

}  // namespace

TEST(FramePacing, SixtyFramesPerSecondAlternateSixteenAndSeventeen) {
    RuntimeState s;
    RecordingClock clock;
    start_frame_clock(s, 0);
    for (int i = 0; i < 60; ++i) EXPECT_EQ(frame_pacing(s, clock), 0);
    // With no load every frame sleeps its whole target.
    std::vector<uint32_t> six(clock.sleeps.begin() + 2, clock.sleeps.begin() + 8);
    EXPECT_EQ(six, (std::vector<uint32_t>{16, 17, 17, 16, 17, 17}));
    // The carried fraction keeps the long-run period exact: 60 frames take
    // one second to within the 16.16 rounding of the step.
    uint32_t total = 0;
    for (uint32_t t : clock.sleeps) total += t;
    EXPECT_GE(total, 999u);
    EXPECT_LE(total, 1000u);
    EXPECT_EQ(s.frame_time, clock.now);
    EXPECT_EQ(s.frame_time_copy, clock.now);
    EXPECT_EQ(s.sleeping.load(), 0);
}

TEST(FramePacing, LateFramesSkipOnlyWhenVeryLateButNotAbsurdlyLate) {
    struct Case {
        uint32_t work_ms;  // time the frame took
        bool skip_allowed;
        int expected;
    } cases[] = {
        {16 + 50, true, 1},   // 50 ms late >= 3 x 16
        {16 + 47, true, 0},   // 47 ms late < 48
        {16 + 50, false, 0},  // skipping turned off
        {16 + 300, true, 0},  // 300 ms late counts as 0 ms late
        {16 + 249, true, 1},
        {16 + 250, true, 0},
    };
    for (const Case& c : cases) {
        RuntimeState s;
        RecordingClock clock;
        start_frame_clock(s, 1000);
        s.frame_skip_allowed = c.skip_allowed;
        clock.now = 1000 + c.work_ms;
        EXPECT_EQ(frame_pacing(s, clock), c.expected) << c.work_ms;
        EXPECT_TRUE(clock.sleeps.empty());
        // A late frame does not sleep; its time stamp carries the lateness.
        uint32_t late = c.work_ms - 16;
        if (late >= 250) late = 0;
        EXPECT_EQ(s.frame_time, 1000 + c.work_ms + late);
        EXPECT_EQ(s.frame_time_copy, s.frame_time);
        EXPECT_EQ(s.frame_start_time, s.frame_time);
    }
}

TEST(FramePacing, FrameRateMeasuredPerSecond) {
    RuntimeState s;
    RecordingClock clock;
    start_frame_clock(s, 0);
    while (clock.now < 1500) {
        frame_pacing(s, clock);
        ++s.draws_this_second;
    }
    EXPECT_GE(s.frames_last_second, 59);
    EXPECT_LE(s.frames_last_second, 61);
    EXPECT_EQ(s.draws_last_second, s.frames_last_second);
    // Other rates: 30 fps sleeps 33 or 34 ms.
    RuntimeState t;
    RecordingClock c2;
    t.frame_rate = 30;
    start_frame_clock(t, 0);
    for (int i = 0; i < 6; ++i) frame_pacing(t, c2);
    for (uint32_t ms : c2.sleeps) EXPECT_TRUE(ms == 33 || ms == 34) << ms;
}

TEST(FramePacing, PluginSeesElapsedTimeAndBadRateIsSafe) {
    RuntimeState s;
    RecordingClock clock;
    start_frame_clock(s, 0);
    clock.now = 5;
    uint32_t seen = 0;
    frame_pacing(s, clock, [&](uint32_t elapsed) { seen = elapsed; });
    EXPECT_EQ(seen, 5u);
    s.frame_rate = 0;  // never divides by zero
    frame_pacing(s, clock);
    EXPECT_FALSE(clock.sleeps.empty());
}
