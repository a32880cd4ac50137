#include "graphics/workers.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "graphics/codecs/image_codecs.h"

namespace qz {

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// How long a thread keeps looking at a flag before it sleeps on it. A
// frame hands out its jobs one after another with little in between, so a
// worker that has just finished usually sees its next job within this
// time; between frames every thread sleeps.
constexpr int kSpinRounds = 2000;

// Waits until `flag` differs from `old` and returns its new value.
uint32_t wait_for_change(const std::atomic<uint32_t>& flag, uint32_t old) {
    for (int i = 0; i < kSpinRounds; ++i) {
        const uint32_t v = flag.load(std::memory_order_acquire);
        if (v != old) return v;
        cpu_relax();
    }
    for (;;) {
        flag.wait(old, std::memory_order_acquire);
        const uint32_t v = flag.load(std::memory_order_acquire);
        if (v != old) return v;
    }
}

// One pool thread. `start` counts the jobs handed to it; `claimed` is the
// last job someone took on (the thread, or the caller when the thread was
// not yet running when the caller finished its own share); `done` the last
// job the thread finished. The job fields are written only by the caller
// and only once the previous job is finished or was taken back.
struct alignas(64) Worker {
    std::atomic<uint32_t> start{0};
    std::atomic<uint32_t> claimed{0};
    std::atomic<uint32_t> done{0};
    RowJob job;
    int first = 0, end = 0;
    // Kind 1001: the function this worker runs instead of a row share.
    const std::function<void()>* task = nullptr;
    std::thread thread;
};

struct Pool {
    std::vector<std::unique_ptr<Worker>> workers;  // workers 1 .. n-1
    std::atomic<bool> quit{false};
    // One caller at a time hands out jobs.
    std::mutex hand_out;
};

Pool g_pool;
std::atomic<int64_t> g_split_threshold{16384};
std::atomic<uint64_t> g_thread_shares{0};

void worker_loop(Worker* w) {
    uint32_t seen = 0;
    for (;;) {
        const uint32_t g = wait_for_change(w->start, seen);
        seen = g;
        if (g_pool.quit.load(std::memory_order_acquire)) break;
        // The share is this thread's only if the caller has not taken it
        // back in the meantime; then the caller waits for it.
        uint32_t expected = g - 1;
        if (!w->claimed.compare_exchange_strong(expected, g, std::memory_order_acq_rel)) continue;
        // The job is copied before anything runs: the caller may write the
        // next one as soon as this one is reported done.
        const RowJob job = w->job;
        const int first = w->first, end = w->end;
        const std::function<void()>* task = w->task;
        if (task)
            (*task)();
        else if (job.run && first < end)
            job.run(job, first, end);
        g_thread_shares.fetch_add(1, std::memory_order_relaxed);
        w->done.store(g, std::memory_order_release);
        w->done.notify_one();
    }
    // Leaving: the last job counts as done, so nobody waits for it.
    w->done.store(w->start.load(std::memory_order_acquire), std::memory_order_release);
    w->done.notify_one();
}

void hand_to(Worker& w, const RowJob& job, int first, int end, const std::function<void()>* task) {
    w.job = job;
    w.first = first;
    w.end = end;
    w.task = task;
    w.start.store(w.start.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    w.start.notify_one();
}

// Finishes the share handed to `w`: when the thread has not taken it on
// yet, the caller takes it back and runs it itself (on a busy machine a
// thread may wake late, and the caller would only wait for it); otherwise
// the caller waits until the thread is done.
void finish_share(Worker& w, const std::function<void()>& run_here) {
    const uint32_t g = w.start.load(std::memory_order_relaxed);
    uint32_t expected = g - 1;
    if (w.claimed.compare_exchange_strong(expected, g, std::memory_order_acq_rel)) {
        run_here();
        return;
    }
    uint32_t d = w.done.load(std::memory_order_acquire);
    while (d != g) d = wait_for_change(w.done, d);
}

}  // namespace

int start_workers(int count) {
    stop_workers();
    if (count < 1) count = 1;
    if (count > kMaxWorkers) count = kMaxWorkers;
    g_pool.quit.store(false);
    int rc = 0;
    for (int i = 1; i < count; ++i) {
        auto w = std::make_unique<Worker>();
        try {
            w->thread = std::thread(worker_loop, w.get());
        } catch (const std::system_error&) {
            rc = -1;
            break;
        }
        g_pool.workers.push_back(std::move(w));
    }
    if (g_pool.workers.empty()) return rc;
    set_job_pair_runner([](const std::function<void()>& first, const std::function<void()>& second) {
        run_job_pair_on_workers(first, second);
    });
    return rc;
}

void stop_workers() {
    if (g_pool.workers.empty()) return;
    set_job_pair_runner(nullptr);
    std::lock_guard<std::mutex> lock(g_pool.hand_out);
    g_pool.quit.store(true, std::memory_order_release);
    for (auto& w : g_pool.workers) {
        w->start.fetch_add(1, std::memory_order_release);
        w->start.notify_one();
    }
    for (auto& w : g_pool.workers)
        if (w->thread.joinable()) w->thread.join();
    g_pool.workers.clear();
    g_pool.quit.store(false);
}

int worker_count() { return static_cast<int>(g_pool.workers.size()) + 1; }

void run_jobs(const RowJob& job) {
    if (!job.run || job.rows <= 0) return;
    const int n = worker_count();
    if (n == 1 || job.rows < 2 || int64_t(job.rows) * job.row_pixels < g_split_threshold.load(std::memory_order_relaxed)) {
        job.run(job, 0, job.rows);
        return;
    }
    std::lock_guard<std::mutex> lock(g_pool.hand_out);
    const int shares = static_cast<int>(g_pool.workers.size()) + 1;
    for (int w = 1; w < shares; ++w)
        hand_to(*g_pool.workers[size_t(w - 1)], job, share_begin(job.rows, w, shares),
                share_begin(job.rows, w + 1, shares), nullptr);
    const int end0 = share_begin(job.rows, 1, shares);
    if (end0 > 0) job.run(job, 0, end0);
    for (int w = 1; w < shares; ++w) {
        const int first = share_begin(job.rows, w, shares), end = share_begin(job.rows, w + 1, shares);
        finish_share(*g_pool.workers[size_t(w - 1)], [&] {
            if (first < end) job.run(job, first, end);
        });
    }
}

void run_job_pair_on_workers(const std::function<void()>& first, const std::function<void()>& second) {
    if (g_pool.workers.empty()) {
        first();
        second();
        return;
    }
    std::lock_guard<std::mutex> lock(g_pool.hand_out);
    RowJob job;
    job.kind = kJobInflateHalves;
    Worker& w1 = *g_pool.workers[0];
    hand_to(w1, job, 0, 0, &second);
    first();
    finish_share(w1, second);
}

int64_t split_threshold() { return g_split_threshold.load(); }
void set_split_threshold(int64_t pixels) { g_split_threshold.store(pixels < 0 ? 0 : pixels); }

uint64_t shares_run_on_threads() { return g_thread_shares.load(); }

}  // namespace qz
