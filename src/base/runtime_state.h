// The process-wide runtime state: one record with clear owners. The shell
// owns start-up facts, folders and the frame clock; the scheduler owns the
// pass counter. Flags read across threads are atomics.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace qz {

struct RuntimeState {
    // Run flags.
    std::atomic<bool> running{true};
    // One-way: once set it is never cleared; every loop polls it.
    std::atomic<bool> quit_requested{false};
    bool debug_mode = false;
    bool frame_thread_mode = false;
    bool relaunch_on_exit = false;
    bool data_in_program_file = false;

    // Folders (Shift-JIS, '\' separators, ending in '\').
    std::string module_folder;
    std::string project_folder;

    // Frame clock and counters.
    int frame_rate = 60;
    uint32_t frame_time = 0;
    uint32_t frame_time_copy = 0;
    uint64_t frame_counter = 0;
    uint64_t scheduler_pass_counter = 0;
};

// The single instance used by the runtime.
RuntimeState& runtime_state();

// Sets quit_requested; the flag is never cleared again in this run.
inline void request_quit_flag() { runtime_state().quit_requested.store(true); }

// The global lock: guards the frame-thread state, the sound request queue,
// the sound tree and its records, and the dropped-file list.
std::recursive_mutex& global_lock();

}  // namespace qz
