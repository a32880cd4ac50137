// The program shell: program entry, the initialisation sequence, the main
// loop and the frame function, and shutdown. Subsystems are reached through
// the hooks of hooks.h; the operating system through the platform layer.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "shell/command_line.h"

namespace qz {

// Exit statuses of qzrun.
inline constexpr int kExitNormal = 0;
// The game folder is missing, a start-up step failed, or a fatal error was
// reported before the first frame.
inline constexpr int kExitStartupFailed = 1;
// The command line is malformed.
inline constexpr int kExitUsage = 2;
// The game ran but reported script errors: any error in a headless run, a
// fatal one in a window.
inline constexpr int kExitScriptErrors = 3;

// How long a start waits for the start-up lock that all games share.
inline constexpr uint32_t kStartLockWaitMs = 5000;

// Plays the game chosen by `options` on `platform` and returns the exit
// status. `args` are the original command-line words after the program
// name (used to relaunch).
int run_program(const Options& options, Platform& platform, const std::vector<std::string>& args);

// The game folder for these options as a canonical native path: the folder
// named on the command line, else the runtime's own folder when it holds a
// game (a qzbin folder), else the bundled demo. "" with a message in `error`
// when there is none.
std::string find_game_folder(const Options& options, std::string& error);
// Where the bundled demo is looked for, in order (existing or not).
std::vector<std::string> demo_folder_candidates();

// The options of the run in progress (defaults outside a run).
const Options& current_options();

// One frame (the frame function): 0 = keep going, nonzero = end.
int frame_function();

// Handles every waiting window message (close, focus, keys, mouse, ...).
// Returns false once the quit message has come (`running` is cleared). For
// loops that must keep the windows alive, such as the scripts' pause.
bool pump_window_messages();

// Sets quit_requested and has the main window close without asking; the
// main loop ends at its next turn.
void request_quit();

// Asks the running instance named `window_class_name` to come to the front.
bool activate_other_instance(const std::string& window_class_name);

// Registers the shell's sections of the state dump (frame counter, pass
// counter, frame rate, windows) and the placeholders of sections other
// subsystems register later (variables, tasks, layers, sounds, errors).
void register_shell_state_sections();

}  // namespace qz
