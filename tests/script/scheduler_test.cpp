/*
 * Drives the scheduler frame by frame with tiny script bodies whose handlers append to one shared
 * log, then compares that log with the expected visits. A test installs its bodies, creates tasks
 * pointing at them and advances frames; the handlers steer the scheduler through their return
 * value, the task's pc and the state they change. Installing comes before creating tasks, since a
 * task is pointed at a script body. Clock, window, cursor and message input are replaced by
 * lambdas where a test depends on them, so the test decides what time it is and when a pause ends.
 * Further tests check the opcode table, the saved text form of a task position and the JSON dump
 * of the tree.
 */
#include "script/scheduler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/command_table.h"
#include "script/system_variables.h"
#include "support/script_fixture.h"

namespace qz {
namespace {

using namespace testing_support;

// What the test handlers saw: "<task name>@<pass>".
std::vector<std::string> g_log;
// Handlers take no arguments, so the wait length reaches wait_and_yield through this global. SetUp
// sets it back to 0, so a test must assign it after SetUp has run.
int g_wait_frames = 0;

// Reads the scheduler's state at the moment of the call, so it needs a current node, as there is
// while a handler runs. The name is the last part of the path: a task created as "g/inner" logs as
// "inner".
std::string where() {
    const SchedulerState& st = scheduler_state();
    return st.current_node->name + "@" + std::to_string(runtime_state().scheduler_pass_counter);
}

// Logs and yields, staying on this instruction.
int log_and_yield() {
    g_log.push_back(where());
    // The task's pc already points past this instruction when the handler runs. Putting current_pc
    // back makes the next pass run the same instruction again; otherwise a one-instruction body
    // would run off its end.
    scheduler_state().current_task->pc = scheduler_state().current_pc;
    return -1;
}
// Sets a frame wait and yields.
int wait_and_yield() {
    // The pc is left alone, so the task goes on with the following instruction once the wait is
    // over.
    scheduler_state().current_task->wait_frames = g_wait_frames;
    return -1;
}
// Logs, then goes back to instruction 0 and yields.
int log_and_restart() {
    g_log.push_back(where());
    scheduler_state().current_task->pc = 0;
    return -1;
}
// Logs and continues.
int log_and_continue() {
    g_log.push_back(where());
    return 0;
}
// Moves its own node to key 0 and yields.
int move_self_and_yield() {
    g_log.push_back(where());
    // Changes the sibling list while the scheduler is in the middle of walking it, which is the
    // situation TaskMovedDuringAPassRunsOnce needs.
    reorder_node(scheduler_state().current_node, 0);
    scheduler_state().current_task->pc = 0;
    return -1;
}
// Asks for another pass once per frame. The static keeps the frame of the last request: the first
// call in a frame sees a different number and sets the flag, the call in the extra pass sees the
// same number and does not. Without that check each pass would ask for the next one and the frame
// would not end.
int request_further_pass_once() {
    static uint64_t asked_in_frame = ~0ull;
    g_log.push_back(where());
    if (asked_in_frame != runtime_state().frame_counter) {
        asked_in_frame = runtime_state().frame_counter;
        runtime_state().further_pass_requested = 1;
    }
    scheduler_state().current_task->pc = 0;
    return -1;
}
// Returns 0, which means continue, so only the quit flag can keep the next instruction from
// running.
int set_quit_and_continue() {
    g_log.push_back(where());
    request_quit_flag();
    return 0;
}

// Removes the sibling "b" and yields.
int remove_b_and_yield() {
    g_log.push_back(where());
    // The lookup is repeated on each call because the handler runs again in later passes, when "b"
    // is already gone; find_node then gives null and the handler only logs and yields.
    if (NamedNode* b = find_node(scheduler_state().task_root, "b", kFindLeaf)) remove_task_node(b);
    scheduler_state().current_task->pc = 0;
    return -1;
}

// Gives each test a reset runtime, an empty log and a new task tree, built after the reset. SetUp
// and TearDown can also be called inside a test to start over, as FrameWaitsResumeOnTheRightPass
// does for each of its cases.
class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_runtime();
        g_log.clear();
        g_wait_frames = 0;
        create_task_tree();
    }
    void TearDown() override {
        destroy_task_tree();
        reset_runtime();
    }

    // Script 0: one instruction that logs and yields; script 1 is set by
    // the test when needed.
    void install(std::vector<std::unique_ptr<ScriptBody>> bodies) { install_scripts(std::move(bodies)); }
    // Creates the node and points its task at instruction pc of the given script number, which is
    // the index of the body passed to install(). A path such as "g/inner" needs the group "g" to
    // be created first.
    NamedNode* task_at(const char* path, int64_t key, uint16_t script = 0, int32_t pc = 0) {
        NamedNode* n = create_task_node(path, key);
        EXPECT_NE(n, nullptr);
        EXPECT_EQ(point_task_at(*task_of(n), script, pc, 0, 0), 0);
        return n;
    }
    // Builds a body of a single instruction. The handler given here is what runs, whatever the
    // command table holds for opcode 9, so the tests need no opcodes of their own.
    static std::unique_ptr<ScriptBody> one(CommandHandler h) { return BodyBuilder().add(9, {}, 0, h).build(); }
    // The frame counter is advanced here, before the passes run, and request_further_pass_once
    // relies on it changing. A frame normally makes one pass, so the pass numbers in the log equal
    // the frame numbers unless a further pass is requested.
    void frames(int n) {
        for (int i = 0; i < n; ++i) {
            ++runtime_state().frame_counter;
            run_frame_passes();
        }
    }
};

// Key 100 puts SYSTEM ahead of the tasks made by the other tests, whose keys reach at most 10. As
// it has no body here, it adds nothing to their logs.
TEST_F(SchedulerTest, TreeHasSystemUnderAnEmptyRoot) {
    SchedulerState& st = scheduler_state();
    ASSERT_NE(st.task_root, nullptr);
    EXPECT_EQ(st.task_root->name, "");
    NamedNode* sys = find_node(st.task_root, "SYSTEM", kFindLeaf);
    ASSERT_NE(sys, nullptr);
    EXPECT_EQ(sys->order_key, 100);
    EXPECT_EQ(task_of(sys)->is_main_task, 1);
    EXPECT_EQ(task_of(sys)->enable_a, 1);
    EXPECT_EQ(task_of(sys)->enable_b, 1);
    // SYSTEM without a body is simply not run.
    frames(2);
    EXPECT_TRUE(default_reports().empty());
}

// Siblings are kept in rising key order and visited from the end. "b" is created after "a" with
// the same key 5 and so stands behind it, which makes it run first.
TEST_F(SchedulerTest, HigherKeysFirstAndLaterEqualSiblingsFirst) {
    std::vector<std::unique_ptr<ScriptBody>> b;
    b.push_back(one(log_and_yield));
    install(std::move(b));
    task_at("a", 5);
    task_at("b", 5);
    task_at("low", 1);
    task_at("high", 9);
    frames(2);
    EXPECT_EQ(g_log, (std::vector<std::string>{"high@1", "b@1", "a@1", "low@1", "high@2", "b@2", "a@2", "low@2"}));
}

// A wait of n set in pass p resumes in pass p + n. With 3, pass 1 sets the wait, passes 2 and 3
// are skipped and pass 4 logs and returns to instruction 0; pass 5 sets the wait again and pass 8
// logs. With 1 the log therefore gets an entry on each second pass.
TEST_F(SchedulerTest, FrameWaitsResumeOnTheRightPass) {
    struct Case {
        int wait;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {1, {"t@2", "t@4", "t@6"}},
        {3, {"t@4", "t@8"}},
    };
    for (const auto& c : cases) {
        // Starts the case with an empty log, a new tree and a pass counter back at its start; the
        // expected pass numbers hold only after such a reset.
        SetUp();
        g_wait_frames = c.wait;
        std::vector<std::unique_ptr<ScriptBody>> b;
        b.push_back(BodyBuilder().add(9, {}, 0, wait_and_yield).add(9, {}, 0, log_and_restart).build());
        install(std::move(b));
        task_at("t", 1);
        frames(c.wait == 1 ? 6 : 8);
        EXPECT_EQ(g_log, c.expected) << "wait " << c.wait;
        TearDown();
    }
}

// Pass 1 runs at 1000 and pass 2 at 1049, one millisecond short, so nothing is logged. Pass 3 runs
// at exactly 1050 and resumes the task, which also sets wake_time back to 0, meaning that no wake
// is pending.
TEST_F(SchedulerTest, WakeTimeResumesAtTheFirstPassAtOrAfterIt) {
    uint32_t now = 1000;
    scheduler_hooks().clock_ms = [&] { return now; };
    std::vector<std::unique_ptr<ScriptBody>> b;
    b.push_back(one(log_and_yield));
    install(std::move(b));
    NamedNode* n = task_at("t", 1);
    task_of(n)->wake_time = 1050;
    frames(1);
    now = 1049;
    frames(1);
    EXPECT_TRUE(g_log.empty());
    now = 1050;
    frames(1);
    EXPECT_EQ(g_log, std::vector<std::string>{"t@3"});
    EXPECT_EQ(task_of(n)->wake_time, 0u);
}

// "z" has the highest key of the three and runs first; key 0 then puts it at the front of the
// list, which the walk from high to low keys reaches last. The scheduler must know that it has
// already run in this pass, or "z@1" would be logged twice.
TEST_F(SchedulerTest, TaskMovedDuringAPassRunsOnce) {
    std::vector<std::unique_ptr<ScriptBody>> b;
    b.push_back(one(log_and_yield));
    b.push_back(one(move_self_and_yield));
    install(std::move(b));
    task_at("x", 1);
    task_at("y", 5);
    task_at("z", 10, 1);  // runs first and moves itself to the front
    frames(1);
    int z_runs = 0;
    // Counts "z" alone: the move also shifts "x" and "y" by one position, and the test leaves open
    // how that affects their visits in this pass.
    for (const auto& e : g_log) z_runs += e == "z@1";
    EXPECT_EQ(z_runs, 1);
    EXPECT_EQ(scheduler_state().task_root->first_child->name, "z");
}

// "c" has the highest key of the three, so it runs before "b" and removes it before its turn
// comes. In the second frame "c" finds no "b" and the walk goes on to "a" as before.
TEST_F(SchedulerTest, SiblingRemovedDuringAPassIsNotRun) {
    std::vector<std::unique_ptr<ScriptBody>> b;
    b.push_back(one(log_and_yield));
    b.push_back(one(remove_b_and_yield));
    install(std::move(b));
    task_at("a", 1);
    task_at("b", 2);
    task_at("c", 3, 1);
    frames(2);
    // After the removal the list is one shorter: position 2 is empty, so
    // "a" at position 1 is the next task visited.
    EXPECT_EQ(g_log, (std::vector<std::string>{"c@1", "a@1", "c@2", "a@2"}));
}

// A task needs both enable flags, and a disabled group holds back its children even though their
// own flags are set. Pass 1 runs only "inner", as "off" lacks enable_b; pass 2 runs nothing, as
// the group lacks enable_a; pass 3 runs both, the group's child first because key 2 comes before
// key 1.
TEST_F(SchedulerTest, EnableFlagsAndGroups) {
    std::vector<std::unique_ptr<ScriptBody>> b;
    b.push_back(one(log_and_yield));
    install(std::move(b));
    NamedNode* off = task_at("off", 1);
    task_of(off)->enable_b = 0;
    NamedNode* group = create_task_node("g", 2, kGroupKind);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->is_folder, 1);
    task_at("g/inner", 1);
    frames(1);
    EXPECT_EQ(g_log, std::vector<std::string>{"inner@1"});
    task_of(group)->enable_a = 0;
    frames(1);
    EXPECT_EQ(g_log.size(), 1u);
    task_of(group)->enable_a = 1;
    task_of(off)->enable_b = 1;
    frames(1);
    EXPECT_EQ(g_log, (std::vector<std::string>{"inner@1", "inner@3", "off@3"}));
}

// The hook is called once per pass while text_wait is set. The second call clears it and the task
// runs in that same pass, hence "t@2" and not "t@3".
TEST_F(SchedulerTest, TextWaitHookHoldsTheTaskUntilTheTextEnds) {
    int calls = 0;
    scheduler_hooks().text_wait = [&](Task& t) {
        if (++calls == 2) t.text_wait = 0;
    };
    std::vector<std::unique_ptr<ScriptBody>> b;
    b.push_back(one(log_and_yield));
    install(std::move(b));
    NamedNode* n = task_at("t", 1);
    task_of(n)->text_wait = 1;
    frames(2);
    EXPECT_EQ(g_log, std::vector<std::string>{"t@2"});
    EXPECT_EQ(calls, 2);
}

// One run_frame_passes call makes both passes: the first sets the request, the second does not
// repeat it and the loop ends. The pass counter reaches 2 although the frame counter moved by one.
TEST_F(SchedulerTest, FurtherPassRunsAnotherPassInTheSameFrame) {
    std::vector<std::unique_ptr<ScriptBody>> b;
    b.push_back(one(request_further_pass_once));
    install(std::move(b));
    task_at("t", 1);
    frames(1);
    EXPECT_EQ(g_log, (std::vector<std::string>{"t@1", "t@2"}));
    EXPECT_EQ(runtime_state().scheduler_pass_counter, 2u);
}

// "b" runs first because of its higher key and sets the flag in its first instruction. Neither its
// second instruction, which would log again, nor the task "a" may follow.
TEST_F(SchedulerTest, QuitStopsAfterTheCurrentInstruction) {
    std::vector<std::unique_ptr<ScriptBody>> b;
    b.push_back(BodyBuilder().add(9, {}, 0, set_quit_and_continue).add(9, {}, 0, log_and_continue).build());
    install(std::move(b));
    task_at("b", 2);
    task_at("a", 1);
    // frames() drops the return value, so the frame is advanced by hand here in order to see the 1
    // that signals the quit.
    ++runtime_state().frame_counter;
    EXPECT_EQ(run_frame_passes(), 1);
    EXPECT_EQ(g_log, std::vector<std::string>{"b@1"});
}

// After the two instructions the pc is 2, one past the last index, which checks the upper bound;
// the second frame starts from -7 and checks the lower one. Each frame yields exactly one report,
// so the task is stopped for that pass instead of trying again.
TEST_F(SchedulerTest, RunningOffTheBodyIsReportedNotRead) {
    std::vector<std::unique_ptr<ScriptBody>> b;
    b.push_back(BodyBuilder().add(9).add(9).build());  // two NOPs, no end
    install(std::move(b));
    NamedNode* n = task_at("t", 1);
    frames(1);
    EXPECT_EQ(reported_numbers(), std::vector<int>{kErrInstructionOutOfRange});
    clear_default_reports();
    task_of(n)->pc = -7;
    frames(1);
    EXPECT_EQ(reported_numbers(), std::vector<int>{kErrInstructionOutOfRange});
}

// Opcode 60 is added without a handler and so gets the table's invalid one, which reports and
// returns -1. The third instruction is not reached in this pass, but the pc already points at it,
// so a later pass would go on from there.
TEST_F(SchedulerTest, InvalidOpcodesReport900050AndStopTheTask) {
    std::vector<std::unique_ptr<ScriptBody>> b;
    b.push_back(BodyBuilder().add(9, {}, 0, log_and_continue).add(60).add(9, {}, 0, log_and_continue).build());
    install(std::move(b));
    NamedNode* n = task_at("t", 1);
    frames(1);
    EXPECT_EQ(g_log, std::vector<std::string>{"t@1"});
    EXPECT_EQ(reported_numbers(), std::vector<int>{kErrInvalidCommand});
    EXPECT_EQ(task_of(n)->pc, 2);  // after the failing instruction
}

// Looking up a number beyond the table, such as 255, gives the invalid handler just as an
// unassigned slot does, so any byte read from a script can be passed to command_handler.
TEST_F(SchedulerTest, CommandTableSlots) {
    EXPECT_EQ(command_handler(60), invalid_command_handler);
    EXPECT_EQ(command_handler(119), invalid_command_handler);
    EXPECT_EQ(command_handler(255), invalid_command_handler);
    for (int op : {9, 52, 75, 78, 80, 81, 82}) EXPECT_EQ(command_handler(static_cast<uint8_t>(op)), NOP) << op;
    for (int op : {17, 18, 19, 20, 30, 42, 83, 111, 118}) EXPECT_EQ(command_handler(static_cast<uint8_t>(op)), invalid_command_handler) << op;
    EXPECT_EQ(NOP(), 0);
    EXPECT_EQ(invalid_command_handler(), -1);
    // Only the direct call of the invalid handler above reports an error. Looking handlers up
    // reports nothing, however many slots were asked for.
    EXPECT_EQ(reported_numbers(), std::vector<int>{kErrInvalidCommand});
    ASSERT_TRUE(default_reports()[0].fatal);
    // Every assigned opcode reaches a handler of its own; only the no-op
    // handler is shared.
    const int assigned[] = {0,  7,  11, 14, 15, 16, 26, 43, 44, 45, 46, 47, 48, 49, 51, 53, 54, 56, 57, 58,
                            59, 61, 62, 67, 68, 69, 74, 77, 86, 90, 92, 93, 94, 95, 99, 100, 101, 102};
    for (int a : assigned) {
        CommandHandler h = command_handler(static_cast<uint8_t>(a));
        EXPECT_NE(h, invalid_command_handler) << a;
        EXPECT_NE(h, NOP) << a;
        // The reverse lookup gives one opcode per handler. If two opcodes shared a handler, it
        // could return only one of them and the check would fail for the other.
        EXPECT_EQ(opcode_of_handler(h), a) << "shared handler at " << a;
    }
    set_command_handler(60, NOP);
    EXPECT_EQ(command_handler(60), NOP);
    set_command_handler(200, NOP);  // outside the table: ignored
    EXPECT_EQ(command_handler(200), invalid_command_handler);
}

// The pause starts at 5000 and each pump moves the clock on by 10. After three pumps it reads 5030
// and the window is active, so the next turn ends the pause and shifts the timers by 5030 - 5000 =
// 30. That turn still pumps, but only after the shift has been worked out, so its own 10 ms do not
// count.
TEST_F(SchedulerTest, PauseWhenInactiveShiftsRunningTimers) {
    uint32_t now = 5000;
    bool active = true;
    std::vector<std::pair<int, uint32_t>> shifts;
    SchedulerHooks& h = scheduler_hooks();
    h.clock_ms = [&] { return now; };
    h.main_window_active = [&] { return active; };
    h.shift_timer = [&](int i, uint32_t d) { shifts.emplace_back(i, d); };
    int pumps = 0;
    h.pump_messages = [&] {
        // The window comes back after three turns of the wrapper.
        now += 10;
        if (++pumps == 3) active = true;
        return true;
    };
    int sleeps = 0;
    h.sleep_ms = [&](uint32_t ms) {
        EXPECT_EQ(ms, 10u);
        ++sleeps;
    };
    SchedulerState& st = scheduler_state();

    // The default keeps running while inactive.
    active = false;
    update_pause_state();
    EXPECT_EQ(st.paused, 0);

    st.keep_running_inactive = 0;
    // Only timers 0 and 2 are marked as running, so the shift must reach these two and leave 1 and
    // 3 alone.
    st.timer_running = {1, 0, 1, 0};
    update_pause_state();
    EXPECT_EQ(st.paused, 1);
    EXPECT_EQ(st.pause_start, 5000u);

    std::vector<std::unique_ptr<ScriptBody>> b;
    b.push_back(one(log_and_yield));
    install(std::move(b));
    task_at("t", 1);
    frames(1);  // dispatch goes through the pause wrapper, which waits
    EXPECT_EQ(g_log, std::vector<std::string>{"t@1"});
    EXPECT_EQ(st.paused, 0);
    EXPECT_EQ(st.pause_start, 0u);
    // Three turns while inactive (each pumps and sleeps), then the turn that
    // sees the window active again, which still pumps but does not sleep.
    EXPECT_EQ(pumps, 4);
    EXPECT_EQ(sleeps, 3);
    EXPECT_EQ(shifts, (std::vector<std::pair<int, uint32_t>>{{0, 30}, {2, 30}}));
}

// Leaves the hook that shifts timers in place, so the real script timers are tested. The pause
// lasts from 10100 to 15100 and moves the start of timer 1 from 10000 to 15000; at 15150 it
// therefore shows 150. Timer 2 was stopped at 10100 and keeps its 100.
TEST_F(SchedulerTest, PauseDoesNotAdvanceTheRunningScriptTimers) {
    uint32_t now = 10000;
    set_millisecond_clock([&] { return now; });
    bool active = true;
    scheduler_hooks().main_window_active = [&] { return active; };
    start_script_timers();
    SchedulerState& st = scheduler_state();
    st.keep_running_inactive = 0;
    now += 100;
    stop_script_timer(2);
    active = false;
    update_pause_state();
    now += 5000;  // inactive for five seconds
    active = true;
    update_pause_state();
    now += 50;
    EXPECT_EQ(st.paused, 0);
    EXPECT_EQ(script_timer_elapsed(1), 150);
    EXPECT_EQ(script_timer_elapsed(2), 100);  // stopped before: frozen
    // The clock lambda refers to the local variable "now", so it must be taken out before the
    // function returns.
    set_millisecond_clock(nullptr);
}

// The window never becomes active here, so the false from pump_messages is the only way out of the
// wait. The held instruction is then dropped, not run, and the running flag is cleared.
TEST_F(SchedulerTest, PauseWrapperStopsWhenQuitArrives) {
    SchedulerHooks& h = scheduler_hooks();
    h.main_window_active = [] { return false; };
    h.pump_messages = [] { return false; };  // a quit message
    h.sleep_ms = [](uint32_t) {};
    scheduler_state().keep_running_inactive = 0;
    update_pause_state();
    std::vector<std::unique_ptr<ScriptBody>> b;
    b.push_back(one(log_and_yield));
    install(std::move(b));
    task_at("t", 1);
    frames(1);
    EXPECT_TRUE(g_log.empty());
    EXPECT_FALSE(runtime_state().running.load());
}

// The visits add up over separate calls, and the stop in the middle of the screen does not undo
// them. A corner need not be hit exactly: on an 800 by 600 screen, 791 and 591 lie 8 pixels from
// the last column and row and still count. The fourth corner brings the question, clears the flags
// for a new round, and the answer yes requests the quit.
TEST_F(SchedulerTest, CornerCheckAsksOnceAllFourCornersWereVisited) {
    std::pair<int, int> pos{0, 0};
    int questions = 0;
    SchedulerHooks& h = scheduler_hooks();
    h.cursor_pos = [&] { return pos; };
    h.screen_size = [] { return std::pair<int, int>{800, 600}; };
    h.ask_yes_no = [&](std::string_view text, std::string_view caption) {
        ++questions;
        EXPECT_FALSE(text.empty());
        EXPECT_FALSE(caption.empty());
        return true;
    };
    const std::pair<int, int> corners[] = {{799, 599}, {400, 300}, {0, 591}, {791, 8}, {8, 8}};
    for (auto c : corners) {
        pos = c;
        corner_check();
    }
    EXPECT_EQ(questions, 1);
    EXPECT_EQ(scheduler_state().corner_flags, 0);
    EXPECT_TRUE(runtime_state().quit_requested.load());
}

// The body has 2100 no-ops and one yielding instruction, 2101 in all, which holds two full blocks
// of 1024 and so gives two cursor reads. The first frame runs the same body without debug mode and
// must not read the cursor at all.
TEST_F(SchedulerTest, CornerCheckRunsEvery1024InstructionsInDebugMode) {
    int reads = 0;
    scheduler_hooks().cursor_pos = [&] {
        ++reads;
        return std::pair<int, int>{300, 300};
    };
    BodyBuilder bb;
    for (int i = 0; i < 2100; ++i) bb.add(9);
    bb.add(9, {}, 0, log_and_yield);
    std::vector<std::unique_ptr<ScriptBody>> b;
    b.push_back(bb.build());
    install(std::move(b));
    task_at("t", 1);
    frames(1);
    EXPECT_EQ(reads, 0);
    runtime_state().debug_mode = true;
    // The first frame left the task on its last instruction, where log_and_yield keeps it, so it
    // has to go back to 0 to run all 2101 instructions again.
    task_of(find_node(scheduler_state().task_root, "t", kFindLeaf))->pc = 0;
    frames(1);
    EXPECT_EQ(reads, 2);  // 2101 instructions
}

class PositionTest : public SchedulerTest {};

// Fills each stack with different values, so that a field written or read in the wrong place shows
// up after the round trip.
TEST_F(PositionTest, RoundTripKeepsEveryStack) {
    std::vector<std::unique_ptr<ScriptBody>> b;
    b.push_back(one(log_and_yield));
    b.push_back(one(log_and_yield));
    install(std::move(b));
    script_set().scripts[1].name = "Dir\\Main.TXT";
    Task src;
    ASSERT_EQ(point_task_at(src, 1, 0, 0, 0), 0);
    src.pc = 0x1234;
    src.saved_field = 0xDEADBEEF;
    src.block_depth = 2;
    src.block_stack[0] = {1, 10, 20};
    src.block_stack[1] = {0, 30, 0x7FFFFFFF};
    src.call_depth = 1;
    src.frame(0).caller_block_depth = 3;
    src.frame(0).caller_loop_depth = 4;
    src.frame(0).return_index = 77;
    src.frame(0).return_script = 1;
    src.loop_depth = 1;
    src.loop_stack[0] = {2, 5, 9, -1, -1};
    const std::string text = write_task_position(src);
    EXPECT_EQ(text.substr(0, 8), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    // The sum follows the layout: 8 header bytes, a 2-character depth before each stack, 18 for
    // each of the two blocks, 20 for the one call, 34 for the one loop, 24 for the fixed fields
    // and 12 for the script name, together 140.
    EXPECT_EQ(text.size(), 8u + 2 + 2 * 18 + 2 + 20 + 2 + 34 + 24 + 12);
    EXPECT_NE(text.find("aaaa"), std::string::npos);

    // The name is matched without regard to case.
    std::string lowered = text;
    // Only the last 12 characters, the script name, are changed. The rest is encoded as letters
    // and must stay as written.
    for (size_t i = text.size() - 12; i < text.size(); ++i)
        if (lowered[i] >= 'A' && lowered[i] <= 'Z') lowered[i] = static_cast<char>(lowered[i] - 'A' + 'a');
    Task dst;
    ASSERT_EQ(restore_task_position(dst, lowered, "TASK"), 0);
    EXPECT_EQ(dst.script_no, 1);
    // The text holds the script's name and not a pointer, so restoring finds the script by name in
    // the installed set and takes the body from there.
    EXPECT_EQ(dst.body, script_set().bodies[1].get());
    EXPECT_EQ(dst.pc, 0x1234);
    EXPECT_EQ(dst.saved_field, 0xDEADBEEFu);
    ASSERT_EQ(dst.block_depth, 2);
    EXPECT_EQ(dst.block_stack[1].end, 0x7FFFFFFF);
    EXPECT_EQ(dst.block_stack[0].loop_depth, 1);
    ASSERT_EQ(dst.call_depth, 1);
    EXPECT_EQ(dst.frame(0).return_index, 77);
    EXPECT_EQ(dst.frame(0).caller_loop_depth, 4);
    ASSERT_EQ(dst.loop_depth, 1);
    EXPECT_EQ(dst.loop_stack[0].count, -1);  // sign-extended low half
    EXPECT_EQ(dst.loop_stack[0].body, 5);
    EXPECT_TRUE(default_reports().empty());
}

// The destination starts with values of its own, pc 42 and block depth 1, which must survive each
// failure. The unknown script is the hardest case: the name stands at the end of the text, behind
// valid stacks, so nothing may be copied into the task until the whole text has been checked.
TEST_F(PositionTest, BadTextsReportAndRestoreNothing) {
    std::vector<std::unique_ptr<ScriptBody>> b;
    b.push_back(one(log_and_yield));
    install(std::move(b));
    Task src;
    ASSERT_EQ(point_task_at(src, 0, 0, 0, 0), 0);
    src.pc = 3;
    const std::string good = write_task_position(src);

    std::string bad_header = good;
    bad_header[7] = 9;
    std::string unknown_script = good;
    unknown_script.back() = 'X';
    std::string deep_blocks = good;
    // Two letters carry one byte, high half first, with "a" as 0: "ea" is 4 * 16 + 0 = 64. The
    // depth is refused as too large before any entries are read for it.
    deep_blocks.replace(8, 2, "ea");  // depth 64
    std::string bad_letter = good;
    bad_letter[9] = 'z';
    const struct {
        std::string text;
        int error;
    } cases[] = {
        {bad_header, kErrSavedHeader},
        {good.substr(0, 5), kErrSavedHeader},
        {good.substr(0, 20), kErrSavedHeader},  // truncated
        {deep_blocks, kErrSavedHeader},
        {bad_letter, kErrSavedHeader},
        {unknown_script, kErrUnknownScriptName},
    };
    for (const auto& c : cases) {
        clear_default_reports();
        Task dst;
        dst.pc = 42;
        dst.block_depth = 1;
        EXPECT_EQ(restore_task_position(dst, c.text, "TASK"), -1);
        EXPECT_EQ(reported_numbers(), std::vector<int>{c.error});
        EXPECT_EQ(dst.pc, 42);
        EXPECT_EQ(dst.block_depth, 1);
        EXPECT_EQ(dst.body, nullptr);
    }
}

// The wait of 4 shows as 3 because one pass took one frame off it; the task's body did not run.
// The searches look for single entries, so the order of the nodes in the dump is left open.
TEST_F(SchedulerTest, DumpListsTheTree) {
    std::vector<std::unique_ptr<ScriptBody>> b;
    b.push_back(one(log_and_yield));
    install(std::move(b));
    create_task_node("g", 3, kGroupKind);
    NamedNode* n = task_at("g/worker", 7);
    task_of(n)->wait_frames = 4;
    frames(1);
    const std::string json = task_tree_json();
    EXPECT_NE(json.find("\"path\": \"SYSTEM\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"path\": \"g/worker\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"key\": 7"), std::string::npos);
    EXPECT_NE(json.find("\"wait_frames\": 3"), std::string::npos);
    EXPECT_NE(json.find("\"scheduler_pass_counter\": 1"), std::string::npos);
}

// Removing a group takes its children with it: "g/a" can no longer be found, and only "b" runs in
// the two frames.
TEST_F(SchedulerTest, RemovedTasksAreNeverVisitedAgain) {
    std::vector<std::unique_ptr<ScriptBody>> b;
    b.push_back(one(log_and_yield));
    install(std::move(b));
    NamedNode* g = create_task_node("g", 3, kGroupKind);
    task_at("g/a", 1);
    task_at("b", 1);
    remove_task_node(g);
    EXPECT_EQ(find_node(scheduler_state().task_root, "g/a", kFindLeaf), nullptr);
    frames(2);
    EXPECT_EQ(g_log, (std::vector<std::string>{"b@1", "b@2"}));
}

}  // namespace
}  // namespace qz
