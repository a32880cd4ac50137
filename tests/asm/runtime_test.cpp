// Sets made by the assembler run on the real loader, scheduler and
// commands: the control flow it compiles behaves as the source says.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/script_fixture.h"
#include "base/named_tree.h"
#include "format/qbn_writer.h"
#include "asm/asm_assembler.h"
#include "script/errors.h"
#include "script/loader.h"
#include "script/variables.h"

namespace qz {

// The files of a compiled set by the names the loader asks for
// (asm_files.cpp).
namespace {

using namespace testing_support;

// Assembles script sources, hands the resulting files to the fixture's in-memory set and lets the
// real loader and scheduler run them. A test calls assemble first, then load_script_set, then
// frames, and finally reads what the script left in its variables. The scripts write their results
// into a log array, so one run can check many constructs.
class AssembledRun : public MemorySetTest {
protected:
    // The ASSERT leaves only this helper, not the calling test. After a failed assembly no files
    // are added, and the test goes on to its own check of load_script_set.
    void assemble(const std::string& project, const std::map<std::string, std::string>& scripts) {
        CompiledSetModel m;
        std::vector<AsmDiagnostic> d;
        const bool ok = assemble_project(asm_input_from_memory(project, scripts), m, d);
        std::string all;
        for (const auto& x : d) all += x.text() + "\n";
        ASSERT_TRUE(ok) << all;
        // Moves the bytes out of the temporary map and replaces files of the same name that the
        // fixture may already hold.
        for (auto& [name, bytes] : compiled_set_files(m)) files[name] = std::move(bytes);
    }
    int64_t var(int number, int64_t element = 0) { return variable_store().read_int(number, element); }
};

// The checks address variables by number, counted from 1000 in this order: log is 1003, word 1005
// and half 1006. New variables belong at the end.
const char* kProject = R"(
script "main.qzs"
script "lib/util.qzs"
int i = 0
int j = 0
int sum = 0
int log[16]
int steps = 0
text word = "x"
float half = 0
int worker_ran = 0
)";

// The script stores one result per construct in log, and wrong paths leave values that stand out.
// For example, the inner while uses continue 2 to reach the outer loop; if it stayed inside, steps
// would not end at 3, and if the outer body went on, 100 would be added.
TEST_F(AssembledRun, ControlFlowRunsAsWritten) {
    assemble(kProject, {{"main.qzs", R"(
SYSTEM_START:
    // if / elif / else picks exactly one branch
    i = 2
    if i == 1
        log[0] = 10
    elif i == 2
        log[0] = 20
    elif i == 2
        log[0] = 30
    else
        log[0] = 40
    end
    // while with continue and break
    i = 0
    while i < 100
        i += 1
        if i % 2 == 0
            continue
        end
        sum += i
        if i >= 9
            break
        end
    end
    log[1] = sum         // 1 + 3 + 5 + 7 + 9
    log[2] = i
    // counted loops, nested, with break 2 out of both
    sum = 0
    loop 4
        loop 3
            sum += 1
            if sum == 7
                break 2
            end
        end
    end
    log[3] = sum
    // continue of the outer counted loop from an inner while
    steps = 0
    loop 3
        while 1
            steps += 1
            continue 2
        end
        steps += 100
    end
    log[4] = steps
    // a call with parameters of every type and returned values
    call TWICE(21, 0.25, "ab") -> j, half, word
    log[5] = j
    // a dynamic label
    word = "DY" + "N"
    jump (word)
    log[6] = 1           // skipped
DYN:
    log[7] = @loop_index
    loop 2
        log[8] = @loop_index
    end
    TASK path="worker", label="WORKER", priority=5
    // The new task has a lower priority, so it first runs in the next pass,
    // after SYSTEM: waiting two passes sees its work.
    WAIT frames=2
    log[9] = worker_ran
    EXIT_PROGRAM
WORKER:
    worker_ran = 1
    return
)"},
                        {"lib/util.qzs", R"(
TWICE:
    return @in_int[1] * 2, @in_float[2] * 2.0, @in_text[3] + @in_text[3]
)"}});
    ASSERT_EQ(load_script_set(), 0);
    // The script waits two frames for its worker; five leave room for that and for the exit.
    frames(5);
    EXPECT_TRUE(default_reports().empty()) << default_reports().front().number;
    // Two elif conditions are true for i = 2, so 20 and not 30 shows that the first match wins and
    // the rest are passed over.
    EXPECT_EQ(var(1003, 0), 20);
    EXPECT_EQ(var(1003, 1), 25);
    EXPECT_EQ(var(1003, 2), 9);
    // Two full passes of the inner loop give 6 and the next step 7. A break out of the inner loop
    // alone would let the outer one carry on counting.
    EXPECT_EQ(var(1003, 3), 7);
    EXPECT_EQ(var(1003, 4), 3);
    EXPECT_EQ(var(1003, 5), 42);
    EXPECT_DOUBLE_EQ(variable_store().read_float(1006, 0), 0.5);
    // The call had returned "abab" into word before the script overwrote it with the label name.
    EXPECT_EQ(variable_store().read_text(1005, 0), "DYN");
    EXPECT_EQ(var(1003, 6), 0);
    // The loop index is 0 outside a counted loop and counts from 1 inside, so the last of two
    // passes leaves 2 in the next element.
    EXPECT_EQ(var(1003, 7), 0);
    EXPECT_EQ(var(1003, 8), 2);
    EXPECT_EQ(var(1003, 9), 1);
    EXPECT_TRUE(runtime_state().quit_requested);
}

// A return from inside the routine's if blocks and loops leaves the caller
// with its own depths: the caller's loop goes on as written, and recursion
// deeper than the 64 blocks a task may hold works.
TEST_F(AssembledRun, ReturnsFromInsideBlocksAndLoopsKeepTheCallersDepths) {
    // Variables are global, so FIB saves its first result on the st array before the second call
    // overwrites it; for 15 that stack grows to 7 entries. The recursion ends 987 times inside an
    // if, so a block left open by each return would pass the limit of 64 long before the end.
    assemble("script \"main.qzs\"\nint i = 0\nint r = 0\nint sp = 0\nint st[32] = 0\nint log[8]\n",
             {{"main.qzs", R"(
SYSTEM_START:
    i = 0
    while i < 100
        call FIRST_OVER(i) -> r
        log[0] += r
        i += 1
    end
    call FIB(15) -> log[1]
    loop 3
        call FIND(5) -> log[2]
        log[3] += @loop_index
    end
    log[4] = 1
    EXIT_PROGRAM
FIRST_OVER:
    if @in_int[1] % 2 == 0
        if @in_int[1] > 10
            return 2
        end
        return 1
    end
    return 0
FIB:
    if @in_int[1] < 2
        return @in_int[1]
    end
    call FIB(@in_int[1] - 1)
    sp += 1
    st[sp] = @out_int[1]
    call FIB(@in_int[1] - 2)
    r = st[sp] + @out_int[1]
    sp -= 1
    return r
FIND:
    loop 10
        while 1
            if @loop_index == @in_int[1]
                r = @loop_index * 10
                return r
            end
            break
        end
    end
    return -1
)"}});
    ASSERT_EQ(load_script_set(), 0);
    // One frame is enough because the script contains no WAIT.
    frames(1);
    EXPECT_TRUE(default_reports().empty()) << default_reports().front().number;
    // The loop runs for 0 to 99. Even numbers 0 to 10 return 1 from the outer if, 12 to 98 return
    // 2 from the nested one, and odd numbers add 0, so the sum is 94.
    EXPECT_EQ(var(1004, 0), 2 * 44 + 6);  // even numbers: 6 up to 10, 44 above
    EXPECT_EQ(var(1004, 1), 610);
    EXPECT_EQ(var(1004, 2), 50);
    // The caller adds its own loop index after each call, 1 + 2 + 3. FIND returns from pass 5 of
    // its loop, and that index must not remain visible to the caller.
    EXPECT_EQ(var(1004, 3), 6);
    EXPECT_EQ(var(1004, 4), 1);
    EXPECT_TRUE(runtime_state().quit_requested);
}

TEST_F(AssembledRun, RuntimeErrorsPointAtTheSourceLine) {
    assemble("script \"main.qzs\"\nint n = 0\n", {{"main.qzs", "SYSTEM_START:\n  n = 1\n\n  jump (\"NO\" + \"WHERE\")\n"}});
    reset_error_reporter_state();
    install_error_reporter();
    // Answers the error dialog at once with 0, so the test does not wait for a user.
    set_error_dialog_hook([](const ErrorDialog&) { return 0; });
    ASSERT_EQ(load_script_set(), 0);
    frames(1);
    const auto reports = reported_errors();
    // Taken out before the assertions, because a failing ASSERT returns at once and would leave
    // the hook in place for later tests.
    set_error_dialog_hook(nullptr);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().number, 108180);
    EXPECT_EQ(reports.front().line, 4);
    EXPECT_EQ(reports.front().file, "main.qzs");
}

}  // namespace
}  // namespace qz
