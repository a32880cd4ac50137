// The task scheduler: the task tree, one pass over it per frame (repeated
// while a command asks for a further pass), instruction dispatch through the
// per-body handler tables, pause-when-inactive, the debug corner check and
// the saved task position text.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/named_tree.h"
#include "script/task.h"

namespace qz {

// Error numbers the scheduler and the flow commands raise.
inline constexpr int kErrSavedHeader = 900000;      // saved data with a wrong header
inline constexpr int kErrInvalidCommand = 900050;
inline constexpr int kErrUnknownScriptName = 102130;
inline constexpr int kErrNesting = 101600;
inline constexpr int kErrNoOpening = 101300;
inline constexpr int kErrLoopEnd = 108120;
inline constexpr int kErrUnknownLabel = 108180;
inline constexpr int kErrBadTaskPath = 101293;
inline constexpr int kErrTaskNotFound = 101400;
inline constexpr int kErrRemoveSystem = 101420;
inline constexpr int kErrTextTarget = 101140;
// Internal errors of our own numbering for compiled data that no compiler
// writes: the next instruction lies outside the task's script body; a call
// or return carries more than 16 parameters; a control-flow instruction
// lacks its target records or names a label index outside the label table.
inline constexpr int kErrInstructionOutOfRange = 900100;
inline constexpr int kErrParameterCount = 900110;
inline constexpr int kErrMalformedInstruction = 900120;

// What the scheduler needs from the platform and from later subsystems.
// An empty hook falls back to the runtime's millisecond clock (the one the
// script timers read), and to the active platform backend for the cursor
// position, the primary display size, the main window's activity
// (active while there is no main window yet), a Yes/No message box, a sleep,
// and an event pump that discards events and ends on Quit or
// CloseRequested (the shell installs its own pump so that no event is
// lost). Without a text hook the text display finishes at once; without a
// timer hook the script timers of the variable store are shifted.
struct SchedulerHooks {
    std::function<uint32_t()> clock_ms;                  // millisecond clock
    std::function<std::pair<int, int>()> cursor_pos;     // screen coordinates
    std::function<std::pair<int, int>()> screen_size;    // width, height
    std::function<bool()> main_window_active;
    // Yes/No question box (information icon, owner the main window);
    // true for Yes.
    std::function<bool(std::string_view text, std::string_view caption)> ask_yes_no;
    // Pumps every waiting window message; false when a quit message came.
    std::function<bool()> pump_messages;
    std::function<void(uint32_t ms)> sleep_ms;
    // Advances the message text of a task whose text_wait is set; clears
    // text_wait when the text has finished.
    std::function<void(Task& task)> text_wait;
    // Adds `delta` ms to the start time of script timer `index` (0..3).
    std::function<void(int index, uint32_t delta)> shift_timer;
};

SchedulerHooks& scheduler_hooks();

// Reads the clock hook (0 without one).
uint32_t scheduler_clock_ms();

// ---- Task tree ----------------------------------------------------------

inline constexpr int64_t kSystemTaskKey = 100;
inline constexpr uint8_t kGroupKind = 1;

// Creates the task root (empty name, a folder carrying a task record) and
// its child "SYSTEM" with key 100, marked as the main task; registers the
// "tasks" section of the state dump and the loader's hook that points
// "SYSTEM" at its start label. Replaces an existing tree. Returns the
// "SYSTEM" node.
NamedNode* create_task_tree();
// Frees the whole task tree and everything removed from it.
void destroy_task_tree();

// The task record a node carries (null for a node without one).
inline Task* task_of(const NamedNode* node) {
    return node ? static_cast<Task*>(node->payload) : nullptr;
}

// Creates a task (or, with kind 1, a group) at an absolute path under the
// task root, with a new record (enable flags 1). A group is a folder of the
// tree, so tasks can be created inside it ("group/" names it). The parent
// folders must exist. Null after a reported error.
NamedNode* create_task_node(std::string_view path, int64_t key, uint8_t kind = 0);

// Unlinks a task node (and with it its subtree) from the tree. The memory
// is released at the start of the next frame, when no pass can still be
// looking at it.
void remove_task_node(NamedNode* node);

// Frees the tasks removed before; called at the start of every frame.
void release_removed_tasks();

// Points a task at a position of a script body, loading the body first:
// pc, script_no, body, block_depth and loop_depth. Returns 0, or -1 after a
// reported error (the task is left unchanged then).
int point_task_at(Task& task, uint16_t script_no, int32_t pc, int block_depth, int loop_depth);

// ---- Passes -------------------------------------------------------------

// One pass over the children of `node` (last child first). Returns 0.
int run_scheduler_pass(NamedNode* node);

// One frame's scheduler work: release removed tasks, then run passes over
// the task root with a new pass counter value each, repeating while a
// command asked for a further pass. Returns 1 when quit_requested is set
// (the frame ends there), else 0.
int run_frame_passes();

// ---- Pause when inactive ------------------------------------------------

void update_pause_state();
// The handler in every entry of handler table 0.
int pause_wrapper();

// The debug escape, run every 1024 instructions in debug mode.
void corner_check();

// ---- Saved task position -------------------------------------------------

// The text form of a task's position.
std::string write_task_position(const Task& task);
// Restores a position written by write_task_position into `task`.
// `command_name` is named by error 102130. Returns 0, or -1 after error
// 900000 (bad header or malformed text) or 102130 (unknown script); the
// task is unchanged on failure.
int restore_task_position(Task& task, std::string_view text, std::string_view command_name);

// The source file name of script number `script_no` from the script list
// (the record that carries that number; the list is held in record order).
// Empty when the list has none.
std::string script_name_of(uint32_t script_no);

// ---- State dump ----------------------------------------------------------

// The task tree (path, key, kind, enable flags, pc, script number, waits,
// depths) and the frame and pass counters as one JSON object.
std::string task_tree_json();

}  // namespace qz
