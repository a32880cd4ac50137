// Saves made by one run of qzrun and loaded by the next: variables, arrays,
// variable groups and a task's position survive a real quit and a new
// start; the player's settings files are read at start-up; and a qzrun
// killed while it saves always leaves a save the next run loads whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "e2e/runner.h"

namespace qz::e2e {
namespace {

namespace fs = std::filesystem;

// Both tests assemble a script with qzasm into folder(), run it in separate qzrun processes and
// judge a run by its exit status and the JSON state it dumps. Game state passes from one run to
// the next through the save file. XDG_DATA_HOME points into the test's own game folder, so saves
// meant for the user's data folder land there and not in the real one.
class RoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        data = fs::path(game.dir()) / "data";
        fs::create_directories(data);
        // The value is copied into a string before setenv, which may invalidate the pointer getenv
        // returned. The flag keeps an unset variable apart from one set to an empty string, so
        // that TearDown can restore either state.
        const char* old = std::getenv("XDG_DATA_HOME");
        if (old) saved_data_home = old;
        had_data_home = old != nullptr;
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    }
    void TearDown() override {
        if (had_data_home)
            ::setenv("XDG_DATA_HOME", saved_data_home.c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }
    // The assembler's stderr becomes the failure text, and the false result lets the caller's
    // ASSERT_TRUE stop the test before it plays a game that was not built.
    bool assemble(const std::string& project, const std::string& main) {
        game.write("project.qzp", project);
        game.write("main.qzs", main);
        int rc = spawn_and_wait({kQzasm, game.dir() + "/src/project.qzp", "-o", folder()}, game.dir() + "/asm.out",
                                game.dir() + "/asm.err");
        if (rc != 0) ADD_FAILURE() << read_text_file(game.dir() + "/asm.err");
        return rc == 0;
    }
    std::string folder() const { return game.dir() + "/game"; }
    // Plays the game with `phase` as its first argument.
    RunResult play(const std::string& phase, int frames) {
        RunResult r;
        const std::string dump = game.dir() + "/state.json";
        // A dump left by an earlier run goes first; otherwise a run that died before writing its
        // own would be judged by old state.
        fs::remove(dump);
        // The phase reaches the script as @command_line[1]. The scripts end in a very long WAIT,
        // so --frames is what ends a run that does not exit by itself.
        r.status = spawn_and_wait({kQzrun, folder(), phase, "--headless", "--frames", std::to_string(frames),
                                   "--dump-state", dump},
                                  game.dir() + "/run.out", game.dir() + "/run.err", game.dir());
        r.err = read_text_file(game.dir() + "/run.err");
        std::string text = read_text_file(dump);
        // With exceptions off, malformed JSON gives a discarded value instead of a throw; an empty
        // text leaves r.dump null.
        if (!text.empty()) r.dump = nlohmann::json::parse(text, nullptr, false);
        return r;
    }
    // Writes a settings file of 32 words, 128 bytes, zero except for the given pairs of index and
    // value: {10, 1} puts a 1 at byte 40. An index must be below 32, and folder() must already
    // exist, so this comes after assemble().
    void write_words(const std::string& name, std::vector<std::pair<int, uint32_t>> words) {
        std::vector<uint32_t> all(32, 0);
        for (auto [i, v] : words) all[size_t(i)] = v;
        std::ofstream(folder() + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(all.data()), std::streamsize(all.size() * 4));
    }

    Game game;
    fs::path data;
    std::string saved_data_home;
    bool had_data_home = false;
};

TEST_F(RoundTrip, ASaveComesBackAfterQuitAndRestart) {
    // Variables are numbered from 1000 in the order declared, from a at 1000 to folder at 1011. In
    // the save phase the first six blocks wait in memory until the seventh SAVE, which names a
    // file, writes them all together.
    ASSERT_TRUE(assemble(R"(script "main.qzs"
int a = 0
int grid[2, 3] = 0
text names[2] = ""
float ratio = 0
int g1 = 0 kind 3
int g2[2] = 0 kind 3
int other = 0 kind 3
text pos = ""
int line_saved = 0
int line_now = 0
int option = -1
text folder = ""
)",
                         R"(SYSTEM_START:
    option = @user_option
    folder = @save_folder
    if @command_line[1] == "save"
        a = 12345
        grid[1, 2] = -7
        names[0] = "セーブ"
        ratio = 0.125
        g1 = 5
        g2[1] = 6
        TASK path="w", label="W", priority=5
        WAIT frames=3
        TASK_INFO path="w", result=pos, position=1
        TASK_INFO path="w", result=line_saved, line=1
        SAVE dno=1, var=a
        SAVE dno=2, var=grid
        SAVE dno=3, var=names
        SAVE dno=4, var=ratio
        SAVE dno=5, int3=1
        SAVE dno=6, var=pos
        SAVE dno=7, var=line_saved, file="Slot1"
        EXIT_PROGRAM
    else
        LOAD file="slot1", dno=1, var=a
        LOAD file="slot1", dno=2, var=grid
        LOAD file="slot1", dno=3, var=names
        LOAD file="slot1", dno=4, var=ratio
        LOAD file="slot1", dno=5
        LOAD file="slot1", dno=6, var=pos
        LOAD file="slot1", dno=7, var=line_saved
        TASK path="w", label="IDLE", priority=5
        TASK path="w", position=pos
        TASK_INFO path="w", result=line_now, line=1
    end
    WAIT frames=100000
W:
    other = 1
    loop 100
        WAIT frames=1
    end
IDLE:
    WAIT frames=1
    jump IDLE
)"));
    // The player's settings: the free option on, saves in the user's data
    // folder.
    write_words("qzcfg.dat", {{10, 1}});
    write_words("QZSFS.DAT", {{21, 1}});
    RunResult saved = play("save", 20);
    ASSERT_EQ(saved.status, 0) << saved.err;
    ASSERT_TRUE(saved.dump["errors"].empty()) << saved.dump["errors"].dump();
    const fs::path file = data / "MySoftware_SaveData/MyGame/save/slot1.sd";
    ASSERT_TRUE(fs::exists(file));
    // Had EXIT_PROGRAM been ignored, the long WAIT would have held the run until the limit of 20
    // frames.
    EXPECT_LT(saved.dump["frame_counter"].get<int>(), 20) << "the game ended itself after saving";

    RunResult loaded = play("load", 3);
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    ASSERT_TRUE(loaded.dump["errors"].empty()) << loaded.dump["errors"].dump();
    const auto& d = loaded.dump;
    EXPECT_EQ(values_of(d, 1000), nlohmann::json::parse("[12345]"));
    // Elements lie in row order: grid[1, 2] of a 2 by 3 array is number 1 * 3 + 2 = 5, the last.
    EXPECT_EQ(values_of(d, 1001), nlohmann::json::parse("[0,0,0,0,0,-7]"));
    EXPECT_EQ(values_of(d, 1002)[0], "セーブ");
    EXPECT_EQ(values_of(d, 1003)[0], 0.125);
    EXPECT_EQ(values_of(d, 1004)[0], 5);
    EXPECT_EQ(values_of(d, 1005)[1], 6);
    // The W task sets other to 1 during the three-frame wait, ahead of the save, so the kind 3
    // group carries that 1 although SYSTEM_START does not assign it.
    EXPECT_EQ(values_of(d, 1006)[0], 1) << "the group holds every variable of the class as it was saved";
    // line_saved and line_now both start at 0, so without this check the comparison below could
    // hold with neither of them filled.
    EXPECT_GT(values_of(d, 1008)[0].get<int>(), 0);
    EXPECT_EQ(values_of(d, 1009), values_of(d, 1008)) << "the task goes on where it was saved";
    EXPECT_EQ(values_of(d, 1010)[0], 1);
    EXPECT_NE(values_of(d, 1011)[0].get<std::string>().find("MySoftware_SaveData"), std::string::npos);
}

// qzrun saves again and again, each save a consistent pair (an array of
// multiples of k, and k); it is killed at random moments. The next run
// loads whatever save is there, and it is always a whole one.
TEST_F(RoundTrip, AKilledSaveNeverCostsThePreviousOne) {
    // The load phase recomputes the array from the loaded k, so an array from one save beside the
    // k of another turns check to 0. In the dump arr is 1000, k 1001 and check 1002.
    ASSERT_TRUE(assemble(R"(script "main.qzs"
int arr[60000] = 0
int k = 0
int check = 0
)",
                         R"(SYSTEM_START:
    if @command_line[1] == "save"
        loop -1
            k += 1
            loop 60000
                arr[@loop_index - 1] = @loop_index * k * 2654435761
            end
            SAVE dno=1, var=arr
            SAVE dno=2, var=k, file="slot"
            WAIT frames=1
        end
    else
        LOAD file="slot", dno=2, var=k
        LOAD file="slot", dno=1, var=arr
        check = 1
        loop 60000
            if arr[@loop_index - 1] != @loop_index * k * 2654435761
                check = 0
            end
        end
    end
    WAIT frames=100000
)"));
    const std::string save = folder() + "/save/slot.sd";
    std::mt19937 rng(4242);
    int loads = 0;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        // The pointers in argv point into args, which must stay alive and unchanged until execv;
        // the list ends in a null as execv requires. The test forks by itself because it needs the
        // pid to kill.
        std::vector<std::string> args = {kQzrun, folder(), "save", "--headless"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::freopen("/dev/null", "w", stderr);
            ::setenv("XDG_RUNTIME_DIR", game.dir().c_str(), 1);
            ::execv(kQzrun.c_str(), argv.data());
            ::_exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(150, 1200)(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // waitpid has reaped the writer, so nothing more can change the file. A failed execv shows
        // up here too, as a normal exit with 127.
        ASSERT_TRUE(WIFSIGNALED(status)) << "qzrun ended by itself";
        // A kill may land before the first save is complete, leaving no file to load. The save
        // stays in place between rounds, so later writers replace an existing one.
        if (!fs::exists(save)) continue;
        RunResult r = play("load", 2);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(r.dump["errors"].empty()) << r.dump["errors"].dump();
        // An array of zeros with k = 0 would also pass the script's check, so k must be shown to
        // come from a real save.
        EXPECT_GT(values_of(r.dump, 1001)[0].get<int>(), 0);
        EXPECT_EQ(values_of(r.dump, 1002)[0], 1) << "a whole save";
        ++loads;
    }
    // Skipped rounds must not let the test pass empty: at least five of the eight have to reach a
    // load.
    EXPECT_GT(loads, 4);
}

}  // namespace
}  // namespace qz::e2e
