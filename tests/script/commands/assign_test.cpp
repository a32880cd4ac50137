// The assignment statement: operators on integer, float and text variables,
// conversions, elements outside the array, and system variables.
#include <gtest/gtest.h>

#include <limits>

#include "base/sjis.h"
#include "harness.h"
#include "script/system_variables.h"
#include "script/commands/variable_commands.h"

namespace qz::test {
namespace {

constexpr uint8_t kAssign = 54;

// Runs one assignment and returns the handler's result. The target is argument 0 and carries the
// operator; the value is argument 1 with its own type byte, 1 for integer, 2 for float and 3 for
// text in these tests.
int assign(Harness& h, std::vector<uint8_t> tgt, uint8_t op, std::vector<uint8_t> value, uint8_t value_type = 1) {
    return h.run(kAssign, {Arg{0, std::move(tgt), 1, op}, Arg{1, std::move(value), value_type, 0}}, ASSIGN);
}

// Operator numbers as the cases show them: 0 stores, 1 to 5 are add, subtract, multiply, divide
// and remainder, 6 to 8 are bitwise and, or and exclusive or.
struct IntCase {
    int64_t start;
    uint8_t op;
    int64_t value;
    int64_t expected;
};

TEST(Assign, IntegerOperators) {
    const int64_t kMin = std::numeric_limits<int64_t>::min();
    // Overflow wraps: the maximum plus 1 gives the minimum, and the minimum divided by -1 stays
    // the minimum. Dividing by 0 leaves the variable as it was, without an error.
    const int64_t kMax = std::numeric_limits<int64_t>::max();
    const IntCase cases[] = {
        {5, 0, 9, 9},      {5, 1, 9, 14},     {5, 2, 9, -4},       {5, 3, -3, -15},  {-7, 4, 2, -3},
        {7, 4, 0, 7},      {-7, 5, 2, -1},    {7, 5, 0, 7},        {12, 6, 10, 8},   {12, 7, 3, 15},
        {12, 8, 10, 6},    {kMax, 1, 1, kMin}, {kMin, 4, -1, kMin}, {kMin, 5, -1, 0},
    };
    for (const IntCase& c : cases) {
        // A harness for each case, so the error check below sees the reports of this case only.
        Harness h;
        make_int(1000, {}, c.start);
        EXPECT_EQ(assign(h, target(1000), c.op, num(c.value)), 0);
        EXPECT_EQ(variable_store().read_int(1000, 0), c.expected) << c.start << " op " << int(c.op) << " " << c.value;
        EXPECT_TRUE(h.errors().empty());
    }
}

// Remainder and bit operators cut both sides to integers first: 7.9 and 2.5 give 7 % 2 = 1, and
// 12.7 and 10.2 give 12 & 10 = 8. A divisor of 0.5 becomes 0, so 7.0 stays.
struct FloatCase {
    double start;
    uint8_t op;
    double value;
    double expected;
};

TEST(Assign, FloatOperators) {
    const FloatCase cases[] = {
        {1.5, 0, 2.25, 2.25}, {1.5, 1, 2.25, 3.75}, {1.5, 2, 2.0, -0.5}, {1.5, 3, 2.0, 3.0},
        {3.0, 4, 2.0, 1.5},   {3.0, 4, 0.0, 3.0},   {7.9, 5, 2.5, 1.0},  {7.0, 5, 0.5, 7.0},
        {12.7, 6, 10.2, 8.0}, {12.7, 7, 3.0, 15.0}, {12.0, 8, 10.0, 6.0},
    };
    for (const FloatCase& c : cases) {
        Harness h;
        make_float(1000, {}, c.start);
        EXPECT_EQ(assign(h, target(1000), c.op, flt(c.value), 2), 0);
        EXPECT_DOUBLE_EQ(variable_store().read_float(1000, 0), c.expected) << c.start << " op " << int(c.op);
    }
}

TEST(Assign, FloatVariableEvaluatesValueInFloatArithmetic) {
    // 7 / 2 evaluated for a float variable is 3.5 even with an integer type
    // byte on the value.
    Harness h;
    make_float(1000);
    assign(h, target(1000), 0, ExprBuilder().push_int(7).push_int(2).op('/').take(), 1);
    EXPECT_DOUBLE_EQ(variable_store().read_float(1000, 0), 3.5);
}

TEST(Assign, FloatIntoIntegerTruncatesTowardZero) {
    Harness h;
    make_int(1000);
    assign(h, target(1000), 0, flt(3.9), 2);
    EXPECT_EQ(variable_store().read_int(1000, 0), 3);
    // Rounding down would give -4 here, so the negative value is what tells the two ways apart.
    assign(h, target(1000), 0, flt(-3.9), 2);
    EXPECT_EQ(variable_store().read_int(1000, 0), -3);
}

TEST(Assign, ArrayElementTarget) {
    Harness h;
    make_int(1000, {4, 5});
    assign(h, elem(1000, {2, 3}), 0, num(77));
    // Elements are stored row by row: in a 4 by 5 array, [2][3] is number 2*5+3 = 13.
    EXPECT_EQ(variable_store().read_int(1000, 13), 77);
    // A subscript beyond its dimension is the evaluator's range error.
    EXPECT_EQ(assign(h, elem(1000, {4, 0}), 1, num(1)), -1);
    EXPECT_EQ(h.errors(), std::vector<int>{107010});
}

TEST(Assign, TextStoreAndAppend) {
    Harness h;
    make_text(1000, {}, "ab");
    EXPECT_EQ(assign(h, target(1000), 1, txt("cd"), 3), 0);
    EXPECT_EQ(variable_store().read_text(1000, 0), "abcd");
    EXPECT_EQ(assign(h, target(1000), 0, txt("xyz"), 3), 0);
    EXPECT_EQ(variable_store().read_text(1000, 0), "xyz");
    // Texts know only store and append. Another operator is reported and leaves the text
    // unchanged, as the last check confirms.
    EXPECT_EQ(assign(h, target(1000), 2, txt("x"), 3), -1);
    EXPECT_EQ(h.errors(), std::vector<int>{101140});
    EXPECT_EQ(variable_store().read_text(1000, 0), "xyz");
}

TEST(Assign, AppendKeepsTheWorkBufferLimit) {
    Harness h;
    make_text(1000, {}, std::string(4000, 'a'));
    assign(h, target(1000), 1, txt(std::string(500, 'b')), 3);
    // 4000 bytes are taken, so only 95 of the 500 appended ones fit. The excess is dropped rather
    // than refused.
    EXPECT_EQ(variable_store().read_text(1000, 0).size(), 4095u);
}

TEST(Assign, TypeMismatchesAndMissingVariables) {
    Harness h;
    make_text(1000);
    make_int(1001);
    // A number into a text variable is a text evaluation of a number: the
    // text is empty, not an error.
    EXPECT_EQ(assign(h, target(1000), 0, num(5), 1), 0);
    EXPECT_EQ(variable_store().read_text(1000, 0), "");
    // A variable in the table that was never created.
    EXPECT_EQ(assign(h, target(1002), 0, num(5)), -1);
    EXPECT_EQ(h.errors(), std::vector<int>{101140});
    // A number beyond the table does not exist.
    EXPECT_EQ(assign(h, target(1999 + 50), 0, num(5)), -1);
    // errors() hands over only what was reported since it was last asked, so the 101140 from above
    // does not turn up again.
    EXPECT_EQ(h.errors(), std::vector<int>{108010});
}

TEST(Assign, SystemVariables) {
    Harness h;
    // Not assignable.
    EXPECT_EQ(assign(h, target(2), 0, num(5)), -1);
    EXPECT_EQ(h.errors(), std::vector<int>{101150});
    // A float system variable ignores assignments.
    EXPECT_EQ(assign(h, target(10), 0, num(5)), 0);
    EXPECT_TRUE(h.errors().empty());
    // The operator is ignored: '+=' 1 stores 1.
    system_texts().dropped_files = {"a", "b", "c"};
    system_texts().dropped_count = 3;
    EXPECT_EQ(assign(h, target(15), 1, num(1)), 0);
    EXPECT_EQ(variable_store().read_int(15, 0), 1);
    // A count above the names stored is limited to them.
    assign(h, target(15), 0, num(40));
    // The limit is the number of names, not the current count, which the step before had lowered
    // to 1.
    EXPECT_EQ(variable_store().read_int(15, 0), 3);
    assign(h, target(15), 0, num(0));
    EXPECT_EQ(variable_store().read_int(15, 0), 0);
    // Text system variables: the current layer folder takes the text, cut
    // to 255 bytes; a text system variable that cannot be set reports.
    EXPECT_EQ(assign(h, target(121), 0, txt("W0/menu"), 3), 0);
    EXPECT_EQ(variable_store().read_text(121, 0), "W0/menu");
    assign(h, target(121), 0, txt(std::string(300, 'x')), 3);
    EXPECT_EQ(variable_store().read_text(121, 0).size(), 255u);
    EXPECT_EQ(assign(h, target(96), 0, txt("x"), 3), -1);
    EXPECT_EQ(h.errors(), std::vector<int>{101150});
    // The system texts are global, so the test empties them itself before others run.
    system_texts() = SystemTexts{};
}

TEST(Assign, NoticesMenuAndMessageTexts) {
    Harness h;
    // Variable 110 keeps only the low byte, so 0x102 reads back as 2. The others return what was
    // stored, up to 2^40 for variable 125.
    struct Case {
        uint16_t number;
        int64_t value;
        int64_t read_back;
    } cases[] = {{110, 0x102, 2}, {111, 3, 3}, {112, 1, 1}, {113, 0, 0}, {125, int64_t{1} << 40, int64_t{1} << 40},
                 {138, 0x1234, 0x1234}, {139, 2, 2}};
    for (const Case& c : cases) {
        EXPECT_EQ(assign(h, target(c.number), 0, num(c.value)), 0);
        EXPECT_EQ(variable_store().read_int(c.number, 0), c.read_back) << c.number;
    }
    for (uint16_t n : {115, 116, 124}) {
        EXPECT_EQ(assign(h, target(n), 0, txt("abc"), 3), 0);
        EXPECT_EQ(variable_store().read_text(n, 0), "abc");
    }
    // The sound and task folders cannot be set.
    EXPECT_EQ(assign(h, target(122), 0, txt("S1"), 3), -1);
    EXPECT_EQ(assign(h, target(101), 0, num(1)), -1);
    // Both refused assignments are collected before the check, so the list holds one number for
    // each.
    EXPECT_EQ(h.errors(), (std::vector<int>{101150, 101150}));
    system_texts() = SystemTexts{};
    input_counters() = InputCounters{};
}

TEST(Assign, KeyCountersFollowTheKeyState) {
    Harness h;
    InputCounters& in = input_counters();
    // Key 40 is held and key 41 is up. A held key takes no negative counter and a released key no
    // positive one; either is stored as 0.
    in.key_down[40] = 1;
    in.key_counter[40] = 12;
    in.key_down[41] = 0;
    in.key_counter[41] = -4;
    struct Case {
        int key;
        int64_t value;
        int64_t expected;
    } cases[] = {{40, -5, 0}, {40, 1, 1}, {40, 9, 9}, {41, 3, 0}, {41, -1, -1}};
    // The cases build on each other without a reset, so each result also shows that the old
    // counter is replaced and not added to.
    for (const Case& c : cases) {
        assign(h, elem(137, {c.key}), 0, num(c.value));
        EXPECT_EQ(in.key_counter[static_cast<size_t>(c.key)], c.expected) << c.key << " " << c.value;
    }
    // Element 0 names no key: nothing changes.
    assign(h, elem(137, {0}), 0, num(5));
    EXPECT_EQ(in.key_counter[0], 0);
    // Key-table entries and joystick buttons.
    script_set().key_table[3] = 42;
    in.key_down[42] = 1;
    // The assignment goes through the key table: entry 3 names key 42, so variable 143 sets the
    // counter of that key.
    assign(h, target(140 + 3), 0, num(7));
    EXPECT_EQ(in.key_counter[42], 7);
    assign(h, target(274 + 3), 0, num(-2));
    // Variable 277 reaches the same key but sets its press count, where -2 is stored even though
    // the key is held.
    EXPECT_EQ(in.press_count[42], -2);
    in.key_down[388 + 36 * 1 + 5] = 1;
    // Scripts number 32 buttons per joystick while the counters keep 36 each from 388 on. Element
    // 37 is joystick 1, button 5, and lands at 388 + 36 + 5 = 429.
    assign(h, elem(273, {32 + 5}), 0, num(3));
    EXPECT_EQ(in.key_counter[388 + 36 + 5], 3);
    EXPECT_TRUE(h.errors().empty());
    input_counters() = InputCounters{};
    // The key table belongs to the global script set, so it is cleared along with the counters.
    script_set().key_table.fill(0);
}

TEST(Assign, OperatorHelpers) {
    int64_t r = 0;
    // False means there is no result: a zero divisor or an unknown operator number such as 9.
    EXPECT_FALSE(apply_int_operator(kOpDiv, 5, 0, r));
    EXPECT_FALSE(apply_int_operator(9, 5, 1, r));
    double f = 0;
    // 0.9 is cut to 0 before the remainder, so it counts as a zero divisor.
    EXPECT_FALSE(apply_float_operator(kOpMod, 5.0, 0.9, f));
    EXPECT_TRUE(apply_float_operator(kOpMod, -7.5, 2.0, f));
    // -7.5 and 2.0 become -7 and 2, and the remainder takes the sign of the left side: -1.
    EXPECT_DOUBLE_EQ(f, -1.0);
}

}  // namespace
}  // namespace qz::test
