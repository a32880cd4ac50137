// The qzasm and qzdis programs: exit status, messages, packed and loose
// output, and the round trip through files.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Runs the assembler and disassembler as separate processes through the shell, then judges them by
// what they report and which files they leave behind. The fixture gives a test an empty scratch
// folder and deletes it afterwards. In the longer tests one run's output folder is the next run's
// input, so the order of the runs matters and a failed run stops the test at once.
struct ToolRun {
    int status = -1;
    std::string err;
};

// Runs a tool of the build with fixed arguments (all paths are ours).
ToolRun run_tool(const std::string& tool, const std::string& args, const fs::path& err_file) {
    // Only standard error is redirected, so standard output still goes to the test's own console.
    // The error path sits in single quotes and therefore must not contain one itself.
    const std::string cmd = std::string(QZ_BIN_DIR) + "/" + tool + " " + args + " 2> '" + err_file.string() + "'";
    const int r = std::system(cmd.c_str());
    ToolRun out;
    // std::system returns a wait status rather than an exit code, so the code has to be unpacked.
    // An abnormal end gives -1, which matches neither the 0 nor the 1 the tests expect.
    out.status = WIFEXITED(r) ? WEXITSTATUS(r) : -1;
    std::ifstream f(err_file);
    std::stringstream ss;
    ss << f.rdbuf();
    out.err = ss.str();
    return out;
}

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class Tools : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time out of each other's folder.
        // Tests within one process share the name, which is why the folder is wiped before use as
        // well as after.
        dir = fs::temp_directory_path() / ("qzasm_tools_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(Tools, PackDisassembleAndLooseReassemblyGiveTheSameFiles) {
    const std::string fixture = std::string(QZ_TEST_FIXTURES) + "/asm/full/project.qzp";
    const fs::path err = dir / "err.txt";
    // Packed by default.
    ToolRun r = run_tool("qzasm", "'" + fixture + "' -o '" + (dir / "game").string() + "'", err);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::exists(dir / "game" / "qzbin.qpf"));
    // Packing is the default, so a loose folder beside the pack would mean both forms were
    // written.
    EXPECT_FALSE(fs::exists(dir / "game" / "qzbin"));
    r = run_tool("qzasm", "'" + fixture + "' --loose -o '" + (dir / "loose").string() + "'", err);
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_tool("qzdis", "'" + (dir / "game" / "qzbin.qpf").string() + "' -o '" + (dir / "src").string() + "'", err);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    ASSERT_TRUE(fs::exists(dir / "src" / "sub" / "lib.qzs"));
    r = run_tool("qzasm", "'" + (dir / "src" / "project.qzp").string() + "' --loose -o '" + (dir / "again").string() + "'",
                 err);
    ASSERT_EQ(r.status, 0) << r.err;
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir / "loose" / "qzbin")) {
        ++files;
        EXPECT_EQ(read_file(e.path()), read_file(dir / "again" / "qzbin" / e.path().filename())) << e.path();
    }
    // Without this count an empty folder would pass, since the loop would then compare nothing.
    EXPECT_EQ(files, 9);
}

TEST_F(Tools, ErrorsStopWithFileLineAndColumn) {
    std::ofstream(dir / "p.qzp") << "script \"m.qzs\"\n";
    std::ofstream(dir / "m.qzs") << "SYSTEM_START:\n  WAIT frames=1\n  WAIT frames=(1 +\n";
    const ToolRun r = run_tool("qzasm", "'" + (dir / "p.qzp").string() + "' --loose", dir / "err.txt");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("m.qzs:4:1: error:"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "qzbin"));
}

TEST_F(Tools, DisassemblerReadsAGameFolderLikeTheRuntime) {
    const std::string fixture = std::string(QZ_TEST_FIXTURES) + "/asm/full/project.qzp";
    const fs::path err = dir / "err.txt";
    // The folder holds its set in a pack, as qzasm writes it by default.
    ToolRun r = run_tool("qzasm", "'" + fixture + "' -o '" + (dir / "game").string() + "'", err);
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_tool("qzdis", "'" + (dir / "game").string() + "' -o '" + (dir / "src").string() + "'", err);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "src" / "project.qzp"));
    // A loose file beside the pack wins, as it does for the runtime.
    r = run_tool("qzasm", "'" + fixture + "' --loose -o '" + (dir / "both").string() + "'", err);
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_tool("qzasm", "'" + fixture + "' -o '" + (dir / "both").string() + "'", err);
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_tool("qzdis", "'" + (dir / "both").string() + "' -o '" + (dir / "src2").string() + "'", err);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "src" / "project.qzp"), read_file(dir / "src2" / "project.qzp"));
}

TEST_F(Tools, DisassemblerRejectsWhatIsNotACompiledSet) {
    // The temporary stream is closed at the end of the statement, so the bytes are on disk before
    // the tool starts.
    std::ofstream(dir / "junk.qpf") << "not an archive";
    const ToolRun r = run_tool("qzdis", "'" + (dir / "junk.qpf").string() + "'", dir / "err.txt");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("qzdis:"), std::string::npos);
}

}  // namespace
