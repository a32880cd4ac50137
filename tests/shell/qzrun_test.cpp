// End-to-end checks of the qzrun program itself: the command line, headless
// runs, the licence switch, single-instance rules and a real SDL window.
#include <gtest/gtest.h>
#include <png.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/instance_lock.h"
#include "storage/pack_archive.h"

extern char** environ;

namespace {

const std::string kQzrun = std::string(QZ_BIN_DIR) + "/qzrun";

struct Result {
    int status = -1;  // exit status, or -1 when killed by a signal
    std::string out, err;
};

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class Qzrun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(access(kQzrun.c_str(), X_OK), 0) << "build the qzrun target first: " << kQzrun;
        char pattern[] = "/tmp/qz-qzrun-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Private lock folder and a known demo folder for every run.
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        setenv("QZRUN_DEMO_DIR", (std::string(QZ_BIN_DIR) + "/../demo/game").c_str(), 1);
        game_ = dir_ + "/game";
        make_game(game_);
    }

    // A minimal game: a main window titled "qzrun" of 640 x 480 whose
    // SYSTEM task waits one frame at a time forever. It is assembled with
    // qzasm when that tool is built; a runtime without the script loader
    // wired in plays the empty folder the same way.
    void make_game(const std::string& folder) {
        mkdir(folder.c_str(), 0755);
        std::string qzasm = std::string(QZ_BIN_DIR) + "/qzasm";
        if (access(qzasm.c_str(), X_OK) != 0) return;
        std::ofstream(folder + "/project.qzp") << "title \"qzrun\"\nscreen 640, 480\nscript \"main.qzs\"\n";
        std::ofstream(folder + "/main.qzs") << "SYSTEM_START:\n    while 1\n        WAIT frames=1\n    end\n";
        std::string cmd = "'" + qzasm + "' '" + folder + "/project.qzp' >/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    void TearDown() override {
        for (pid_t p : background_) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
    }

    std::vector<char*> argv_of(std::vector<std::string>& args) {
        std::vector<char*> v;
        for (auto& a : args) v.push_back(a.data());
        v.push_back(nullptr);
        return v;
    }

    // Runs qzrun to the end in `cwd` (default: the test folder). With
    // `seconds`, a run that has not ended by then is killed and counts as a
    // hang (status -2).
    Result run(std::vector<std::string> args, const std::string& cwd = "", int seconds = 0) {
        args.insert(args.begin(), kQzrun);
        std::string out = dir_ + "/out.txt", err = dir_ + "/err.txt";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&fa, (cwd.empty() ? dir_ : cwd).c_str());
        auto argv = argv_of(args);
        pid_t pid;
        Result r;
        if (posix_spawn(&pid, kQzrun.c_str(), &fa, nullptr, argv.data(), environ) != 0) return r;
        posix_spawn_file_actions_destroy(&fa);
        int st = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (waitpid(pid, &st, seconds > 0 ? WNOHANG : 0) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                r.status = -2;
                r.err = read_file(err);
                return r;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = read_file(out);
        r.err = read_file(err);
        return r;
    }
    Result run_within(std::vector<std::string> args, int seconds) { return run(std::move(args), "", seconds); }

    // Writes and assembles a game of our own: the project text and its
    // scripts, packed or as loose qzbin files.
    void assemble(const std::string& folder, const std::string& project,
                  const std::vector<std::pair<std::string, std::string>>& scripts, bool loose = false) {
        mkdir(folder.c_str(), 0755);
        std::ofstream(folder + "/project.qzp") << project;
        for (const auto& [name, text] : scripts) std::ofstream(folder + "/" + name) << text;
        std::string cmd = "'" + std::string(QZ_BIN_DIR) + "/qzasm' '" + folder + "/project.qzp'" +
                          (loose ? " --loose" : "") + " >/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }

    // Lock files left in the private lock folder.
    int lock_files() {
        int n = 0;
        if (DIR* d = opendir((dir_ + "/qzrun").c_str())) {
            while (dirent* e = readdir(d)) {
                std::string name = e->d_name;
                if (name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0) ++n;
            }
            closedir(d);
        }
        return n;
    }

    pid_t start(std::vector<std::string> args) {
        args.insert(args.begin(), kQzrun);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/bg-err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        auto argv = argv_of(args);
        pid_t pid = -1;
        posix_spawn(&pid, kQzrun.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        background_.push_back(pid);
        return pid;
    }

    // Waits until a running instance listens for activation requests.
    bool wait_for_listener() {
        std::string folder = dir_ + "/qzrun";
        for (int i = 0; i < 1000; ++i) {
            if (DIR* d = opendir(folder.c_str())) {
                bool found = false;
                while (dirent* e = readdir(d)) {
                    std::string n = e->d_name;
                    if (n.size() > 5 && n.compare(n.size() - 5, 5, ".sock") == 0) found = true;
                }
                closedir(d);
                if (found) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    int stop(pid_t pid, int sig) {
        kill(pid, sig);
        int st = 0;
        waitpid(pid, &st, 0);
        background_.erase(std::remove(background_.begin(), background_.end(), pid), background_.end());
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    std::string dir_, game_;
    std::vector<pid_t> background_;
};

// The number after "key": in a dump, or -1.
long long dump_number(const std::string& json, const std::string& key) {
    size_t p = json.find("\"" + key + "\": ");
    if (p == std::string::npos) return -1;
    return std::atoll(json.c_str() + p + key.size() + 4);
}

}  // namespace

TEST_F(Qzrun, HelpVersionAndMalformedCommandLines) {
    Result r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: qzrun"), std::string::npos);
    r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "qzrun 0.1.0\n");
    for (std::vector<std::string> bad : {std::vector<std::string>{"--frames"}, {"--frames", "x"}, {"--what"},
                                         {"--input", "f"}, {"--screenshot"}}) {
        r = run(bad);
        EXPECT_EQ(r.status, 2) << bad[0];
        EXPECT_NE(r.err.find("Usage: qzrun"), std::string::npos);
    }
    r = run({dir_ + "/no-such-game", "--headless", "--frames", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("game folder not found"), std::string::npos);
    r = run({dir_ + "/out.txt", "--headless", "--frames", "1"});  // a file, not a folder
    EXPECT_EQ(r.status, 1);
    r = run({"--headless", "--input", dir_ + "/missing-input.txt"});
    EXPECT_EQ(r.status, 2);
}

TEST_F(Qzrun, HeadlessRunWritesScreenshotAndStateDump) {
    // Relative output names are relative to where qzrun was started.
    Result r = run({game_, "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "--headless", "--frames", "5",
                    "--screenshot", "f.png", "--dump-state", "s.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    png_image in{};
    in.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&in, (dir_ + "/f.png").c_str()));
    EXPECT_EQ(in.width, 640u);
    EXPECT_EQ(in.height, 480u);
    in.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(in));
    ASSERT_TRUE(png_image_finish_read(&in, nullptr, rgb.data(), 0, nullptr));
    EXPECT_EQ(std::count(rgb.begin(), rgb.end(), 0), static_cast<long>(rgb.size()));  // black

    std::string json = read_file(dir_ + "/s.json");
    EXPECT_EQ(dump_number(json, "frame_counter"), 5);
    EXPECT_EQ(dump_number(json, "scheduler_pass_counter"), 5);
    // Five frames at 60 fps on the virtual clock: 16+17+16+17+17 ms.
    EXPECT_EQ(dump_number(json, "frame_time"), 83);
    // At most eight game arguments are kept.
    EXPECT_EQ(dump_number(json, "argument_count"), 8);
    EXPECT_EQ(json.find("a9"), std::string::npos);
    for (const char* section : {"\"variables\"", "\"tasks\"", "\"layers\"", "\"sounds\"", "\"errors\""})
        EXPECT_NE(json.find(section), std::string::npos) << section;
    // The layer tree made at start-up: the main window's layer set W0 of the
    // main surface's size.
    const size_t w0 = json.find("\"path\": \"W0\"");
    ASSERT_NE(w0, std::string::npos) << json;
    EXPECT_NE(json.find("\"width\": 640", w0), std::string::npos);
    EXPECT_NE(json.find("\"folder_mutex_name\": \"" + [&] {
                  std::string s = game_;
                  for (char& c : s)
                      if (c == '/') c = ':';
                  return s;
              }() + ":\""),
              std::string::npos)
        << json;
}

TEST_F(Qzrun, InfoSwitchShowsTheLicenceInAnyLetterCase) {
    for (const char* sw : {"/info", "/INFO", "/Info"}) {
        Result r = run({game_, sw, "--headless", "--frames", "3", "--dump-state", "s.json"});
        EXPECT_EQ(r.status, 0) << sw;
        EXPECT_NE(r.out.find("zlib"), std::string::npos) << sw;
        EXPECT_NE(r.err.find("License Information"), std::string::npos) << sw;
        // The program ends before any frame runs.
        EXPECT_EQ(dump_number(read_file(dir_ + "/s.json"), "frame_counter"), 0) << sw;
    }
}

TEST_F(Qzrun, ClosingAsksAndTheAnswerDecides) {
    std::ofstream(dir_ + "/no.txt") << "answer no qzrun\n2 close\n";
    Result r = run({game_, "--headless", "--frames", "10", "--input", "no.txt", "--dump-state", "s.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("終了します。よろしいですか？"), std::string::npos) << r.err;
    EXPECT_EQ(dump_number(read_file(dir_ + "/s.json"), "frame_counter"), 10);

    std::ofstream(dir_ + "/yes.txt") << "answer yes qzrun\n2 close\n";
    r = run({game_, "--headless", "--frames", "10", "--input", "yes.txt", "--dump-state", "s.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dump_number(read_file(dir_ + "/s.json"), "frame_counter"), 1);

    // A bad input script is refused before anything runs.
    std::ofstream(dir_ + "/bad.txt") << "2 close\nthree close\n";
    r = run({game_, "--headless", "--input", "bad.txt"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("line 2"), std::string::npos);
}

TEST_F(Qzrun, SecondInstanceOnTheSameFolderBringsTheFirstForwardAndExits) {
    pid_t first = start({game_, "--headless", "--frames", "4000000000", "--dump-state", dir_ + "/first.json"});
    ASSERT_TRUE(wait_for_listener());
    Result r = run({game_, "--headless", "--frames", "5", "--dump-state", "second.json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dump_number(read_file(dir_ + "/second.json"), "frame_counter"), 0);
    // Another game folder is another instance.
    std::string other = dir_ + "/other";
    make_game(other);
    r = run({other, "--headless", "--frames", "5", "--dump-state", "other.json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dump_number(read_file(dir_ + "/other.json"), "frame_counter"), 5);
    // SIGTERM ends the first cleanly: it writes its dump, which shows the
    // activation request.
    EXPECT_EQ(stop(first, SIGTERM), 0);
    std::string json = read_file(dir_ + "/first.json");
    EXPECT_GE(dump_number(json, "activation_requests"), 1) << json;
    EXPECT_GT(dump_number(json, "frame_counter"), 0);
}

TEST_F(Qzrun, SigtermEndsAScriptThatNeverYields) {
    std::string spin = dir_ + "/spin";
    mkdir(spin.c_str(), 0755);
    std::ofstream(spin + "/project.qzp") << "script \"main.qzs\"\nint x = 0\n";
    std::ofstream(spin + "/main.qzs") << "SYSTEM_START:\n    while 1\n        x += 1\n    end\n";
    std::string cmd = "'" + std::string(QZ_BIN_DIR) + "/qzasm' '" + spin + "/project.qzp' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    pid_t p = start({spin, "--headless", "--frames", "5", "--dump-state", dir_ + "/spin.json"});
    ASSERT_TRUE(wait_for_listener());
    // The task never reaches the end of its first frame; the signal still
    // ends the run in order, with the dump written.
    EXPECT_EQ(stop(p, SIGTERM), 0);
    std::string json = read_file(dir_ + "/spin.json");
    const long long frames = dump_number(json, "frame_counter");
    EXPECT_TRUE(frames == 0 || frames == 1) << json;
}

TEST_F(Qzrun, LocksOfACrashedInstanceDoNotBlockTheNextStart) {
    pid_t first = start({game_, "--headless", "--frames", "4000000000"});
    ASSERT_TRUE(wait_for_listener());
    EXPECT_EQ(stop(first, SIGKILL), -1);
    Result r = run({game_, "--headless", "--frames", "3", "--dump-state", "s.json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dump_number(read_file(dir_ + "/s.json"), "frame_counter"), 3);
}

TEST_F(Qzrun, RealWindowThroughSdl) {
    // The offscreen driver needs no display; under Xvfb the default driver
    // opens a real X11 window.
    std::vector<std::pair<std::string, std::vector<std::string>>> ways;
    ways.push_back({"offscreen", {}});
    if (access("/usr/bin/xvfb-run", X_OK) == 0) ways.push_back({"", {"/usr/bin/xvfb-run", "-a"}});
    int ran = 0;
    // Mesa's GL drivers, which SDL loads for its renderer, leak by design;
    // under AddressSanitizer only the leak check is turned off for these runs.
    const char* old_asan = std::getenv("ASAN_OPTIONS");
    std::string saved_asan = old_asan ? old_asan : "";
    setenv("ASAN_OPTIONS", (saved_asan.empty() ? std::string("detect_leaks=0") : saved_asan + ":detect_leaks=0").c_str(), 1);
    // Under ThreadSanitizer, the driver's own worker threads are left out.
    const char* old_tsan = std::getenv("TSAN_OPTIONS");
    std::string saved_tsan = old_tsan ? old_tsan : "";
    std::string mesa = std::string("suppressions=") + QZ_SOURCE_DIR + "/tests/shell/mesa-tsan.supp";
    setenv("TSAN_OPTIONS", (saved_tsan.empty() ? mesa : saved_tsan + ":" + mesa).c_str(), 1);
    for (auto& [driver, wrapper] : ways) {
        if (driver.empty()) unsetenv("SDL_VIDEODRIVER");
        else setenv("SDL_VIDEODRIVER", driver.c_str(), 1);
        std::string cmd;
        for (auto& w : wrapper) cmd += w + " ";
        cmd += "'" + kQzrun + "' '" + game_ + "' --frames 3 --dump-state '" + dir_ + "/sdl.json' --screenshot '" +
               dir_ + "/sdl.png' 2>'" + dir_ + "/sdl-err.txt'";
        int st = std::system(cmd.c_str());
        unsetenv("SDL_VIDEODRIVER");
        std::string err = read_file(dir_ + "/sdl-err.txt");
        if (err.find("cannot open the main window") != std::string::npos || err.find("xvfb-run: error") != std::string::npos)
            continue;  // no usable video driver this way
        EXPECT_TRUE(WIFEXITED(st)) << cmd;
        EXPECT_EQ(WEXITSTATUS(st), 0) << err;
        EXPECT_EQ(dump_number(read_file(dir_ + "/sdl.json"), "frame_counter"), 3) << driver;
        EXPECT_EQ(access((dir_ + "/sdl.png").c_str(), R_OK), 0);
        ++ran;
    }
    if (old_asan) setenv("ASAN_OPTIONS", saved_asan.c_str(), 1);
    else unsetenv("ASAN_OPTIONS");
    if (old_tsan) setenv("TSAN_OPTIONS", saved_tsan.c_str(), 1);
    else unsetenv("TSAN_OPTIONS");
    if (ran == 0) GTEST_SKIP() << "no SDL video driver could open a window";
}

TEST_F(Qzrun, ConfigurationSwitchStartsTheToolWithoutAShell) {
    // Missing tool: a message, no window, exit 0.
    Result r = run({game_, "/qzcfg", "--headless", "--dump-state", "s.json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("エンジン設定"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir_ + "/s.json").find("\"index\": 0"), std::string::npos);  // no main window
    // The tool in the game folder is started with "/qzcfg" in that folder.
    std::string tool = game_ + "/エンジン設定";
    std::ofstream(tool) << "#!/bin/sh\npwd > started.txt\necho \"$1\" >> started.txt\n";
    chmod(tool.c_str(), 0755);
    r = run({game_, "/QZCFG", "--headless"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string started;
    for (int i = 0; i < 300 && started.find('\n', started.find('\n') + 1) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        started = read_file(game_ + "/started.txt");
    }
    EXPECT_EQ(started, game_ + "\n/qzcfg\n");
}

TEST_F(Qzrun, WithoutAGameFolderTheBundledDemoPlays) {
    // The demo is looked for first where QZRUN_DEMO_DIR says.
    setenv("QZRUN_DEMO_DIR", game_.c_str(), 1);
    Result r = run({"--headless", "--frames", "5", "--screenshot", "f.png", "--dump-state", "s.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string json = read_file(dir_ + "/s.json");
    EXPECT_EQ(dump_number(json, "frame_counter"), 5);
    EXPECT_NE(json.find(":game:\""), std::string::npos) << json;
    EXPECT_EQ(access((dir_ + "/f.png").c_str(), R_OK), 0);
}

TEST_F(Qzrun, FatalErrorAtStartUpEndsAtOnceWithStatusOne) {
    struct Case {
        const char* what;
        const char* declaration;
        bool cut_variables;  // the variable file loses its last bytes
        int error;
    };
    const Case cases[] = {
        {"a text that is not a number", "text t = str(num(\"0xZZ\"))", false, 108210},
        {"an element outside its array", "text t = str($1001[5])", false, 107010},
        {"a damaged variable file", "text t = \"x\"", true, 104010},
    };
    for (const Case& c : cases) {
        std::string game = dir_ + "/fatal";
        std::string cmd = "rm -rf '" + game + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        assemble(game, std::string("sound 0\nscript \"m.qzs\"\nint a = 0\n") + c.declaration + "\n",
                 {{"m.qzs", "SYSTEM_START:\n    EXIT_PROGRAM\n"}}, c.cut_variables);
        if (c.cut_variables) {
            std::string v = game + "/qzbin/qzv.qbn";
            std::string bytes = read_file(v);
            ASSERT_GT(bytes.size(), 3u);
            std::ofstream(v, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() - 3);
        }
        Result r = run_within({game, "--headless", "--frames", "5", "--dump-state", "s.json"}, 10);
        EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
        std::string json = read_file(dir_ + "/s.json");
        EXPECT_EQ(dump_number(json, "frame_counter"), 0) << c.what;
        EXPECT_NE(json.find("\"number\": " + std::to_string(c.error)), std::string::npos) << c.what << json;
    }
}

TEST_F(Qzrun, HeadlessRunThatReportedErrorsEndsWithStatusThree) {
    // The main task calls into a second script whose body is missing: the
    // error is not fatal, the run goes on, and the status tells.
    std::string game = dir_ + "/missing";
    assemble(game, "script \"m.qzs\"\nscript \"sub.qzs\"\nint a = 0\n",
             {{"m.qzs", "SYSTEM_START:\n    call SUB\n    a = 1\n    WAIT frames=100\n"},
              {"sub.qzs", "SUB:\n    return\n"}},
             true);
    ASSERT_EQ(std::remove((game + "/qzbin/qzt00001.qbn").c_str()), 0);
    Result r = run_within({game, "--headless", "--frames", "3", "--dump-state", "s.json"}, 30);
    EXPECT_EQ(r.status, 3) << r.err;
    std::string json = read_file(dir_ + "/s.json");
    EXPECT_NE(json.find("\"number\": 104060"), std::string::npos) << json;
    // The missing file is reported without a place in a script: no line.
    size_t at = json.find("\"number\": 104060");
    size_t end = json.find('}', at);
    EXPECT_EQ(json.substr(at, end - at).find("\"line\""), std::string::npos) << json;

    // A clean run of the same kind ends with 0.
    r = run_within({game_, "--headless", "--frames", "3"}, 30);
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Qzrun, AnotherGameStartingAtTheSameMomentDelaysButDoesNotStopTheStart) {
    qz::set_lock_folder_override(dir_ + "/qzrun");
    {
        // The start-up lock is taken for a moment, as another game's start
        // does: this start waits and then runs.
        qz::InstanceLock other;
        ASSERT_EQ(other.try_acquire("orvan1"), qz::InstanceLock::Result::Acquired);
        pid_t p = start({game_, "--headless", "--frames", "3", "--dump-state", dir_ + "/waited.json"});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.release();
        int st = 0;
        waitpid(p, &st, 0);
        background_.clear();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << read_file(dir_ + "/bg-err.txt");
        EXPECT_EQ(dump_number(read_file(dir_ + "/waited.json"), "frame_counter"), 3);
    }
    {
        // Held far longer than a start takes: said on stderr, status 1.
        qz::InstanceLock stuck;
        ASSERT_EQ(stuck.try_acquire("orvan1"), qz::InstanceLock::Result::Acquired);
        Result r = run_within({game_, "--headless", "--frames", "3", "--dump-state", "s.json"}, 30);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("start-up lock"), std::string::npos) << r.err;
        EXPECT_EQ(dump_number(read_file(dir_ + "/s.json"), "frame_counter"), 0);
    }
    qz::set_lock_folder_override("");
    // Runs leave no lock files behind.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(run({game_, "--headless", "--frames", "1"}).status, 0);
    EXPECT_EQ(lock_files(), 0);
}

TEST_F(Qzrun, SingleFileGamePlaysItselfWithoutAFolderNamed) {
    assemble(dir_ + "/sf", "script \"m.qzs\"\nint a = 0\n", {{"m.qzs", "SYSTEM_START:\n    a = 42\n    WAIT frames=100\n"}});
    std::string cmd = "'" + std::string(QZ_BIN_DIR) + "/qzpack' append '" + kQzrun + "' '" + dir_ +
                      "/sf/qzbin.qpf' '" + dir_ + "/mygame' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    cmd = "cd '" + dir_ + "' && ./mygame --headless --frames 3 --dump-state s.json 2>err.txt";
    int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << read_file(dir_ + "/err.txt");
    std::string json = read_file(dir_ + "/s.json");
    EXPECT_EQ(dump_number(json, "frame_counter"), 3);
    EXPECT_NE(json.find("\"values\": [\n        42"), std::string::npos) << json;
}

TEST_F(Qzrun, ArchivesPassedOverAreNamedWithTheReason) {
    std::string game = dir_ + "/odd";
    mkdir(game.c_str(), 0755);
    std::ofstream(game + "/empty.qpf");
    std::ofstream(game + "/junk.qpf") << "not an archive";
    mkdir((game + "/folder.qpf").c_str(), 0755);
    Result r = run_within({game, "--headless", "--frames", "1"}, 30);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("empty.qpf: the file is empty"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("junk.qpf: it does not begin with an archive header"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("folder.qpf: it is a folder"), std::string::npos) << r.err;
}

TEST_F(Qzrun, HeadlessRandomNumbersRepeat) {
    std::string game = dir_ + "/dice";
    assemble(game, "script \"m.qzs\"\nint r[4]\n",
             {{"m.qzs", "SYSTEM_START:\n    MATH result=r[0], x=1000000, random=1\n"
                        "    MATH result=r[1], x=1000000, random=1\n    WAIT frames=100\n"}});
    auto values = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {game, "--headless", "--frames", "2", "--dump-state", "s.json"};
        args.insert(args.end(), extra.begin(), extra.end());
        Result r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string json = read_file(dir_ + "/s.json");
        size_t at = json.find("\"values\"");
        return json.substr(at, json.find(']', at) - at);
    };
    const std::string first = values({});
    EXPECT_EQ(values({}), first);
    EXPECT_EQ(values({"--seed", "1"}), first);  // the headless default
    const std::string other = values({"--seed", "77"});
    EXPECT_NE(other, first);
    EXPECT_EQ(values({"--seed=77"}), other);
    EXPECT_EQ(run({game, "--headless", "--seed", "-1"}).status, 2);
}
