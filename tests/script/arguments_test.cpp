// Argument fetch: positions by id, typed slots by declared kind, the call
// variant, and the range checks with their error numbers.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "script/arguments.h"
#include "format/qbn_writer.h"
#include "script/script_set.h"
#include "script/task.h"

namespace qz {
namespace {

using test::ReportCapture;

// One argument as a test writes it. Its place in the list given to instruction(), counted from 1,
// is the position the fetch later reports for its id.
struct Arg {
    uint8_t id;
    uint8_t type;
    std::vector<uint8_t> code;
};

class FetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& cmds = script_set().commands;
        // Fifty empty commands put opcodes 10 and 44 inside the list and leave 200 outside it,
        // which EveryByteIdHasAPosition relies on.
        cmds.assign(50, {});
        // Each entry is a name, a kind and a range code. Kind 0 is fetched as a number, 1 as a
        // text and 2 as a pointer to the expression bytes. An argument's id is the index into this
        // list, so id 3 means "name".
        cmds[10] = {"SHOW", {{"x", 0, 3}, {"y", 0, 1}, {"c", 0, 24}, {"name", 1, 0}, {"raw", 2, 0}, {"odd", 7, 0}}};
        cmds[44] = {"CALL", {{"label", 1, 0}}};
        set_variable_access(&vars);
    }
    // The globals point at members of the fixture, which die with it, so they have to be cleared
    // after each test.
    void TearDown() override {
        scheduler_state().current_task = nullptr;
        set_variable_access(nullptr);
        script_set() = ScriptSet{};
    }
    // Makes the current instruction one with these arguments.
    void instruction(const std::vector<Arg>& args) {
        // A fresh body drops the previous expression bytes, so offsets start from 0 again when a
        // test builds a second instruction.
        body = ScriptBody{};
        body.loaded = true;
        body.instruction_count = 1;
        body.opcodes = {10};
        body.arg_counts = {uint8_t(args.size())};
        body.param_counts = {0};
        body.arg_first = {0};
        for (const auto& a : args) {
            ArgumentRecord r;
            r.id = a.id;
            r.eval_type = a.type;
            r.length = uint32_t(a.code.size());
            // The offset has to be taken before the insert below, while the size of expr_data is
            // still the start of this argument. With codes of 9 and 4 bytes the offsets are 0 and
            // 9.
            r.offset = uint32_t(body.expr_data.size());
            body.expr_data.insert(body.expr_data.end(), a.code.begin(), a.code.end());
            body.args.push_back(r);
        }
        task.body = &body;
        task.pc = 0;
        scheduler_state().current_task = &task;
        scheduler_state().current_pc = 0;
    }
    static std::vector<uint8_t> num(int64_t v) { return ExprBuilder().push_int(v).take(); }

    ScriptBody body;
    Task task;
    test::FakeVariables vars;
};

TEST_F(FetchTest, FillsSlotsByKind) {
    vars.set_int(1000, {0, 0, 0, 9}, {4});
    // The ids come as 3, 0, 1, 4, 5, unlike the declaration, so a position cannot be mistaken for
    // an id.
    instruction({{3, 3, ExprBuilder().push_text("pic").take()},
                 {0, 2, ExprBuilder().push_float(1.9).take()},
                 {1, 1, ExprBuilder().begin_element(1000).push_int(3).end_element().take()},
                 {4, 1, num(5)},
                 {5, 1, num(6)}});
    ArgumentSlots& s = argument_slots();
    s.arg_value[1] = 1234;  // a text slot keeps its previous value
    ASSERT_EQ(fetch_arguments(10), 0);
    EXPECT_EQ(s.count, 5);
    EXPECT_EQ(s.position(3), 1);
    EXPECT_EQ(s.position(0), 2);
    EXPECT_EQ(s.position(1), 3);
    EXPECT_EQ(s.position(2), 0);  // not given
    EXPECT_EQ(s.arg_text[1], "pic");
    EXPECT_EQ(s.arg_value[1], 1234);
    // Range code 3 of x takes 1 and refuses 2, so rounding 1.9 up would have failed the whole
    // fetch.
    EXPECT_EQ(s.arg_value[2], 1);  // 1.9 truncated
    EXPECT_EQ(s.arg_value[3], 9);
    // A number that comes from an array element also leaves its variable and element index behind,
    // here 1000 and 3.
    EXPECT_EQ(s.arg_var[3], 1000);
    EXPECT_EQ(s.arg_element[3], 3);
    EXPECT_EQ(s.arg_raw[4], body.expr_data.data() + body.args[3].offset);  // raw: not evaluated
    // Positions are cleared at each fetch.
    instruction({{1, 1, num(1)}});
    ASSERT_EQ(fetch_arguments(10), 0);
    EXPECT_EQ(s.position(3), 0);
    EXPECT_EQ(s.position(1), 1);
}

TEST_F(FetchTest, EveryByteIdHasAPosition) {
    instruction({{255, 1, num(1)}, {200, 1, num(2)}});
    ASSERT_EQ(fetch_arguments(10), 0);  // undeclared ids: nothing evaluated
    EXPECT_EQ(argument_slots().position(255), 1);
    EXPECT_EQ(argument_slots().position(200), 2);
    // An opcode the command list does not have.
    ASSERT_EQ(fetch_arguments(200), 0);
}

TEST_F(FetchTest, CallVariantEvaluatesTextsAsType3) {
    // The type byte of a call's label record may hold part of a label index.
    instruction({{0, 4, ExprBuilder().push_int(3).op('s').take()}});
    ASSERT_EQ(fetch_arguments_for_call(44), 0);
    EXPECT_EQ(argument_slots().arg_text[1], "3");
    // The plain fetch goes by the type byte of the record, here 4, and the same 3 becomes a float
    // text.
    ASSERT_EQ(fetch_arguments(44), 0);
    EXPECT_EQ(argument_slots().arg_text[1], "3.000000");
}

TEST_F(FetchTest, RangeChecks) {
    ReportCapture cap;
    // An error of 0 means the value is accepted. Code 3 takes 4294967297, whose low 32 bits are 1,
    // while code 28 refuses 4294967296, whose low 32 bits are 0.
    struct Case {
        int code;
        int64_t value;
        int error;
    } cases[] = {
        {0, INT64_MIN, 0},        {1, 0, 0},           {1, -1, 101010},     {2, 0, 101010},
        {3, 4294967297LL, 0},     {3, 2, 101000},      {3, -1, 101000},     {6, 0, 101000},
        {6, 3, 0},                {17, 127, 101000},   {17, 1024, 0},       {23, 8193, 101000},
        {24, -1, 0},              {24, 16777216, 101020}, {24, -2, 101020}, {25, -1, 101030},
        {25, 0xFFFFFF, 0},        {26, 799, 0},        {26, 800, 101000},   {27, 599, 0},
        {27, 600, 101000},        {28, 3, 0},          {28, 4, 101210},     {28, -1, 101220},
        {28, 4294967296LL, 101210}, {29, -5, 0},       {255, -5, 0},
    };
    // The window codes exclude the size itself: with 800 by 600, code 26 takes up to 799 and code
    // 27 up to 599.
    set_logical_screen_size(800, 600);
    for (const auto& c : cases) {
        cap.reports.clear();
        const int r = check_argument_range(c.code, c.value, "SHOW", "x");
        EXPECT_EQ(r, c.error ? -1 : 0) << "code " << c.code << " value " << c.value;
        if (c.error) {
            ASSERT_EQ(cap.reports.size(), 1u);
            EXPECT_EQ(cap.reports[0].number, c.error);
            EXPECT_TRUE(cap.reports[0].fatal);
            EXPECT_EQ(cap.reports[0].args[0].s, "SHOW");
            EXPECT_EQ(cap.reports[0].args[1].s, "x");
            // The report carries the full 64-bit value, so 4294967296 must not arrive as 0.
            EXPECT_EQ(cap.reports[0].args[2].i, c.value);
        } else {
            EXPECT_TRUE(cap.reports.empty()) << "code " << c.code;
        }
    }
    // Before the window size is known (0) the window codes accept any value.
    set_logical_screen_size(0, 0);
    EXPECT_EQ(check_argument_range(26, 12345, "SHOW", "x"), 0);
    set_logical_screen_size(-1, -1);
}

TEST_F(FetchTest, FirstFailingCheckStopsTheFetch) {
    ReportCapture cap;
    instruction({{0, 1, num(2)}, {3, 3, ExprBuilder().push_text("x").take()}});
    // The second argument would be stored at position 2, so this marker shows whether the fetch
    // went on after x failed.
    argument_slots().arg_text[2] = "untouched";
    EXPECT_EQ(fetch_arguments(10), -1);
    ASSERT_EQ(cap.reports.size(), 1u);
    EXPECT_EQ(cap.reports[0].number, 101000);
    EXPECT_EQ(argument_slots().arg_text[2], "untouched");
    // A failed evaluation stops the fetch too: the handler never sees it.
    cap.reports.clear();
    instruction({{0, 1, ExprBuilder().push_var(1500).take()}});
    EXPECT_EQ(fetch_arguments(10), -1);
    // The list holds one number only: after the failed evaluation, the range check of x adds no
    // 101000.
    EXPECT_EQ(cap.numbers(), std::vector<int>{108010});
}

}  // namespace
}  // namespace qz
