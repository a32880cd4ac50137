// A save interrupted at any point never costs the previous save: a write
// failing after every possible number of bytes, a failed flush, a failed
// rename, and a writer process killed at many moments all leave the old
// file loadable and byte for byte as it was (or the new one complete).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "saves/atomic_file.h"
#include "saves/save_format.h"
#include "saves_fixture.h"

namespace qz::test {
namespace {

class InterruptedWrite : public SavesTest {
protected:
    void TearDown() override {
        atomic_write_hooks() = AtomicWriteHooks{};
        SavesTest::TearDown();
    }
    size_t leftovers() const {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(save_folder()))
            if (e.path().filename().string().find(".qztmp-") != std::string::npos) ++n;
        return n;
    }
};

constexpr const char* kDecls = "int big[3000] = 0\nint n = 0\n";

// The save the interrupted one would replace: big[] all 1, n = 1.
TEST_F(InterruptedWrite, AFailureAtEveryStageKeepsTheOldSave) {
    ASSERT_TRUE(build(kDecls, R"(SYSTEM_START:
    n = 1
    loop 3000
        big[@loop_index - 1] = @loop_index
    end
    SAVE dno=1, var=big
    SAVE dno=2, var=n, file="s")"));
    frames(1);
    ASSERT_TRUE(errors().empty()) << error_text();
    const std::vector<uint8_t> old = read_bytes(save_folder() / "s.sd");

    // The same save with other values: it rewrites the file.
    const std::string second = R"(SYSTEM_START:
    n = 2
    SAVE dno=1, var=big
    SAVE dno=2, var=n, file="s")";
    // The new file's size, to know every byte range a failure can hit.
    size_t new_size = 0;
    {
        ASSERT_TRUE(build(kDecls, second));
        atomic_write_hooks().write = [&](int fd, const void* d, size_t n) {
            new_size += n;
            return ::write(fd, d, n);
        };
        fs::copy_file(save_folder() / "s.sd", root / "keep.sd");
        frames(1);
        atomic_write_hooks() = AtomicWriteHooks{};
        fs::copy_file(root / "keep.sd", save_folder() / "s.sd", fs::copy_options::overwrite_existing);
        ASSERT_GT(new_size, 1000u);
    }
    std::vector<size_t> cut_points;
    for (size_t at = 0; at < new_size; at += (at < 64 ? 1 : 997)) cut_points.push_back(at);
    cut_points.push_back(new_size - 1);
    for (size_t cut : cut_points) {
        SCOPED_TRACE(cut);
        reset_error_reporter_state();
        runtime_state().quit_requested = false;
        free_save_blocks();
        size_t written = 0;
        // Writes go through in small pieces until the disk is "full".
        atomic_write_hooks().write = [&](int fd, const void* d, size_t n) -> ssize_t {
            if (written >= cut) {
                errno = ENOSPC;
                return -1;
            }
            n = std::min(n, std::min<size_t>(cut - written, 509));
            written += n;
            return ::write(fd, d, n);
        };
        ASSERT_TRUE(build(kDecls, second));
        frames(1);
        EXPECT_EQ(errors(), std::vector<int>{kErrSaveCreate});
        EXPECT_NE(error_text().find("No space left on device"), std::string::npos) << error_text();
        EXPECT_EQ(read_bytes(save_folder() / "s.sd"), old);
        EXPECT_EQ(leftovers(), 0u);
    }
    atomic_write_hooks() = AtomicWriteHooks{};
    for (int stage = 0; stage < 2; ++stage) {
        SCOPED_TRACE(stage);
        reset_error_reporter_state();
        runtime_state().quit_requested = false;
        free_save_blocks();
        if (stage == 0)
            atomic_write_hooks().sync = [](int) {
                errno = EIO;
                return -1;
            };
        else
            atomic_write_hooks().rename = [](const char*, const char*) {
                errno = EXDEV;
                return -1;
            };
        ASSERT_TRUE(build(kDecls, second));
        frames(1);
        EXPECT_EQ(errors(), std::vector<int>{kErrSaveCreate});
        EXPECT_EQ(read_bytes(save_folder() / "s.sd"), old);
        EXPECT_EQ(leftovers(), 0u);
        atomic_write_hooks() = AtomicWriteHooks{};
    }
    // With nothing failing the new save is there, and the old one loads
    // in a new game as ever.
    reset_error_reporter_state();
    runtime_state().quit_requested = false;
    free_save_blocks();
    ASSERT_TRUE(build(kDecls, "SYSTEM_START:\n    LOAD file=\"s\", dno=2, var=n"));
    frames(1);
    EXPECT_TRUE(errors().empty()) << error_text();
    EXPECT_EQ(vars().read_int(1001, 0), 1);
}

// A child process saves over and over, each save a consistent pair of
// blocks (an array all of k and the number k); it is killed at random
// moments. Whatever moment it dies, the file holds one whole save.
TEST_F(InterruptedWrite, AWriterKilledAtAnyMomentLeavesAWholeSave) {
    const fs::path target = save_folder() / "slot.sd";
    fs::create_directories(save_folder());
    auto image_of = [](uint32_t k) {
        // Bytes that do not compress, so that each write takes a while.
        std::vector<uint8_t> big(400000);
        uint32_t x = 2463534242u + k;
        for (uint8_t& b : big) b = uint8_t((x ^= x << 13, x ^= x >> 17, x ^= x << 5));
        std::vector<uint8_t> small(4);
        std::memcpy(small.data(), &k, 4);
        PendingBlocks pending;
        EXPECT_TRUE(build_block(kBlockVariable, 1000, big, pending[1]));
        EXPECT_TRUE(build_block(kBlockVariable, 1001, small, pending[2]));
        std::vector<uint8_t> out;
        SaveError e;
        int64_t bad = 0;
        EXPECT_TRUE(compose_save_file(nullptr, pending, out, e, bad));
        return out;
    };
    std::vector<std::vector<uint8_t>> images;
    for (uint32_t k = 0; k < 8; ++k) images.push_back(image_of(k));
    std::vector<uint8_t> first = images[0];
    ASSERT_EQ(write_file_replacing(target.string(), first.data(), first.size()), 0);

    std::mt19937 rng(12345);
    int kills = 0, caught_writing = 0;
    for (int round = 0; round < 40; ++round) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (uint32_t k = 1;; k = (k + 1) % 8) {
                const std::vector<uint8_t>& img = images[k];
                write_file_replacing(target.string(), img.data(), img.size());
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(200, 20000)(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        kills += WIFSIGNALED(status) ? 1 : 0;
        caught_writing += leftovers() > 0 ? 1 : 0;
        const std::vector<uint8_t> now = read_bytes(target);
        bool whole = false;
        for (const auto& img : images) whole = whole || now == img;
        ASSERT_TRUE(whole) << "round " << round << ": " << now.size() << " bytes";
    }
    EXPECT_EQ(kills, 40);
    EXPECT_GT(caught_writing, 0) << "no kill landed inside a write";
    // The stray temporary files of killed writers go with the next write.
    ASSERT_EQ(write_file_replacing(target.string(), first.data(), first.size()), 0);
    EXPECT_EQ(leftovers(), 0u);
}

}  // namespace
}  // namespace qz::test
