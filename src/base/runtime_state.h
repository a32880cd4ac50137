// The process-wide runtime state: one record with clear owners. The shell
// owns start-up facts, folders, the command line, machine facts and the
// frame clock; the scheduler owns the pass counter and the further-pass
// request. Flags read across threads are atomics.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace qz {

// Most arguments after the program name that the command-line copy keeps.
inline constexpr int kMaxArguments = 8;

struct RuntimeState {
    // Run flags.
    // Cleared when the main loop sees the quit message (the main window
    // has gone); read by the frame thread and the pause wrapper.
    std::atomic<bool> running{true};
    // One-way: once set it is never cleared; every loop polls it.
    std::atomic<bool> quit_requested{false};
    bool debug_mode = false;
    bool frame_thread_mode = false;
    // -1 no frame thread, 0 running, 1 finished. Only under global_lock().
    int frame_thread_state = -1;
    // Set while the main window asks whether to end; the frame function
    // then returns at once.
    std::atomic<bool> close_question_open{false};
    std::atomic<bool> relaunch_on_exit{false};
    bool data_in_program_file = false;
    bool screen_saver_mode = false;
    bool gpu_requested = false;
    bool gpu_forced = false;
    // Set when a temporary file cannot be created in project_folder; the
    // save-data code then treats the save folder as read-only.
    bool save_folder_read_only = false;
    // Exit status of the process. 0 unless a fatal error or a failed
    // start-up sets it; the error reporter sets it for fatal reports.
    std::atomic<int> exit_code{0};

    // Instance identity (Shift-JIS, '\' separators).
    // Lower-cased path of the program as this platform sees it: the game
    // folder followed by the program's file name.
    std::string module_path;
    // The game folder, ending in '\'.
    std::string module_folder;
    // The folder the scripts and data belong to, ending in '\'.
    std::string project_folder;
    // module_path with '\' replaced by ':'; names the path lock and the
    // activation channel of the running instance.
    std::string window_class_name;
    // module_folder with '\' replaced by ':'; names the folder lock.
    std::string folder_mutex_name;
    // The user's application-data and documents folders (Shift-JIS, '\'
    // separators, no trailing '\').
    std::string appdata_folder;
    std::string documents_folder;
    // The same folders as native UTF-8 paths with '/', for the platform.
    std::string module_folder_native;
    std::string project_folder_native;
    std::string appdata_folder_native;
    std::string documents_folder_native;
    // The runtime executable itself (UTF-8), used to relaunch.
    std::string program_file_native;

    // Command line: the program name and the first eight arguments meant
    // for the game; unused slots are empty.
    int argument_count = 0;
    std::array<std::string, kMaxArguments + 1> arguments;

    // Machine facts.
    uint8_t os_version_code = 255;
    uint8_t processor_count = 1;
    uint8_t worker_thread_count = 1;
    // Worker-thread cap: 4 unless the user configuration sets it to 1.
    int thread_cap = 4;
    // The processor switches of the user configuration (qzcfg.dat words 2
    // and 3): either one lets the pixel kernels use the processor's SIMD
    // instructions. Both are on unless the file turns them off.
    bool sse_switch = true;
    bool sse2_switch = true;
    int screen_width = 0;
    int screen_height = 0;
    int screen_bits = 32;
    // Refresh rate of the primary display; below 60 it is stored as -1.
    int screen_refresh = -1;

    // Frame clock.
    int frame_rate = 60;
    bool frame_skip_allowed = true;
    // 16.16 fixed-point milliseconds; carries the fraction of the period.
    uint32_t frame_accumulator = 0;
    uint32_t frame_start_time = 0;
    // The time stamp of the current frame, in two copies (one for the
    // script side, one for the drawing side).
    uint32_t frame_time = 0;
    uint32_t frame_time_copy = 0;
    std::atomic<int> sleeping{0};
    uint32_t second_start = 0;
    int frames_this_second = 0;
    int draws_this_second = 0;
    int frames_last_second = 0;
    int draws_last_second = 0;
    uint64_t frame_counter = 0;
    uint64_t scheduler_pass_counter = 0;
    // Set by a command during a scheduler pass to ask the frame function
    // for another full pass in the same frame.
    int further_pass_requested = 0;
    bool skip_draw_next = false;
    bool skip_draw_this = false;
    // Start times of the four script timers.
    std::array<uint32_t, 4> script_timers{};
};

// The single instance used by the runtime.
RuntimeState& runtime_state();

// Sets quit_requested; the flag is never cleared again in this run.
inline void request_quit_flag() { runtime_state().quit_requested.store(true); }

// The global lock: guards the frame-thread state, the sound request queue,
// the sound tree and its records, and the dropped-file list.
std::recursive_mutex& global_lock();

}  // namespace qz
