// The table through which start-up, the frame function and shutdown call
// the subsystems that are built separately (storage, scripts, graphics,
// sound, media, development support). Every hook may be left empty: an empty
// hook counts as success (int hooks return 0) or does nothing, so the shell
// runs on its own with only the pieces that exist.
//
// Fill the hooks before run_program() (see shell.h). The comment of each
// hook says where in the order it is called and what its result means.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "platform/platform.h"

namespace qz {

struct ShellHooks {
    // ---- Program entry -------------------------------------------------
    // Looks for a data block appended to the program file. Sets
    // runtime_state().data_in_program_file and .screen_saver_mode. A negative
    // result means the program file is damaged: start-up shows "FS" and ends.
    std::function<int()> probe_program_data;

    // ---- Initialisation sequence, in call order ------------------------
    // Reads the user configuration and the save-folder selection; may set
    // runtime_state().thread_cap (4 or 1) and .gpu_requested. Nonzero ends.
    std::function<int()> load_user_config;
    // Chooses the pixel-kernel variants by processor features.
    std::function<int()> choose_kernels;
    // Builds the pack-entry name table and derives the script key. Nonzero
    // ends start-up.
    std::function<int()> build_fixed_tables;
    // Builds the pack-archive index of the game folder. Nonzero ends.
    std::function<int()> load_pack_index;
    // Links to the script compiler when the data is not in the program
    // file. project_folder (and project_folder_native) already hold the game
    // folder; the link may change both. Nonzero ends (already reported).
    std::function<int()> compiler_link;
    // Runtime tables: blend and arithmetic tables, the random seed, the
    // expression operator table, text tables, command option bytes.
    std::function<int()> init_expression_tables;
    // Loads qzbin\qzcfg.qbn and applies it: window 0's record (size, title,
    // style, close mode, show-on-first-frame), frame_thread_mode,
    // debug_mode. Nonzero ends start-up.
    std::function<int()> load_compiled_config;
    // Creates the full-screen menu strip window (hidden until needed).
    std::function<int()> create_menu_strip;
    // Creates the layer tree (root "W0" of the main surface size), the task
    // tree (root and "SYSTEM", key 100), the sound tree "S0" and "M0".
    std::function<int()> create_named_trees;
    // Creates the sound device when sound is enabled. A failure leaves sound
    // off and never ends start-up.
    std::function<int()> init_sound;
    std::function<int()> detect_joysticks;
    // Stores the local time of the start (system variable 0).
    std::function<int()> store_start_time;
    // Renderer decision and the animated-character plugin; may set
    // runtime_state().gpu_forced / .gpu_requested.
    std::function<int()> choose_renderer;
    // Called when a GPU flag is set, before the scripts load.
    std::function<int()> write_environment_report;
    // Loads the rest of the compiled script set and starts "SYSTEM" at
    // "SYSTEM_START". Nonzero: quit is requested and start-up ends.
    std::function<int()> load_script_set_and_start_system;
    // Starts the composition workers, the sound thread and the sound-tree
    // thread. Nonzero ends start-up.
    std::function<int()> start_threads;
    // Applies the initial full-screen state. Returns 1 when the screen mode
    // actually changed (the shell then shows the window and waits 1500 ms).
    std::function<int()> set_initial_screen_mode;
    // Called after the shell has set the four script timers to now.
    std::function<int()> start_script_timers;
    // Creates the GPU device when a GPU flag is set: 0 = GPU drawing,
    // 1 = no device (fall back to CPU drawing with a message), -1 = fatal.
    std::function<int()> create_gpu_device;
    // Sets the renderer settings of the user configuration to their CPU
    // values after create_gpu_device returned 1 or -1.
    std::function<void()> fall_back_to_cpu_drawing;

    // ---- Main loop and frame function ----------------------------------
    // Every event from the platform, after the shell has handled close,
    // quit, activation and window focus (keys, mouse, wheel, resize ...).
    std::function<void(const Event&)> window_event;
    // Main loop: input-device sampling before each frame.
    std::function<void()> sample_input;
    // Frame step 4: mouse buttons, keyboard, joystick, cursor hiding,
    // window dragging; also updates the pause-when-inactive state.
    std::function<void()> input_step;
    // Frame step 5: one pass over the task tree. 0 = go on, nonzero = end
    // the program. A command asks for a further pass in the same frame by
    // setting runtime_state().further_pass_requested; the shell clears it
    // before each pass and counts the passes.
    std::function<int()> run_scheduler_pass;
    // Frame step 5 in one call: when set, it replaces the shell's loop of
    // run_scheduler_pass calls (for a scheduler that repeats the passes and
    // counts them itself). 0 = go on, nonzero = end the program.
    std::function<int()> run_frame_passes;
    // Frame step 6: pending visibility and opacity take effect.
    std::function<void()> update_layers;
    // At the start of the second frame: work that is started in the
    // background but must not delay the first frame.
    std::function<void()> second_frame;
    // True while a movie owns the screen (no drawing this frame).
    std::function<bool()> movie_owns_screen;
    // Frame step 7: composes window `index` (0..3) into its record's frame
    // buffer. Nonzero ends the program. Not called for windows that do not
    // exist.
    std::function<int(int index)> prepare_window;
    // Frame pacing step 5: advances the animated characters by `elapsed` ms.
    std::function<void(uint32_t elapsed)> plugin_pacing_step;
    // Frame step 10: true when an animated character needs a full redraw.
    std::function<bool()> plugin_needs_redraw;
    // Frame step 11: shows or hides the full-screen menu strip.
    std::function<void()> update_menu_strip;
    // Frame step 12: presents window `index`. Empty = the shell presents the
    // record's frame buffer through the platform. Nonzero ends the program.
    std::function<int(int index)> present_window;
    // Frame step 12, after presentation: reset the layers' changed areas.
    std::function<void()> reset_dirty;
    // Repaints window `index` from what was composed last (the window was
    // exposed or activated). Empty = the shell presents the record's frame
    // buffer again.
    std::function<void(int index)> redraw_window;
    // The picture of window `index` (-1: every window) must be composed
    // again in full at the next frame: its size, state or layer set changed.
    std::function<void(int index)> request_full_redraw;
    // WINDOW parameter 22: attaches the menu `path` of the menu tree to
    // window `index` (empty path = none). Nonzero fails the command (the
    // hook has reported why). Empty = the path is only kept.
    std::function<int(int index, const std::string& path)> attach_menu;
    // Input step: the automatic hiding of the cursor (CURSOR command).
    std::function<void()> cursor_auto_hide;
    // Frame step 13: shows a popup menu a script requested, if any.
    std::function<void()> popup_menu;

    // ---- Shutdown, in call order ---------------------------------------
    // Waits until the sound-tree thread has finished.
    std::function<void()> wait_sound_tree_thread;
    // Wakes and joins the worker threads (quit_requested is already set).
    std::function<void()> stop_worker_threads;
    // Releases the animated characters, the plugin and the GPU objects.
    std::function<void()> release_plugin_and_gpu;
    // Stops all sound and movies and destroys the script-made menus.
    std::function<void()> stop_sound_and_movies;
    // Goes back to windowed mode when the screen is in full-screen mode.
    std::function<void()> restore_screen_mode;
    // Frees the pending save blocks.
    std::function<void()> free_save_blocks;
    // Unloads the extra libraries (movie and plugin libraries).
    std::function<void()> unload_libraries;
};

// The hooks the shell calls. Filled by the program's wiring before
// run_program(); tests replace single hooks.
ShellHooks& shell_hooks();
// Empties every hook.
void reset_shell_hooks();

}  // namespace qz
