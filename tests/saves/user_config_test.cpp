// The user configuration qzcfg.dat and the save location qzsfs.dat: short,
// missing and odd files, every word's values, the save folder of each
// selection, and the settings tool that writes them.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "base/runtime_state.h"
#include "audio/sound_system.h"
#include "saves/user_config.h"
#include "shell/hooks.h"
#include "shell/wiring.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder, named after the process and the test, and the two helpers that
// most tests are built from: write() makes a file word by word, and applied() turns it into a
// runtime state.
class ConfigFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("qz_cfg_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // Writes the words in host byte order, then `extra` bytes of 0x7f. With no words and a small
    // `extra` the file ends inside a word.
    void write(const std::string& name, const std::vector<uint32_t>& words, size_t extra = 0) {
        std::ofstream f(dir / name, std::ios::binary);
        for (uint32_t w : words) f.write(reinterpret_cast<const char*>(&w), 4);
        for (size_t i = 0; i < extra; ++i) f.put('\x7f');
    }
    // Starts from a new RuntimeState each time, so a field that no word touches shows its default.
    // An unreadable file passes null on, which is not the same as a file full of zeros.
    std::unique_ptr<RuntimeState> applied(const std::string& name) {
        auto s = std::make_unique<RuntimeState>();
        ConfigWords w;
        const bool present = read_config_words((dir / name).string(), w);
        apply_user_configuration(present ? &w : nullptr, *s);
        return s;
    }
    fs::path dir;
};

TEST_F(ConfigFiles, WithoutTheFileEverySettingKeepsItsDefault) {
    auto state = applied("qzcfg.dat");
    const RuntimeState& s = *state;
    // These are the values of a state to which no words were applied; later tests compare against
    // them when a word is out of range.
    EXPECT_EQ(s.thread_cap, 4);
    EXPECT_TRUE(s.sse_switch && s.sse2_switch);
    EXPECT_FALSE(s.gpu_requested);
    EXPECT_EQ(s.renderer_level, 0);
    EXPECT_TRUE(s.bilinear_scaling);
    EXPECT_EQ(s.video_backend, 1);
    EXPECT_TRUE(s.display_mode_change);
    EXPECT_EQ(s.fullscreen_scaling_mode, 1);
    EXPECT_EQ(s.texture_format, 21);
    EXPECT_TRUE(s.texture_dither);
    EXPECT_EQ(s.sound_output_rate, 0);
}

TEST_F(ConfigFiles, AShortFileReadsTheMissingWordsAsZero) {
    // 8 words: word 8 and beyond read as 0, so the drawing method is the
    // first GPU setting.
    write("qzcfg.dat", {1, 0, 1, 1, 1, 0, 0, 0});
    auto state = applied("qzcfg.dat");
    const RuntimeState& s = *state;
    // A short file is not treated like a missing one: the absent word 8 counts as 0, which asks
    // for the GPU at level 3, where no file at all leaves the GPU off and the level at 0.
    EXPECT_TRUE(s.gpu_requested);
    EXPECT_EQ(s.drawing_method, 0);
    EXPECT_EQ(s.renderer_level, 3);
    EXPECT_EQ(s.thread_cap, 4);
    // A file of a few odd bytes: the words it starts are partial.
    write("odd.dat", {}, 3);
    ConfigWords w;
    ASSERT_TRUE(read_config_words((dir / "odd.dat").string(), w));
    // The three bytes fill the low end of word 0 and its top byte stays zero, giving 0x007f7f7f on
    // a little-endian machine.
    EXPECT_EQ(w[0], 0x7f7f7fu);
    EXPECT_EQ(w[1], 0u);
}

TEST_F(ConfigFiles, OnlyTheFirst128BytesAreRead) {
    // 32 words of four bytes make up exactly the 128 bytes; the 7 and the 100000 filler bytes lie
    // past them and must have no effect.
    std::vector<uint32_t> words(32, 0);
    words[8] = 3;
    words.push_back(7);  // word 32 does not exist
    write("qzcfg.dat", words, 100000);
    auto state = applied("qzcfg.dat");
    const RuntimeState& s = *state;
    EXPECT_EQ(s.drawing_method, 3);
    EXPECT_FALSE(s.bilinear_scaling);
}

TEST_F(ConfigFiles, EachWordTakesItsValuesAndIgnoresOthers) {
    // Each case sets one word and names what must hold afterwards. Several values are there to be
    // out of range: for word 7 the values 0 to 3 give modes 1, 2, 3 and 0, and 4 falls back to
    // mode 1, the default. For word 23 a rate such as 12345 gives 0, the same as no file.
    struct Case {
        int word;
        uint32_t value;
        std::function<bool(const RuntimeState&)> holds;
    } cases[] = {
        {0, 0, [](auto& s) { return s.video_backend == 0; }},
        {0, 2, [](auto& s) { return s.video_backend == 1; }},
        {2, 0, [](auto& s) { return !s.sse_switch && s.sse2_switch; }},
        {3, 0, [](auto& s) { return s.sse_switch && !s.sse2_switch; }},
        {3, 5, [](auto& s) { return s.sse2_switch; }},
        {4, 0, [](auto& s) { return s.thread_cap == 1; }},
        {4, 7, [](auto& s) { return s.thread_cap == 4; }},
        {6, 1, [](auto& s) { return !s.display_mode_change; }},
        {7, 0, [](auto& s) { return s.fullscreen_scaling_mode == 1; }},
        {7, 1, [](auto& s) { return s.fullscreen_scaling_mode == 2; }},
        {7, 2, [](auto& s) { return s.fullscreen_scaling_mode == 3; }},
        {7, 3, [](auto& s) { return s.fullscreen_scaling_mode == 0; }},
        {7, 4, [](auto& s) { return s.fullscreen_scaling_mode == 1; }},
        {8, 1, [](auto& s) { return s.gpu_requested && s.renderer_level == 2 && s.bilinear_scaling; }},
        {8, 2, [](auto& s) { return !s.gpu_requested && s.renderer_level == 1 && s.bilinear_scaling; }},
        {8, 3, [](auto& s) { return !s.gpu_requested && s.renderer_level == 0 && !s.bilinear_scaling; }},
        {8, 4, [](auto& s) { return !s.gpu_requested && s.drawing_method == 2; }},
        {9, 1, [](auto& s) { return s.title_double_click == 1; }},
        {10, 1, [](auto& s) { return s.user_option == 1; }},
        {10, 2, [](auto& s) { return s.user_option == 0; }},
        {12, 1, [](auto& s) { return s.skip_hardware_vertex; }},
        {13, 1, [](auto& s) { return s.texture_format == 26; }},
        {14, 0, [](auto& s) { return !s.texture_dither; }},
        {22, 1, [](auto& s) { return s.desktop_composition_off; }},
        {23, 48000, [](auto& s) { return s.sound_output_rate == 48000; }},
        {23, 12345, [](auto& s) { return s.sound_output_rate == 0; }},
        {24, 1, [](auto& s) { return s.sound_output_channels == 1; }},
        {24, 3, [](auto& s) { return s.sound_output_channels == 0; }},
    };
    for (const Case& c : cases) {
        // The other words hold values that change nothing by themselves.
        std::vector<uint32_t> words = {1, 0, 1, 1, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1};
        // The list above has 15 words, so without the resize the cases for words 22 to 24 would
        // write past its end.
        words.resize(32, 0);
        words[size_t(c.word)] = c.value;
        write("qzcfg.dat", words);
        // The temporary state lives until the end of the whole expression, long enough for the
        // predicate to read it.
        EXPECT_TRUE(c.holds(*applied("qzcfg.dat"))) << "word " << c.word << " = " << c.value;
    }
}

TEST_F(ConfigFiles, CpuDrawingClearsTheForcedGpu) {
    RuntimeState s;
    s.gpu_forced = true;
    // All the other words are zero here, so between the two calls only word 8 changes: 3 takes the
    // forced GPU away, and 0, a GPU setting, leaves the flag as it was.
    ConfigWords w{};
    w[8] = 3;
    apply_user_configuration(&w, s);
    EXPECT_FALSE(s.gpu_forced);
    s.gpu_forced = true;
    w[8] = 0;
    apply_user_configuration(&w, s);
    EXPECT_TRUE(s.gpu_forced);
}

TEST_F(ConfigFiles, AFileThatIsNotARegularFileIsNoFile) {
    fs::create_directories(dir / "qzcfg.dat");
    ConfigWords w;
    EXPECT_FALSE(read_config_words((dir / "qzcfg.dat").string(), w));
    // Opening a pipe for reading blocks until something opens it for writing, and nothing here
    // does. The reader therefore has to look at the file type first; if it did not, this test
    // would hang rather than fail.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(read_config_words((dir / "fifo").string(), w)) << "a pipe must not stop the start-up";
}

TEST_F(ConfigFiles, TheToolsNewFileMeansTheRuntimesDefaults) {
    // A file written with every setting at its default gives what the
    // runtime does without a file (the GPU settings apart, which only the
    // file can set).
    ConfigWords w = default_config_words(false);
    // Both states start out equal, and only `with` gets the words, so a difference below means
    // that a default in the tool's table has drifted from the runtime's own.
    RuntimeState with, without;
    apply_user_configuration(&w, with);
    EXPECT_EQ(with.thread_cap, without.thread_cap);
    EXPECT_EQ(with.sse_switch, without.sse_switch);
    EXPECT_EQ(with.gpu_requested, without.gpu_requested);
    EXPECT_EQ(with.bilinear_scaling, without.bilinear_scaling);
    EXPECT_EQ(with.drawing_method, without.drawing_method);
    EXPECT_EQ(with.display_mode_change, without.display_mode_change);
    EXPECT_EQ(with.fullscreen_scaling_mode, without.fullscreen_scaling_mode);
    EXPECT_EQ(with.texture_format, without.texture_format);
    EXPECT_EQ(with.texture_dither, without.texture_dither);
    EXPECT_EQ(with.video_backend, without.video_backend);
    // The loop variable must be a reference, because the lookup is compared by address with the
    // table entry itself. Two settings sharing a name could not both pass, and a default outside
    // its own list of choices fails too.
    for (const ConfigSetting& s : config_settings()) {
        EXPECT_NE(choice_of_value(s, s.default_value), nullptr) << s.name;
        EXPECT_EQ(find_config_setting(s.name), &s);
    }
}

TEST_F(ConfigFiles, TheSaveFolderOfEachSelection) {
    // One state serves all the cases in turn, so each call has to replace both forms of the folder
    // completely. The application data folder is given without a closing separator, as the runtime
    // state keeps it.
    RuntimeState s;
    s.appdata_folder = "\\home\\p\\.local\\share";
    s.appdata_folder_native = "/home/p/.local/share";
    // Selections 1 and 2 lead to the same folder but stay distinct numbers, and a word of 4 is
    // taken as 3. The text form ends in a backslash while the native form has no closing slash;
    // for selection 0 the text is relative and the native form is empty.
    struct Case {
        uint32_t word;
        int selection;
        const char* text;
        const char* native;
    } cases[] = {
        {0, 0, "save\\", ""},
        {1, 1, "\\home\\p\\.local\\share\\MySoftware_SaveData\\MyGame\\save\\",
         "/home/p/.local/share/MySoftware_SaveData/MyGame/save"},
        {2, 2, "\\home\\p\\.local\\share\\MySoftware_SaveData\\MyGame\\save\\",
         "/home/p/.local/share/MySoftware_SaveData/MyGame/save"},
        {3, 3, "\\home\\p\\.local\\share\\My Games\\MySoftware_SaveData\\MyGame\\save\\",
         "/home/p/.local/share/My Games/MySoftware_SaveData/MyGame/save"},
        {4, 3, "\\home\\p\\.local\\share\\My Games\\MySoftware_SaveData\\MyGame\\save\\",
         "/home/p/.local/share/My Games/MySoftware_SaveData/MyGame/save"},
    };
    for (const Case& c : cases) {
        ConfigWords w{};
        w[kSaveLocationWord] = c.word;
        apply_save_location(&w, s);
        EXPECT_EQ(s.save_folder_selection, c.selection) << c.word;
        EXPECT_EQ(s.save_folder, c.text) << c.word;
        EXPECT_EQ(s.save_folder_native, c.native) << c.word;
    }
}

// ---- the tool -------------------------------------------------------------------

int run_tool(const std::vector<std::string>& args, std::string& out) {
    // Runs the settings tool as a child process and collects its standard output and error
    // together in `out`. Returns the exit code, 127 if the program could not be started, or -1 if
    // there was no pipe or the child did not exit normally.
    std::string command = std::string(QZ_BIN_DIR) + "/qzcfg";
    std::vector<char*> argv{command.data()};
    // execv wants pointers to writable characters, so the arguments are copied. The copy must not
    // be changed once argv points into it, and argv has to end with a null pointer.
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::execv(command.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its own writing end, otherwise the read below would never see the end
    // of the output. Reading everything before waiting matters as well: a child that fills the
    // pipe would block, and a parent already waiting for it would never empty the pipe.
    char buf[4096];
    ssize_t n;
    out.clear();
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ConfigFiles, TheToolSetsWordsByName) {
    std::string out;
    ASSERT_EQ(run_tool({dir.string(), "set", "drawing_method=cpu-nearest", "threads=single", "sound_rate=48000",
                        "save_location=3"},
                       out),
              0)
        << out;
    ConfigWords w;
    // The names end up in two files: the first three in qzcfg.dat, as words 8, 4 and 23, and
    // save_location in qzsfs.dat as word 21.
    ASSERT_TRUE(read_config_words((dir / "qzcfg.dat").string(), w));
    EXPECT_EQ(w[8], 3u);
    EXPECT_EQ(w[4], 0u);
    EXPECT_EQ(w[23], 48000u);
    EXPECT_EQ(w[2], 1u) << "settings not named keep their defaults";
    EXPECT_EQ(w[14], 1u);
    ASSERT_TRUE(read_config_words((dir / "qzsfs.dat").string(), w));
    EXPECT_EQ(w[21], 3u);
    EXPECT_NE(out.find("cpu-nearest"), std::string::npos) << out;

    // A second change keeps the first.
    ASSERT_EQ(run_tool({dir.string(), "set", "sse2=off"}, out), 0) << out;
    // The tool starts from the words already in the file, so word 8 is still 3 from the first run
    // while word 3 changes to 0.
    ASSERT_TRUE(read_config_words((dir / "qzcfg.dat").string(), w));
    EXPECT_EQ(w[8], 3u);
    EXPECT_EQ(w[3], 0u);

    // Both kinds of refusal, an unknown choice and an unknown name, end with exit code 2. The file
    // is read again after both to show that neither touched it.
    EXPECT_EQ(run_tool({dir.string(), "set", "drawing_method=fast"}, out), 2);
    EXPECT_NE(out.find("cpu-nearest"), std::string::npos) << "the choices are listed: " << out;
    EXPECT_EQ(run_tool({dir.string(), "set", "colour=red"}, out), 2);
    ASSERT_TRUE(read_config_words((dir / "qzcfg.dat").string(), w));
    EXPECT_EQ(w[8], 3u) << "a refused change writes nothing";

    ASSERT_EQ(run_tool({dir.string(), "reset"}, out), 0) << out;
    EXPECT_FALSE(fs::exists(dir / "qzcfg.dat"));
    EXPECT_FALSE(fs::exists(dir / "qzsfs.dat"));
}

TEST_F(ConfigFiles, TheToolStartedByTheRuntimeShowsTheSettings) {
    std::string out;
    // With /QZCFG no folder is passed, so the tool works on the current one. The working directory
    // belongs to the whole process, so it is put back right after the run and before any check.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir);
    const int rc = run_tool({"/QZCFG"}, out);
    fs::current_path(cwd);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("drawing_method"), std::string::npos) << out;
    EXPECT_NE(out.find(dir.string()), std::string::npos) << out;
}

}  // namespace
}  // namespace qz

namespace qz {
namespace {

// The start-up step as the shell's wiring runs it: the words reach the
// runtime state and the sound output format before the device opens.
TEST_F(ConfigFiles, StartUpAppliesTheFilesOfTheGameFolder) {
    std::vector<uint32_t> words(32, 0);
    words[4] = 0;       // one drawing thread
    words[8] = 2;       // CPU drawing
    words[23] = 48000;  // sound rate
    words[24] = 1;      // mono
    // Left at zero these two words would turn the SSE switches off in the shared runtime state,
    // and the clean-up at the end does not set them back.
    words[2] = words[3] = 1;
    // The name is in capitals here, unlike in the other tests, so the start-up step has to find
    // the file whatever the case of its letters.
    write("QZCFG.DAT", words);
    std::vector<uint32_t> location(32, 0);
    location[21] = 3;
    write("qzsfs.dat", location);
    // This is the state of the whole process and not a local one, since the start-up hook takes no
    // argument. What it changes outlives the test unless it is put back by hand.
    RuntimeState& s = runtime_state();
    const std::string old_folder = s.module_folder_native;
    s.module_folder_native = dir.string();
    // The hook called on the next line is set up here, and reset_shell_hooks at the end takes it
    // away again.
    install_runtime_hooks();
    ASSERT_EQ(shell_hooks().load_user_config(), 0);
    EXPECT_EQ(s.thread_cap, 1);
    EXPECT_FALSE(s.gpu_requested);
    EXPECT_EQ(s.save_folder_selection, 3);
    // The rate and channel count have to arrive in the sound system's own output format; having
    // them in the runtime state alone would not be enough.
    EXPECT_EQ(sound_output_format().rate, 48000);
    EXPECT_EQ(sound_output_format().channels, 1);
    // Back to a game without settings.
    s.module_folder_native = old_folder;
    // 4 threads and a rate of 0 are the values a state has when no file was read.
    s.thread_cap = 4;
    s.sound_output_rate = s.sound_output_channels = 0;
    s.save_folder_selection = 0;
    apply_save_location(nullptr, s);
    set_sound_output_format(AudioSpec{});
    reset_shell_hooks();
}

}  // namespace
}  // namespace qz
