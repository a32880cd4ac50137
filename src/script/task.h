// The task record and the scheduler's globals. A task is a node of the task
// tree (a NamedNode whose payload points at its Task); kind 1 nodes are
// groups that the scheduler descends into, and they carry a Task record too
// so that their enable flags can be read the same way.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "script/command_types.h"

namespace qz {

struct NamedNode;
struct ScriptBody;

inline constexpr int kMaxBlockDepth = 64;
inline constexpr int kMaxCallDepth = 64;
inline constexpr int kMaxLoopDepth = 64;
inline constexpr int kTaskLocals = 16;
inline constexpr int kCallValues = 16;

// A conditional or loop block opened by BLOCK_BEGIN.
struct BlockEntry {
    uint8_t loop_depth = 0;  // counted-loop depth at block entry
    int32_t head = 0;        // instruction index of the block head
    int32_t end = 0;         // instruction index of the block end
};

// A counted loop opened by LOOP.
struct LoopEntry {
    uint8_t block_depth = 0;  // block depth at loop entry
    int32_t body = 0;         // instruction index of the first body instruction
    int32_t end = 0;          // instruction index of the loop end
    int64_t iteration = 0;
    int64_t count = 0;
};

// Call frame k holds what the call that created nesting level k passed in,
// and what its own callee returned out.
struct CallFrame {
    uint8_t caller_block_depth = 0;
    uint8_t caller_loop_depth = 0;
    int32_t return_index = 0;
    uint16_t return_script = 0;
    int32_t call_line = 0;
    std::array<int64_t, kCallValues> in_int{};
    std::array<double, kCallValues> in_float{};
    std::array<std::string, kCallValues> in_text{};
    std::array<int64_t, kCallValues> out_int{};
    std::array<double, kCallValues> out_float{};
    std::array<std::string, kCallValues> out_text{};
    uint8_t in_count = 0;
    std::array<uint8_t, kCallValues> in_given{};
    uint8_t out_count = 0;
    std::array<uint8_t, kCallValues> out_given{};
};

struct Task {
    uint64_t last_pass = 0;
    uint8_t is_main_task = 0;
    uint8_t text_wait = 0;
    uint32_t saved_field = 0;   // first four bytes of the last MESSAGE_END record
    uint32_t saved_field2 = 0;  // the four bytes after them
    uint8_t enable_a = 1;
    uint8_t enable_b = 1;
    int32_t wait_frames = 0;
    uint32_t wake_time = 0;
    int32_t pc = 0;
    // The current script body; it stands for the body pointers of the
    // record (handler tables, parameter and argument counts, argument
    // records, expression data, line numbers). Null until the task is
    // pointed at a body.
    ScriptBody* body = nullptr;
    uint16_t script_no = 0;
    // Set when the task's node has been removed from the tree; such a task
    // is never run again.
    uint8_t removed = 0;

    int8_t block_depth = 0;
    std::array<BlockEntry, kMaxBlockDepth> block_stack{};
    int8_t call_depth = 0;
    // Allocated on first use and kept.
    std::array<std::unique_ptr<CallFrame>, kMaxCallDepth> call_frames;
    int8_t loop_depth = 0;
    std::array<LoopEntry, kMaxLoopDepth> loop_stack{};

    // Locals 1..16 are stored at index 0..15.
    std::array<int64_t, kTaskLocals> local_int{};
    std::array<double, kTaskLocals> local_float{};
    std::array<std::string, kTaskLocals> local_text{};

    // Returns call frame k, allocating it on first use.
    CallFrame& frame(int k) {
        if (!call_frames[k]) call_frames[k] = std::make_unique<CallFrame>();
        return *call_frames[k];
    }
};

// Call frame k of `t`, as Task::frame, with the usual case (the frame made
// already) inline for the fast paths.
inline CallFrame& frame_at(Task& t, int k) {
    if (CallFrame* f = t.call_frames[size_t(k)].get()) [[likely]]
        return *f;
    return t.frame(k);
}

// A label's block and loop depths as a jump to it sets them at call level
// `call_depth`: over the depths the caller had when it made the call.
inline void depths_over_caller(Task& t, int call_depth, int& block, int& loop) {
    if (call_depth <= 0) return;
    const CallFrame& caller = frame_at(t, call_depth - 1);
    block += caller.caller_block_depth;
    loop += caller.caller_loop_depth;
}

// The scheduler's part of the global runtime state.
struct SchedulerState {
    Task* current_task = nullptr;
    NamedNode* current_node = nullptr;
    int32_t current_pc = 0;
    uint8_t yield_flag = 0;
    uint8_t paused = 0;
    uint32_t pause_start = 0;
    uint8_t keep_running_inactive = 1;
    std::array<uint8_t, 4> timer_running{1, 1, 1, 1};
    uint64_t debug_instruction_counter = 0;
    uint8_t corner_flags = 0;
    NamedNode* task_root = nullptr;  // root of the task tree (empty name)
};

// One record for the runtime; constant-initialised, so it is ready before
// any code runs and costs nothing to reach.
extern SchedulerState g_scheduler_state;
inline SchedulerState& scheduler_state() { return g_scheduler_state; }

}  // namespace qz
