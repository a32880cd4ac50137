/*
 * Runs the flow commands (blocks, loops, jumps, calls, tasks, waits and exit) on small hand-built
 * script bodies and checks which instructions were reached. A test adds labels, builds a body,
 * installs it with start(), which points SYSTEM at instruction 0, and then runs scheduler passes
 * with frames(). Marker functions attached to instructions append letters to g_marks, so the
 * string records the path taken, and the tests compare it along with task depths, call frames and
 * reported error numbers. Instruction indexes in target() and add_label() count the add() calls of
 * a body from 0, so inserting an instruction means renumbering them.
 */
#include "script/commands/flow_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/script_fixture.h"
#include "script/evaluator.h"
#include "script/variables.h"

namespace qz {
namespace {

using namespace testing_support;

// The path a test took, one letter per marker reached, across all tasks in the order they ran.
// Markers are mostly attached to opcode 9 instructions through the fourth argument of add(), and
// SetUp clears the string.
std::string g_marks;

// Appends a letter and continues.
template <char C>
int mark() {
    g_marks.push_back(C);
    return 0;
}
// Appends a letter and yields (the task goes on after it next pass).
template <char C>
int mark_yield() {
    g_marks.push_back(C);
    return -1;
}
// The end of a test script: marks 'D' and stays here.
int done() {
    g_marks.push_back('D');
    // Pointing pc back at this instruction makes the task run it again in the next pass, so a
    // finished script adds one 'D' per pass instead of running off the end of its body.
    scheduler_state().current_task->pc = scheduler_state().current_pc;
    return -1;
}
// Goes back to instruction 0 and continues.
int back_to_start() {
    scheduler_state().current_task->pc = 0;
    return 0;
}
// Counts its visits; on the third it continues at instruction 3.
int g_count = 0;
int count_then_leave() {
    // Setting pc to 3 skips instruction 2, which in the test's body is the BLOCK_CONTINUE that
    // would otherwise repeat the block.
    if (++g_count == 3) scheduler_state().current_task->pc = 3;
    return 0;
}
// Records the callee side of the call frame it runs in.
CallFrame g_seen_frame;
// Filled by inspect_frame() while the call is still active, because the depth is back at 0 by the
// time the test can look.
int g_seen_call_depth = 0;
int inspect_frame() {
    Task& t = *scheduler_state().current_task;
    g_seen_call_depth = t.call_depth;
    // Parameters arrive in the frame at the callee's own depth, so a call made from depth 0 is
    // read from frame(1). What the callee returns is found in the caller's frame(0) instead.
    const CallFrame& f = t.frame(t.call_depth);
    g_seen_frame.in_count = f.in_count;
    g_seen_frame.in_int = f.in_int;
    g_seen_frame.in_float = f.in_float;
    g_seen_frame.in_text = f.in_text;
    g_seen_frame.in_given = f.in_given;
    return 0;
}

// Argument kinds: 0 number, 1 text, 2 raw, 9 none.
void declare(int opcode, std::vector<uint8_t> kinds) {
    auto& cmds = script_set().commands;
    if (cmds.size() <= static_cast<size_t>(opcode)) cmds.resize(static_cast<size_t>(opcode) + 1);
    cmds[static_cast<size_t>(opcode)].name = "CMD" + std::to_string(opcode);
    // Arguments are appended, not replaced, so declaring an opcode twice without clearing the
    // command table would double its list.
    for (uint8_t k : kinds) cmds[static_cast<size_t>(opcode)].args.push_back(ArgumentDecl{"arg", k, 0});
}

void declare_all() {
    std::vector<uint8_t> call(49, 9);
    call[0] = 1;
    // Slot 0 is the label, then come three banks of 16: numbers in 1 to 16, raw values in 17 to
    // 32, texts in 33 to 48. The id picks both type and position: 18 is the second raw value and
    // 35 the third text.
    for (int i = 1; i <= 16; ++i) call[i] = 0, call[16 + i] = 2, call[32 + i] = 1;
    declare(kOpCall, call);
    std::vector<uint8_t> ret(48, 9);
    // Same three banks as for a call, but without a label in front, so each starts one lower: 0,
    // 16 and 32. Id 17 is therefore the second raw value.
    for (int i = 0; i < 16; ++i) ret[i] = 0, ret[16 + i] = 2, ret[32 + i] = 1;
    declare(kOpReturn, ret);
    for (int op : {kOpBlockBreak, kOpBlockContinue, kOpLoop, kOpLoopBreak, kOpLoopContinue, kOpExitProgram})
        declare(op, {0});
    declare(kOpWait, {0, 0});
    std::vector<uint8_t> task(38, 0);
    // Slots 0, 34 and 35 hold text: the task path, the label to start at and a saved position. The
    // others are numbers.
    task[0] = 1;
    task[34] = 1;
    task[35] = 1;
    declare(kOpTask, task);
    declare(kOpTaskEnd, {1});
    std::vector<uint8_t> info(20, 0);
    info[0] = 1;
    declare(kOpTaskInfo, info);
    for (int op : {kOpElseIf, kOpJump, kOpBlockBegin, kOpBlockSkipToEnd, kOpBlockEnd, kOpLoopEnd}) declare(op, {});
}

// The third field is the evaluation type (1 number, 2 float, 3 text). op is the operator applied
// to the old value, used by the task priority tests; 0 assigns.
Arg num(uint8_t id, int64_t v, uint8_t op = 0) { return Arg{id, int_expr(v), 1, op}; }
Arg text(uint8_t id, std::string_view s) { return Arg{id, text_expr(s), 3}; }
Arg flt(uint8_t id, double v) { return Arg{id, ExprBuilder().push_float(v).take(), 2}; }
// The label record of a call: the loader leaves the 16-bit field at
// offsets 2-3 zero when it could not resolve the name at load time.
Arg call_label(std::string_view s) { return Arg{0, text_expr(s), 0, 0}; }
Arg var_target(uint8_t id, uint16_t var) { return Arg{id, ExprBuilder().target_var(var).take(), 1}; }

class FlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests with several cases call SetUp and TearDown themselves for each case, on top of the
        // framework's own calls. Both therefore have to work when run twice in a row, and node
        // pointers from before a SetUp must not be used after it.
        reset_runtime();
        declare_all();
        g_marks.clear();
        g_count = 0;
        system = create_task_tree();
    }
    void TearDown() override {
        destroy_task_tree();
        reset_runtime();
    }

    Task& sys() { return *task_of(system); }
    // Installs the bodies and points SYSTEM at script 0, instruction 0.
    void start(std::vector<std::unique_ptr<ScriptBody>> bodies) {
        install_scripts(std::move(bodies));
        // An ASSERT in a helper leaves only the helper: if this fails, the calling test still goes
        // on to frames().
        ASSERT_EQ(point_task_at(sys(), 0, 0, 0, 0), 0);
    }
    void start(BodyBuilder& b) {
        std::vector<std::unique_ptr<ScriptBody>> v;
        v.push_back(b.build());
        start(std::move(v));
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) {
            // The frame counter advances before the passes, so it already holds the new frame's
            // number while scripts run.
            ++runtime_state().frame_counter;
            run_frame_passes();
        }
    }

    NamedNode* system = nullptr;
};

// ---- Blocks ------------------------------------------------------------

TEST_F(FlowTest, IfElseTakesOneBranch) {
    for (int cond : {1, 0, 5}) {
        SetUp();
        BodyBuilder b;
        // Target 1 is where a false condition goes, target 2 is the block's end. With condition 0
        // execution goes from 0 to 3 and marks 'E'; with 1 or 5 it marks 'T' and instruction 2
        // skips to the end at 4.
        b.add(kOpBlockBegin, {num(0, cond), target(1, 3), target(2, 4)})
            .add(9, {}, 0, mark<'T'>)
            .add(kOpBlockSkipToEnd)
            .add(9, {}, 0, mark<'E'>)
            .add(kOpBlockEnd)
            .add(9, {}, 0, done);
        start(b);
        frames(1);
        EXPECT_EQ(g_marks, cond ? "TD" : "ED") << cond;
        EXPECT_EQ(sys().block_depth, 0);
        EXPECT_TRUE(default_reports().empty());
        TearDown();
    }
}

TEST_F(FlowTest, ElseIfChain) {
    const struct {
        int a, b;
        const char* expected;
    } cases[] = {{1, 1, "AD"}, {0, 1, "BD"}, {0, 0, "CD"}};
    for (const auto& c : cases) {
        SetUp();
        BodyBuilder b;
        // Each false condition leads to the next ELSE_IF through target 1. With a = 0 and b = 0
        // the path is 0, 3, 6, 7, 8, 9, which gives "CD"; with both at 1 the first branch wins and
        // the second is never entered.
        b.add(kOpBlockBegin, {num(0, c.a), target(1, 3), target(2, 8)})  // 0
            .add(9, {}, 0, mark<'A'>)                                      // 1
            .add(kOpBlockSkipToEnd)                                        // 2
            .add(kOpElseIf, {num(0, c.b), target(1, 6)})                   // 3
            .add(9, {}, 0, mark<'B'>)                                      // 4
            .add(kOpBlockSkipToEnd)                                        // 5
            .add(kOpElseIf)                                                // 6: plain else
            .add(9, {}, 0, mark<'C'>)                                      // 7
            .add(kOpBlockEnd)                                              // 8
            .add(9, {}, 0, done);                                          // 9
        start(b);
        frames(1);
        EXPECT_EQ(g_marks, c.expected);
        EXPECT_EQ(sys().block_depth, 0);
        TearDown();
    }
}

TEST_F(FlowTest, ElseIfWithoutElseTargetGoesToTheBlockEnd) {
    BodyBuilder b;
    // Target 0 on the ELSE_IF means there is no further branch. The task then uses the end
    // recorded by the block's head, so the path is 0, 2, 4, 5.
    b.add(kOpBlockBegin, {num(0, 0), target(1, 2), target(2, 4)})
        .add(9, {}, 0, mark<'A'>)
        .add(kOpElseIf, {num(0, 0), target(1, 0)})
        .add(9, {}, 0, mark<'B'>)
        .add(kOpBlockEnd)
        .add(9, {}, 0, done);
    start(b);
    frames(1);
    EXPECT_EQ(g_marks, "D");
}

TEST_F(FlowTest, BlockContinueReevaluatesTheHeadAndBreakLeaves) {
    BodyBuilder b;
    // The first two visits to instruction 1 fall through to BLOCK_CONTINUE, which returns to the
    // head; the third goes to BLOCK_BREAK at 3. All of it happens in one pass, since nothing here
    // yields before done.
    b.add(kOpBlockBegin, {num(0, 1), target(1, 0), target(2, 4)})  // 0
        .add(9, {}, 0, count_then_leave)                            // 1
        .add(kOpBlockContinue)                                      // 2
        .add(kOpBlockBreak)                                         // 3
        .add(kOpBlockEnd)                                           // 4
        .add(9, {}, 0, done);                                       // 5
    start(b);
    frames(1);
    EXPECT_EQ(g_count, 3);
    EXPECT_EQ(g_marks, "D");
    EXPECT_EQ(sys().block_depth, 0);
    EXPECT_TRUE(default_reports().empty());
}

TEST_F(FlowTest, BlockBreakTwoLeavesBothBlocks) {
    BodyBuilder b;
    // The argument of BLOCK_BREAK is the number of blocks to leave; 2 leaves the inner and the
    // outer one. An empty report list also shows that no BLOCK_END ran without an open block.
    b.add(kOpBlockBegin, {num(0, 1), target(1, 0), target(2, 5)})  // 0
        .add(kOpBlockBegin, {num(0, 1), target(1, 0), target(2, 4)})  // 1
        .add(kOpBlockBreak, {num(0, 2)})                              // 2
        .add(9, {}, 0, mark<'X'>)                                     // 3
        .add(kOpBlockEnd)                                             // 4
        .add(kOpBlockEnd)                                             // 5
        .add(9, {}, 0, done);                                         // 6
    start(b);
    frames(1);
    EXPECT_EQ(g_marks, "D");
    EXPECT_EQ(sys().block_depth, 0);
    EXPECT_TRUE(default_reports().empty());
}

TEST_F(FlowTest, ClosingCommandsWithoutTheirOpening) {
    // opening is the command whose name the report must carry as its third argument. LOOP_END has
    // an error number of its own, so its 0 is not looked at.
    const struct {
        int opcode;
        int error;
        int opening;
    } cases[] = {
        {kOpBlockEnd, kErrNoOpening, kOpBlockBegin},      {kOpBlockSkipToEnd, kErrNoOpening, kOpBlockBegin},
        {kOpElseIf, kErrNoOpening, kOpBlockBegin},        {kOpBlockBreak, kErrNoOpening, kOpBlockBegin},
        {kOpBlockContinue, kErrNoOpening, kOpBlockBegin}, {kOpLoopBreak, kErrNoOpening, kOpLoop},
        {kOpLoopContinue, kErrNoOpening, kOpLoop},        {kOpLoopEnd, kErrLoopEnd, 0},
        {kOpReturn, kErrNoOpening, kOpCall},
    };
    for (const auto& c : cases) {
        SetUp();
        BodyBuilder b;
        b.add(static_cast<uint8_t>(c.opcode)).add(9, {}, 0, mark<'X'>);
        start(b);
        frames(1);
        ASSERT_EQ(reported_numbers(), std::vector<int>{c.error}) << c.opcode;
        EXPECT_TRUE(default_reports()[0].fatal);
        if (c.error == kErrNoOpening) {
            ASSERT_EQ(default_reports()[0].args.size(), 3u);
            EXPECT_EQ(default_reports()[0].args[2].s, "CMD" + std::to_string(c.opening)) << c.opcode;
        }
        // No 'X', because a fatal error stops the task before its next instruction.
        EXPECT_EQ(g_marks, "") << c.opcode;
        TearDown();
    }
}

TEST_F(FlowTest, NestingStopsAt64) {
    const struct {
        int opcode;
        std::vector<Arg> args;
    } cases[] = {
        {kOpBlockBegin, {num(0, 1), target(1, 0), target(2, 0)}},
        {kOpLoop, {num(0, 5), target(1, 0)}},
    };
    for (const auto& c : cases) {
        SetUp();
        BodyBuilder b;
        if (c.opcode == kOpBlockBegin)
            b.add(kOpBlockBegin, {c.args[0], c.args[1], c.args[2]});
        else
            b.add(kOpLoop, {c.args[0], c.args[1]});
        // Going back to 0 opens one more level each time without closing any. 63 levels succeed,
        // the next opening is refused with kErrNesting, and the depth stays at 63.
        b.add(9, {}, 0, back_to_start);
        start(b);
        frames(1);
        EXPECT_EQ(reported_numbers(), std::vector<int>{kErrNesting}) << c.opcode;
        EXPECT_EQ(c.opcode == kOpBlockBegin ? sys().block_depth : sys().loop_depth, 63);
        TearDown();
    }
}

TEST_F(FlowTest, ControlRecordsMissingAreReported) {
    BodyBuilder b;
    // Without its two target records the command cannot know where to go. The error comes without
    // a level being opened, so the depth is still 0.
    b.add(kOpBlockBegin, {num(0, 1)}).add(9, {}, 0, mark<'X'>);
    start(b);
    frames(1);
    EXPECT_EQ(reported_numbers(), std::vector<int>{kErrMalformedInstruction});
    EXPECT_EQ(sys().block_depth, 0);
}

TEST_F(FlowTest, JumpTargetOutsideTheBodyIsReported) {
    BodyBuilder b;
    // Target 1 is 0, so the false condition falls back to target 2. 5000 lies far beyond this body
    // of two instructions, and the jump is reported instead of taken.
    b.add(kOpBlockBegin, {num(0, 0), target(1, 0), target(2, 5000)}).add(9, {}, 0, mark<'X'>);
    start(b);
    frames(1);
    EXPECT_EQ(reported_numbers(), std::vector<int>{kErrInstructionOutOfRange});
}

// ---- Loops -------------------------------------------------------------

TEST_F(FlowTest, LoopCounts) {
    const struct {
        int64_t count;
        const char* expected;
    } cases[] = {{3, "BBBD"}, {0, "D"}, {-5, "BD"}, {1, "BD"}};
    for (const auto& c : cases) {
        SetUp();
        BodyBuilder b;
        b.add(kOpLoop, {num(0, c.count), target(1, 2)})
            .add(9, {}, 0, mark<'B'>)
            .add(kOpLoopEnd)
            .add(9, {}, 0, done);
        start(b);
        frames(1);
        EXPECT_EQ(g_marks, c.expected) << c.count;
        EXPECT_EQ(sys().loop_depth, 0);
        TearDown();
    }
}

TEST_F(FlowTest, EndlessLoopRunsUntilBroken) {
    BodyBuilder b;
    // The marker yields, so each pass adds exactly one 'B' and 50 frames give 50. With a plain
    // mark() the endless loop would never leave the first pass.
    b.add(kOpLoop, {num(0, -1), target(1, 2)}).add(9, {}, 0, mark_yield<'B'>).add(kOpLoopEnd).add(9, {}, 0, done);
    start(b);
    frames(50);
    EXPECT_EQ(g_marks, std::string(50, 'B'));
    EXPECT_EQ(sys().loop_depth, 1);
}

TEST_F(FlowTest, LoopBreakAndContinue) {
    {
        BodyBuilder b;
        // LOOP_CONTINUE goes to the loop's end, which still counts the turn: five 'B' and never an
        // 'X'.
        b.add(kOpLoop, {num(0, 5), target(1, 4)})
            .add(9, {}, 0, mark<'B'>)
            .add(kOpLoopContinue)
            .add(9, {}, 0, mark<'X'>)
            .add(kOpLoopEnd)
            .add(9, {}, 0, done);
        start(b);
        frames(1);
        EXPECT_EQ(g_marks, "BBBBBD");
        EXPECT_EQ(sys().loop_depth, 0);
    }
    // A second SetUp gives the next case an empty g_marks and a new task tree.
    SetUp();
    {
        // Breaking the outer of two loops from the inner one.
        BodyBuilder b;
        // LOOP_BREAK with 2 ends both loops on the first inner turn, hence a single 'B'. Leaving
        // only the inner loop would give "BBBBBD", one for each outer turn.
        b.add(kOpLoop, {num(0, 5), target(1, 5)})   // 0
            .add(kOpLoop, {num(0, 5), target(1, 4)})  // 1
            .add(9, {}, 0, mark<'B'>)                 // 2
            .add(kOpLoopBreak, {num(0, 2)})           // 3
            .add(kOpLoopEnd)                          // 4
            .add(kOpLoopEnd)                          // 5
            .add(9, {}, 0, done);                     // 6
        start(b);
        frames(1);
        EXPECT_EQ(g_marks, "BD");
        EXPECT_EQ(sys().loop_depth, 0);
        EXPECT_TRUE(default_reports().empty());
    }
}

TEST_F(FlowTest, LoopRestoresBlockDepthOnEachTurn) {
    // A block left open inside the loop body by a jump to LOOP_END is
    // dropped when the loop repeats.
    BodyBuilder b;
    // Each of the three turns opens a block and leaves it through LOOP_CONTINUE. If the depth were
    // not restored it would be 3 at the end instead of 0.
    b.add(kOpLoop, {num(0, 3), target(1, 3)})                         // 0
        .add(kOpBlockBegin, {num(0, 1), target(1, 0), target(2, 0)})  // 1
        .add(kOpLoopContinue)                                         // 2
        .add(kOpLoopEnd)                                              // 3
        .add(9, {}, 0, done);                                         // 4
    start(b);
    frames(1);
    EXPECT_EQ(g_marks, "D");
    EXPECT_EQ(sys().loop_depth, 0);
    EXPECT_EQ(sys().block_depth, 0);
}

// ---- Jumps, calls, returns ---------------------------------------------------

TEST_F(FlowTest, JumpByIndexAndByNameAcrossScripts) {
    // The numbers are script and instruction, then the block and loop depth that hold at the
    // label. A jump sets the task's depths from them, which is why SYSTEM ends at block depth 2
    // and loop depth 1 without having opened anything.
    add_label("here", 0, 3);
    add_label("there", 1, 1, 2, 1);
    std::vector<std::unique_ptr<ScriptBody>> v;
    // A target with kResolvedJumpFlag carries a label index, here 0 for "here", and needs no
    // lookup by name. Instruction 3 then takes the other way and finds "there" by its text.
    v.push_back(BodyBuilder()
                    .add(kOpJump, {target(0, static_cast<int32_t>(kResolvedJumpFlag + 0))})  // 0
                    .add(9, {}, 0, mark<'X'>)                                                  // 1
                    .add(9, {}, 0, done)                                                       // 2
                    .add(kOpJump, {text(0, "there")})                                          // 3
                    .build());
    v.push_back(BodyBuilder().add(9, {}, 0, mark<'X'>).add(9, {}, 0, done).build());
    start(std::move(v));
    frames(1);
    EXPECT_EQ(g_marks, "D");
    EXPECT_EQ(sys().script_no, 1);
    EXPECT_EQ(sys().pc, 1);
    EXPECT_EQ(sys().block_depth, 2);
    EXPECT_EQ(sys().loop_depth, 1);
}

TEST_F(FlowTest, JumpErrors) {
    const struct {
        Arg arg;
        int error;
    } cases[] = {
        {text(0, "nowhere"), kErrUnknownLabel},
        {target(0, static_cast<int32_t>(kResolvedJumpFlag + 99)), kErrMalformedInstruction},
    };
    for (const auto& c : cases) {
        SetUp();
        add_label("x", 0, 0);
        BodyBuilder b;
        b.add(kOpJump, {c.arg}).add(9, {}, 0, mark<'X'>);
        start(b);
        frames(1);
        EXPECT_EQ(reported_numbers(), std::vector<int>{c.error});
        EXPECT_EQ(g_marks, "");
        TearDown();
    }
    SetUp();
    add_label("deep", 0, 1, 40, 0);
    BodyBuilder b;
    b.add(kOpJump, {text(0, "deep")}).add(9, {}, 0, mark<'X'>);
    start(b);
    // Call depth 1 makes frame(0) the active caller frame. The label's 40 alone would fit, but 40
    // + 30 = 70 exceeds the limit of 63, and the refused jump leaves the block depth at 0.
    sys().call_depth = 1;
    sys().frame(0).caller_block_depth = 30;  // 40 + 30 is too deep
    frames(1);
    EXPECT_EQ(reported_numbers(), std::vector<int>{kErrNesting});
    EXPECT_EQ(sys().block_depth, 0);
}

TEST_F(FlowTest, JumpAddsTheCallerDepthsWhileCallsAreActive) {
    add_label("inner", 0, 1, 1, 2);
    BodyBuilder b;
    b.add(kOpJump, {text(0, "inner")}).add(9, {}, 0, done);
    start(b);
    // Label depths are relative to the routine they are in, so the caller's depths from
    // frame(call_depth - 1) are added: 1 + 3 = 4 blocks and 2 + 4 = 6 loops.
    sys().call_depth = 2;
    sys().frame(1).caller_block_depth = 3;
    sys().frame(1).caller_loop_depth = 4;
    frames(1);
    EXPECT_EQ(sys().block_depth, 4);
    EXPECT_EQ(sys().loop_depth, 6);
}

TEST_F(FlowTest, CallPassesParametersAndReturnBringsValuesBack) {
    add_label("sub", 1, 0);
    std::vector<std::unique_ptr<ScriptBody>> v;
    v.push_back(BodyBuilder()
                    .add(kOpCall, {call_label("sub"), num(1, 7), flt(17 + 1, 2.5), text(32 + 3, "hi")}, 4)  // 0
                    .add(9, {}, 0, mark<'R'>)                                                               // 1
                    .add(9, {}, 0, done)                                                                    // 2
                    .build());
    v.push_back(BodyBuilder()
                    .add(9, {}, 0, inspect_frame)
                    .add(kOpReturn, {num(0, 11), flt(15 + 2, 1.5)}, 3)
                    .build());
    start(std::move(v));
    sys().block_depth = 0;
    frames(1);
    EXPECT_EQ(g_marks, "RD");
    EXPECT_EQ(g_seen_call_depth, 1);
    EXPECT_EQ(g_seen_frame.in_count, 4);
    EXPECT_EQ(g_seen_frame.in_int[0], 7);
    EXPECT_EQ(g_seen_frame.in_float[1], 2.5);
    EXPECT_EQ(g_seen_frame.in_text[2], "hi");
    // One flag per slot, shared by the three types: number 0, float 1 and text 2 each set a
    // different flag, and the remaining flags stay 0.
    EXPECT_EQ(g_seen_frame.in_given, (std::array<uint8_t, 16>{1, 1, 1, 0}));
    EXPECT_EQ(sys().call_depth, 0);
    EXPECT_EQ(sys().script_no, 0);
    const CallFrame& f = sys().frame(0);
    // Execution resumes at instruction 1, the one after the call. Return values and their flags
    // lie in the same frame as the return position, ready for the caller to read.
    EXPECT_EQ(f.return_index, 1);
    EXPECT_EQ(f.out_count, 3);
    EXPECT_EQ(f.out_int[0], 11);
    EXPECT_EQ(f.out_float[1], 1.5);
    EXPECT_EQ(f.out_given, (std::array<uint8_t, 16>{1, 1, 0}));
    EXPECT_TRUE(default_reports().empty());
}

TEST_F(FlowTest, CallWithOnlyALabelPassesNothing) {
    add_label("sub", 0, 2);
    BodyBuilder b;
    b.add(kOpCall, {call_label("sub")}, 2).add(9, {}, 0, done).add(9, {}, 0, inspect_frame).add(kOpReturn);
    start(b);
    // A leftover value in the frame the call is about to use. It must survive, which shows that a
    // call with only a label does not touch the parameter slots, although in_count is still set to
    // 2.
    sys().frame(1).in_given[0] = 7;
    frames(1);
    EXPECT_EQ(g_seen_frame.in_count, 2);
    EXPECT_EQ(g_seen_frame.in_given[0], 7);  // untouched: nothing was passed
    EXPECT_EQ(g_marks, "D");
}

TEST_F(FlowTest, CallLimitsAndBadInput) {
    // Endless recursion stops at depth 63.
    add_label("self", 0, 0);
    BodyBuilder b;
    // The label points at the call itself, so each call enters another one. 63 succeed and the
    // next is refused.
    b.add(kOpCall, {call_label("self")}, 0).add(9, {}, 0, mark<'X'>);
    start(b);
    frames(1);
    EXPECT_EQ(reported_numbers(), std::vector<int>{kErrNesting});
    EXPECT_EQ(sys().call_depth, 63);

    SetUp();
    add_label("sub", 0, 1);
    BodyBuilder many;
    // The count of 200 is rejected even though only one parameter is present. The depth afterwards
    // is 0, so the refused call leaves no frame open.
    many.add(kOpCall, {call_label("sub"), num(1, 1)}, 200).add(9, {}, 0, done);
    start(many);
    frames(1);
    EXPECT_EQ(reported_numbers(), std::vector<int>{kErrParameterCount});
    EXPECT_EQ(sys().call_depth, 0);

    SetUp();
    BodyBuilder unknown;
    unknown.add(kOpCall, {call_label("missing")}, 0).add(9, {}, 0, done);
    start(unknown);
    frames(1);
    EXPECT_EQ(reported_numbers(), std::vector<int>{kErrUnknownLabel});
    EXPECT_EQ(sys().call_depth, 0);
}

TEST_F(FlowTest, CallUsesTheLoadTimeLabelIndex) {
    add_label("a", 0, 2);
    add_label("b", 0, 3);
    // Record id 0 with eval_type/op holding index 1 (little-endian 16 bits).
    Arg resolved{0, text_expr("a"), 1, 0};
    BodyBuilder b;
    b.add(kOpCall, {resolved}, 0).add(9, {}, 0, done).add(9, {}, 0, mark<'A'>).add(9, {}, 0, mark<'B'>).add(kOpReturn);
    start(b);
    frames(1);
    EXPECT_EQ(g_marks, "BD");
}

TEST_F(FlowTest, ReturnAtDepthZeroEndsATaskButNotSystem) {
    BodyBuilder b;
    b.add(kOpReturn).add(9, {}, 0, mark<'X'>);
    start(b);
    NamedNode* n = create_task_node("worker", 1);
    ASSERT_EQ(point_task_at(*task_of(n), 0, 0, 0, 0), 0);
    sys().pc = 1;  // SYSTEM marks and continues past the end
    // With enable_a at 0 SYSTEM does not run in these passes, so a mark could only come from
    // worker going on past its return. SYSTEM's own return at depth 0 is an error, covered with
    // the other closing commands.
    sys().enable_a = 0;
    frames(1);
    EXPECT_EQ(find_node(scheduler_state().task_root, "worker", kFindLeaf), nullptr);
    EXPECT_TRUE(default_reports().empty());
    frames(2);  // the removed task is released and never runs again
    EXPECT_EQ(g_marks, "");
}

// ---- Tasks -------------------------------------------------------------

TEST_F(FlowTest, TaskCreatesPointsAndSetsLocals) {
    add_label("work", 0, 3);
    BodyBuilder b;
    // Id 3 sets the order key and 34 the starting label. Ids 4 and 13 reach local_int[0] and
    // local_int[9], and 14 is the first float, so the number 3 is stored there as 3.0.
    b.add(kOpTask, {text(0, "w"), num(3, 7), num(4, 11), num(13, 99), num(14, 3), text(34, "work"), num(2, 1)})  // 0
        .add(9, {}, 0, done)                                                                                  // 1
        .add(9, {}, 0, done)                                                                                  // 2
        .add(9, {}, 0, mark_yield<'W'>)                                                                       // 3
        .add(9, {}, 0, done);                                                                                 // 4
    start(b);
    frames(1);
    NamedNode* w = find_node(scheduler_state().task_root, "w", kFindLeaf);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->order_key, 7);
    const Task& t = *task_of(w);
    EXPECT_EQ(t.local_int[0], 11);
    EXPECT_EQ(t.local_int[9], 99);
    EXPECT_EQ(t.local_float[0], 3.0);
    EXPECT_EQ(t.enable_a, 1);
    EXPECT_EQ(t.is_main_task, 0);
    // Created below SYSTEM's key, so it first runs in the next pass.
    EXPECT_EQ(g_marks, "D");
    frames(1);
    // SYSTEM's 'D' comes before 'W' in the second pass: a pass visits siblings from the highest
    // order key down.
    EXPECT_EQ(g_marks, "DDW");
}

TEST_F(FlowTest, TaskPriorityOperators) {
    const struct {
        uint8_t op;
        int64_t value;
        int64_t expected;
    } cases[] = {{0, 9, 9}, {1, 2, 5}, {2, 5, 1}, {3, 4, 12}, {3, -1, 1}, {4, 2, 1}, {4, 0, 3}};
    for (const auto& c : cases) {
        SetUp();
        add_label("l", 0, 1);
        BodyBuilder b;
        b.add(kOpTask, {text(0, "t"), num(3, c.value, c.op)}).add(9, {}, 0, done);
        start(b);
        NamedNode* t = create_task_node("t", 3);
        ASSERT_EQ(point_task_at(*task_of(t), 0, 1, 0, 0), 0);
        task_of(t)->enable_a = 0;
        // A sibling that already has the expected key, so the checks below can tell a place behind
        // equal keys from one in front of them.
        create_task_node("other", c.expected);
        frames(1);
        EXPECT_EQ(t->order_key, c.expected) << int(c.op) << " " << c.value;
        // Moved after siblings of equal key.
        EXPECT_EQ(t->next_sibling ? t->next_sibling->order_key > c.expected : true, true);
        EXPECT_EQ(t->prev_sibling ? t->prev_sibling->order_key <= c.expected : true, true);
        TearDown();
    }
}

TEST_F(FlowTest, TaskErrors) {
    const struct {
        std::vector<Arg> args;
        int error;
    } cases[] = {
        {{text(0, "nobody"), num(1, 0)}, kErrTaskNotFound},
        {{text(0, ":"), num(1, 0)}, kErrBadTaskPath},
        {{text(0, "a b.c"), text(34, "l")}, 100242},
        {{text(0, "no/such"), text(34, "l")}, 100230},
        {{text(0, "t"), text(34, "nolabel")}, kErrUnknownLabel},
        {{text(0, "t"), text(34, "l"), text(35, "garbage")}, kErrSavedHeader},
    };
    for (const auto& c : cases) {
        SetUp();
        add_label("l", 0, 1);
        BodyBuilder b;
        if (c.args.size() == 2)
            b.add(kOpTask, {c.args[0], c.args[1]});
        else
            b.add(kOpTask, {c.args[0], c.args[1], c.args[2]});
        b.add(9, {}, 0, mark<'X'>);
        start(b);
        frames(1);
        EXPECT_EQ(reported_numbers(), std::vector<int>{c.error}) << c.args[0].code.size();
        EXPECT_EQ(g_marks, "");
        TearDown();
    }
}

TEST_F(FlowTest, TaskRestoresASavedPositionAndRequestsAFurtherPass) {
    add_label("l", 0, 3);
    // The saved position names script 0 at instruction 2.
    std::vector<std::unique_ptr<ScriptBody>> names;
    // A placeholder, so that script 0 exists when the position text is written. start() installs
    // the real body afterwards.
    names.push_back(BodyBuilder().add(9).build());
    install_scripts(std::move(names));
    Task saved;
    saved.pc = 2;
    const std::string position = write_task_position(saved);

    BodyBuilder b;
    // The label leads to 3 and the saved position to 2. The position wins, so the new task marks
    // 'P' and not 'L'.
    b.add(kOpTask, {text(0, "t"), num(3, 500), text(34, "l"), text(35, position), num(37, 0)})  // 0
        .add(9, {}, 0, done)                                                                     // 1
        .add(9, {}, 0, mark_yield<'P'>)                                                          // 2
        .add(9, {}, 0, mark_yield<'L'>);                                                         // 3
    start(b);
    frames(1);
    NamedNode* t = find_node(scheduler_state().task_root, "t", kFindLeaf);
    ASSERT_NE(t, nullptr);
    // The further pass ran the new task from the restored position.
    EXPECT_EQ(g_marks, "DPD");
    EXPECT_EQ(task_of(t)->pc, 3);
    EXPECT_EQ(runtime_state().scheduler_pass_counter, 2u);
    EXPECT_EQ(t->order_key, 500);
    EXPECT_TRUE(default_reports().empty());
}

TEST_F(FlowTest, TaskEnd) {
    BodyBuilder b;
    b.add(kOpTaskEnd, {text(0, "other")}).add(9, {}, 0, mark<'A'>).add(kOpTaskEnd, {text(0, "SYSTEM")});
    start(b);
    create_task_node("other", 1);
    frames(1);
    EXPECT_EQ(find_node(scheduler_state().task_root, "other", kFindLeaf), nullptr);
    EXPECT_EQ(g_marks, "A");
    EXPECT_EQ(reported_numbers(), std::vector<int>{kErrRemoveSystem});

    const struct {
        std::vector<Arg> args;
        int error;
    } cases[] = {{{text(0, "ghost")}, kErrTaskNotFound}, {{}, kErrRemoveSystem}};
    for (const auto& c : cases) {
        SetUp();
        BodyBuilder e;
        if (c.args.empty())
            e.add(kOpTaskEnd);
        else
            e.add(kOpTaskEnd, {c.args[0]});
        e.add(9, {}, 0, mark<'X'>);
        start(e);
        frames(1);
        EXPECT_EQ(reported_numbers(), std::vector<int>{c.error});
        EXPECT_EQ(g_marks, "");
        TearDown();
    }
}

TEST_F(FlowTest, TaskEndOfItselfStopsAtOnce) {
    BodyBuilder b;
    // One body serves three tasks: SYSTEM stays at 0, g/w starts at 1 and ends itself, g/x starts
    // at 2. If g/w went on after its end, it would add its own 'X' and 'D'.
    b.add(9, {}, 0, done).add(kOpTaskEnd).add(9, {}, 0, mark<'X'>).add(9, {}, 0, done);
    start(b);
    NamedNode* w = create_task_node("g", 1, kGroupKind);
    NamedNode* inner = create_task_node("g/w", 1);
    ASSERT_EQ(point_task_at(*task_of(inner), 0, 1, 0, 0), 0);
    NamedNode* w2 = create_task_node("g/x", 0);
    ASSERT_EQ(point_task_at(*task_of(w2), 0, 2, 0, 0), 0);
    frames(1);
    // g/w ended itself at once; g/x, visited after it in the same group,
    // still ran.
    EXPECT_EQ(find_node(scheduler_state().task_root, "g/w", kFindLeaf), nullptr);
    EXPECT_NE(w, nullptr);
    // The first 'D' is SYSTEM's; 'X' and the second 'D' come from g/x.
    EXPECT_EQ(g_marks, "DXD");
    EXPECT_TRUE(default_reports().empty());
}

TEST_F(FlowTest, TaskInfoSelectors) {
    // The variables are created once, before the loop, so the test relies on SetUp and TearDown
    // leaving the variable store in place.
    variable_store().reset(1100);
    ASSERT_EQ(variable_store().create(1000, VarType::Int, {}, {}), 0);
    ASSERT_EQ(variable_store().create(1001, VarType::Text, {}, {}), 0);
    const struct {
        uint8_t selector;
        const char* path;  // null: the current task
        int64_t expected;
    } numbers[] = {
        {2, "SYSTEM", 1}, {3, nullptr, 1}, {5, "SYSTEM", 100}, {16, nullptr, 1}, {17, nullptr, 0},
        {2, "nobody", 0}, {7, nullptr, 0}, {8, nullptr, 42},
    };
    for (const auto& c : numbers) {
        SetUp();
        // No case expects -5, so a command that fails to write its result cannot pass on a value
        // left by the previous case.
        variable_store().store_int(1000, 0, -5);
        BodyBuilder b;
        std::vector<Arg> args;
        if (c.path)
            b.add(kOpBlockBegin, {num(0, 1), target(1, 0), target(2, 9)})
                .add(kOpTaskInfo, {text(0, c.path), var_target(1, 1000), num(c.selector, 1)}, 0, nullptr, 42);
        else
            b.add(kOpBlockBegin, {num(0, 1), target(1, 0), target(2, 9)})
                .add(kOpTaskInfo, {var_target(1, 1000), num(c.selector, 1)}, 0, nullptr, 42);
        b.add(9, {}, 0, done);
        start(b);
        frames(1);
        EXPECT_TRUE(default_reports().empty()) << int(c.selector);
        EXPECT_EQ(variable_store().read_int(1000, 0), c.expected) << int(c.selector) << " " << (c.path ? c.path : "");
        TearDown();
    }
    SetUp();
    BodyBuilder b;
    b.add(kOpTaskInfo, {text(0, "SYSTEM"), var_target(1, 1001), num(6, 1)})
        .add(kOpTaskInfo, {var_target(1, 1001), num(2, 1)})
        .add(9, {}, 0, done);
    start(b);
    frames(1);
    EXPECT_EQ(variable_store().read_text(1001, 0), "script0.txt");
    // Selector 6 yields text and fits the text variable, while selector 2 yields a number and is
    // refused. The value written by the first query stays in place.
    EXPECT_EQ(reported_numbers(), std::vector<int>{kErrTextTarget});
}

TEST_F(FlowTest, TaskInfoPositionTextRestoresIntoAnotherTask) {
    variable_store().reset(1100);
    ASSERT_EQ(variable_store().create(1001, VarType::Text, {}, {}), 0);
    BodyBuilder b;
    // The query is instruction 1, but the saved pc is 2, so a task restored from the text goes on
    // after the query and does not repeat it. The loop is in its first turn and is saved with its
    // count of 4.
    b.add(kOpLoop, {num(0, 4), target(1, 3)}).add(kOpTaskInfo, {var_target(1, 1001), num(19, 1)}).add(9, {}, 0, done)
        .add(kOpLoopEnd);
    start(b);
    frames(1);
    const std::string text = variable_store().read_text(1001, 0);
    Task copy;
    ASSERT_EQ(restore_task_position(copy, text, "TASK"), 0);
    EXPECT_EQ(copy.loop_depth, 1);
    EXPECT_EQ(copy.loop_stack[0].count, 4);
    EXPECT_EQ(copy.pc, 2);
}

// ---- No-ops --------------------------------------------------------------

TEST_F(FlowTest, NopEvaluatesNothingWhileCheckedNopChecksItsArguments) {
    // Range code 3 allows 0..1; the value 5 fails it.
    for (int op : {7, 9}) {
        auto& cmds = script_set().commands;
        // The table is only ever enlarged here, so the commands declared in SetUp keep their
        // entries.
        cmds.resize(std::max<size_t>(cmds.size(), 10));
        cmds[static_cast<size_t>(op)].name = "CMD" + std::to_string(op);
        cmds[static_cast<size_t>(op)].args = {ArgumentDecl{"x", 0, 3}};
    }
    BodyBuilder b;
    // Both commands get the same bad value 5. Opcode 9 passes over it and 'N' follows; opcode 7
    // reports it and stops the task before 'X'.
    b.add(9, {num(0, 5)}).add(9, {}, 0, mark<'N'>).add(7, {num(0, 5)}).add(9, {}, 0, mark<'X'>);
    start(b);
    frames(1);
    EXPECT_EQ(g_marks, "N");
    EXPECT_EQ(reported_numbers(), std::vector<int>{101000});
}

// ---- Waits and exit ----------------------------------------------------

TEST_F(FlowTest, WaitCommand) {
    uint32_t now = 100;
    // The hook reads now by reference, so changing the local variable moves the script clock.
    scheduler_hooks().clock_ms = [&] { return now; };
    BodyBuilder b;
    // Id 0 waits in frames and id 1 in milliseconds. A wait of 2 covers the frame that executes it
    // and the next one, so 'A' appears in the third.
    b.add(kOpWait, {num(0, 2)})
        .add(9, {}, 0, mark<'A'>)
        .add(kOpWait, {num(1, 50)})
        .add(9, {}, 0, mark<'B'>)
        .add(kOpWait, {num(0, -3)})  // no wait
        .add(kOpWait, {num(0, 0), num(1, 0)})
        .add(9, {}, 0, done);
    start(b);
    frames(2);
    EXPECT_EQ(g_marks, "");
    frames(1);
    EXPECT_EQ(g_marks, "A");
    // 100 + 50 = 150. At 149 the task still waits; at exactly 150 it resumes, and as the last two
    // waits have nothing to wait for, 'B' and 'D' fall in the same pass.
    EXPECT_EQ(sys().wake_time, 150u);
    now = 149;
    frames(1);
    EXPECT_EQ(g_marks, "A");
    now = 150;
    frames(1);
    EXPECT_EQ(g_marks, "ABD");
}

TEST_F(FlowTest, WaitAcrossTheClockWrap) {
    uint32_t now = 0xFFFFFF00u;
    scheduler_hooks().clock_ms = [&] { return now; };
    BodyBuilder b;
    b.add(kOpWait, {num(1, 1000)}).add(9, {}, 0, mark<'A'>).add(kOpWait, {num(1, -20)}).add(9, {}, 0, done);
    start(b);
    frames(1);
    // The sum wraps to 744. Comparing the two as plain unsigned numbers would end the wait at
    // once, so the remaining time has to be taken from their wrapped difference: 990 after the
    // clock moves by 10, and 0 after another 990.
    EXPECT_EQ(sys().wake_time, 0xFFFFFF00u + 1000u);  // wrapped past 0
    now += 10;
    frames(1);
    EXPECT_EQ(g_marks, "");  // still waiting although wake_time < now as unsigned numbers
    now += 990;
    frames(1);
    // Unlike a frame count of zero or less, a negative time still yields once. The wake time of
    // 744 - 20 = 724 has already passed, so 'D' follows one pass later.
    EXPECT_EQ(g_marks, "A");  // and a time in the past resumes at the next pass
    frames(1);
    EXPECT_EQ(g_marks, "AD");
}

TEST_F(FlowTest, ExitProgram) {
    BodyBuilder b;
    b.add(kOpExitProgram, {num(0, 1)}).add(9, {}, 0, mark<'X'>);
    start(b);
    frames(1);
    EXPECT_TRUE(runtime_state().quit_requested.load());
    // The argument 1 asks for a relaunch in addition to quitting. The command also ends the pass
    // for this task, so 'X' is not reached.
    EXPECT_TRUE(runtime_state().relaunch_on_exit);
    EXPECT_EQ(g_marks, "");
}

}  // namespace
}  // namespace qz
