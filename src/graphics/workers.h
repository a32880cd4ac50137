// The composition worker pool: the threads that share the heavy loops of
// composition, presentation scaling and two-part image decompression.
//
// A job covers R rows; worker w of n takes rows w * R / n up to, but not
// including, (w + 1) * R / n. The thread that hands out a job is worker 0
// and does its own share while the pool threads do theirs, then waits until
// every share is done, so a pool of n workers is the caller and n - 1
// threads (one worker: everything runs on the caller). A share that its
// thread has not taken on by the time the caller has finished its own is
// taken back and run by the caller: on a busy machine a thread may wake
// late, and waiting for it would only make the frame later. A job record is
// written only while its worker is idle: the caller finishes every share
// of a job before it hands out the next, and a worker copies its job before
// it starts, so no job is changed under a worker that still reads it.
//
// Jobs too small to be worth waking a thread for run whole on the caller;
// the result is the same, as every share writes only its own rows.
#pragma once
#include <cstdint>
#include <functional>

namespace qz {

// Job kinds (the names follow the work each does per row).
enum JobKind : int {
    kJobScaleNearest = 11,
    kJobScaleBilinear = 21,
    kJobScaleLayer = 41,
    kJobScaleBox = 42,
    kJobBlendOpaque = 101,
    kJobBlendOpaqueRule = 102,
    kJobBlendAlpha = 103,
    kJobBlendAlphaRule = 104,
    kJobInflateHalves = 1001,
};

inline constexpr int kMaxWorkers = 4;

// One job: `run` does rows [first, end) of it; `params` is the kind's own
// parameter record, read by every share at once and changed by none.
struct RowJob {
    int kind = 0;
    int rows = 0;
    // Pixels per row; with rows, what the job costs.
    int64_t row_pixels = 0;
    void (*run)(const RowJob& job, int first, int end) = nullptr;
    const void* params = nullptr;
};

// First row of worker w's share of `rows` rows among n workers.
inline int share_begin(int rows, int w, int n) { return static_cast<int>(int64_t(w) * rows / n); }

// Starts a pool of `count` workers (limited to 1..4; count - 1 threads).
// A running pool is stopped first. Installs the pool as the image
// decoder's job-pair runner when it has two workers or more. Returns 0, or
// -1 when no thread could be started (the pool then has one worker).
int start_workers(int count);
// Wakes every thread with the stop flag and joins it; the pool then has
// one worker (the caller) and the decoder's pair runner is removed.
void stop_workers();
// Workers of the pool, 1 when no pool runs.
int worker_count();

// Runs every worker's share of `job` and returns when all are done.
void run_jobs(const RowJob& job);

// Runs `first` on the caller and `second` on worker 1 at the same time
// (job kind 1001); both run on the caller, one after the other, when the
// pool has a single worker (or worker 1 has not started `second` by the
// time `first` is done).
void run_job_pair_on_workers(const std::function<void()>& first, const std::function<void()>& second);

// Jobs of fewer pixels than this run whole on the caller. Tests set 0 to
// have every job shared out.
int64_t split_threshold();
void set_split_threshold(int64_t pixels);

// How many shares have run on pool threads since start (tests).
uint64_t shares_run_on_threads();

}  // namespace qz
