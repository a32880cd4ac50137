#include "platform/mapped_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using namespace qz;

namespace {

// A temporary file of `size` bytes (byte i holds i & 0xFF), open for
// reading and writing; removed and closed at the end of the test.
struct TempFile {
    int fd = -1;
    std::string path = "/tmp/qz-mapped-XXXXXX";
    explicit TempFile(size_t size) {
        fd = mkstemp(path.data());
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i);
        if (fd >= 0 && ::write(fd, bytes.data(), size) != ssize_t(size)) {
            ::close(fd);
            fd = -1;
        }
    }
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
    }
};

bool guarded_copy(const MappedFile& m, size_t offset, size_t n, std::vector<uint8_t>& out) {
    out.assign(n, 0xEE);
    uint8_t* dst = out.data();
    return with_mapping_guard(m, [&] { std::memcpy(dst, m.data() + offset, n); });
}

}  // namespace

TEST(MappedFile, MapsTheWholeFileAndOutlivesItsDescriptor) {
    TempFile t(3 * 4096 + 100);
    ASSERT_GE(t.fd, 0);
    MappedFile m;
    ASSERT_TRUE(m.map(t.fd, 3 * 4096 + 100));
    ::close(t.fd);
    t.fd = -1;
    EXPECT_EQ(m.size(), 3u * 4096 + 100);
    EXPECT_EQ(m.data()[5000], uint8_t(5000));
    MappedFile moved = std::move(m);
    EXPECT_FALSE(m.mapped());
    EXPECT_EQ(moved.data()[3 * 4096 + 99], uint8_t(3 * 4096 + 99));

    MappedFile empty;
    EXPECT_FALSE(empty.map(-1, 10));
    EXPECT_FALSE(empty.mapped());
}

TEST(MappedFile, ReadsOfAFileCutShortFailInsteadOfEndingTheProcess) {
    TempFile t(4 * 4096);
    ASSERT_GE(t.fd, 0);
    MappedFile m;
    ASSERT_TRUE(m.map(t.fd, 4 * 4096));
    std::vector<uint8_t> out;
    ASSERT_TRUE(guarded_copy(m, 0, 4 * 4096, out));
    EXPECT_EQ(out[4 * 4096 - 1], 0xFF);

    // Cut inside the second page: the rest of that page reads as zeros (as
    // the system hands out a partial last page), pages after it fault.
    ASSERT_EQ(::ftruncate(t.fd, 4096 + 10), 0);
    ASSERT_TRUE(guarded_copy(m, 0, 4096 + 100, out));
    EXPECT_EQ(out[4096 + 9], uint8_t(4096 + 9));
    EXPECT_EQ(out[4096 + 10], 0);
    EXPECT_FALSE(guarded_copy(m, 4096, 2 * 4096, out));
    EXPECT_FALSE(guarded_copy(m, 3 * 4096, 1, out));
    // The guard is gone after a fault: the next guarded read works again.
    EXPECT_TRUE(guarded_copy(m, 0, 16, out));
    EXPECT_EQ(out[15], 15);

    // A fault leaves the thread's signal mask as it was: what was blocked
    // stays blocked, and SIGBUS is not left blocked (a blocked SIGBUS would
    // make the next fault end the process).
    sigset_t block, before, after;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &before), 0);
    EXPECT_FALSE(guarded_copy(m, 2 * 4096, 8, out));
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_TRUE(sigismember(&after, SIGUSR2));
    EXPECT_FALSE(sigismember(&after, SIGBUS));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    EXPECT_FALSE(guarded_copy(m, 2 * 4096, 8, out));

    // Grown back, the same pages read again.
    ASSERT_EQ(::ftruncate(t.fd, 4 * 4096), 0);
    EXPECT_TRUE(guarded_copy(m, 3 * 4096, 4096, out));
}

TEST(MappedFileDeathTest, AFaultOutsideAGuardedCallStillEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempFile t(2 * 4096);
    ASSERT_GE(t.fd, 0);
    MappedFile m;
    ASSERT_TRUE(m.map(t.fd, 2 * 4096));
    std::vector<uint8_t> out;
    ASSERT_TRUE(guarded_copy(m, 0, 8, out));  // the handler is installed now
    ASSERT_EQ(::ftruncate(t.fd, 0), 0);
    EXPECT_FALSE(guarded_copy(m, 4096, 8, out));
    auto touch = [&] {
        volatile const uint8_t* p = m.data() + 4096;
        (void)*p;
    };
    // Killed by the signal, or ended by whichever handler was there before
    // (a sanitizer's, in sanitizer builds).
    EXPECT_DEATH(touch(), "");
}
