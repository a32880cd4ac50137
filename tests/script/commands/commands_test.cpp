// Array declarations, MATH, TRANSFORM_CALC, VARIABLE_INFO, LABEL_EXISTS,
// SCRIPT_LIST_INFO, SET_COMMAND_OPTIONS and the checked no-ops.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "base/hash.h"
#include "base/sjis.h"
#include "harness.h"
#include "script/commands/variable_commands.h"
#include "script/script_random.h"

namespace qz::test {
namespace {

// Converts a UTF-8 literal to code page 932, where a kanji takes two bytes, so byte count and
// character count differ in the test text.
std::string sj(const char* utf8) { return utf8_to_cp932(utf8); }

// Builds the same bytes as an element reference: the declare commands read the index list as
// sizes, so {4, 5} means 4 by 5 and not element (4, 5).
std::vector<uint8_t> dims_of(uint16_t n, std::vector<int64_t> sizes) { return elem(n, std::move(sizes)); }

TEST(DeclareArray, CreatesWithDimensionsAndValue) {
    Harness h;
    EXPECT_EQ(h.run(51, {Arg{0, dims_of(1000, {4, 5})}, Arg{1, num(7)}}, DECLARE_INT_ARRAY), 0);
    // This pointer is read again after variable 1000 is redeclared below, so the checks rely on
    // its record staying at the same address.
    const Variable* v = variable_store().record(1000);
    ASSERT_EQ(v->var_type, VarType::Int);
    EXPECT_EQ(v->dim_count, 2);
    EXPECT_EQ(v->dims[0], 4u);
    EXPECT_EQ(v->dims[1], 5u);
    EXPECT_EQ(v->element_count, 20);
    // 4 * 5 gives 20 elements, so flat index 19 is the last one; reading 7 there shows that the
    // initial value reaches the end of the array.
    EXPECT_EQ(variable_store().read_int(1000, 19), 7);
    // Re-declaring replaces type and shape.
    EXPECT_EQ(h.run(26, {Arg{0, dims_of(1000, {3})}, Arg{1, flt(2.5), 2}}, DECLARE_FLOAT_ARRAY), 0);
    EXPECT_EQ(v->var_type, VarType::Float);
    // The new shape has one dimension, so the 5 left from the old shape must be reset to 0.
    EXPECT_EQ(v->dims[1], 0u);
    EXPECT_DOUBLE_EQ(variable_store().read_float(1000, 2), 2.5);
    EXPECT_EQ(h.run(90, {Arg{0, dims_of(1001, {2})}, Arg{1, txt("hi"), 3}}, DECLARE_TEXT_ARRAY), 0);
    EXPECT_EQ(variable_store().read_text(1001, 1), "hi");
    // A plain name declares a single element.
    EXPECT_EQ(h.run(51, {Arg{0, var(1002)}}, DECLARE_INT_ARRAY), 0);
    EXPECT_EQ(variable_store().element_count(1002), 1);
    EXPECT_TRUE(h.errors().empty());
}

// Sizes are checked one by one as well as by their product. 2000 * 2000 = 4,000,000 elements is
// accepted and 2001 * 2000 is refused with 101100, while a zero or negative size gives 101110.
// {-2, -2} would multiply to a harmless-looking 4, four times 65536 multiplies to 2^64, which
// wraps to 0 in 64 bits, and 2^40 becomes 0 if cut to 32 bits.
TEST(DeclareArray, HostileSizes) {
    Harness h;
    struct Case {
        std::vector<int64_t> dims;
        int error;
    } cases[] = {
        {{2000, 2000}, 0},
        {{2001, 2000}, 101100},
        {{0}, 101110},
        {{-3}, 101110},
        {{-2, -2}, 101110},
        {{65536, 65536, 65536, 65536}, 101100},
        {{int64_t(1) << 40}, 101100},
        {{1, 1, 1, 1, 1, 1, 1, 1}, 0},
        {{4000000}, 0},
    };
    for (const Case& c : cases) {
        int rc = h.run(51, {Arg{0, dims_of(1000, c.dims)}, Arg{1, num(1)}}, DECLARE_INT_ARRAY);
        EXPECT_EQ(rc, c.error ? -1 : 0);
        std::vector<int> want;
        if (c.error) want.push_back(c.error);
        // All cases share one harness, yet each expects just its own code or an empty list, so
        // errors from an earlier case must not still be there.
        EXPECT_EQ(h.errors(), want) << c.dims.size() << " " << c.dims[0];
    }
    // A number beyond the table.
    EXPECT_EQ(h.run(51, {Arg{0, dims_of(5000, {2})}}, DECLARE_INT_ARRAY), -1);
    EXPECT_EQ(h.errors(), std::vector<int>{108010});
}

// One row of the function table; y stays 0 for functions of a single operand.
struct MathCase {
    uint8_t selector;
    double x, y;
    double expected;
};

// Runs MATH with the function chosen by which argument number is present, not by that argument's
// value, which is always 1 here. Arguments 0 to 3 are the result, X, Y and the text; an empty y or
// text is left out of the call altogether. Returns the command's result, so callers can check for
// -1.
int math(Harness& h, uint8_t selector, std::vector<uint8_t> result, std::vector<uint8_t> x, uint8_t xtype,
         std::vector<uint8_t> y = {}, uint8_t ytype = 2, const std::string& text = "") {
    std::vector<Arg> args{Arg{0, std::move(result)}, Arg{1, std::move(x), xtype}, Arg{selector, num(1)}};
    if (!y.empty()) args.push_back(Arg{2, std::move(y), ytype});
    if (!text.empty()) args.push_back(Arg{3, txt(text), 3});
    return h.run(61, args, MATH);
}

TEST(Math, Functions) {
    const MathCase cases[] = {
        {4, 0.5, 0, std::sin(0.5)},   {7, 0.5, 0, std::cos(0.5)},     {10, 0.5, 0, std::tan(0.5)},
        {5, 0.5, 0, std::asin(0.5)},  {8, 0.5, 0, std::acos(0.5)},    {6, 0.5, 0, std::sinh(0.5)},
        {9, 0.5, 0, std::cosh(0.5)},  {13, 0.5, 0, std::tanh(0.5)},   {11, 0.5, 0, std::atan(0.5)},
        {12, 1.0, 2.0, std::atan2(1.0, 2.0)}, {14, 2.0, 0, std::sqrt(2.0)}, {15, -2.5, 0, 2.5},
        {16, 1.0, 0, std::exp(1.0)},  {17, 2.0, 0, std::log(2.0)},    {18, 1000.0, 0, 3.0},
        {19, 2.0, 10.0, 1024.0},
    };
    for (const MathCase& c : cases) {
        Harness h;
        make_float(1000);
        // Y is passed even to one-operand functions, which must ignore it.
        EXPECT_EQ(math(h, c.selector, target(1000), flt(c.x), 2, flt(c.y), 2), 0);
        // The selector is cast because a uint8_t would be streamed as a character, not as a
        // number.
        EXPECT_DOUBLE_EQ(variable_store().read_float(1000, 0), c.expected) << int(c.selector);
    }
}

TEST(Math, EvaluationTypesAndIntegerResults) {
    Harness h;
    make_int(1000);
    make_float(1001);
    // sin takes X in float arithmetic whatever its type: 1 / 2 is 0.5.
    math(h, 4, target(1001), ExprBuilder().push_int(1).push_int(2).op('/').take(), 1);
    EXPECT_DOUBLE_EQ(variable_store().read_float(1001, 0), std::sin(0.5));
    // tan takes X with its own type: integer arithmetic makes 1 / 2 zero.
    math(h, 10, target(1001), ExprBuilder().push_int(1).push_int(2).op('/').take(), 1);
    EXPECT_DOUBLE_EQ(variable_store().read_float(1001, 0), 0.0);
    // An integer result variable gets the value truncated toward zero.
    math(h, 19, target(1000), flt(2.0), 2, flt(0.5), 2);
    EXPECT_EQ(variable_store().read_int(1000, 0), 1);
    // Absolute value: integer type gives the integer absolute value,
    // text types store nothing.
    math(h, 15, target(1000), num(-9), 1);
    EXPECT_EQ(variable_store().read_int(1000, 0), 9);
    // The variable already holds 9, which is also the absolute value of -9, so 5 is planted to
    // make an unwanted store visible.
    variable_store().store_int(1000, 0, 5);
    math(h, 15, target(1000), num(-9), 3);
    EXPECT_EQ(variable_store().read_int(1000, 0), 5);
    // CRC-32 of the text as an unsigned 32-bit value.
    math(h, 21, target(1000), num(0), 1, {}, 2, "123456789");
    // The top bit of this value is set, so going through a signed 32-bit integer would make it
    // negative.
    EXPECT_EQ(variable_store().read_int(1000, 0), 0xCBF43926LL);
    // A text result variable cannot take a number.
    make_text(1002);
    EXPECT_EQ(math(h, 14, target(1002), flt(4.0), 2), -1);
    EXPECT_EQ(h.errors(), std::vector<int>{101140});
}

TEST(Math, RandomNumbers) {
    Harness h;
    make_int(1000);
    // A fixed seed makes the 400 draws repeatable, so the check that every value from 1 to 10
    // turns up cannot fail by chance.
    seed_script_random(5489);
    std::set<int64_t> seen;
    for (int k = 0; k < 400; ++k) {
        // X = 10, Y = 1: swapped into 1..10.
        math(h, 20, target(1000), num(10), 1, num(1), 1);
        int64_t v = variable_store().read_int(1000, 0);
        ASSERT_GE(v, 1);
        ASSERT_LE(v, 10);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 10u);
    // The generator is the reference MT19937: low + R mod span.
    seed_script_random(5489);
    math(h, 20, target(1000), num(0), 1, num(999), 1);
    // Seeding again restarts the sequence after the earlier draws. The span is 999 - 0 + 1 = 1000,
    // so the first output, 3499211612, gives 612.
    EXPECT_EQ(variable_store().read_int(1000, 0), 3499211612LL % 1000);
    // The whole 64-bit range does not divide by zero.
    math(h, 20, target(1000), num(std::numeric_limits<int64_t>::min()), 1, num(std::numeric_limits<int64_t>::max()), 1);
    // The span of the full range is 2^64, which wraps to 0 in 64 bits; only the absence of errors
    // is checked, since any value would be in range.
    EXPECT_TRUE(h.errors().empty());
}

TEST(TransformCalc, BothPaths) {
    Harness h;
    make_int(1000, {8});
    // Inputs and results share this array. The results go to elements 31 to 34, so 35 is the
    // smallest length that holds them all.
    make_float(1001, {35});
    auto A = [](int k, int64_t v) { variable_store().store_int(1000, k, v); };
    auto B = [](int k, double v) { variable_store().store_float(1001, k, v); };
    // Fixed path (a7 != 0).
    A(7, 1);
    B(13, 10);
    B(18, 50);
    B(16, 20);
    B(14, 4);
    B(19, 10);
    B(17, 30);
    EXPECT_EQ(h.run(62, {Arg{0, var(1000)}, Arg{1, var(1001)}}, TRANSFORM_CALC), 0);
    // With these inputs x is 10 - 50 * 20 / 100 = 0 and y is 4 - 10 * 30 / 100 = 1; elements 16
    // and 17 come back unchanged in 33 and 34.
    EXPECT_DOUBLE_EQ(variable_store().read_float(1001, 31), 10 - 50 * 20 / 100.0);
    EXPECT_DOUBLE_EQ(variable_store().read_float(1001, 32), 4 - 10 * 30 / 100.0);
    EXPECT_DOUBLE_EQ(variable_store().read_float(1001, 33), 20);
    EXPECT_DOUBLE_EQ(variable_store().read_float(1001, 34), 30);

    // General path with a1 == a2 and unit scales: x = a5/2 + b11 p + (b6 - b9 - p (b3 + b28)).
    make_float(1001, {35});
    A(7, 0);
    A(5, 100);
    A(6, 40);
    B(11, 10);
    B(20, 200);
    B(6, 7);
    B(3, 1);
    B(16, 100);
    B(17, 100);
    B(21, 100);
    h.run(62, {Arg{0, var(1000)}, Arg{1, var(1001)}}, TRANSFORM_CALC);
    // Here p is 2, so the terms are 100 / 2 = 50, 10 * 2 = 20, and 7 - 2 * (1 + 0) = 5, which
    // makes 75.
    EXPECT_DOUBLE_EQ(variable_store().read_float(1001, 31), 50 + 20 + 7 - 2);
    EXPECT_DOUBLE_EQ(variable_store().read_float(1001, 32), 20);
    EXPECT_DOUBLE_EQ(variable_store().read_float(1001, 33), 100);
    // A parameter array too short for the results is left alone.
    make_float(1002, {10}, 3.0);
    EXPECT_EQ(h.run(62, {Arg{0, var(1000)}, Arg{1, var(1002)}}, TRANSFORM_CALC), 0);
    EXPECT_TRUE(h.errors().empty());
}

TEST(VariableInfo, Queries) {
    Harness h;
    make_int(1000, {3, 4});
    make_text(1001, {}, sj("漢a"));
    make_int(1002);
    make_text(1003, {}, "");
    // Runs one query on src, with the result going to variable 1002. A failed run returns -999,
    // which differs from the -1 of an unsuccessful search and keeps a stale value in 1002 from
    // passing as an answer.
    auto info = [&](std::vector<uint8_t> src, std::vector<Arg> more) {
        std::vector<Arg> args{Arg{0, std::move(src)}, Arg{1, target(1002)}};
        for (Arg& a : more) args.push_back(std::move(a));
        int rc = h.run(101, args, VARIABLE_INFO);
        return rc == 0 ? variable_store().read_int(1002, 0) : -999;
    };
    EXPECT_EQ(info(var(1000), {Arg{2, num(1)}}), 1);
    EXPECT_EQ(info(var(1001), {Arg{2, num(1)}}), 3);
    EXPECT_EQ(info(var(1001), {Arg{3, num(1)}}), 2);
    EXPECT_EQ(info(var(1000), {Arg{4, num(1)}}), 2);
    EXPECT_EQ(info(var(1000), {Arg{6, num(1)}}), 4);
    // The array has two dimensions, so the size of the third reads as 0; argument 6 above gave the
    // second size, 4.
    EXPECT_EQ(info(var(1000), {Arg{7, num(1)}}), 0);
    // The text is three bytes in code page 932 but two characters, and the answer is 2.
    EXPECT_EQ(info(var(1001), {Arg{13, num(1)}}), 2);
    // Argument 3 fails on an empty text with 101450 instead of giving a number.
    EXPECT_EQ(info(var(1003), {Arg{3, num(1)}}), -999);
    EXPECT_EQ(h.errors(), std::vector<int>{101450});

    // Search covers indexes below dims[0].
    variable_store().store_int(1000, 2, 9);
    // Flat index 5 exists in the 3 by 4 array but lies past dims[0] = 3, so the search must not
    // find it, even when argument 18 starts it at 3.
    variable_store().store_int(1000, 5, 9);
    EXPECT_EQ(info(var(1000), {Arg{14, num(1)}, Arg{15, num(9)}}), 2);
    EXPECT_EQ(info(var(1000), {Arg{14, num(1)}, Arg{15, num(9)}, Arg{18, num(3)}}), -1);
    make_float(1004, {4});
    variable_store().store_float(1004, 3, 0.25);
    EXPECT_EQ(info(var(1004), {Arg{14, num(1)}, Arg{16, flt(0.25), 2}}), 3);
    make_text(1005, {3});
    variable_store().store_text(1005, 1, "x");
    // The needle comes in argument 15, 16 or 17 to suit an integer, float or text array. A
    // negative start does not stop the search from finding index 1.
    EXPECT_EQ(info(var(1005), {Arg{14, num(1)}, Arg{17, txt("x"), 3}, Arg{18, num(-4)}}), 1);
}

TEST(LabelExists, ResultByType) {
    Harness h;
    LabelRecord l;
    l.name = "START";
    l.hash = murmur_hash2(l.name);
    script_set().labels = {l};
    // With every bucket starting at 0, a lookup begins at the only label whatever its hash, so no
    // real bucket table has to be built.
    script_set().bucket_starts.fill(0);
    make_int(1000);
    make_float(1001);
    make_text(1002);
    h.run(53, {Arg{0, txt("START"), 3}, Arg{1, target(1000)}, Arg{2, num(1)}}, LABEL_EXISTS);
    EXPECT_EQ(variable_store().read_int(1000, 0), 1);
    h.run(53, {Arg{0, txt("NOPE"), 3}, Arg{1, target(1001)}, Arg{2, num(1)}}, LABEL_EXISTS);
    EXPECT_DOUBLE_EQ(variable_store().read_float(1001, 0), 0.0);
    // Without the test argument nothing is stored.
    h.run(53, {Arg{0, txt("NOPE"), 3}, Arg{1, target(1000)}}, LABEL_EXISTS);
    // The 1 is left from the first lookup; a store for the missing label would have replaced it
    // with 0.
    EXPECT_EQ(variable_store().read_int(1000, 0), 1);
    EXPECT_EQ(h.run(53, {Arg{0, txt("START"), 3}, Arg{1, target(1002)}, Arg{2, num(1)}}, LABEL_EXISTS), -1);
    EXPECT_EQ(h.errors(), std::vector<int>{101140});
    // The script set outlives this test, so the label is removed to keep it from later ones.
    script_set().labels.clear();
}

TEST(ScriptListInfo, Queries) {
    Harness h;
    script_set().scripts = {ScriptListEntry{0, "main.txt", 11}, ScriptListEntry{1, "sub.txt", 22}};
    make_int(1000);
    make_text(1001);
    // Sends one query: the argument number of the selector picks what is asked, and k is a
    // position in the list counted from 1.
    auto q = [&](uint8_t selector, int64_t k, uint16_t result) {
        return h.run(92, {Arg{selector, num(1)}, Arg{4, num(k)}, Arg{5, target(result)}}, SCRIPT_LIST_INFO);
    };
    q(1, 0, 1000);
    EXPECT_EQ(variable_store().read_int(1000, 0), 2);
    q(2, 2, 1000);
    // Position 2 is the second entry, sub.txt, whose last field is 22.
    EXPECT_EQ(variable_store().read_int(1000, 0), 22);
    q(2, 3, 1000);
    // A position past the end stores 0 over the earlier 22 rather than leaving the result
    // untouched; for names, position 0 likewise stores an empty text below.
    EXPECT_EQ(variable_store().read_int(1000, 0), 0);
    q(0, 1, 1001);
    EXPECT_EQ(variable_store().read_text(1001, 0), "main.txt");
    q(0, 0, 1001);
    EXPECT_EQ(variable_store().read_text(1001, 0), "");
    q(3, 0, 1000);
    EXPECT_EQ(variable_store().read_int(1000, 0), 0);
    set_plugin_loaded_query([] { return true; });
    q(3, 0, 1000);
    EXPECT_EQ(variable_store().read_int(1000, 0), 1);
    // The query hook is shared state, so it is removed before the test ends.
    set_plugin_loaded_query(nullptr);
    script_set().scripts.clear();
}

TEST(CommandOptions, SetAndCheckedNops) {
    Harness h;
    reset_command_options();
    EXPECT_EQ(command_option(1), 1);
    // Argument n sets option n - 1, so argument 2 changes option 1 and argument 120 changes option
    // 119. Only the low byte is kept: 0x105 is stored as 5.
    h.run(15, {Arg{2, num(0)}, Arg{120, num(0x105)}}, SET_COMMAND_OPTIONS);
    EXPECT_EQ(command_option(1), 0);
    EXPECT_EQ(command_option(119), 5);
    EXPECT_EQ(command_option(2), 1);
    // A number as high as 500 still reads as 1, the same as option 2, which was not set.
    EXPECT_EQ(command_option(500), 1);
    reset_command_options();

    // The checked no-ops evaluate their arguments; an undeclared variable
    // fails the fetch.
    EXPECT_EQ(h.run(7, {Arg{0, num(3)}}, CHECKED_NOP_7), 0);
    EXPECT_EQ(h.run(99, {Arg{0, var(4000)}}, CHECKED_NOP_99), -1);
    EXPECT_EQ(h.errors(), std::vector<int>{108010});
}

}  // namespace
}  // namespace qz::test
