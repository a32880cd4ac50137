// Assembled scripts run through the real loader and scheduler: variables
// are created from the definitions, the variable commands act on them, and
// a failing instruction is reported with its script file and line.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>

#include "base/json_writer.h"
#include "base/named_tree.h"
#include "base/state_dump.h"
#include "base/report.h"
#include "base/runtime_state.h"
#include "base/sjis.h"
#include "asm/asm_assembler.h"
#include "script/errors.h"
#include "script/loader.h"
#include "format/qbn_writer.h"
#include "script/scheduler.h"
#include "script/commands/variable_commands.h"
#include "script/script_random.h"
#include "shell/opcode_table.h"
#include "script/variables.h"

namespace qz {
namespace {

// The order of the variable lines matters: numbers are handed out from 1000 in this order, so a is
// 1000 and k is 1008, and number_of() repeats that mapping by hand. A variable inserted in the
// middle shifts the numbers of those after it.
const char* kProject = R"(title "vars"
debug 1
message 108210, "[%s] is not a number"
script "main.qzs"
int a = 7
float f = 7.5
text t = "ab"
text m
int arr[2] = 5
int r
int len
int words = 0
int k
)";

const char* kMain = R"(SYSTEM_START:
    a /= 0
    a += 3
    f %= 0.5
    f += 1
    t += "cd"
    DECLARE_INT_ARRAY var=arr[3], value=0
    arr[0] = 1
    arr[1] = 2
    arr[2] = 3
    VARIABLE_OPS source=arr, insert=0
    MATH result=r, x=10, y=1, random=1
    VARIABLE_OPS source=t, dest=m, mid=1, start=2, length=2
    VARIABLE_INFO source=t, result=len, length=1
    loop 4
        k += @loop_index
    end
    VARIABLE_OPS source=t, dest=a, convert=1
    a = 99
)";

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes running at the same time out of each
        // other's folder.
        folder = std::filesystem::temp_directory_path() / ("qz_vars_e2e_" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder);
        reset_script_set();
        runtime_state().quit_requested.store(false);
        runtime_state().exit_code.store(0);
        install_variable_store();
        install_error_reporter();
        reset_error_reporter_state();
        // Answers the error dialog with the exit button, so a fatal error needs no user. The
        // lambda captures this, so TearDown must clear the hook before the fixture is destroyed.
        set_error_dialog_hook([this](const ErrorDialog&) {
            ++dialogs;
            return kDialogExitButton;
        });
        seed_script_random(1);
        fill_command_table();
    }
    void TearDown() override {
        set_error_dialog_hook(nullptr);
        set_error_reporter(nullptr);
        destroy_task_tree();
        reset_script_set();
        std::filesystem::remove_all(folder);
        runtime_state().quit_requested.store(false);
        runtime_state().exit_code.store(0);
    }
    bool build(const std::string& project, const std::string& main) {
        CompiledSetModel model;
        std::vector<AsmDiagnostic> diags;
        bool ok = assemble_project(asm_input_from_memory(project, {{"main.qzs", main}}), model, diags);
        // A diagnostic counts as a test failure even when assembling succeeds and the build goes
        // on.
        for (const AsmDiagnostic& d : diags) ADD_FAILURE() << d.text();
        if (!ok) return false;
        std::string error;
        if (!write_compiled_set(model, folder, &error)) {
            ADD_FAILURE() << error;
            return false;
        }
        // The folder has to be set before load_script_set() runs, because the files just written
        // there are what it loads.
        set_script_file_folder((folder).string());
        create_task_tree();
        return load_script_set() == 0;
    }
    int32_t number_of(const char* name) {
        // Script variables are numbered from 1000 in declaration order.
        static const std::map<std::string, int32_t> numbers = {{"a", 1000},   {"f", 1001}, {"t", 1002},
                                                                {"m", 1003},   {"arr", 1004}, {"r", 1005},
                                                                {"len", 1006}, {"words", 1007}, {"k", 1008}};
        // at() throws for a name that is not in the table, so a misspelled name cannot read some
        // other variable.
        return numbers.at(name);
    }
    std::filesystem::path folder;
    int dialogs = 0;
};

TEST_F(EndToEnd, ScriptRunsUntilItsFatalError) {
    ASSERT_TRUE(build(kProject, kMain));
    VariableStore& s = variable_store();
    ASSERT_EQ(s.read_int(number_of("a"), 0), 7);
    ASSERT_EQ(s.element_count(number_of("arr")), 2);
    // Five frames are only an upper bound; the loop ends as soon as the fatal error has set the
    // quit flag.
    for (int frame = 0; frame < 5 && !runtime_state().quit_requested.load(); ++frame) run_frame_passes();

    EXPECT_EQ(s.read_int(number_of("a"), 0), 10);  // '/=' 0 left it, then += 3
    // 8.5 is 7.5 + 1, so f %= 0.5 must have left f alone; a stored remainder of 0 would give 1
    // here.
    EXPECT_DOUBLE_EQ(s.read_float(number_of("f"), 0), 8.5);
    EXPECT_EQ(s.read_text(number_of("t"), 0), "abcd");
    EXPECT_EQ(s.element_count(number_of("arr")), 3);
    // Inserting at 0 moves 1, 2, 3 up by one place: element 0 becomes 0, the old last value 3
    // drops out and the count stays 3.
    EXPECT_EQ(s.read_int(number_of("arr"), 0), 0);
    EXPECT_EQ(s.read_int(number_of("arr"), 1), 1);
    EXPECT_EQ(s.read_int(number_of("arr"), 2), 2);
    int64_t r = s.read_int(number_of("r"), 0);
    // Only the range is checked, so the test does not depend on the sequence the seed produces.
    EXPECT_GE(r, 1);
    EXPECT_LE(r, 10);
    EXPECT_EQ(s.read_text(number_of("m"), 0), "bc");
    EXPECT_EQ(s.read_int(number_of("len"), 0), 4);
    EXPECT_EQ(s.read_int(number_of("k"), 0), 1 + 2 + 3 + 4);

    // Converting "abcd" to a number is fatal: the next instruction never runs.
    EXPECT_TRUE(runtime_state().quit_requested.load());
    // a is also the destination of the failed conversion, so 10 shows that neither the conversion
    // nor a = 99 wrote to it.
    EXPECT_EQ(s.read_int(number_of("a"), 0), 10);
    std::vector<ReportedError> errors = reported_errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].number, 108210);
    EXPECT_EQ(errors[0].text, "[abcd] is not a number");
    EXPECT_EQ(errors[0].file, "main.qzs");
    EXPECT_EQ(errors[0].line, 18);
    EXPECT_EQ(dialogs, 1);

    // The state dump carries both.
    JsonWriter w(0);
    write_state_dump(w);
    const std::string& dump = w.str();
    EXPECT_NE(dump.find("{\"number\":1001,\"type\":\"float\",\"sub_kind\":1,\"dims\":[],\"value\":8.5"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("\"file\":\"main.qzs\",\"line\":18"), std::string::npos) << dump;
}

}  // namespace
}  // namespace qz
