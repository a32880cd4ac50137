#include "shell/wiring.h"

#include <cstdio>

#include "audio/sound_system.h"
#include "base/runtime_state.h"
#include "base/state_dump.h"
#include "graphics/kernels/kernels.h"
#include "graphics/layer.h"
#include "graphics/layer_runtime.h"
#include "platform/platform.h"
#include "script/arguments.h"
#include "script/errors.h"
#include "script/loader.h"
#include "script/scheduler.h"
#include "script/script_random.h"
#include "script/script_set.h"
#include "script/system_variables.h"
#include "script/variables.h"
#include "shell/hooks.h"
#include "shell/opcode_table.h"
#include "shell/shell.h"
#include "shell/windows.h"
#include "storage/file_source.h"
#include "storage/pack_archive.h"

namespace qz {

namespace {

// Carries the compiled configuration into the window record, the run flags
// and the file source chain.
int apply_compiled_config() {
    if (load_compiled_config() != 0) return -1;
    const CompiledConfig& c = compiled_config();
    RuntimeState& s = runtime_state();
    WindowRecord& w = main_window_record();
    if (c.screen_width != 0 || c.screen_height != 0) {
        w.logical_width = c.screen_width;
        w.logical_height = c.screen_height;
    } else if (s.screen_width > 0 && s.screen_height > 0) {
        // Width and height 0 ask for the desktop size.
        w.logical_width = s.screen_width;
        w.logical_height = s.screen_height;
    }
    w.source_rect = {0, 0, w.logical_width, w.logical_height};
    // Range codes 26 and 27 check against the logical screen size.
    set_logical_screen_size(w.logical_width, w.logical_height);
    w.window_title = c.title;
    w.show_on_first_frame = c.show_on_first_frame != 0;
    // First option: the main window has a sizing border; second: 1 framed
    // with a caption, 0 borderless.
    w.sizing_border = c.window_option_1 != 0;
    w.framed = c.window_option_2 != 0;
    s.frame_thread_mode = c.frame_thread_mode != 0;
    s.debug_mode = c.debug_mode != 0;
    set_image_extension_order(c.image_ext_order);
    set_sound_extension_order(c.sound_ext_order);
    return 0;
}

// The layer tree with its root of the main surface's size and the layer set
// "W0" that the main window shows; the windows are told when a layer set
// they show is deleted.
int create_layer_tree_for_main_window() {
    WindowRecord& w = main_window_record();
    const int width = w.surface_width > 0 ? w.surface_width : w.logical_width;
    const int height = w.surface_height > 0 ? w.surface_height : w.logical_height;
    NamedNode* w0 = create_layer_tree(width, height);
    if (!w0) return -1;
    layer_of(w0)->shown_in_window = 1;
    w.display_set = node_path(w0);
    layer_hooks().detach_from_windows = [](NamedNode* node) {
        const std::string path = node_path(node);
        for (WindowRecord& r : window_records())
            if (r.display_set == path) r.display_set.clear();
    };
    install_layer_system_variables();
    register_layer_state_section();
    return 0;
}

// The kernel set in use and the processor features it was chosen from.
void write_kernel_state(JsonWriter& w) {
    const ProcessorFeatures& f = recorded_processor_features();
    w.begin_object();
    w.member("set", kernel_set_name(kernels().set));
    w.key("features");
    w.begin_object();
    w.member("mmx", f.mmx);
    w.member("sse", f.sse);
    w.member("sse2", f.sse2);
    w.member("sse3", f.sse3);
    w.member("ssse3", f.ssse3);
    w.member("sse4_1", f.sse41);
    w.member("sse4_2", f.sse42);
    w.member("3dnow", f.amd_3dnow);
    w.member("3dnow_ext", f.amd_3dnow_ext);
    w.member("sse4a", f.sse4a);
    w.member("xop", f.xop);
    w.member("avx2", f.avx2);
    w.end_object();
    w.end_object();
}

}  // namespace

void install_runtime_hooks() {
    // Reports may come from the very first step, so the reporter and the
    // command table are in place before start-up begins.
    install_error_reporter();
    fill_command_table();

    ShellHooks& h = shell_hooks();
    h.choose_kernels = [] {
        // Runs after the user configuration has set the processor switches.
        const RuntimeState& s = runtime_state();
        choose_kernels(detect_processor_features(), KernelSwitches{s.sse_switch, s.sse2_switch});
        register_state_section("kernels", write_kernel_state);
        return 0;
    };
    h.load_pack_index = [] {
        RuntimeState& s = runtime_state();
        int r = load_pack_index(s.module_folder_native, s.program_file_native);
        // Files named like archives that were passed over: a game that then
        // misses its files says why.
        for (const SkippedArchive& a : skipped_archives())
            std::fprintf(stderr, "qzrun: skipped the archive %s: %s\n", a.host_path.c_str(), a.reason.c_str());
        return r == 0 ? 0 : 1;
    };
    h.init_expression_tables = [] {
        install_variable_store();
        set_millisecond_clock([] { return platform().clock().now_ms(); });
        // The store seeds the scripts' random numbers from the clock; a seed
        // on the command line, or any headless run, makes runs repeatable.
        const Options& o = current_options();
        if (o.seed_given)
            seed_script_random(o.seed);
        else if (o.headless)
            seed_script_random(kHeadlessSeed);
        return 0;
    };
    h.load_compiled_config = [] { return apply_compiled_config() == 0 ? 0 : 1; };
    h.create_named_trees = [] {
        if (create_layer_tree_for_main_window() != 0) return 1;
        return create_task_tree() != nullptr && create_sound_tree() == 0 ? 0 : 1;
    };
    // Sound stays off when the configuration switches it off or the device
    // cannot be opened (reported, never the end of start-up).
    h.init_sound = [] { return create_sound_device(compiled_config().sound_enabled != 0); };
    h.start_threads = [] { return start_sound_thread(); };
    h.wait_sound_tree_thread = [] { wait_sound_thread(); };
    h.stop_sound_and_movies = [] { stop_all_sound(); };
    h.load_script_set_and_start_system = [] { return load_script_set() == 0 ? 0 : 1; };
    h.start_script_timers = [] {
        start_script_timers();
        return 0;
    };
    h.input_step = [] {
        update_pause_state();
        // Sound pauses with the application: when it is paused, or when the
        // main window is inactive and running in the background is not
        // allowed.
        const SchedulerState& st = scheduler_state();
        set_sound_application_paused(st.paused != 0 ||
                                     (st.keep_running_inactive == 0 && !platform().is_main_window_active()));
        // The sound thread's messages are shown here, on the frame's thread.
        show_pending_sound_messages();
    };
    h.update_layers = [] { commit_pending_all(); };
    h.reset_dirty = [] { reset_frame_state_all(); };
    h.run_frame_passes = [] {
        run_frame_passes();
        return runtime_state().quit_requested ? 1 : 0;
    };

    SchedulerHooks& sh = scheduler_hooks();
    sh.clock_ms = [] { return platform().clock().now_ms(); };
    sh.sleep_ms = [](uint32_t ms) { platform().clock().sleep_ms(ms); };
    sh.main_window_active = [] { return platform().is_main_window_active(); };
    sh.pump_messages = [] { return pump_window_messages(); };
    sh.shift_timer = [](int index, uint32_t delta) { shift_script_timer(index, delta); };
}

}  // namespace qz
