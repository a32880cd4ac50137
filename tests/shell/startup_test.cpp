// Start-up, frame and shutdown order through the hook table. Each case runs
// the whole program in a child process (a death test), because a run
// changes process-wide state that is one-way by design (quit_requested).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/runtime_state.h"
#include "platform/headless/headless_platform.h"
#include "shell/hooks.h"
#include "shell/shell.h"
#include "shell/windows.h"

using namespace qz;

namespace {

// Fixture that gives each test a temporary game folder and options for a headless run of limited
// length. The tests call run_program inside EXPECT_EXIT and exit with its result. Whatever else
// they want to check has to go through stderr, because changes the child makes to globals never
// reach the parent process.
class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        // In this style the child is a fresh start of the test program that runs the test again
        // from its beginning. SetUp therefore runs there too, and the child works in a folder of
        // its own, not in the parent's.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/qz-startup-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
    }
    // frames_given is set for every count, so a count of 0 also reaches the program as an explicit
    // request.
    Options options(uint64_t frames) {
        Options o;
        o.game_folder = dir_;
        o.headless = true;
        o.frames_given = true;
        o.frames = frames;
        return o;
    }
    std::string dir_;
};

// Filled only in the child process, as the hooks run. Every entry ends in a comma, the last one
// included, and the expected strings rely on that.
std::string g_order;

// Each hook appends its name; `fail` makes the named hook fail.
void record_all_hooks(const std::string& fail = "") {
    ShellHooks& h = shell_hooks();
    // The names are copied into strings held by the returned function, because the hooks run long
    // after this call and its arguments are gone. The default empty `fail` equals none of the
    // names, so every hook then returns 0.
    auto hook = [&](const char* name) {
        std::string n = name, f = fail;
        return std::function<int()>([n, f] {
            g_order += n + ",";
            return n == f ? 1 : 0;
        });
    };
    // For hooks that return nothing. They can only be recorded, so naming one of them in `fail`
    // has no effect.
    auto step = [](const char* name) {
        std::string n = name;
        return std::function<void()>([n] { g_order += n + ","; });
    };
    h.probe_program_data = hook("probe");
    h.load_user_config = hook("user_config");
    h.choose_kernels = hook("kernels");
    h.build_fixed_tables = hook("fixed_tables");
    h.load_pack_index = hook("pack_index");
    h.compiler_link = hook("compiler_link");
    h.init_expression_tables = hook("expression_tables");
    h.load_compiled_config = hook("compiled_config");
    h.create_named_trees = hook("trees");
    h.init_sound = hook("sound");
    h.detect_joysticks = hook("joysticks");
    h.store_start_time = hook("start_time");
    h.choose_renderer = hook("renderer");
    // This hook and the gpu one are recorded, yet the plain run expects neither name. They show up
    // in a run whose choose_renderer sets gpu_requested, as the GPU failure test does.
    h.write_environment_report = hook("environment_report");
    h.load_script_set_and_start_system = hook("scripts");
    h.start_threads = hook("threads");
    h.set_initial_screen_mode = hook("screen_mode");
    h.start_script_timers = hook("timers");
    h.create_gpu_device = hook("gpu");
    h.sample_input = step("sample");
    h.input_step = step("input");
    h.run_scheduler_pass = hook("pass");
    h.wait_sound_tree_thread = step("x_sound_tree");
    h.stop_worker_threads = step("x_workers");
    h.release_plugin_and_gpu = step("x_plugin");
    h.stop_sound_and_movies = step("x_sound");
    h.restore_screen_mode = step("x_screen");
    h.free_save_blocks = step("x_saves");
    h.unload_libraries = step("x_libraries");
}

}  // namespace

// Two frames are asked for, so the group sample, input, pass must appear exactly twice between the
// last start-up step and the first shutdown step. A hook that is moved, added or dropped in the
// sequence changes the printed string and fails the match.
TEST_F(Startup, HooksRunInTheFixedOrderThenFramesThenShutdown) {
    EXPECT_EXIT(
        {
            record_all_hooks();
            HeadlessPlatform p;
            p.set_echo_message_boxes(false);
            int rc = run_program(options(2), p, {});
            std::fprintf(stderr, "rc=%d order=%s\n", rc, g_order.c_str());
            std::exit(rc);
        },
        ::testing::ExitedWithCode(0),
        "rc=0 order=probe,user_config,kernels,fixed_tables,pack_index,compiler_link,expression_tables,"
        "compiled_config,trees,sound,joysticks,start_time,renderer,scripts,threads,screen_mode,timers,"
        "sample,input,pass,sample,input,pass,"
        "x_sound_tree,x_workers,x_plugin,x_sound,x_screen,x_saves,x_libraries,\n");
}

// A hook that returns nonzero must skip the remaining start-up steps but not the shutdown. In each
// case `last` joins the failing hook directly to x_sound_tree, the first shutdown step. For
// pack_index the order runs probe, user_config, kernels, fixed_tables, pack_index, x_sound_tree,
// so compiler_link must not come in between.
TEST_F(Startup, AFailingStepEndsStartUpWithoutFrames) {
    struct Case {
        const char* hook;
        const char* last;
    } cases[] = {{"pack_index", "pack_index,x_sound_tree"}, {"compiled_config", "compiled_config,x_sound_tree"},
                 {"scripts", "scripts,x_sound_tree"}, {"threads", "threads,x_sound_tree"}};
    for (const Case& c : cases) {
        // The child repeats the loop as well, and only the death test it was started for runs its
        // block. No frames means both that the frame counter is 0 and that the pass hook was never
        // recorded; either one alone would miss a frame that got only half way.
        EXPECT_EXIT(
            {
                record_all_hooks(c.hook);
                HeadlessPlatform p;
                p.set_echo_message_boxes(false);
                int rc = run_program(options(2), p, {});
                bool no_frames = runtime_state().frame_counter == 0 && g_order.find("pass") == std::string::npos;
                std::fprintf(stderr, "rc=%d frames=%d order=%s\n", rc, no_frames ? 0 : 1, g_order.c_str());
                std::exit(rc);
            },
            ::testing::ExitedWithCode(1), std::string("rc=1 frames=0 order=.*") + c.last)
            << c.hook;
    }
}

// A GPU that cannot be created is not a start-up failure: the run still returns 0 and completes
// its one frame. The user is told once, in a box with text but no caption.
TEST_F(Startup, GpuFailureFallsBackToCpuDrawingWithAMessage) {
    EXPECT_EXIT(
        {
            HeadlessPlatform p;
            p.set_echo_message_boxes(false);
            ShellHooks& h = shell_hooks();
            h.choose_renderer = [] {
                // Requesting the GPU here is what brings the environment report and the device
                // creation into the run. The final gpu=0 shows that the program withdraws the
                // request itself, since the replaced fallback hook only sets a local flag.
                runtime_state().gpu_requested = true;
                return 0;
            };
            bool env_report = false;
            bool fell_back = false;
            h.write_environment_report = [&] {
                env_report = true;
                return 0;
            };
            h.create_gpu_device = [] { return 1; };
            h.fall_back_to_cpu_drawing = [&] { fell_back = true; };
            int rc = run_program(options(1), p, {});
            auto boxes = p.message_boxes();
            bool shown = boxes.size() == 1 && boxes[0].caption.empty() && !boxes[0].text.empty();
            std::fprintf(stderr, "rc=%d env=%d fallback=%d box=%d gpu=%d frames=%d\n", rc, env_report, fell_back,
                         shown, runtime_state().gpu_requested, static_cast<int>(runtime_state().frame_counter));
            std::exit(rc);
        },
        ::testing::ExitedWithCode(0), "rc=0 env=1 fallback=1 box=1 gpu=0 frames=1\n");
}

// The same frame limit must hold when a separate thread runs the frames: 5 requested, 5 counted.
// The results are read under global_lock because they belong to state shared with that thread.
TEST_F(Startup, FrameThreadRunsTheFramesAndEndsCleanly) {
    EXPECT_EXIT(
        {
            HeadlessPlatform p;
            shell_hooks().load_compiled_config = [] {
                // The mode has to be set in a hook that runs before start_threads, and
                // load_compiled_config comes well ahead of it in the fixed order.
                runtime_state().frame_thread_mode = true;
                main_window_record().window_title = "threaded";
                return 0;
            };
            int rc = run_program(options(5), p, {});
            std::lock_guard<std::recursive_mutex> lock(global_lock());
            std::fprintf(stderr, "rc=%d frames=%d state=%d\n", rc, static_cast<int>(runtime_state().frame_counter),
                         runtime_state().frame_thread_state);
            std::exit(rc);
        },
        ::testing::ExitedWithCode(0), "rc=0 frames=5 state=1\n");
}

// The refusal must come before the first frame, with one message box and exit code 1. The display
// is enlarged to 40000 x 40000 so that the 9000 x 100 picture fits on it; otherwise the rule that
// shrinks pictures larger than the screen could hide the case.
TEST_F(Startup, OversizedSurfaceIsRefused) {
    EXPECT_EXIT(
        {
            HeadlessPlatform p;
            p.set_echo_message_boxes(false);
            DisplayInfo d = p.primary_display();
            d.width = d.work_width = 40000;
            d.height = d.work_height = 40000;
            p.set_display(d);
            shell_hooks().load_compiled_config = [] {
                main_window_record().logical_width = 9000;
                main_window_record().logical_height = 100;
                return 0;
            };
            int rc = run_program(options(5), p, {});
            auto boxes = p.message_boxes();
            std::fprintf(stderr, "rc=%d boxes=%d frames=%d\n", rc, static_cast<int>(boxes.size()),
                         static_cast<int>(runtime_state().frame_counter));
            std::exit(rc);
        },
        ::testing::ExitedWithCode(1), "rc=1 boxes=1 frames=0\n");
}

// In screen saver mode the arguments decide whether frames run at all. Only /s uses the two frames
// from the options; the other cases end with code 0 and no frame, so declining to run does not
// count as an error. The value after a switch is tried both joined to it and as a separate
// argument.
TEST_F(Startup, ScreenSaverSwitches) {
    struct Case {
        std::vector<std::string> args;
        const char* expected;
    } cases[] = {
        {{}, "rc=0 boxes=1 frames=0\n"},       // no argument: the version box
        {{"/c:1234"}, "rc=0 boxes=1 frames=0\n"},
        {{"/p", "1234"}, "rc=0 boxes=0 frames=0\n"},
        {{"-A"}, "rc=0 boxes=0 frames=0\n"},
        {{"/s"}, "rc=0 boxes=0 frames=2\n"},   // run the saver
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                HeadlessPlatform p;
                p.set_echo_message_boxes(false);
                shell_hooks().probe_program_data = [] {
                    // The probe is the first hook in the fixed order, so the mode is already set
                    // when the later steps run.
                    runtime_state().screen_saver_mode = true;
                    return 0;
                };
                Options o = options(2);
                o.game_arguments = c.args;
                int rc = run_program(o, p, {});
                std::fprintf(stderr, "rc=%d boxes=%d frames=%d\n", rc, static_cast<int>(p.message_boxes().size()),
                             static_cast<int>(runtime_state().frame_counter));
                std::exit(rc);
            },
            ::testing::ExitedWithCode(0), c.expected);
    }
}

// Start-up and shutdown still complete with code 0 when the explicit frame count is 0; it must not
// be taken as no limit.
TEST_F(Startup, ZeroFramesRunsNoFrame) {
    EXPECT_EXIT(
        {
            HeadlessPlatform p;
            int rc = run_program(options(0), p, {});
            std::fprintf(stderr, "rc=%d frames=%d\n", rc, static_cast<int>(runtime_state().frame_counter));
            std::exit(rc);
        },
        ::testing::ExitedWithCode(0), "rc=0 frames=0\n");
}

// Run only when a relaunch test starts this test program again: records
// where and how it was started.
TEST(RelaunchProbe, RecordsItsStart) {
    // The variable holds the path of the record file and reaches this process through the
    // environment inherited from the relaunching one. In an ordinary run it is unset and the test
    // skips.
    const char* out = std::getenv("QZ_RELAUNCH_PROBE");
    if (!out) GTEST_SKIP() << "only runs when started by a relaunch";
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    FILE* f = std::fopen(out, "w");
    ASSERT_NE(f, nullptr);
    // Two lines, each ended by a newline: the working folder and the filter this process received.
    // The waiting test counts the newlines to tell a finished record from a partial one.
    std::fprintf(f, "%s\n%s\n", cwd, GTEST_FLAG_GET(filter).c_str());
    std::fclose(f);
}

TEST_F(Startup, RelaunchStartsTheSameProgramAgainWithTheSameArguments) {
    // A relaunched copy that lost its arguments must not relaunch again.
    if (std::getenv("QZ_RELAUNCH_PROBE")) GTEST_SKIP();
    // The death test's child runs this body again in a new process with a
    // folder of its own, so the record goes to a name both sides know.
    std::string probe = "/tmp/qz-relaunch-probe-" + std::to_string(getpid());
    // Process numbers are reused, so a record left by an earlier run could otherwise be taken for
    // the new one.
    std::remove(probe.c_str());
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Only the exit code is checked here; the empty pattern matches whatever the child prints.
    EXPECT_EXIT(
        {
            std::string record = "/tmp/qz-relaunch-probe-" + std::to_string(getppid());
            setenv("QZ_RELAUNCH_PROBE", record.c_str(), 1);
            HeadlessPlatform p;
            shell_hooks().load_script_set_and_start_system = [] {
                // Set during start-up, acted on when the program ends. The list given to
                // run_program holds the arguments for the new process, and the filter in it makes
                // that process run just the probe test.
                runtime_state().relaunch_on_exit = true;
                return 0;
            };
            int rc = run_program(options(1), p, {"--gtest_filter=RelaunchProbe.*"});
            std::exit(rc);
        },
        ::testing::ExitedWithCode(0), "");
    // The new process runs on its own; wait for its record.
    std::string text;
    // Waits at most about ten seconds, 500 tries of 20 ms each. If no complete record appears,
    // text stays empty and the comparison below fails instead of hanging.
    for (int i = 0; i < 500 && text.empty(); ++i) {
        usleep(20000);
        if (FILE* f = std::fopen(probe.c_str(), "r")) {
            char buf[4096] = {};
            size_t n = std::fread(buf, 1, sizeof buf - 1, f);
            std::fclose(f);
            // Complete once both lines are there.
            std::string t(buf, n);
            // A read may catch the file before both lines are written. Such a piece is dropped and
            // the file is read afresh on the next try.
            if (std::count(t.begin(), t.end(), '\n') == 2) text = t;
        }
    }
    // Started in the folder the first run was started from, not the game's.
    EXPECT_EQ(text, std::string(cwd) + "\nRelaunchProbe.*\n");
    std::remove(probe.c_str());
}
