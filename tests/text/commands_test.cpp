// The text commands run on one-instruction bodies: their parameters, the
// compound operators on style fields, the values they store, and their
// errors.
#include <gtest/gtest.h>

#include <cstring>

#include "script/commands/harness.h"
#include "text/text_commands.h"
#include "text_fixture.h"

namespace qz {
namespace {

using test::Arg;
using test::Harness;
using test::num;
using test::target;
using test::txt;
using texttest::sj;

class Commands : public texttest::TextTest {
protected:
    void SetUp() override {
        TextTest::SetUp();
        h = std::make_unique<Harness>();
        test::make_int(1000);
        test::make_text(1001);
        test::make_float(1002);
    }
    void TearDown() override {
        h.reset();
        TextTest::TearDown();
    }
    int64_t int_var(int32_t n) { return variable_store().read_int(n, 0); }
    std::string text_var(int32_t n) { return variable_store().read_text(n, 0); }
    // TEXT_STYLE on slot `slot` with one field argument.
    int style(int slot, int id, int64_t value, uint8_t op = 0) {
        return h->run(kOpTextStyle, {{0, num(slot)}, {uint8_t(id), num(value), 1, op}}, TEXT_STYLE);
    }
    int64_t get_style(int id) {
        EXPECT_EQ(h->run(kOpTextStyleGet, {{uint8_t(id), num(1)}, {18, target(1000)}}, TEXT_STYLE_GET), 0);
        return int_var(1000);
    }
    std::unique_ptr<Harness> h;
};

TEST_F(Commands, TextStyleCompoundOperators) {
    struct Case {
        uint8_t op;
        int64_t value;
        int32_t want;
    } cases[] = {
        {1, 300, 256},  // '+=' caps at the maximum
        {2, 30, 0},     // '-=' floors at 0
        {4, 0, 20},     // '/=' by 0 changes nothing
        {0, 300, 300},  // '=' stores as it is
        {3, 3, 60},     // '*='
        {4, 3, 6},      // '/='
        {3, -1, 0},     // '*=' keeps within 0..max
    };
    for (const Case& c : cases) {
        reset_text_styles();
        message_record().style = text_style_slot(0).look;
        ASSERT_EQ(style(0, 9, c.value, c.op), 0);
        EXPECT_EQ(text_style_slot(0).look.size, c.want) << int(c.op) << " " << c.value;
        EXPECT_EQ(message_record().style.size, c.want);  // slot 0 is mirrored
    }
    // Another slot changes alone; the current slot is 0 again afterwards.
    reset_text_styles();
    message_record().style = text_style_slot(0).look;
    ASSERT_EQ(style(3, 4, 0x112233), 0);
    ASSERT_EQ(style(3, 7, 2), 0);
    ASSERT_EQ(style(3, 6, 5, 1), 0);  // gradient 1 + 5, capped at 8
    EXPECT_EQ(text_style_slot(3).look.colour1, 0x112233);
    EXPECT_EQ(text_style_slot(3).look.direction, 2);
    EXPECT_EQ(text_style_slot(3).look.gradient, 6);
    EXPECT_EQ(message_record().style.colour1, 0xFFFFFF);
    EXPECT_EQ(current_text_slot(), 0);
    // For slot 0 the operator works on the message record's value.
    message_record().style.height = 40;
    ASSERT_EQ(style(0, 10, 5, 1), 0);
    EXPECT_EQ(text_style_slot(0).look.height, 45);
    // Colour 2 of -1 (same as colour 1) is stored by '='.
    ASSERT_EQ(style(0, 5, -1), 0);
    EXPECT_EQ(message_record().style.colour2, -1);
    // The antialias switch takes the low byte.
    ASSERT_EQ(style(0, 3, 0x102), 0);
    EXPECT_EQ(message_record().style.antialias, 2);
}

TEST_F(Commands, TextStyleFontsAndErrors) {
    const int32_t mincho = find_font_by_name(sj("ＭＳ 明朝"));
    ASSERT_GE(mincho, 0);
    ASSERT_EQ(h->run(kOpTextStyle, {{0, num(2)}, {2, txt(sj("ＭＳ 明朝"))}}, TEXT_STYLE), 0);
    EXPECT_EQ(text_style_slot(2).font, mincho);
    // A name that is not in the list leaves the font as it was.
    ASSERT_EQ(h->run(kOpTextStyle, {{0, num(2)}, {2, txt("Nothing Like It")}}, TEXT_STYLE), 0);
    EXPECT_EQ(text_style_slot(2).font, mincho);
    ASSERT_EQ(style(1, 1, 1), 0);
    EXPECT_EQ(text_style_slot(1).font, 0);
    ASSERT_EQ(style(1, 1, font_count()), 0);
    EXPECT_EQ(text_style_slot(1).font, font_count() - 1);
    EXPECT_TRUE(h->errors().empty());

    EXPECT_EQ(style(1, 1, 0), -1);
    EXPECT_EQ(style(1, 1, font_count() + 1), -1);
    EXPECT_EQ(h->run(kOpTextStyle, {{0, num(8)}}, TEXT_STYLE), -1);
    EXPECT_EQ(h->errors(), (std::vector<int>{101010, 101240, 101000}));
    EXPECT_EQ(text_style_slot(1).font, font_count() - 1);
    EXPECT_EQ(current_text_slot(), 0);
}

TEST_F(Commands, TextStyleGetReadsSlotZero) {
    message_record().style = TextLook{30, 32, 1, 0x123456, 0x654321, 7, 2, 0, 1};
    EXPECT_EQ(get_style(2), 0);
    EXPECT_EQ(get_style(3), 0x123456);
    EXPECT_EQ(get_style(4), 0x654321);
    EXPECT_EQ(get_style(5), 7);
    EXPECT_EQ(get_style(6), 2);
    EXPECT_EQ(get_style(7), 1);
    EXPECT_EQ(get_style(8), 30);
    EXPECT_EQ(get_style(9), 32);
    EXPECT_EQ(get_style(10), 1);
    EXPECT_EQ(get_style(11), font_count());
    EXPECT_EQ(get_style(12), 0);
    // The first present parameter decides: 2 before 8.
    ASSERT_EQ(h->run(kOpTextStyleGet, {{8, num(1)}, {2, num(1)}, {18, target(1000)}}, TEXT_STYLE_GET), 0);
    EXPECT_EQ(int_var(1000), 0);
    // The advance of a character with the record's size, height and bold.
    message_record().style = TextLook{};
    ASSERT_EQ(h->run(kOpTextStyleGet, {{14, num(1)}, {17, txt(sj("あ"))}, {18, target(1000)}}, TEXT_STYLE_GET), 0);
    EXPECT_EQ(int_var(1000), 20);
    ASSERT_EQ(h->run(kOpTextStyleGet, {{15, num(1)}, {17, txt("A")}, {18, target(1000)}}, TEXT_STYLE_GET), 0);
    EXPECT_EQ(int_var(1000), 20);
    // The face name of a font number, or of the current slot's font.
    const int32_t gothic = find_font_by_name(sj("ＭＳ ゴシック"));
    ASSERT_EQ(h->run(kOpTextStyleGet, {{1, num(1)}, {18, target(1001)}}, TEXT_STYLE_GET), 0);
    EXPECT_EQ(text_var(1001), sj("ＭＳ ゴシック"));
    ASSERT_EQ(h->run(kOpTextStyleGet, {{0, num(gothic + 2)}, {13, num(1)}, {18, target(1000)}}, TEXT_STYLE_GET), 0);
    EXPECT_EQ(int_var(1000), 1);  // the second entry of the face: the Western script
    EXPECT_EQ(h->run(kOpTextStyleGet, {{0, num(0)}, {1, num(1)}, {18, target(1001)}}, TEXT_STYLE_GET), -1);
    EXPECT_EQ(h->errors(), std::vector<int>{101010});
    // Nothing asked: 0; a float variable takes the value too.
    ASSERT_EQ(h->run(kOpTextStyleGet, {{18, target(1002)}}, TEXT_STYLE_GET), 0);
    EXPECT_EQ(variable_store().read_float(1002, 0), 0.0);
    ASSERT_EQ(h->run(kOpTextStyleGet, {{8, num(1)}, {18, target(1002)}}, TEXT_STYLE_GET), 0);
    EXPECT_EQ(variable_store().read_float(1002, 0), 20.0);
}

TEST_F(Commands, MessageSetupAndGet) {
    NamedNode* n = add_layer("msg", 100, 100);
    NamedNode* other = add_layer("other", 100, 100);
    ASSERT_EQ(h->run(kOpMessageSetup,
                     {{0, txt("msg")}, {1, num(1)}, {2, num(65)}, {6, num(0)}, {7, num(16)}, {10, num(40)},
                      {17, num(1)}, {18, num(1)}, {19, num(1)}},
                     MESSAGE_SETUP),
              0);
    TextMessageRecord& m = message_record();
    EXPECT_EQ(m.target, n);
    EXPECT_EQ(layer_of(n)->is_message_target, 1);
    EXPECT_EQ(m.mode, 1);
    EXPECT_EQ(m.delay, 40);
    EXPECT_EQ(message_globals().advance_keys[0], 65);
    EXPECT_EQ(message_globals().skip_keys[0], kNoKey);  // 0 is no key
    EXPECT_EQ(message_globals().skip_keys[1], 16);
    // A new target takes the flag from the old one.
    ASSERT_EQ(h->run(kOpMessageSetup, {{0, txt("other")}}, MESSAGE_SETUP), 0);
    EXPECT_EQ(layer_of(n)->is_message_target, 0);
    EXPECT_EQ(layer_of(other)->is_message_target, 1);
    EXPECT_EQ(h->run(kOpMessageSetup, {{0, txt("nowhere")}, {1, num(0)}}, MESSAGE_SETUP), -1);
    EXPECT_EQ(h->errors(), std::vector<int>{kErrMessageTarget});
    EXPECT_EQ(m.target, other);
    EXPECT_EQ(m.mode, 1);  // nothing after the failing name was applied

    // Line and page steps in their order, each with the current size.
    m.style.size = 24;
    m.style.height = 26;
    ASSERT_EQ(h->run(kOpMessageSetup, {{14, num(1)}, {11, num(1)}, {13, num(1)}, {12, num(1)}}, MESSAGE_SETUP), 0);
    EXPECT_EQ(message_step_codes(), "RPrp");
    EXPECT_EQ(m.steps[0].size, 24);
    EXPECT_EQ(m.steps[0].height, 26);
    // A click step ends the turn when messages are played, and what follows
    // in the instruction is not applied.
    EXPECT_EQ(h->run(kOpMessageSetup, {{15, num(1)}, {11, num(1)}, {19, num(0)}}, MESSAGE_SETUP), -1);
    EXPECT_EQ(message_step_codes(), "RPrpC");
    EXPECT_EQ(m.click_at_end, 1);
    m.mode = 0;
    EXPECT_EQ(h->run(kOpMessageSetup, {{15, num(1)}, {11, num(1)}}, MESSAGE_SETUP), 0);
    EXPECT_EQ(message_step_codes(), "RPrpCCR");
    // Reset empties the message.
    ASSERT_EQ(h->run(kOpMessageSetup, {{16, num(1)}}, MESSAGE_SETUP), 0);
    EXPECT_EQ(m.step_count, 0);
    EXPECT_EQ(m.finished, 0);
    EXPECT_TRUE(h->errors().empty());

    // MESSAGE_GET: the first present parameter.
    m.mode = 1;
    m.pen_x = 33;
    m.pen_y = 44;
    m.waiting = 1;
    const std::pair<int, int64_t> gets[] = {{1, 1}, {2, 33}, {3, 44}, {4, 1}, {5, 1}, {6, 1}, {7, 1}};
    for (auto [id, want] : gets) {
        ASSERT_EQ(h->run(kOpMessageGet, {{uint8_t(id), num(1)}, {8, target(1000)}}, MESSAGE_GET), 0);
        EXPECT_EQ(int_var(1000), want) << id;
    }
    ASSERT_EQ(h->run(kOpMessageGet, {{3, num(1)}, {2, num(1)}, {8, target(1000)}}, MESSAGE_GET), 0);
    EXPECT_EQ(int_var(1000), 33);
}

// An argument record carrying a message literal (its bytes and a NUL).
Arg literal(const std::string& bytes) {
    Arg a;
    a.id = 0;
    a.code.assign(bytes.begin(), bytes.end());
    a.code.push_back(0);
    a.eval_type = 0;
    return a;
}

TEST_F(Commands, MessageTextLimits) {
    message_record().delay = 30;
    ASSERT_EQ(h->run(kOpMessageText, {literal("a" + sj("漢"))}, MESSAGE_TEXT), 0);
    EXPECT_EQ(message_step_codes(), "12");
    EXPECT_EQ(message_record().steps[0].delay, 15);
    EXPECT_EQ(message_record().steps[1].delay, 30);
    EXPECT_EQ(message_text(), "a" + sj("漢"));
    // 8190 bytes in all are accepted; one more byte is not.
    reset_message();
    ASSERT_EQ(h->run(kOpMessageText, {literal(std::string(8000, 'x'))}, MESSAGE_TEXT), 0);
    ASSERT_EQ(h->run(kOpMessageText, {literal(std::string(190, 'y'))}, MESSAGE_TEXT), 0);
    EXPECT_EQ(message_record().text_length, 8190);
    EXPECT_EQ(h->run(kOpMessageText, {literal("z")}, MESSAGE_TEXT), -1);
    EXPECT_EQ(h->errors(), std::vector<int>{kErrMessageFull});
    reset_message();
    EXPECT_EQ(h->run(kOpMessageText, {literal(std::string(8191, 'x'))}, MESSAGE_TEXT), -1);
    EXPECT_EQ(h->errors(), std::vector<int>{kErrMessageFull});
    EXPECT_EQ(message_record().text_length, 0);
    // A lead byte at the very end is one character, not two.
    ASSERT_EQ(h->run(kOpMessageText, {literal("\x82")}, MESSAGE_TEXT), 0);
    EXPECT_EQ(message_step_codes(), "1");
}

TEST_F(Commands, MessageValueFormats) {
    struct Case {
        Arg arg;
        std::string want;
    } cases[] = {
        {{0, num(-42), 1}, "-42"},
        {{0, test::flt(2.5), 2}, "2.500000"},
        {{0, txt("a\tb" + sj("あ")), 3}, "a b" + sj("あ")},
    };
    for (const Case& c : cases) {
        reset_message();
        ASSERT_EQ(h->run(kOpMessageValue, {c.arg}, MESSAGE_VALUE), 0);
        EXPECT_EQ(message_text(), c.want);
    }
    reset_message();
    EXPECT_EQ(h->run(kOpMessageValue, {{0, txt(std::string(1025, 'v')), 3}}, MESSAGE_VALUE), -1);
    EXPECT_EQ(h->errors(), std::vector<int>{kErrValueTooLong});
    ASSERT_EQ(h->run(kOpMessageValue, {{0, txt(std::string(1024, 'v')), 3}}, MESSAGE_VALUE), 0);
    // The whole message must stay below 8190 bytes.
    reset_message();
    ASSERT_EQ(h->run(kOpMessageText, {literal(std::string(8000, 'x'))}, MESSAGE_TEXT), 0);
    ASSERT_EQ(h->run(kOpMessageValue, {{0, txt(std::string(189, 'v')), 3}}, MESSAGE_VALUE), 0);
    EXPECT_EQ(h->run(kOpMessageValue, {{0, num(1), 1}}, MESSAGE_VALUE), -1);
    EXPECT_EQ(h->errors(), std::vector<int>{kErrMessageFull});
}

TEST_F(Commands, MessageEndClosesTheMessage) {
    TextMessageRecord& m = message_record();
    m.mode = 1;
    m.click_at_end = 1;
    m.newline_after = 1;
    m.clear_after = 1;
    ASSERT_EQ(h->run(kOpMessageText, {literal("ab")}, MESSAGE_TEXT), 0);
    Arg first{5, num(7), 3, 2};
    EXPECT_EQ(h->run(kOpMessageEnd, {first}, MESSAGE_END), -1);
    EXPECT_EQ(message_step_codes(), "11CRPE");
    EXPECT_EQ(h->task().text_wait, 1);
    // The first eight bytes of the first argument record: id, a byte not
    // read, the evaluation type and the operator, then the length.
    const uint32_t want = 5u | 3u << 16 | 2u << 24;
    EXPECT_EQ(h->task().saved_field, want);
    EXPECT_EQ(h->task().saved_field2, uint32_t(num(7).size()));
    // With mode 0 the message is closed as finished.
    reset_message();
    m.mode = 0;
    h->task().text_wait = 0;
    EXPECT_EQ(h->run(kOpMessageEnd, {}, MESSAGE_END), -1);
    EXPECT_EQ(message_step_codes(), "E");
    EXPECT_EQ(m.finished, 1);
    EXPECT_EQ(h->task().saved_field, 0u);
}

}  // namespace
}  // namespace qz
