// The worker pool: how rows are shared out, that every row of every job
// runs exactly once however jobs follow each other, and the decoder's job
// pair.
#include "graphics/workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "graphics/codecs/image_codecs.h"

namespace qz {
namespace {

class WorkersTest : public ::testing::Test {
protected:
    void TearDown() override {
        stop_workers();
        set_split_threshold(16384);
    }
};

TEST_F(WorkersTest, RowsAreSplitByWorkerIndex) {
    struct Case {
        int rows, workers;
        std::vector<int> shares;
    };
    const Case cases[] = {
        {10, 4, {2, 3, 2, 3}}, {10, 1, {10}}, {3, 4, {0, 1, 1, 1}}, {7, 2, {3, 4}}, {720, 3, {240, 240, 240}},
    };
    for (const Case& c : cases) {
        std::vector<int> got;
        for (int w = 0; w < c.workers; ++w)
            got.push_back(share_begin(c.rows, w + 1, c.workers) - share_begin(c.rows, w, c.workers));
        EXPECT_EQ(got, c.shares) << c.rows << " rows, " << c.workers << " workers";
    }
}

struct Recorder {
    std::mutex m;
    std::vector<std::pair<int, int>> ranges;
    std::set<std::thread::id> threads;
};

void record(const RowJob& job, int first, int end) {
    auto* r = static_cast<Recorder*>(const_cast<void*>(job.params));
    // The caller's own share takes a while, so that every thread has taken
    // on its share before the caller could take it back.
    if (first == 0 && end < job.rows) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::lock_guard<std::mutex> lock(r->m);
    r->ranges.emplace_back(first, end);
    r->threads.insert(std::this_thread::get_id());
}

TEST_F(WorkersTest, EachWorkerRunsItsOwnShare) {
    for (int n = 1; n <= kMaxWorkers; ++n) {
        ASSERT_EQ(start_workers(n), 0);
        EXPECT_EQ(worker_count(), n);
        set_split_threshold(0);
        Recorder rec;
        RowJob job;
        job.kind = kJobBlendOpaque;
        job.rows = 10;
        job.row_pixels = 1;
        job.run = record;
        job.params = &rec;
        run_jobs(job);
        std::vector<std::pair<int, int>> want;
        for (int w = 0; w < n; ++w)
            if (share_begin(10, w, n) < share_begin(10, w + 1, n))
                want.emplace_back(share_begin(10, w, n), share_begin(10, w + 1, n));
        std::sort(rec.ranges.begin(), rec.ranges.end());
        EXPECT_EQ(rec.ranges, want) << n << " workers";
        EXPECT_EQ(rec.threads.size(), size_t(n)) << n << " workers";
    }
    // Small jobs run whole on the caller.
    set_split_threshold(1000);
    Recorder rec;
    RowJob job{kJobBlendAlpha, 10, 99, record, &rec};
    run_jobs(job);
    EXPECT_EQ(rec.ranges, (std::vector<std::pair<int, int>>{{0, 10}}));
    EXPECT_EQ(rec.threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

// Every row of a long series of jobs is written once with its job's mark:
// a worker never runs a job twice, misses one, or reads a job record that
// the next job has overwritten — also when the caller takes back shares
// that a thread has not started yet.
void mark_rows(const RowJob& job, int first, int end) {
    auto* rows = static_cast<std::atomic<int>*>(const_cast<void*>(job.params));
    // Now and then the caller's own share is slow, so that threads take on
    // theirs; otherwise the caller mostly takes them back.
    if (first == 0 && job.kind == 7) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    for (int r = first; r < end; ++r) rows[r].fetch_add(job.kind, std::memory_order_relaxed);
}

TEST_F(WorkersTest, LongSeriesOfJobsRunsEveryRowOnce) {
    ASSERT_EQ(start_workers(4), 0);
    set_split_threshold(0);
    std::vector<std::atomic<int>> rows(64);
    for (auto& r : rows) r = 0;
    int total = 0;
    const uint64_t before = shares_run_on_threads();
    for (int i = 0; i < 1000; ++i) {
        RowJob job;
        job.kind = 1 + i % 7;
        job.rows = 1 + i % 64;
        job.row_pixels = 1;
        job.run = mark_rows;
        job.params = rows.data();
        run_jobs(job);
        total += job.kind * job.rows;
    }
    int sum = 0;
    for (auto& r : rows) sum += r.load();
    EXPECT_EQ(sum, total);
    EXPECT_GT(shares_run_on_threads(), before);
    stop_workers();
    EXPECT_EQ(worker_count(), 1);
    ASSERT_EQ(start_workers(2), 0);  // the pool starts again after a stop
    EXPECT_EQ(worker_count(), 2);
}

TEST_F(WorkersTest, JobPairRunsOnTwoWorkers) {
    std::thread::id first_on, second_on;
    auto run_pair = [&] {
        run_job_pair(
            [&] {
                first_on = std::this_thread::get_id();
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            },
            [&] { second_on = std::this_thread::get_id(); });
    };
    ASSERT_EQ(start_workers(2), 0);
    run_pair();
    EXPECT_EQ(first_on, std::this_thread::get_id());
    EXPECT_NE(second_on, std::this_thread::get_id());
    EXPECT_NE(second_on, std::thread::id());
    // Without the pool the decoder falls back to a thread of its own; with
    // a pool of one both halves run on the caller.
    stop_workers();
    ASSERT_EQ(start_workers(1), 0);
    run_job_pair_on_workers([&] { first_on = std::this_thread::get_id(); },
                            [&] { second_on = std::this_thread::get_id(); });
    EXPECT_EQ(first_on, std::this_thread::get_id());
    EXPECT_EQ(second_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace qz
