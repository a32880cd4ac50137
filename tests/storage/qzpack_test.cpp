// The pack tool, run as a program the way authors use it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "base/byte_reader.h"
#include "storage_test_util.h"

extern char** environ;

using namespace qz;
using namespace qz::test;

namespace {

class QzpackTest : public StorageTest {
protected:
    // The base SetUp runs first because run() needs root. GTEST_SKIP ends the test before its
    // body, so a build without the tool skips these tests instead of failing them.
    void SetUp() override {
        StorageTest::SetUp();
        tool = std::string(QZ_BIN_DIR) + "/qzpack";
        if (!fs::exists(tool)) GTEST_SKIP() << "qzpack is not built: " << tool;
    }
    // Runs qzpack with the arguments; returns the exit status, stdout in `out`.
    int run(const std::vector<std::string>& args, std::string* out = nullptr) {
        // posix_spawn wants a null-terminated array of non-const char*. The pointers lead into
        // `tool` and `copy`, which therefore have to stay alive and unchanged until the spawn
        // returns.
        std::vector<char*> argv;
        argv.push_back(tool.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string out_path = (root / "stdout.txt").string();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Stdout goes to a file, not a pipe, so a long listing cannot fill a buffer and block the
        // tool while the test sits in waitpid. O_TRUNC drops the output of an earlier run.
        posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        int rc = posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return -1;
        int status = 0;
        waitpid(pid, &status, 0);
        // Read only after waitpid, when the output is complete. assign() replaces the old text, so
        // a test can reuse one string across runs.
        if (out) {
            auto b = read_file(out_path);
            out->assign(b.begin(), b.end());
        }
        // A tool killed by a signal gives -1, like a failed spawn. No real exit status can equal
        // it, since those lie between 0 and 255.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string tool;
};

TEST_F(QzpackTest, CreateListVerifyExtractRoundTrip) {
    fs::path src = root / "src";
    write_file(src / "CG" / "Bg01.BMP", sample_bytes(9000, 1));
    write_file(src / "bgm" / "t1.ogg", sample_bytes(3000, 2));
    // Three bytes on disk, but further down the runtime is asked for it as 0x95 0x5C. The second
    // of these equals the ASCII backslash, the separator in pack names, so code that splits names
    // byte by byte would cut it in two.
    write_file(src / "\xE8\xA1\xA8.txt", "hyo");
    write_file(src / "empty.dat", "");
    fs::path game = root / "game";
    fs::create_directories(game);
    std::string out;
    // No shell is involved, so the pattern reaches the tool unexpanded. The listing must then show
    // the ogg as plain beside the zlib bitmap.
    ASSERT_EQ(run({"create", "--store", "*.ogg", (game / "data.qpf").string(), src.string()}), 0);
    ASSERT_EQ(run({"list", (game / "data.qpf").string()}, &out), 0);
    EXPECT_NE(out.find("bmp  zlib"), std::string::npos) << out;
    EXPECT_NE(out.find("ogg  plain"), std::string::npos) << out;
    EXPECT_NE(out.find("cg\\bg01.bmp"), std::string::npos) << out;
    ASSERT_EQ(run({"verify", (game / "data.qpf").string()}, &out), 0);
    EXPECT_NE(out.find("4 intact, 0 repaired, 0 damaged"), std::string::npos) << out;

    // The runtime reads what the tool wrote, names normalised.
    ASSERT_EQ(load_pack_index(game.string(), ""), 0);
    FileRequest r;
    ASSERT_EQ(probe_pack(r, "cg\\bg01.bmp"), SOURCE_PACK);
    EXPECT_EQ(r.kind, KIND_BMP);
    ASSERT_EQ(load_request(r, "cg\\bg01.bmp"), 0);
    EXPECT_EQ(std::vector<uint8_t>(r.data, r.data + r.size), sample_bytes(9000, 1));
    release_request_data(r);
    EXPECT_EQ(load_text("\x95\x5C.txt"), "hyo");

    ASSERT_EQ(run({"extract", (game / "data.qpf").string(), (root / "x").string()}), 0);
    EXPECT_EQ(read_file(root / "x" / "cg" / "bg01.bmp"), sample_bytes(9000, 1));
    EXPECT_EQ(read_file(root / "x" / "bgm" / "t1.ogg"), sample_bytes(3000, 2));
    EXPECT_EQ(read_file(root / "x" / "\xE8\xA1\xA8.txt"), bytes_of("hyo"));
    EXPECT_TRUE(fs::exists(root / "x" / "empty.dat"));
}

TEST_F(QzpackTest, VerifyReportsIntactRepairedAndDamaged) {
    fs::path src = root / "src";
    write_file(src / "a.bin", sample_bytes(4000, 1));
    write_file(src / "b.bin", sample_bytes(4000, 2));
    write_file(src / "c.bin", sample_bytes(4000, 3));
    fs::path pack = root / "p.qpf";
    ASSERT_EQ(run({"create", "--store", "*", pack.string(), src.string()}), 0);
    std::vector<PackEntryInfo> entries;
    uint32_t version;
    ASSERT_EQ(read_pack_table(pack.string(), 0, 0, version, entries), PackTableResult::ok);
    ASSERT_EQ(entries.size(), 3u);
    auto bytes = read_file(pack);
    // Entries are taken to stand in name order: 0 is a, 1 is b, 2 is c. Stored plain, byte 5 lies
    // in block 0 and byte 2000 in block 1 (2000 / 1024 = 1). One parity block can rebuild a single
    // lost block, so b is recoverable and c is not.
    bytes[entries[1].data_offset + 5] ^= 1;          // b: one block
    bytes[entries[2].data_offset + 5] ^= 1;          // c: two blocks
    bytes[entries[2].data_offset + 2000] ^= 1;
    write_file(pack, bytes);
    std::string out;
    EXPECT_EQ(run({"verify", pack.string()}, &out), 1);
    EXPECT_NE(out.find("intact   a.bin"), std::string::npos) << out;
    EXPECT_NE(out.find("repaired b.bin"), std::string::npos) << out;
    EXPECT_NE(out.find("damaged  c.bin"), std::string::npos) << out;
    EXPECT_NE(out.find("1 intact, 1 repaired, 1 damaged"), std::string::npos) << out;
}

TEST_F(QzpackTest, UpdatePackHoldsOnlyChangedFilesAndOverrides) {
    fs::path v1 = root / "v1", v2 = root / "v2", game = root / "game";
    write_file(v1 / "same.txt", "same");
    write_file(v1 / "changed.txt", "old");
    write_file(v2 / "same.txt", "same");
    // Differs from v1 in case as well as content. It still has to replace changed.txt, so its name
    // must be normalised when packed.
    write_file(v2 / "Changed.txt", "new");
    write_file(v2 / "added.txt", "added");
    fs::create_directories(game);
    ASSERT_EQ(run({"create", (game / "data.qpf").string(), v1.string()}), 0);
    ASSERT_EQ(run({"update", "--against", (game / "data.qpf").string(), (game / "update1.qpf").string(),
                   v2.string()}),
              0);
    std::string out;
    ASSERT_EQ(run({"list", (game / "update1.qpf").string()}, &out), 0);
    EXPECT_EQ(out.find("same.txt"), std::string::npos) << out;
    EXPECT_NE(out.find("changed.txt"), std::string::npos) << out;
    ASSERT_EQ(load_pack_index(game.string(), ""), 0);
    EXPECT_EQ(load_text("changed.txt"), "new");
    EXPECT_EQ(load_text("same.txt"), "same");
    EXPECT_EQ(load_text("added.txt"), "added");
}

TEST_F(QzpackTest, AppendMakesASingleFileGame) {
    fs::path src = root / "src";
    write_file(src / "qzbin" / "qzcfg.qbn", "cfg");
    write_file(src / "a.txt", "inside");
    // The literal is split because E is a hex digit: written in one piece, \x7fE would be read as
    // a single escape.
    write_file(root / "runtime", "\x7f" "ELF a runtime");
    fs::permissions(root / "runtime", fs::perms::owner_all);
    ASSERT_EQ(run({"create", (root / "d.qpf").string(), src.string()}), 0);
    ASSERT_EQ(run({"append", (root / "runtime").string(), (root / "d.qpf").string(), (root / "game").string()}), 0);
    EXPECT_NE(fs::status(root / "game").permissions() & fs::perms::owner_exec, fs::perms::none);
    std::string out;
    ASSERT_EQ(run({"verify", (root / "game").string()}, &out), 0);
    EXPECT_NE(out.find("2 intact"), std::string::npos) << out;
    fs::path game = root / "gamedir";
    fs::create_directories(game);
    ASSERT_EQ(load_pack_index(game.string(), (root / "game").string()), 0);
    EXPECT_TRUE(runtime_state().data_in_program_file);
    EXPECT_EQ(load_text("a.txt"), "inside");
}

TEST_F(QzpackTest, ExtractNeverWritesOutsideItsFolder) {
    RawArchive a = build_raw_archive({{"..\\evil.txt", bytes_of("evil"), false, true, 0},
                                      {"\\abs.txt", bytes_of("abs"), false, true, 0},
                                      {"ok\\good.txt", bytes_of("good"), false, true, 0}});
    write_file(root / "bad.qpf", a.bytes);
    fs::create_directories(root / "out");
    // The run ends with 1, yet ok\good.txt is still written: a refused name does not stop the
    // other entries. One step up from root/out would land at root/evil.txt, hence that check.
    EXPECT_EQ(run({"extract", (root / "bad.qpf").string(), (root / "out").string()}), 1);
    EXPECT_FALSE(fs::exists(root / "evil.txt"));
    EXPECT_EQ(read_file(root / "out" / "ok" / "good.txt"), bytes_of("good"));
}

TEST_F(QzpackTest, RefusesNamesTheRuntimeCouldNotHold) {
    fs::path src = root / "src";
    write_file(src / "a.txt", "1");
    // On a case-sensitive file system these are two files, but both normalise to a.txt and a pack
    // cannot hold both. Create must then leave no pack behind.
    write_file(src / "A.TXT", "2");
    EXPECT_EQ(run({"create", (root / "p.qpf").string(), src.string()}), 1);
    EXPECT_FALSE(fs::exists(root / "p.qpf"));
    // zlib levels end at 9. The clashing names are still in src, so 2 instead of 1 shows that the
    // option error wins over them.
    EXPECT_EQ(run({"create", "--level", "12", (root / "p.qpf").string(), src.string()}), 2);
}

}  // namespace

namespace {

// Damage the tool finds must stop it the way it stops the runtime.
TEST_F(QzpackTest, DamagedEntriesAreReportedAndNeverExtracted) {
    fs::path src = root / "src";
    write_file(src / "sound" / "bgm" / "theme.ogg", sample_bytes(3000, 1));
    write_file(src / "z.bin", sample_bytes(600, 2));
    fs::path pack = root / "p.qpf";
    ASSERT_EQ(run({"create", "--store", "*", pack.string(), src.string()}), 0);
    std::vector<PackEntryInfo> entries;
    uint32_t version;
    ASSERT_EQ(read_pack_table(pack.string(), 0, 0, version, entries), PackTableResult::ok);
    ASSERT_EQ(entries.size(), 2u);

    // A name changed inside the table: its recorded hash no longer fits.
    auto bytes = read_file(pack);
    const PackEntryInfo& theme = entries[0].name == "sound\\bgm\\theme.ogg" ? entries[0] : entries[1];
    // The name starts one byte after its length byte, and size - 2 picks the next to last
    // character. Names are stored under an XOR mask, so flipping bit 0x20 of the stored byte flips
    // it in the real one too: g (0x67) becomes G (0x47).
    bytes[theme.length_byte_position + 1 + theme.name.size() - 2] ^= 0x20;
    write_file(root / "name.qpf", bytes);
    std::string out;
    EXPECT_EQ(run({"verify", (root / "name.qpf").string()}, &out), 1);
    EXPECT_NE(out.find("damaged (name hash)"), std::string::npos) << out;
    EXPECT_EQ(run({"extract", (root / "name.qpf").string(), (root / "x").string()}), 1);
    // Not even the parent folders of a refused entry are created, while the intact z.bin still
    // comes out.
    EXPECT_FALSE(fs::exists(root / "x" / "sound"));
    EXPECT_TRUE(fs::exists(root / "x" / "z.bin"));

    // Cut short inside the last repair block: the data is still whole, but
    // the entry can no longer be repaired.
    bytes = read_file(pack);
    uint64_t last_end = 0;
    for (const auto& e : entries) last_end = std::max<uint64_t>(last_end, e.data_offset + e.packed_size);
    // In the layout build_raw_archive writes, a repair block takes 4 + 4 + 2 per data block + 1024
    // bytes: 1034 for z.bin, 1038 for theme.ogg. Cutting 1030 stays inside it whichever entry is
    // last, and this assertion confirms that the data is out of reach.
    ASSERT_GT(bytes.size(), last_end + 1030);
    bytes.resize(bytes.size() - 1030);
    write_file(root / "cut.qpf", bytes);
    EXPECT_EQ(run({"verify", (root / "cut.qpf").string()}, &out), 1);
    EXPECT_NE(out.find("damaged (repair block cut short)"), std::string::npos) << out;
}

TEST_F(QzpackTest, SingleFileGameWithADamagedBlockIsRefusedLikeTheRuntimeDoes) {
    fs::path src = root / "src";
    write_file(src / "a.txt", "inside");
    write_file(root / "runtime", "\x7f" "ELF a runtime");
    ASSERT_EQ(run({"create", (root / "d.qpf").string(), src.string()}), 0);
    ASSERT_EQ(run({"append", (root / "runtime").string(), (root / "d.qpf").string(), (root / "game").string()}), 0);
    auto bytes = read_file(root / "game");
    // The last 16 bytes of a joined file begin with the little-endian position of the embedded
    // block, counted from the start of the file.
    const uint64_t block = load_le64(bytes.data() + bytes.size() - 16);
    for (int i = 0; i < 4; ++i) bytes[block + 8 + size_t(i)] = 0xFF;  // preview size 0xFFFFFFFF
    write_file(root / "game", bytes);
    EmbeddedPackInfo info;
    EXPECT_EQ(read_embedded_pack_info((root / "game").string(), info), -1);
    EXPECT_EQ(run({"list", (root / "game").string()}), 1);
    EXPECT_EQ(run({"verify", (root / "game").string()}), 1);
    EXPECT_EQ(load_pack_index(root.string(), (root / "game").string()), -1);
}

TEST_F(QzpackTest, VersionIsShown) {
    std::string out;
    EXPECT_EQ(run({"--version"}, &out), 0);
    // rfind with position 0 tries a match only at the start, so this is a prefix test.
    EXPECT_EQ(out.rfind("qzpack ", 0), 0u) << out;
}

}  // namespace
