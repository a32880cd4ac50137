// The expression evaluator: operations in both arithmetic modes, texts and
// conversions, element references, the switches used by declarations and
// load-time resolution, and the bounds that protect it from damaged
// bytecode.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/test_support.h"
#include "script/evaluator.h"
#include "format/qbn_writer.h"

namespace qz {
namespace {

using test::FakeVariables;
using test::ReportCapture;

class EvaluatorTest : public ::testing::Test {
protected:
    void SetUp() override { set_variable_access(&vars); }
    void TearDown() override {
        set_variable_access(nullptr);
        evaluator().reference_only = 0;
        evaluator().variables_blocked = 0;
    }
    int64_t as_int(const ExprBuilder& b, uint8_t type = 1) {
        return evaluator().as_int(b.bytes().data(), b.bytes().size(), type);
    }
    double as_float(const ExprBuilder& b, uint8_t type = 2) {
        return evaluator().as_float(b.bytes().data(), b.bytes().size(), type);
    }
    std::string as_text(const ExprBuilder& b, uint8_t type = 3) {
        return evaluator().as_text(b.bytes().data(), b.bytes().size(), type);
    }
    FakeVariables vars;
};

ExprBuilder bin(int64_t a, char op, int64_t b) {
    ExprBuilder e;
    e.push_int(a).push_int(b).op(op);
    return e;
}
ExprBuilder binf(double a, char op, double b) {
    ExprBuilder e;
    e.push_float(a).push_float(b).op(op);
    return e;
}

TEST_F(EvaluatorTest, IntegerOperations) {
    struct Case {
        int64_t a;
        char op;
        int64_t b;
        int64_t want;
    } cases[] = {
        {10, '/', 0, 0},   {10, '%', 0, 0},     {-7, '/', 2, -3},  {-7, '%', 2, -1},  {7, '-', 10, -3},
        {6, '*', 7, 42},   {3, '<', 4, 1},      {4, '<', 3, 0},    {3, 'S', 3, 1},    {2, 'Z', 3, 0},
        {3, '>', 2, 1},    {5, '=', 5, 1},      {5, '!', 5, 0},    {2, '&', 0, 0},    {0, '|', 9, 1},
        {12, 'A', 10, 8},  {12, 'O', 3, 15},    {12, '^', 10, 6},  {1, ',', 2, 1},
        {INT64_MAX, '+', 1, INT64_MIN},  // wraps
        {INT64_MIN, '/', -1, INT64_MIN},  // wraps instead of trapping
        {INT64_MIN, '%', -1, 0},
    };
    for (const auto& c : cases) {
        ExprBuilder e = bin(c.a, c.op, c.b);
        if (c.op == ',') {  // the separator leaves both values; slot 0 is the first
            EXPECT_EQ(as_int(e), c.want);
            continue;
        }
        EXPECT_EQ(as_int(e), c.want) << c.a << ' ' << c.op << ' ' << c.b;
    }
}

TEST_F(EvaluatorTest, FloatOperations) {
    struct Case {
        double a;
        char op;
        double b;
        double want;
    } cases[] = {
        {10, '/', 0, 0.0}, {7, '%', 2, 7.0},  {12, 'A', 10, 12.0}, {12, 'O', 3, 12.0}, {12, '^', 10, 12.0},
        {1.5, '+', 2.25, 3.75}, {1, '/', 4, 0.25}, {0.5, '&', 2, 1.0}, {0, '|', 0, 0.0}, {1.5, '<', 1.6, 1.0},
        {2.5, 'Z', 2.5, 1.0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(as_float(binf(c.a, c.op, c.b)), c.want) << c.a << c.op << c.b;
    // Integer constants in float arithmetic.
    EXPECT_DOUBLE_EQ(as_float(bin(7, '/', 2)), 3.5);
}

TEST_F(EvaluatorTest, EntryPointsConvertByType) {
    ExprBuilder f29, fm29;
    f29.push_float(2.9);
    fm29.push_float(2.9).op('R');
    EXPECT_EQ(as_int(f29, 2), 2);
    EXPECT_EQ(as_int(fm29, 2), -2);
    EXPECT_EQ(as_int(fm29, 4), -2);
    EXPECT_DOUBLE_EQ(as_float(bin(7, '/', 2), 1), 3.0);  // integer mode, converted
    EXPECT_DOUBLE_EQ(as_float(bin(7, '/', 2), 3), 3.0);
    EXPECT_DOUBLE_EQ(evaluator().float_entry(bin(7, '/', 2).bytes().data(), bin(7, '/', 2).bytes().size()), 3.5);
    // NaN and out-of-range doubles convert without undefined behaviour.
    ExprBuilder nan, huge;
    nan.push_float(std::numeric_limits<double>::quiet_NaN());
    huge.push_float(1e300);
    EXPECT_EQ(as_int(nan, 2), 0);
    EXPECT_EQ(as_int(huge, 2), INT64_MAX);
    EXPECT_EQ(as_int(nan, 1), 0);
    // Float text with six decimals; integer text in decimal.
    ExprBuilder t;
    t.push_float(1.25).op('s');
    EXPECT_EQ(as_text(t, 4), "1.250000");
    ExprBuilder ti;
    ti.push_int(-42).op('s');
    EXPECT_EQ(as_text(ti, 3), "-42");
    // A bare number evaluated as text gives an empty text.
    ExprBuilder bare;
    bare.push_int(5);
    EXPECT_EQ(as_text(bare), "");
    // An empty expression gives 0 whatever ran before.
    as_int(bare);
    EXPECT_EQ(evaluator().as_int(nullptr, 0, 1), 0);
}

TEST_F(EvaluatorTest, TextsAndEscapes) {
    ExprBuilder e;
    e.push_text_raw("a\\\\b\\nc\\td\\qe", '"');
    EXPECT_EQ(as_text(e), "a\\b\nc\tdqe");
    // A backslash before the delimiter still ends the text.
    ExprBuilder d;
    d.push_text_raw("ab\\\"cd", '"');
    EXPECT_EQ(as_text(d), "ab");
    // The second byte of a double-byte character is taken literally, even
    // when it equals the backslash or the delimiter.
    ExprBuilder s;
    s.push_text_raw("\x95\x5C" "x\x83\x22y", '"');
    EXPECT_EQ(as_text(s), "\x95\x5C" "x\x83\x22y");
    // The builder escapes what it is given and round-trips it.
    ExprBuilder r;
    r.push_text("q\"uote\\ and 'both'\n\t\x95\x5C");
    EXPECT_EQ(as_text(r), "q\"uote\\ and 'both'\n\t\x95\x5C");
    ExprBuilder lone;
    lone.push_text("ab\x81").push_text("c").op('+');
    EXPECT_EQ(as_text(lone), "abc");
    // Concatenation and comparison of texts.
    ExprBuilder c;
    c.push_text("ab").push_text("cd").op('+');
    EXPECT_EQ(as_text(c), "abcd");
    ExprBuilder eq;
    eq.push_text("ab").push_text("ab").op('=');
    EXPECT_EQ(as_int(eq), 1);
    ExprBuilder ne;
    ne.push_text("ab").push_text("aB").op('!');
    EXPECT_EQ(as_int(ne), 1);
}

TEST_F(EvaluatorTest, TextNumberMixing) {
    ReportCapture cap;
    ExprBuilder lt;
    lt.push_text("abc").push_int(1).op('<');
    EXPECT_EQ(as_int(lt), 1);  // the text counts as 0
    EXPECT_TRUE(cap.reports.empty());
    for (char op : {'+', '=', '!'}) {
        ExprBuilder e;
        e.push_text("abc").push_int(1).op(op);
        cap.reports.clear();
        as_int(e);
        EXPECT_EQ(cap.numbers(), std::vector<int>{160010}) << op;
        EXPECT_TRUE(evaluator().failed);
    }
}

TEST_F(EvaluatorTest, ToNumber) {
    ReportCapture cap;
    struct Case {
        const char* text;
        uint8_t type;
        double want;
        int error;
    } cases[] = {
        {"0x1F", 1, 31, 0},     {"0xffffffffffffffff", 1, -1, 0}, {"1.5", 1, 1, 0}, {"1.5", 2, 1.5, 0},
        {"-12", 1, -12, 0},     {"", 1, 0, 0},                    {"12a", 1, 0, 108210},
        {"0x", 1, 0, 108210},   {"0x12345678901234567", 1, 0, 108210}, {"0xZ1", 1, 0, 108210},
        {"\x82\x50", 1, 0, 108210},
    };
    for (const auto& c : cases) {
        cap.reports.clear();
        ExprBuilder e;
        e.push_text(c.text).op('i');
        const double got = c.type == 2 ? as_float(e, 2) : double(as_int(e, 1));
        if (c.error) {
            EXPECT_EQ(cap.numbers(), std::vector<int>{c.error}) << c.text;
        } else {
            EXPECT_TRUE(cap.reports.empty()) << c.text;
            EXPECT_DOUBLE_EQ(got, c.want) << c.text;
        }
    }
}

TEST_F(EvaluatorTest, VariablesAndElements) {
    std::vector<int64_t> grid(20);
    for (int i = 0; i < 20; ++i) grid[size_t(i)] = 100 + i;
    vars.set_int(1000, grid, {4, 5});
    vars.set_float(1001, {2.75});
    vars.set_text(1002, {"hello"});
    // Element (2, 3) of (4, 5) is element 13.
    ExprBuilder el;
    el.begin_element(1000, '`').push_int(2).push_int(3).end_element();
    EXPECT_EQ(as_int(el), 113);
    EXPECT_EQ(evaluator().last_var, 1000);
    EXPECT_EQ(evaluator().last_element, 13);
    EXPECT_EQ(evaluator().last_prefix, 1);
    // A float variable is truncated in integer arithmetic and kept in float.
    ExprBuilder fv;
    fv.push_var(1001, '#');
    EXPECT_EQ(as_int(fv), 2);
    EXPECT_DOUBLE_EQ(as_float(fv), 2.75);
    EXPECT_EQ(evaluator().last_prefix, 2);
    ExprBuilder tv;
    tv.push_var(1002).push_text("!").op('+');
    EXPECT_EQ(as_text(tv), "hello!");
    // Nested references: grid[grid[0,0] - 100 + 1, 4] = grid[1,4] = element 9.
    ExprBuilder nest;
    nest.begin_element(1000).begin_element(1000).push_int(0).push_int(0).end_element().push_int(99).op('-');
    nest.push_int(4).end_element();
    EXPECT_EQ(as_int(nest), 109);
    // Subscripts are integers even in float arithmetic.
    ExprBuilder fsub;
    fsub.begin_element(1000).push_int(7).push_int(2).op('/').push_int(0).end_element().push_float(0.5).op('+');
    EXPECT_DOUBLE_EQ(as_float(fsub), 115.5);  // [3, 0] = 15, plus 0.5
    // Target marking.
    ExprBuilder tgt;
    tgt.target_var(1001);
    EXPECT_EQ(as_int(tgt), 0);
    EXPECT_EQ(evaluator().is_target, 1);
    EXPECT_EQ(evaluator().last_var, 1001);
}

TEST_F(EvaluatorTest, VariableErrors) {
    ReportCapture cap;
    vars.set_int(1000, std::vector<int64_t>(20), {4, 5});
    struct Case {
        ExprBuilder e;
        int error;
    };
    std::vector<Case> cases;
    cases.push_back({ExprBuilder().push_var(1500), 108010});
    cases.push_back({ExprBuilder().target_var(1500), 108010});
    cases.push_back({ExprBuilder().begin_element(1000).push_int(4).push_int(0).end_element(), 107010});
    cases.push_back({ExprBuilder().begin_element(1000).push_int(-1).push_int(0).end_element(), 107010});
    cases.push_back({ExprBuilder().begin_element(1000).push_text("1").push_int(0).end_element(), 160010});
    // More subscripts than the variable has dimensions.
    cases.push_back({ExprBuilder().begin_element(1000).push_int(0).push_int(0).push_int(1).end_element(), 107010});
    for (auto& c : cases) {
        cap.reports.clear();
        as_int(c.e);
        EXPECT_EQ(cap.numbers(), std::vector<int>{c.error});
    }
    // Only the low 32 bits of a subscript are checked: 2^32 + 1 passes the
    // check as 1 and addresses an element outside the array, which reads 0.
    cap.reports.clear();
    vars.set_int(1001, {5, 6, 7}, {3});
    ExprBuilder wide;
    wide.begin_element(1001).push_int(4294967297LL).end_element();
    EXPECT_EQ(as_int(wide), 0);
    EXPECT_TRUE(cap.reports.empty());
    EXPECT_EQ(evaluator().last_element, 4294967297LL);
}

TEST_F(EvaluatorTest, ReferenceOnlyAndBlocked) {
    ReportCapture cap;
    // A declaration names a variable that has no entry yet: nothing is read
    // or checked and the subscripts are the dimension sizes.
    evaluator().reference_only = 1;
    ExprBuilder decl;
    decl.begin_element(2000, '`').push_int(30).push_int(40).end_element();
    as_int(decl);
    EXPECT_TRUE(cap.reports.empty());
    EXPECT_EQ(evaluator().last_var, 2000);
    EXPECT_EQ(evaluator().subscript_count, 2);
    EXPECT_EQ(evaluator().subscripts[0], 30);
    EXPECT_EQ(evaluator().subscripts[1], 40);
    ExprBuilder plain;
    plain.push_var(2001);
    as_int(plain);
    EXPECT_TRUE(cap.reports.empty());
    EXPECT_EQ(evaluator().last_var, 2001);
    evaluator().reference_only = 0;

    evaluator().variables_blocked = 1;
    vars.set_text(1000, {"L"});
    ExprBuilder name;
    name.push_text("label_").push_var(1000).op('+');
    as_text(name);
    EXPECT_TRUE(evaluator().failed);
    EXPECT_EQ(evaluator().cannot_resolve, 1);
    EXPECT_TRUE(cap.reports.empty());  // not an error, just not resolvable now
    ExprBuilder constant;
    constant.push_text("label_").push_text("A").op('+');
    EXPECT_EQ(as_text(constant), "label_A");
    EXPECT_FALSE(evaluator().failed);
}

TEST_F(EvaluatorTest, DamagedBytecodeIsBounded) {
    ReportCapture cap;
    // Unknown operation.
    ExprBuilder unk;
    unk.push_int(3).record('?', {});
    EXPECT_EQ(as_int(unk), 3);  // slot 0 as it stood
    EXPECT_EQ(cap.numbers(), std::vector<int>{900030});
    // A record whose payload runs past the expression, and one whose
    // payload is too short for its operation.
    std::vector<uint8_t> past = {'I', 10, 0, 1, 2};
    std::vector<uint8_t> short_payload = {'L', 2, 0, 1, 2};
    std::vector<uint8_t> cut_header = {'B', 1};
    for (const auto* code : {&past, &short_payload, &cut_header}) {
        cap.reports.clear();
        evaluator().as_int(code->data(), code->size(), 1);
        EXPECT_EQ(cap.numbers(), std::vector<int>{900030});
    }
    // Operators without operands, and an element end without a start.
    for (char op : {'+', 'R', 's', 'i', ')'}) {
        cap.reports.clear();
        ExprBuilder e;
        e.op(op);
        as_int(e);
        EXPECT_EQ(cap.numbers().size(), 1u) << op;
    }
    // 1025 pushes overflow the 1024-slot stack; 129 nested references the
    // nesting table; 1100 texts the text pool. Each is reported, none
    // writes past its table.
    ExprBuilder deep;
    for (int i = 0; i < 1025; ++i) deep.push_int(1);
    cap.reports.clear();
    as_int(deep);
    EXPECT_EQ(cap.numbers(), std::vector<int>{900030});
    vars.set_int(1000, {0}, {1});
    ExprBuilder nest;
    for (int i = 0; i < 129; ++i) nest.begin_element(1000);
    cap.reports.clear();
    as_int(nest);
    EXPECT_EQ(cap.numbers(), std::vector<int>{900030});
    ExprBuilder texts;
    for (int i = 0; i < 1100; ++i) texts.push_text("x").op(',');
    cap.reports.clear();
    as_text(texts);
    EXPECT_EQ(cap.numbers(), std::vector<int>{100010});
}

TEST_F(EvaluatorTest, TextsStopAt4095Bytes) {
    const std::string big(3000, 'a');
    ExprBuilder e;
    e.push_text(big).push_text(big).op('+').push_text(big).op('+');
    EXPECT_EQ(as_text(e).size(), 4095u);
    // A double-byte character is never split by the cut.
    std::string odd(4094, 'b');
    ExprBuilder j;
    j.push_text(odd).push_text("\x82\xA0").op('+');
    EXPECT_EQ(as_text(j), odd);
    // Output of TO_TEXT of the largest double fits.
    ExprBuilder f;
    f.push_float(1.7976931348623157e308).op('s');
    EXPECT_GT(as_text(f, 4).size(), 300u);
}

TEST(ExprBuilderTest, NarrowestConstantWidth) {
    struct Case {
        int64_t v;
        char op;
        size_t size;
    } cases[] = {
        {0, 'B', 4},        {-128, 'B', 4},      {127, 'B', 4},         {128, 'W', 5},
        {-32768, 'W', 5},   {32768, 'I', 7},     {INT32_MIN, 'I', 7},   {int64_t(INT32_MAX) + 1, 'L', 11},
        {INT64_MIN, 'L', 11},
    };
    for (const auto& c : cases) {
        ExprBuilder e;
        e.push_int(c.v);
        ASSERT_EQ(e.bytes().size(), c.size) << c.v;
        EXPECT_EQ(e.bytes()[0], uint8_t(c.op)) << c.v;
        EXPECT_EQ(evaluator().as_int(e.bytes().data(), e.bytes().size(), 1), c.v);
    }
}

}  // namespace
}  // namespace qz
