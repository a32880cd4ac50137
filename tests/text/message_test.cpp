// The message play-out frame by frame on a driven clock and driven key
// counters: the typewriter timing, click waits, advance and skip keys,
// fast-forward, page and line steps, the Japanese line-breaking rules, a
// full text, and the end of a message releasing its task.
#include <gtest/gtest.h>

#include <string>

#include "script/system_variables.h"
#include "script/task.h"
#include "text/glyph_paint.h"
#include "text_fixture.h"

namespace qz {
namespace {

using texttest::sj;
using texttest::TextTest;

class Message : public TextTest {
protected:
    void SetUp() override {
        TextTest::SetUp();
        ASSERT_TRUE(use_face("ＭＳ ゴシック"));  // fixed pitch: a full-width character advances by its size
        TextMessageRecord& m = message_record();
        m.mode = 1;
        m.delay = 0;
        task.text_wait = 1;
    }
    // A target of w x h; 20-pixel characters.
    NamedNode* target(int w, int h) {
        NamedNode* n = add_layer("msg", w, h, 0);
        set_message_target(n);
        return n;
    }
    void text(const char* utf8) { ASSERT_TRUE(append_message_characters(sj(utf8), false)); }
    void step(uint8_t code) { ASSERT_TRUE(append_control_step(code)); }
    // Pixels with some alpha in the 20 x 20 cell at (x, y).
    int ink(NamedNode* n, int x, int y) {
        int count = 0;
        for (int j = y; j < y + 20; ++j)
            for (int i = x; i < x + 20; ++i) count += (pixel(n, i, j) >> 24) != 0;
        return count;
    }
    // Key k pressed in the next frame, then held.
    void press(int k) { keys[size_t(k)] = 1; }
    void hold(int k) { keys[size_t(k)] = 2; }
    void release(int k) { keys[size_t(k)] = -1; }

    Task task;
};

TEST_F(Message, TypewriterKeepsItsPace) {
    target(400, 100);
    message_record().delay = 50;
    text("あいうえおかきくけこ");
    step(kStepEnd);
    // The first character at once, then one every 50 ms on a 16 ms frame
    // clock, without drift.
    const uint32_t start = now + 16;
    for (int k = 1; k <= 40 && task.text_wait; ++k) {
        frame(task);
        const int drawn = std::min(10, 1 + int((now - start) / 50));
        if (drawn < 10) {
            EXPECT_EQ(message_record().read_position, 2 * drawn) << "frame " << k;
            EXPECT_EQ(message_record().pen_x, 20 * drawn) << "frame " << k;
        }
    }
    EXPECT_EQ(task.text_wait, 0);
    EXPECT_EQ(now - start, 16u * 29);  // the tenth character is due at 450 ms: the 30th frame
    // One-byte characters wait half the delay.
    EXPECT_TRUE(append_message_characters("ab", false));
    EXPECT_EQ(message_record().steps[0].delay, 25);
    EXPECT_EQ(message_record().steps[0].code, kStepOneByte);
}

TEST_F(Message, ClickWaitAnsweredByAnAdvanceKey) {
    NamedNode* n = target(400, 100);
    text("あい");
    step(kStepClick);
    text("う");
    step(kStepEnd);
    frame(task);
    EXPECT_GT(ink(n, 0, 0), 20);
    EXPECT_GT(ink(n, 20, 0), 20);
    EXPECT_EQ(message_record().waiting, 1);
    EXPECT_EQ(ink(n, 40, 0), 0);
    // A key held from before is no click; neither is a skip-less frame.
    hold(1);
    frame(task);
    frame(task);
    EXPECT_EQ(message_record().waiting, 1);
    release(1);
    frame(task);
    press(13);  // Return
    frame(task);
    EXPECT_EQ(message_record().waiting, 0);
    EXPECT_EQ(task.text_wait, 1);
    keys[13] = 2;
    frame(task);
    EXPECT_GT(ink(n, 40, 0), 20);
    EXPECT_EQ(task.text_wait, 0);
    EXPECT_EQ(message_record().step_count, 0);  // reset at its end
    EXPECT_EQ(message_record().pen_x, 60);      // the pen stays where the text ended
}

TEST_F(Message, AdvancePressHurriesToTheNextClick) {
    NamedNode* n = target(400, 100);
    message_record().delay = 1000;
    text("あいうえ");
    step(kStepClick);
    text("お");
    step(kStepEnd);
    frame(task);
    EXPECT_EQ(message_record().read_position, 2);
    press(1);
    frame(task);  // the click sets fast-forward for the next frame
    EXPECT_EQ(message_globals().fast_forward, 1);
    hold(1);
    frame(task);
    EXPECT_EQ(message_record().read_position, 8);  // everything up to the click step
    EXPECT_EQ(message_record().waiting, 1);
    EXPECT_EQ(message_globals().fast_forward, 0);  // a click step ends fast-forward
    EXPECT_EQ(ink(n, 80, 0), 0);
}

TEST_F(Message, HeldSkipKeyRunsThroughClickWaits) {
    NamedNode* n = target(400, 100);
    message_record().delay = 500;
    text("あ");
    step(kStepClick);
    text("い");
    step(kStepClick);
    text("う");
    step(kStepClick);
    text("え");
    step(kStepEnd);
    frame(task);
    EXPECT_EQ(message_record().waiting, 1);
    hold(17);  // Control: the default skip key
    frame(task);
    // The wait ends and the rest hurries on: each later frame draws up to
    // the next click step and passes it while the key is down.
    EXPECT_EQ(message_record().waiting, 0);
    EXPECT_EQ(message_globals().fast_forward, 1);
    for (int k = 0; k < 3; ++k) frame(task);
    EXPECT_EQ(task.text_wait, 0);
    for (int x = 0; x < 80; x += 20) EXPECT_GT(ink(n, x, 0), 20) << x;
}

TEST_F(Message, OneClickEndsOneWaitPerFrame) {
    target(400, 100);
    text("あ");
    step(kStepClick);
    step(kStepClick);
    text("い");
    step(kStepEnd);
    frame(task);
    press(1);
    ++runtime_state().frame_counter;
    play_message(task);
    play_message(task);  // a further pass in the same frame
    EXPECT_EQ(message_record().play_index, 2);
    EXPECT_EQ(message_record().waiting, 0);
    hold(1);
    frame(task);
    EXPECT_EQ(message_record().waiting, 1);  // the second wait still waits
}

TEST_F(Message, PageAndLineSteps) {
    NamedNode* n = target(400, 100);
    text("あ");
    step(kStepNewLine);
    text("い");
    step(kStepNewLineLower);
    text("う");
    step(kStepClick);
    step(kStepPage);
    text("え");
    step(kStepEnd);
    frame(task);
    EXPECT_GT(ink(n, 0, 0), 20);
    EXPECT_GT(ink(n, 0, 20), 20);
    EXPECT_GT(ink(n, 0, 40), 20);
    EXPECT_EQ(message_record().pen_y, 40);
    press(1);
    frame(task);
    hold(1);
    frame(task);
    // The page is cleared to transparent black and "え" starts at the top.
    EXPECT_EQ(ink(n, 0, 20), 0);
    EXPECT_EQ(pixel(n, 0, 30), 0u);
    EXPECT_GT(ink(n, 0, 0), 20);
    EXPECT_EQ(message_record().pen_x, 20);
    EXPECT_EQ(message_record().pen_y, 0);
    EXPECT_EQ(task.text_wait, 0);
}

// The line-breaking rules on a line of 202 pixels with 20-pixel characters:
// characters start at x = 0, 20, ... 160; x = 120 and 140 leave two to four
// cells, x = 160 leaves one.
struct BreakCase {
    const char* name;
    const char* text;
    int last_x, last_y;  // pen after the text
};

TEST_F(Message, LineBreakingRules) {
    const BreakCase cases[] = {
        // "。" arriving with one cell left is drawn in that cell.
        {"full stop in the last cell", "ああああああああ。", 180, 0},
        // "あ" arriving with one cell left moves to the next line.
        {"plain character wraps", "あああああああああ", 20, 20},
        // "っ" may not begin a line either.
        {"small kana in the last cell", "あああああああああっ", 40, 20},
        // "「" with two to four cells left goes to the next line.
        {"opening bracket moves", "ああああああ「", 20, 20},
        {"opening bracket with room stays", "あああああ「", 120, 0},
        // "！？" with two to four cells left stays together.
        {"exclamation and question stay together", "あああああああ！？", 180, 0},
        {"exclamation alone is drawn plainly", "ああああああ！あ", 160, 0},
        // Nothing fits at x = 180: any character wraps.
        {"wrap at the edge", "ああああああああ。あ", 20, 20},
    };
    for (const BreakCase& c : cases) {
        SCOPED_TRACE(c.name);
        reset_message_system();
        ASSERT_TRUE(use_face("ＭＳ ゴシック"));
        delete_subtree(w0);
        NamedNode* n = target(202, 100);
        message_record().mode = 1;
        task.text_wait = 1;
        text(c.text);
        step(kStepEnd);
        frame(task);
        EXPECT_EQ(task.text_wait, 0);
        EXPECT_EQ(message_record().pen_x, c.last_x);
        EXPECT_EQ(message_record().pen_y, c.last_y);
        // Whatever wrapped, the last character is drawn just before the pen.
        EXPECT_GT(ink(n, c.last_x - 20, c.last_y), 5);
    }
}

TEST_F(Message, FullTextDrawsNothingButStillWaits) {
    // Two lines fit in 62 pixels: a third at y = 40 would need 40 + 20 + 2.
    NamedNode* n = target(202, 62);
    // Eight characters to a line: the ninth would start in the last cell,
    // which only characters that may not begin a line take.
    text("ああああああああああああああああ");  // 16 fill both lines
    message_record().delay = 100;
    text("い");  // no room, and a delay of its own
    step(kStepClick);
    step(kStepPage);
    text("う");
    step(kStepEnd);
    frame(task);
    EXPECT_EQ(message_record().read_position, 32);
    EXPECT_EQ(message_record().pen_y, 20);
    // The skipped character's delay still runs...
    frame(task, 50);
    EXPECT_EQ(message_record().read_position, 32);
    frame(task, 60);
    EXPECT_EQ(message_record().read_position, 34);
    // ... nothing was drawn on a third line, and the click step still waits.
    EXPECT_EQ(message_record().pen_y, 40);
    EXPECT_EQ(ink(n, 0, 40), 0);
    EXPECT_EQ(message_record().waiting, 1);
    // After the page clear the next character is the right one, at the top.
    press(1);
    frame(task, 200);
    hold(1);
    frame(task, 200);
    frame(task, 200);
    EXPECT_EQ(task.text_wait, 0);
    EXPECT_EQ(ink(n, 20, 0), 0);
    NamedNode* ref = add_layer("ref", 20, 20, 0);
    draw_glyph(sj("う"), 0xFFFFFF, 0xFFFFFF, 1, 0, 20, 20, 0, 1, 0, 0, 0, 0, ref);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) ASSERT_EQ(pixel(n, x, y), pixel(ref, x, y)) << x << "," << y;
}

TEST_F(Message, ModesOtherThanTypewriter) {
    NamedNode* n = target(400, 100);
    // Mode 0: a closed message is dropped and the task runs on.
    message_record().mode = 0;
    text("あ");
    message_record().finished = 1;
    step(kStepEnd);
    frame(task);
    EXPECT_EQ(task.text_wait, 0);
    EXPECT_EQ(message_record().step_count, 0);
    EXPECT_EQ(ink(n, 0, 0), 0);
    // Mode 2: nothing is drawn and the message stays for scripts to read.
    message_record().mode = 2;
    text("いう");
    step(kStepEnd);
    task.text_wait = 1;
    frame(task);
    EXPECT_EQ(task.text_wait, 0);
    std::string read;
    ASSERT_TRUE(read_system_text(115, 0, read));
    EXPECT_EQ(read, sj("いう"));
    ASSERT_TRUE(read_system_text(116, 0, read));
    EXPECT_EQ(read, "22E");
    EXPECT_EQ(ink(n, 0, 0), 0);
}

TEST_F(Message, UnknownStepAndLostTarget) {
    NamedNode* n = target(400, 100);
    text("あ");
    step('X');
    step(kStepEnd);
    frame(task);
    EXPECT_EQ(reports(), std::vector<int>{kErrUnknownStep});
    EXPECT_EQ(task.text_wait, 1);
    // Deleting the target detaches it; play-out goes on without drawing.
    reset_message();
    EXPECT_EQ(layer_of(n)->is_message_target, 1);
    text("い");
    step(kStepPage);
    step(kStepEnd);
    delete_layer_node(n);
    EXPECT_EQ(message_record().target, nullptr);
    frame(task);
    EXPECT_EQ(task.text_wait, 0);
    EXPECT_TRUE(reports().empty());
}

TEST_F(Message, StepListIsBounded) {
    target(400, 100);
    std::string many(kMessageStepCapacity - 1, 'a');
    EXPECT_FALSE(append_message_characters(many + "aa", false));  // the text buffer would overflow
    TextMessageRecord& m = message_record();
    EXPECT_EQ(m.step_count, 0);
    EXPECT_TRUE(append_message_characters(std::string(8000, 'a'), false));
    for (int i = m.step_count; i < kMessageStepCapacity; ++i) ASSERT_TRUE(append_control_step(kStepNewLine));
    EXPECT_FALSE(append_control_step(kStepEnd));
    EXPECT_FALSE(append_message_characters("b", false));
    EXPECT_EQ(m.step_count, kMessageStepCapacity);
    // Values replace unprintable one-byte characters by spaces.
    reset_message();
    EXPECT_TRUE(append_message_characters(std::string("a\tb\xB1") + sj("あ"), true));
    EXPECT_EQ(message_text(), "a b " + sj("あ"));
    // A reset after a full list leaves every step and text byte past the
    // new message clear (the play-out reads the step after the last one).
    reset_message();
    EXPECT_TRUE(append_message_characters("xy", false));
    for (int i = m.step_count; i < kMessageStepCapacity; ++i) {
        ASSERT_EQ(m.steps[size_t(i)].code, 0) << i;
        ASSERT_EQ(m.steps[size_t(i)].height, 0) << i;
    }
    for (size_t i = 2; i < m.text.size(); ++i) ASSERT_EQ(m.text[i], 0) << i;
}

TEST_F(Message, TargetPathSurvivesForSaving) {
    NamedNode* n = target(40, 40);
    EXPECT_EQ(message_target_path(), "W0/msg");
    set_message_target(nullptr);
    EXPECT_EQ(layer_of(n)->is_message_target, 0);
    EXPECT_TRUE(rebind_message_target("W0/msg"));
    EXPECT_EQ(message_record().target, n);
    EXPECT_EQ(layer_of(n)->is_message_target, 1);
    EXPECT_FALSE(rebind_message_target("W0/none"));
    EXPECT_EQ(message_record().target, nullptr);
}

}  // namespace
}  // namespace qz
