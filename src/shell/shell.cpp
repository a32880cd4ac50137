#include "shell/shell.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "base/licence.h"
#include "base/report.h"
#include "base/runtime_state.h"
#include "base/sjis.h"
#include "base/state_dump.h"
#include "platform/child_process.h"
#include "platform/headless/png_writer.h"
#include "platform/instance_lock.h"
#include "shell/hooks.h"
#include "shell/identity.h"
#include "shell/pacing.h"
#include "script/system_variables.h"
#include "shell/input.h"
#include "shell/window_procedure.h"
#include "shell/windows.h"
#include "storage/pack_archive.h"

namespace qz {

namespace {

// Shell-private state of one run.
struct Shell {
    Platform* platform = nullptr;
    Options options;
    bool platform_ready = false;
    bool frame_limit_set = false;
    uint64_t frame_limit = 0;
    // The close message request_quit() posts to the main window.
    std::atomic<bool> close_posted{false};
    bool first_frame_done = false;
    InstanceLock product_lock, path_lock, folder_lock;
    ActivationListener listener;
    std::thread frame_thread;
    std::string start_folder;
    std::vector<std::string> relaunch_args;
};

Shell* g_shell = nullptr;

// Real-time measurements of a run for the state dump: when the first frame
// was presented (from the start of run_program), and how long the frame
// function worked per frame, its pacing wait left out.
struct FrameTiming {
    std::chrono::steady_clock::time_point run_start{};
    int64_t first_present_us = -1;
    // The same moment on the system's monotonic clock, so that a harness
    // that read that clock before starting the process can measure from
    // the process start.
    int64_t first_present_clock_us = -1;
    uint64_t frames = 0;
    int64_t total_us = 0;
    int64_t worst_us = 0;
    uint64_t worst_frame = 0;
};
FrameTiming g_timing;

int64_t micros_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t).count();
}

// Measures one call of the frame function, less the time spent pacing.
class FrameWorkTimer {
public:
    FrameWorkTimer() : start_(std::chrono::steady_clock::now()) {}
    ~FrameWorkTimer() {
        const int64_t us = micros_since(start_) - pacing_us_;
        std::lock_guard<std::mutex> lock(mutex());
        ++g_timing.frames;
        g_timing.total_us += us;
        if (us > g_timing.worst_us) {
            g_timing.worst_us = us;
            g_timing.worst_frame = runtime_state().frame_counter;
        }
    }
    void pacing(int64_t us) { pacing_us_ += us; }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }

private:
    std::chrono::steady_clock::time_point start_;
    int64_t pacing_us_ = 0;
};
// Set by SIGINT, SIGTERM and SIGHUP: the session asks the program to end.
volatile sig_atomic_t g_end_signal = 0;
static_assert(std::atomic<bool>::is_always_lock_free, "quit_requested is set from a signal handler");
extern "C" void on_end_signal(int) {
    g_end_signal = 1;
    // A script that never yields keeps the loop from pumping messages, so
    // the request also goes straight to the one-way quit flag, which the
    // scheduler polls after every instruction.
    runtime_state().quit_requested.store(true);
}

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_end_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// Requests from other instances to come to the front, seen in this run.
std::atomic<int> g_activation_requests{0};

Platform& plat() { return g_shell && g_shell->platform ? *g_shell->platform : platform(); }

// Texts of the runtime's own messages are written here in UTF-8 and handed
// on in Shift-JIS like every text of the runtime.
std::string sj(const char* utf8) { return utf8_to_cp932(utf8); }

int call(const std::function<int()>& hook) { return hook ? hook() : 0; }
void call(const std::function<void()>& hook) {
    if (hook) hook();
}

int show_box(const std::string& caption_sjis, const std::string& text_sjis,
             StandardButtons buttons = StandardButtons::Ok, MessageBoxIcon icon = MessageBoxIcon::None) {
    return plat().message_box(caption_sjis, text_sjis, buttons, icon);
}

std::string dirname_of(const std::string& path) {
    size_t p = path.rfind('/');
    if (p == std::string::npos) return ".";
    return p == 0 ? "/" : path.substr(0, p);
}

std::string basename_of(const std::string& path) {
    size_t p = path.rfind('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}

std::string absolute_from(const std::string& base, const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    return base + "/" + path;
}

// Folder in the source tree this file was compiled from (src/shell/).
std::string source_tree_root() {
    std::string f = __FILE__;
    if (f.empty() || f[0] != '/') return {};
    return dirname_of(dirname_of(dirname_of(f)));
}

}  // namespace

// Takes every waiting event; the quit message (the main window closing)
// clears `running`.
bool pump_window_messages() {
    Event e;
    while (plat().poll_event(e)) {
        if (e.type == EventType::ActivateRequested) ++g_activation_requests;
        dispatch_window_event(e);
    }
    if (g_end_signal) {
        // Ends like a quit message from the desktop session: no question.
        g_end_signal = 0;
        Event q;
        q.type = EventType::Quit;
        dispatch_window_event(q);
    }
    if (g_shell && g_shell->listener.poll()) {
        Event a;
        a.type = EventType::ActivateRequested;
        a.window = main_window_record().hwnd;
        ++g_activation_requests;
        dispatch_window_event(a);
    }
    // The frame thread's own pumps (the scripts' pause) take the window
    // events handed over to it.
    run_deferred_window_events();
    if (g_shell && g_shell->close_posted.exchange(false)) runtime_state().running = false;
    return runtime_state().running;
}

namespace {

void pump_messages() { pump_window_messages(); }

// ---- Start-up helpers -----------------------------------------------------

void measure_machine() {
    RuntimeState& s = runtime_state();
    // There is no Windows build number here; an unknown system counts as
    // new enough for everything, as the table's "other" row says.
    s.os_version_code = 255;
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1) n = 1;
    if (n > 255) n = 255;
    s.processor_count = static_cast<uint8_t>(n);
    int cap = s.thread_cap == 1 ? 1 : 4;
    s.worker_thread_count = static_cast<uint8_t>(std::min<long>(cap, std::max<long>(n, 1)));
    DisplayInfo d = plat().primary_display();
    s.screen_width = d.width;
    s.screen_height = d.height;
    s.screen_bits = d.bits;
    s.screen_refresh = d.refresh < 60 ? -1 : d.refresh;
}

// Looks for the configuration tool next to the game, then next to the
// runtime, and starts it with "/qzcfg".
void start_configuration_tool() {
    RuntimeState& s = runtime_state();
    FileSystem& fs = plat().files();
    const char* name = "エンジン設定";
    std::vector<std::string> candidates = {s.module_folder_native + "/" + name,
                                           dirname_of(s.program_file_native) + "/" + name};
    for (const std::string& c : candidates) {
        if (fs.is_regular_file(c) && ::access(c.c_str(), X_OK) == 0) {
            if (plat().processes().launch(c, {"/qzcfg"}, s.module_folder_native) > 0) return;
        }
    }
    // Without a tool of the game's own, the runtime's: qzcfg beside the
    // runtime. It talks to the player on the terminal, so the runtime
    // waits for it instead of leaving it behind in the background.
    const std::string own = dirname_of(s.program_file_native) + "/qzcfg";
    if (fs.is_regular_file(own) && ::access(own.c_str(), X_OK) == 0) {
        ChildProcess tool;
        if (tool.start(own, {"/qzcfg"}, s.module_folder_native)) {
            tool.wait();
            return;
        }
    }
    show_box(sj("エラー"), sj("設定ツール「エンジン設定」が見つかりません。"), StandardButtons::Ok, MessageBoxIcon::Error);
}

void show_licence() {
    // Shown in a box when there is a display, and always on stdout so that
    // the text can be read and copied from a terminal.
    std::fputs(licence_text().c_str(), stdout);
    std::fflush(stdout);
    if (g_shell->platform_ready) show_box(kLicenceCaption, licence_text(), StandardButtons::Ok, MessageBoxIcon::Information);
}

// Initialisation step 18: the drawing surface of the main window.
bool size_main_surface() {
    RuntimeState& s = runtime_state();
    WindowRecord& w = main_window_record();
    if (w.logical_width < 1 || w.logical_height < 1) {
        // A configuration without a usable size gets the default one.
        w.logical_width = 640;
        w.logical_height = 480;
    }
    if (s.screen_saver_mode && s.screen_width > 0 && s.screen_height > 0) {
        w.logical_width = s.screen_width;
        w.logical_height = s.screen_height;
    }
    int sw = w.logical_width, sh = w.logical_height;
    if (s.screen_width > 0 && s.screen_height > 0 && (sw > s.screen_width || sh > s.screen_height)) {
        sw = s.screen_width / 2;
        sh = s.screen_height / 2;
    }
    // The height is bounded as well as the width: the size comes from a
    // game file, and a huge height would exhaust memory before any check.
    if (sw > kMaxSurfaceSize || sh > kMaxSurfaceSize) {
        std::string text = format_message(sj("ＣＧサイズが大きすぎます。X=%d, Y=%d"), {ReportArg(sw), ReportArg(sh)});
        show_box("", text);
        report_error(100010, true, {sw, sh});
        return false;
    }
    if (!allocate_frame_buffer(w, sw, sh)) {
        report_error(104030, true, {"main window", sw, sh});
        return false;
    }
    return true;
}

bool create_main_window() {
    RuntimeState& s = runtime_state();
    WindowRecord& w = main_window_record();
    if (w.window_title.empty()) w.window_title = "qzrun";
    w.class_name = s.window_class_name;
    WindowDesc d;
    d.title = w.window_title;
    d.client_width = w.surface_width;
    d.client_height = w.surface_height;
    d.resizable = w.sizing_border && w.framed;
    d.borderless = !w.framed;
    // A borderless main window is a tool window; only a screen saver stays
    // above everything.
    d.tool_window = !w.framed;
    d.topmost = w.framed && s.screen_saver_mode;
    d.visible = !w.show_on_first_frame;
    d.centred = true;
    d.class_name = w.class_name;
    WindowId id = g_shell->platform_ready ? plat().create_window(d) : 0;
    if (id == 0) {
        if (!plat().last_error().empty())
            std::fprintf(stderr, "qzrun: cannot open the main window: %s%s\n", plat().last_error().c_str(),
                         g_shell->platform_ready ? "" : " (without a display, use --headless)");
        show_box(sj("エラー"), sj("ウィンドウが生成できませんでした。"), StandardButtons::Ok, MessageBoxIcon::Error);
        return false;
    }
    w.hwnd = id;
    w.existence = 1;
    w.class_registered = true;
    w.window_shown = d.visible ? 1 : 0;
    w.client_width = w.accepted_client_width = d.client_width;
    w.client_height = w.accepted_client_height = d.client_height;
    w.is_active = plat().is_window_active(id);
    plat().set_main_window(id);
    plat().show_cursor(false);
    plat().show_cursor(true);
    locate_monitor();
    if (d.resizable) update_size_limits();
    return true;
}

// The initialisation sequence. 0 = run the main loop.
int initialise() {
    RuntimeState& s = runtime_state();
    ShellHooks& h = shell_hooks();
    auto fail = [&](int code = kExitStartupFailed) {
        s.exit_code = code;
        return 1;
    };
    // A step fails when its hook says so, and also when it reported a fatal
    // error without failing (a variable whose initial value cannot be
    // computed, say): nothing after it may run. A quit asked for by a
    // signal is no failure; the main loop ends at once then.
    const size_t fatal_before = fatal_report_count();
    auto failed = [&](int rc) { return rc != 0 || fatal_report_count() != fatal_before; };

    // 1. The command line: the program name and up to eight arguments.
    s.arguments[0] = utf8_to_cp932(s.program_file_native);
    s.argument_count = 0;
    for (const std::string& a : g_shell->options.game_arguments) {
        if (s.argument_count >= kMaxArguments) break;
        s.arguments[++s.argument_count] = utf8_to_cp932(a);
    }
    // 2-3.
    if (failed(call(h.load_user_config))) return fail();
    if (failed(call(h.choose_kernels))) return fail();
    // 4-5.
    measure_machine();
    if (s.os_version_code >= 1 && s.os_version_code <= 19) {
        show_box(sj("エラー"), sj("Windows95/NT3.5/NT4 では起動できません。"), StandardButtons::Ok, MessageBoxIcon::Error);
        return fail();
    }
    // 6.
    if (failed(call(h.build_fixed_tables))) return fail();
    // 7-8. The runtime's own switches end the program after their work.
    std::string first = to_lower_ascii_copy(s.arguments[1]);
    if (first == "/qzcfg") {
        start_configuration_tool();
        return 1;
    }
    if (first == "/info") {
        show_licence();
        return 1;
    }
    // 9.
    if (failed(call(h.load_pack_index))) return fail();
    // 10. From here the folder lock alone marks the running instance.
    if (!s.data_in_program_file) {
        auto r = g_shell->folder_lock.try_acquire(s.folder_mutex_name);
        if (r == InstanceLock::Result::HeldByOther) {
            activate_other_instance(s.window_class_name);
            return 1;
        }
        if (r == InstanceLock::Result::Error)
            std::fprintf(stderr, "qzrun: no private lock folder; running without the single-instance check\n");
        g_shell->path_lock.release();
    }
    // 11. The working folder.
    s.project_folder = s.module_folder;
    s.project_folder_native = s.module_folder_native;
    if (!s.data_in_program_file && failed(call(h.compiler_link))) return fail();
    if (!s.project_folder_native.empty()) plat().files().set_current_folder(s.project_folder_native);
    // 12.
    if (failed(call(h.init_expression_tables))) return fail();
    // 13. A folder we cannot write to keeps its saves elsewhere.
    s.save_folder_read_only = !plat().files().can_create_temporary_file(s.project_folder_native);
    // 15. The window records exist from here.
    reset_window_records();
    // 16.
    if (failed(call(h.load_compiled_config))) return fail();
    // 18-19.
    if (!size_main_surface()) return fail();
    if (!create_main_window()) return fail();
    if (!g_shell->listener.open(s.window_class_name))
        std::fprintf(stderr, "qzrun: other instances cannot bring this window forward\n");
    // 20.
    if (failed(call(h.create_menu_strip))) return fail();
    if (failed(call(h.create_named_trees))) return fail();
    call(h.init_sound);  // failure leaves sound off
    call(h.detect_joysticks);
    call(h.store_start_time);
    // 21-22.
    if (failed(call(h.choose_renderer))) return fail();
    if (s.gpu_forced || s.gpu_requested) call(h.write_environment_report);
    // 23.
    if (failed(call(h.load_script_set_and_start_system))) {
        request_quit_flag();
        return fail();
    }
    // 24.
    if (failed(call(h.start_threads))) return fail();
    // 25. The frame thread paces itself from here on, so its clock starts
    // before it does.
    if (s.frame_thread_mode) {
        start_frame_clock(s, plat().now_ms());
        g_shell->frame_thread = std::thread([] {
            {
                std::lock_guard<std::recursive_mutex> lock(global_lock());
                runtime_state().frame_thread_state = 0;
            }
            while (frame_function() == 0) {
            }
            request_quit();
            std::lock_guard<std::recursive_mutex> lock(global_lock());
            runtime_state().frame_thread_state = 1;
        });
    }
    // 26. After a real mode change the display needs a moment to settle.
    if (call(h.set_initial_screen_mode) == 1) {
        plat().show_window(main_window_record().hwnd, true);
        uint32_t start = plat().now_ms();
        while (plat().now_ms() - start < 1500) plat().sleep_ms(1);
    }
    // 27.
    uint32_t now = plat().now_ms();
    s.script_timers.fill(now);
    call(h.start_script_timers);
    // 28.
    if (s.gpu_forced || s.gpu_requested) {
        int r = call(h.create_gpu_device);
        if (r == 1 || r == -1) {
            s.gpu_forced = false;
            s.gpu_requested = false;
            call(h.fall_back_to_cpu_drawing);
            if (r == -1) {
                request_quit_flag();
                return fail();
            }
            show_box("", sj("GPU描画が出来ませんでした。CPU描画に移行します。"));
        }
    }
    if (failed(0)) return fail();
    if (!s.frame_thread_mode) start_frame_clock(s, plat().now_ms());
    return 0;
}

void main_loop() {
    RuntimeState& s = runtime_state();
    ShellHooks& h = shell_hooks();
    pump_messages();
    while (s.running) {
        if (s.quit_requested) {
            // Whoever set the one-way flag (a fatal error, a signal, the
            // frame thread), the main window now closes without a question,
            // which ends the loop.
            request_quit();
            plat().sleep_ms(1);
        } else {
            call(h.sample_input);
            if (s.frame_thread_mode) {
                plat().sleep_ms(1);
            } else if (frame_function() != 0) {
                request_quit();
            }
        }
        pump_messages();
    }
}

// Shutdown step 1: the threads that may still touch the state end first,
// so that the state dump sees a still world.
void stop_threads() {
    RuntimeState& s = runtime_state();
    // Threads end once they see quit_requested, so it is set before the
    // waits (it is one-way and the program is ending anyway).
    s.quit_requested = true;
    call(shell_hooks().wait_sound_tree_thread);
    if (g_shell->frame_thread.joinable()) {
        for (;;) {
            {
                std::lock_guard<std::recursive_mutex> lock(global_lock());
                if (s.frame_thread_state != 0) break;
            }
            ::usleep(1000);
        }
        g_shell->frame_thread.join();
    }
}

// Shutdown steps 2 to 6.
void shutdown() {
    ShellHooks& h = shell_hooks();
    call(h.stop_worker_threads);
    call(h.release_plugin_and_gpu);
    call(h.stop_sound_and_movies);
    call(h.restore_screen_mode);
    if (g_shell->platform_ready) plat().show_cursor(true);
    call(h.free_save_blocks);
    for (auto& r : window_records()) {
        if (r.hwnd) plat().destroy_window(r.hwnd);
        r.hwnd = 0;
        r.existence = -1;
    }
    plat().set_main_window(0);
    call(h.unload_libraries);
}

void write_state_dump() {
    const Options& o = g_shell->options;
    if (!o.dump_state.empty() && !write_state_dump_file(o.dump_state)) {
        std::fprintf(stderr, "qzrun: cannot write the state dump %s\n", o.dump_state.c_str());
        if (runtime_state().exit_code == 0) runtime_state().exit_code = kExitStartupFailed;
    }
}

// Writes window `index`'s last frame as PNG; false after a message.
bool write_window_screenshot(int index, const std::string& file) {
    WindowRecord& w = window_records()[static_cast<size_t>(index)];
    Image captured;
    bool have = w.hwnd && plat().last_presented_frame(w.hwnd, captured);
    SurfaceView view = have ? captured.view() : w.surface();
    std::string error;
    if (!view.pixels || !write_png_rgb(file, view, &error)) {
        std::fprintf(stderr, "qzrun: cannot write the screenshot %s: %s\n", file.c_str(),
                     view.pixels ? error.c_str()
                                 : (index == 0 ? "the main window was never created"
                                               : "that window was never opened, or has been closed"));
        return false;
    }
    return true;
}

void write_outputs() {
    const Options& o = g_shell->options;
    bool ok = true;
    if (!o.screenshot.empty()) ok = write_window_screenshot(0, o.screenshot) && ok;
    for (const auto& [index, file] : o.window_screenshots) ok = write_window_screenshot(index, file) && ok;
    if (!ok && runtime_state().exit_code == 0) runtime_state().exit_code = 1;
    write_state_dump();
}

void release_locks() {
    g_shell->listener.close();
    g_shell->product_lock.release();
    g_shell->path_lock.release();
    g_shell->folder_lock.release();
}

void relaunch() {
    RuntimeState& s = runtime_state();
    if (s.program_file_native.empty()) return;
    int pid = plat().processes().launch(s.program_file_native, g_shell->relaunch_args, g_shell->start_folder);
    if (pid < 0) std::fprintf(stderr, "qzrun: cannot start the program again\n");
}

// Screen-saver switches; true when the program ends here.
bool handle_screen_saver_switches() {
    RuntimeState& s = runtime_state();
    const std::string& a = s.arguments[1];
    if (a.empty()) {
        show_box(sj("情報"), sj("スクリーンセーバー\n\nVersion 1.00"), StandardButtons::Ok, MessageBoxIcon::Information);
        return true;
    }
    if (a.size() < 2 || (a[0] != '/' && a[0] != '-')) return false;
    char c = static_cast<char>(a[1] | 0x20);
    if (c == 'c') {
        show_box(sj("情報"), sj("スクリーンセーバー\n\nVersion 1.00"), StandardButtons::Ok, MessageBoxIcon::Information);
        return true;
    }
    // There is no preview parent window to draw into on this platform, and
    // passwords are the desktop's business: both end at once.
    return c == 'p' || c == 'a';
}

}  // namespace

const Options& current_options() {
    static const Options defaults;
    return g_shell ? g_shell->options : defaults;
}

void request_quit() {
    runtime_state().quit_requested = true;
    if (g_shell) g_shell->close_posted = true;
}

bool activate_other_instance(const std::string& window_class_name) {
    return request_activation(window_class_name);
}

int frame_function() {
    RuntimeState& s = runtime_state();
    ShellHooks& h = shell_hooks();
    // "--frames N": no frame past the N-th ("--frames 0" runs none).
    if (g_shell && g_shell->frame_limit_set && s.frame_counter >= g_shell->frame_limit) {
        s.quit_requested = true;
        return 1;
    }
    FrameWorkTimer timer;
    // 1-2.
    ++s.frame_counter;
    plat().note_frame(s.frame_counter);
    if (s.frame_counter == 2) call(h.second_frame);
    if (s.close_question_open) return 0;
    if (s.quit_requested) return 1;
    // 4.
    call(h.input_step);
    // 5. Scheduler passes, repeated while a command asks for another.
    if (h.run_frame_passes) {
        if (h.run_frame_passes() != 0 || s.quit_requested) {
            s.quit_requested = true;
            return 1;
        }
    } else do {
        s.further_pass_requested = 0;
        ++s.scheduler_pass_counter;
        int r = call(h.run_scheduler_pass);
        if (r != 0 || s.quit_requested) {
            s.quit_requested = true;
            return 1;
        }
    } while (s.further_pass_requested != 0);
    // 6.
    call(h.update_layers);
    // 7.
    bool draw = !s.skip_draw_this && !(h.movie_owns_screen && h.movie_owns_screen());
    auto& records = window_records();
    if (draw && h.prepare_window) {
        for (int i = 0; i < kWindowCount; ++i)
            if (records[i].hwnd && h.prepare_window(i) != 0) return 1;
    }
    // 8.
    if (g_shell && !g_shell->first_frame_done) {
        g_shell->first_frame_done = true;
        WindowRecord& w = main_window_record();
        if (w.show_on_first_frame && w.hwnd) {
            plat().show_window(w.hwnd, true);
            w.window_shown = 1;
            w.is_active = plat().is_window_active(w.hwnd);
        }
    }
    // 9.
    const auto pacing_start = std::chrono::steady_clock::now();
    s.skip_draw_next = frame_pacing(s, plat().clock(), h.plugin_pacing_step) != 0;
    timer.pacing(micros_since(pacing_start));
    // 10-11.
    if (h.plugin_needs_redraw) h.plugin_needs_redraw();
    call(h.update_menu_strip);
    // 12.
    if (draw) {
        for (int i = 0; i < kWindowCount; ++i) {
            WindowRecord& r = records[i];
            if (!r.hwnd) continue;
            int rc = h.present_window ? h.present_window(i)
                                      : (r.frame_buffer.empty() ? 0 : plat().present(r.hwnd, r.surface()));
            if (rc != 0) return 1;
        }
        ++s.draws_this_second;
        call(h.reset_dirty);
        if (g_timing.first_present_us < 0) {
            std::lock_guard<std::mutex> lock(FrameWorkTimer::mutex());
            g_timing.first_present_us = micros_since(g_timing.run_start);
            g_timing.first_present_clock_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                                  std::chrono::steady_clock::now().time_since_epoch())
                                                  .count();
        }
    }
    // 13.
    call(h.popup_menu);
    // 14.
    s.skip_draw_this = s.skip_draw_next;
    if (g_shell && g_shell->frame_limit_set && s.frame_counter >= g_shell->frame_limit) s.quit_requested = true;
    return s.quit_requested ? 1 : 0;
}

std::vector<std::string> demo_folder_candidates() {
    std::vector<std::string> out;
    if (const char* env = std::getenv("QZRUN_DEMO_DIR"); env && *env) out.push_back(env);
    FileSystem fs;
    std::string exe = fs.executable_path();
    if (!exe.empty()) {
        std::string dir = dirname_of(exe);
        out.push_back(dir + "/../demo/game");              // build tree: build/bin/qzrun -> build/demo/game
        out.push_back(dir + "/../share/qzrun/demo/game");  // installed: bin/qzrun -> share/qzrun/demo/game
        out.push_back(dir + "/../../demo/game");           // source tree next to the build folder
    }
    std::string src = source_tree_root();
    if (!src.empty()) out.push_back(src + "/demo/game");
    return out;
}

std::string find_game_folder(const Options& o, std::string& error) {
    FileSystem fs;
    if (!o.game_folder.empty()) {
        std::string c = fs.canonical_path(o.game_folder);
        if (c.empty()) {
            error = "game folder not found: " + o.game_folder;
            return {};
        }
        if (!fs.is_directory(c)) {
            error = "not a folder: " + o.game_folder;
            return {};
        }
        return c;
    }
    std::string exe = fs.executable_path();
    // A single-file game carries its archive: it plays itself, with its own
    // folder as the game folder (a damaged block is reported by start-up).
    EmbeddedPackInfo appended;
    if (!exe.empty() && read_embedded_pack_info(exe, appended) != 0) return dirname_of(exe);
    if (!exe.empty() && fs.is_directory(dirname_of(exe) + "/qzbin")) return dirname_of(exe);
    for (const std::string& c : demo_folder_candidates()) {
        if (fs.is_directory(c)) return fs.canonical_path(c);
    }
    error = "no game folder given, and the bundled demo was not found (set QZRUN_DEMO_DIR)";
    return {};
}

void register_shell_state_sections() {
    register_state_section("frame_counter", [](JsonWriter& w) { w.value(runtime_state().frame_counter); });
    register_state_section("scheduler_pass_counter",
                           [](JsonWriter& w) { w.value(runtime_state().scheduler_pass_counter); });
    register_state_section("frame_rate", [](JsonWriter& w) {
        RuntimeState& s = runtime_state();
        w.begin_object();
        w.member("target", s.frame_rate);
        w.member("skip_allowed", s.frame_skip_allowed);
        w.member("frames_last_second", s.frames_last_second);
        w.member("draws_last_second", s.draws_last_second);
        w.member("frame_time", s.frame_time);
        w.end_object();
    });
    // Real time, so it differs from run to run: for measuring, never for
    // comparing dumps.
    register_state_section("timing", [](JsonWriter& w) {
        std::lock_guard<std::mutex> lock(FrameWorkTimer::mutex());
        w.begin_object();
        w.member("first_present_ms", g_timing.first_present_us < 0 ? -1.0 : g_timing.first_present_us / 1000.0);
        w.member("first_present_clock_ms",
                 g_timing.first_present_clock_us < 0 ? -1.0 : g_timing.first_present_clock_us / 1000.0);
        w.member("frames_timed", g_timing.frames);
        w.member("frame_work_mean_ms",
                 g_timing.frames ? double(g_timing.total_us) / double(g_timing.frames) / 1000.0 : 0.0);
        w.member("frame_work_worst_ms", g_timing.worst_us / 1000.0);
        w.member("worst_frame", g_timing.worst_frame);
        w.end_object();
    });
    register_state_section("windows", [](JsonWriter& w) {
        w.begin_array();
        for (const WindowRecord& r : window_records()) {
            if (r.existence != 1) continue;
            w.begin_object();
            w.member("index", r.window_index);
            w.key("title");
            w.value_sjis(r.window_title);
            w.key("class_name");
            w.value_sjis(r.class_name);
            w.member("logical_width", r.logical_width);
            w.member("logical_height", r.logical_height);
            w.member("client_width", r.client_width);
            w.member("client_height", r.client_height);
            w.member("surface_width", r.surface_width);
            w.member("surface_height", r.surface_height);
            w.member("image_offset_x", r.image_offset_x);
            w.member("image_offset_y", r.image_offset_y);
            const WindowGeometry g = r.hwnd ? plat().window_geometry(r.hwnd) : WindowGeometry{};
            w.member("x", g.x - g.frame_left);
            w.member("y", g.y - g.frame_top);
            w.member("shown", r.window_shown >= 1);
            w.member("active", r.is_active);
            w.member("full_screen", r.full_screen);
            w.member("maximized", r.maximized);
            w.member("minimized", r.minimized);
            w.member("alpha", r.window_alpha);
            w.member("close_mode", r.close_mode);
            w.member("maximize_allowed", r.maximize_allowed);
            w.member("minimize_allowed", r.minimize_allowed);
            w.member("z_order", r.z_order);
            w.key("display_set");
            w.value_sjis(r.display_set);
            w.key("menu");
            w.value_sjis(r.menu_path);
            w.key("shape_layer");
            w.value_sjis(r.shape_layer);
            w.key("drag_layer");
            w.value_sjis(r.drag_layer);
            w.member("cursor_x", r.cursor_x);
            w.member("cursor_y", r.cursor_y);
            w.member("cursor_outside", r.cursor_outside);
            w.end_object();
        }
        w.end_array();
    });
    register_state_section("input", [](JsonWriter& w) {
        const InputSwitches& sw = input_switches();
        const InputCounters& in = input_counters();
        w.begin_object();
        w.member("keyboard", sw.keyboard);
        w.member("joystick", sw.joystick);
        w.member("mouse", sw.mouse);
        w.member("active_window", active_window_index());
        w.member("dragged_window", dragged_window());
        w.member("last_key", static_cast<int64_t>(in.last_key));
        w.member("last_mouse_button", static_cast<int64_t>(in.last_mouse_button));
        // Every key that has been pressed: its counter and press count.
        w.key("keys");
        w.begin_array();
        for (int i = 0; i < kKeyIndexCount; ++i) {
            if (in.press_count[static_cast<size_t>(i)] == 0) continue;
            w.begin_object();
            w.member("index", i);
            w.member("counter", in.key_counter[static_cast<size_t>(i)]);
            w.member("presses", in.press_count[static_cast<size_t>(i)]);
            w.end_object();
        }
        w.end_array();
        w.end_object();
    });
    register_state_section("instance", [](JsonWriter& w) {
        RuntimeState& s = runtime_state();
        w.begin_object();
        w.key("module_path");
        w.value_sjis(s.module_path);
        w.key("module_folder");
        w.value_sjis(s.module_folder);
        w.key("window_class_name");
        w.value_sjis(s.window_class_name);
        w.key("folder_mutex_name");
        w.value_sjis(s.folder_mutex_name);
        w.member("argument_count", s.argument_count);
        w.key("arguments");
        w.begin_array();
        for (int i = 1; i <= s.argument_count; ++i) w.value_sjis(s.arguments[static_cast<size_t>(i)]);
        w.end_array();
        w.member("activation_requests", g_activation_requests.load());
        w.member("processor_count", static_cast<int>(s.processor_count));
        w.member("worker_thread_count", static_cast<int>(s.worker_thread_count));
        w.member("screen_width", s.screen_width);
        w.member("screen_height", s.screen_height);
        w.member("save_folder_read_only", s.save_folder_read_only);
        w.end_object();
    });
    register_state_placeholder("variables", [](JsonWriter& w) {
        w.begin_object();
        w.end_object();
    });
    for (const char* name : {"tasks", "layers", "sounds", "errors"}) {
        register_state_placeholder(name, [](JsonWriter& w) {
            w.begin_array();
            w.end_array();
        });
    }
}

int run_program(const Options& options, Platform& p, const std::vector<std::string>& args) {
    RuntimeState& s = runtime_state();
    Shell shell;
    g_shell = &shell;
    g_timing = FrameTiming{};
    g_timing.run_start = std::chrono::steady_clock::now();
    shell.platform = &p;
    shell.options = options;
    set_platform(&p);
    // However the run ends, the display connection is closed and the
    // backend stops being the active one.
    struct Reset {
        Shell& shell;
        ~Reset() {
            if (shell.platform_ready) shell.platform->shutdown();
            set_platform(nullptr);
            g_shell = nullptr;
        }
    } reset{shell};

    FileSystem& fs = p.files();
    shell.start_folder = fs.current_folder();
    // Output and input files are named relative to where the user started
    // the program, not to the game folder that becomes the working folder.
    Options& o = shell.options;
    o.screenshot = absolute_from(shell.start_folder, o.screenshot);
    o.dump_state = absolute_from(shell.start_folder, o.dump_state);
    o.input_file = absolute_from(shell.start_folder, o.input_file);
    for (auto& shot : o.window_screenshots) shot.second = absolute_from(shell.start_folder, shot.second);
    shell.frame_limit_set = o.frames_given;
    shell.frame_limit = o.frames;

    register_shell_state_sections();
    // Every way out before the main loop still leaves the state dump the
    // user asked for, so that a script or CI job can see why.
    auto end_early = [&](int code) {
        s.exit_code = code;
        write_state_dump();
        release_locks();
        return code;
    };

    std::string error;
    std::string game = find_game_folder(o, error);
    if (game.empty()) {
        std::fprintf(stderr, "qzrun: %s\n", error.c_str());
        return end_early(kExitStartupFailed);
    }
    s.program_file_native = fs.executable_path();
    shell.relaunch_args = args;
    if (o.game_folder_index >= 0 && static_cast<size_t>(o.game_folder_index) < args.size())
        shell.relaunch_args[static_cast<size_t>(o.game_folder_index)] = game;

    install_signal_handlers();
    // Window events come from this thread's event pump.
    set_event_thread();
    clear_deferred_window_events();

    // 1. Only one instance starts at a time. Every game shares this lock,
    // so another game that is starting just now holds it for a moment: wait
    // a while for it rather than give up on the user's launch.
    bool product_lock_held_by_other =
        shell.product_lock.acquire_within("orvan1", kStartLockWaitMs) == InstanceLock::Result::HeldByOther;
    // 2. Names and folders.
    InstanceNames names = derive_instance_names(game, basename_of(s.program_file_native.empty() ? std::string("qzrun")
                                                                                               : s.program_file_native));
    s.module_path = names.module_path;
    s.module_folder = names.module_folder;
    s.window_class_name = names.window_class_name;
    s.folder_mutex_name = names.folder_mutex_name;
    s.module_folder_native = game;
    s.appdata_folder_native = fs.user_data_folder();
    s.documents_folder_native = fs.documents_folder();
    s.appdata_folder = native_to_sjis_path(s.appdata_folder_native);
    s.documents_folder = native_to_sjis_path(s.documents_folder_native);
    // 3. One instance per program path.
    if (shell.path_lock.try_acquire(s.window_class_name) == InstanceLock::Result::HeldByOther) {
        activate_other_instance(s.window_class_name);
        return end_early(kExitNormal);
    }
    if (product_lock_held_by_other) {
        // Not this game, but something that holds the start-up lock far
        // longer than a start takes: say so instead of ending silently.
        std::fprintf(stderr,
                     "qzrun: another game has held the start-up lock for %u ms (its lock file is in %s); "
                     "not started\n",
                     kStartLockWaitMs, lock_folder().c_str());
        return end_early(kExitStartupFailed);
    }
    shell.product_lock.release();
    // 4.
    fs.set_current_folder(game);
    // 5.
    if (call(shell_hooks().probe_program_data) < 0) {
        shell.platform_ready = p.init();
        show_box("", "FS");
        return end_early(kExitStartupFailed);
    }
    // 7. The display connection (the global lock exists already). Without a
    // display the switches below still work; the main window will not.
    shell.platform_ready = p.init();
    // Screenshots at exit need the windows' last frames; without one the
    // backend need not copy every frame.
    p.keep_presented_frames(!o.screenshot.empty() || !o.window_screenshots.empty());
    // 6. Screen-saver switches need the command-line copy.
    if (s.screen_saver_mode) {
        s.arguments[1] = o.game_arguments.empty() ? std::string() : utf8_to_cp932(o.game_arguments[0]);
        if (handle_screen_saver_switches()) return end_early(kExitNormal);
    }
    // 8-12.
    bool started = initialise() == 0;
    if (started) main_loop();
    stop_threads();
    if (started && s.exit_code == 0 && report_count() > 0 && (o.headless || fatal_report_count() > 0))
        s.exit_code = kExitScriptErrors;
    write_outputs();
    shutdown();
    release_locks();
    if (s.relaunch_on_exit) relaunch();
    return s.exit_code;
}

}  // namespace qz
