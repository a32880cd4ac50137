/*
 * Turns desktop events into changes of the window records, and keeps each record's client size,
 * surface size and image offset in step with the real window. dispatch_window_event runs
 * window_procedure at once or, in frame-thread mode, queues the event for
 * run_deferred_window_events. Resizes and state changes only mark the record;
 * apply_pending_window_changes later compares it with the desktop. Changes asked for by the
 * program go through set_main_logical_size, set_window_client_size and set_full_screen, which fix
 * the client size first and derive the surface from it. set_event_thread must have run on the
 * event-receiving thread before deferral can work.
 */
#include "shell/window_procedure.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "base/report.h"
#include "base/runtime_state.h"
#include "base/sjis.h"
#include "script/arguments.h"
#include "script/system_variables.h"
#include "shell/hooks.h"
#include "shell/identity.h"
#include "shell/input.h"
#include "shell/shell.h"

namespace qz {

namespace {

// Until set_event_thread stores a real id, this equals no running thread, so on_event_thread() is
// false and events are handled directly.
std::thread::id g_event_thread;
// Guards g_deferred alone. It is not held while events are handled, so slow handling does not
// block the thread that queues them.
std::mutex g_deferred_mutex;
std::vector<Event> g_deferred;

// Longest dropped name kept, in bytes (the list's buffers hold 520 bytes and
// a NUL).
constexpr size_t kMaxDroppedName = 520;
constexpr size_t kMaxDroppedFiles = 65536;

// The literals here are UTF-8, while the message texts are passed on in code page 932.
std::string sj(const char* utf8) { return utf8_to_cp932(utf8); }

bool on_event_thread() { return std::this_thread::get_id() == g_event_thread; }

// In frame-thread mode the frames run on their own thread; window events
// then wait for it.
bool defer_events() { return runtime_state().frame_thread_mode && on_event_thread(); }

// Half the leftover space goes on each side: a 1440x1080 surface in a 1920x1080 client area gets
// offsets 240 and 0. Both sizes must already be final when this runs.
void centre_image(WindowRecord& r) {
    if (r.full_screen || r.maximized) {
        r.image_offset_x = (r.client_width - r.surface_width) / 2;
        r.image_offset_y = (r.client_height - r.surface_height) / 2;
    } else {
        r.image_offset_x = r.image_offset_y = 0;
    }
}

// The surface of the main window in its present state, for its client size.
Point main_surface_for_state(const WindowRecord& r) {
    const RuntimeState& s = runtime_state();
    const int configured = screen_settings().scaling_mode;
    // Full screen is tested first because both flags can be set: a maximised window that goes full
    // screen keeps its maximized flag.
    if (r.full_screen)
        return surface_size(r.logical_width, r.logical_height, r.client_width, r.client_height, configured, configured,
                            s.screen_width, s.screen_height, {r.surface_width, r.surface_height});
    if (r.maximized)
        return surface_size(r.logical_width, r.logical_height, r.client_width, r.client_height, 1, configured,
                            s.screen_width, s.screen_height, {r.surface_width, r.surface_height});
    return {r.client_width, r.client_height};
}

// The logical size as a windowed surface: half the screen when it is
// larger than the screen.
Point windowed_surface(int w, int h) {
    const RuntimeState& s = runtime_state();
    // One side too large is enough. On a 1920x1080 screen a logical 2560x1440 becomes 960x540,
    // while 1280x720 stays as it is. While the screen size is still unknown (zero) the logical
    // size is returned unchanged.
    if (s.screen_width > 0 && s.screen_height > 0 && (w > s.screen_width || h > s.screen_height))
        return {s.screen_width / 2, s.screen_height / 2};
    return {w, h};
}

void on_maximized(WindowRecord& r) {
    // Index plus one, so that window 0 is told apart from a zero byte. The notice is set even when
    // the maximise is refused below.
    system_texts().window_notice[0] = static_cast<uint8_t>(r.window_index + 1);
    if (!r.maximize_allowed) {
        // The maximized flag stays false here, so the return to normal is not taken for a restore.
        platform().set_window_state(r.hwnd, WindowState::Normal);
        return;
    }
    // sync_window calls this before it reads the new client size, so the record still holds the
    // windowed sizes to save. In full screen it holds the screen's size instead, which must not
    // overwrite them.
    if (r.window_index == 0 && !r.full_screen) {
        // A window without a sizing border gets one while maximised.
        if (!r.sizing_border && !r.temporary_sizing_border) {
            platform().set_resizable(r.hwnd, true);
            r.temporary_sizing_border = true;
        }
        r.saved_client_width = r.client_width;
        r.saved_client_height = r.client_height;
        r.saved_surface_width = r.surface_width;
        r.saved_surface_height = r.surface_height;
    }
    r.maximized = true;
}

void on_restored_from_maximized(WindowRecord& r) {
    r.maximized = false;
    if (r.window_index != 0) return;
    // The flag marks a border that was only lent by on_maximized; a window with a border of its
    // own keeps it.
    if (r.temporary_sizing_border) {
        platform().set_resizable(r.hwnd, false);
        r.temporary_sizing_border = false;
    }
    // Zero means nothing was saved. The accepted size is reset as well, so that the next drag is
    // measured from the windowed size and not from an older one.
    if (r.saved_client_width > 0 && r.saved_client_height > 0) {
        r.client_width = r.saved_client_width;
        r.client_height = r.saved_client_height;
        r.accepted_client_width = r.client_width;
        r.accepted_client_height = r.client_height;
        platform().set_client_size(r.hwnd, r.client_width, r.client_height);
    }
    request_full_redraw(r.window_index);
}

// Brings the record's state in line with the desktop's after it changed
// the window (maximise, minimise, restore, a drag of the frame).
void sync_window(WindowRecord& r) {
    // Existence 1 marks a live window; destroy_window_of sets it to -1.
    if (!r.hwnd || r.existence != 1) return;
    Platform& p = platform();
    const WindowState state = p.window_state(r.hwnd);
    // Both outcomes return before any size is read, so minimising does not shrink the surface.
    if (state == WindowState::Minimized && !r.minimized) {
        system_texts().window_notice[1] = static_cast<uint8_t>(r.window_index + 1);
        if (!r.minimize_allowed) {
            p.set_window_state(r.hwnd, WindowState::Normal);
        } else {
            r.minimized = true;
            r.is_active = false;
        }
        return;
    }
    if (state != WindowState::Minimized && r.minimized) r.minimized = false;
    // The state changes come before the size is read, since on_maximized saves the sizes the
    // record still holds.
    if (state == WindowState::Maximized && !r.maximized) on_maximized(r);
    if (state == WindowState::Normal && r.maximized) on_restored_from_maximized(r);
    // Gets here only when the record already said minimised; the sizes are left alone until the
    // window comes back.
    if (state == WindowState::Minimized) return;

    const Point client = p.client_size(r.hwnd);
    // An empty client area is ignored, and in full screen the size stays the one set_full_screen
    // took from the display.
    if (client.x > 0 && client.y > 0 && !r.full_screen) {
        r.client_width = client.x;
        r.client_height = client.y;
    }
    if (r.window_index == 0) {
        if (!r.full_screen && !r.maximized) {
            // The user dragged the frame: the edge opposite the dragged one
            // follows the aspect ratio, and the window stays on the screen.
            const Point asked{r.client_width, r.client_height};
            // With no accepted size yet, the asked size stands in for the old one, so neither edge
            // counts as dragged.
            const Point old{r.accepted_client_width > 0 ? r.accepted_client_width : asked.x,
                            r.accepted_client_height > 0 ? r.accepted_client_height : asked.y};
            const RuntimeState& s = runtime_state();
            Point fixed = asked;
            // Skipped only for a window without a sizing border whose size has not changed.
            if (r.sizing_border || r.temporary_sizing_border || asked.x != old.x || asked.y != old.y)
                fixed = keep_aspect(r.logical_width, r.logical_height, old, asked, s.screen_width, s.screen_height);
            if (fixed.x != asked.x || fixed.y != asked.y) p.set_client_size(r.hwnd, fixed.x, fixed.y);
            r.client_width = fixed.x;
            r.client_height = fixed.y;
            // The corrected size becomes the base that the next drag is compared with.
            r.accepted_client_width = fixed.x;
            r.accepted_client_height = fixed.y;
        }
        // The surface depends on the client size settled above, and the offsets depend on both, so
        // this order matters.
        const Point surface = main_surface_for_state(r);
        set_surface_size(r, surface.x, surface.y);
        centre_image(r);
    } else if (r.client_width > 0 && r.client_height > 0) {
        // A sub window's surface is simply its client area, with no aspect ratio or centring.
        set_surface_size(r, r.client_width, r.client_height);
    }
}

// The dropped names in Shift-JIS with '\' separators; a folder's name ends
// in '\'. Names the list cannot hold whole are left out rather than cut,
// since a cut name would name another file.
void store_dropped_files(const std::vector<std::string>& files) {
    // The list is built locally first, so that the file system is not queried while the global
    // lock is held.
    std::vector<std::string> names;
    FileSystem& fs = platform().files();
    for (const std::string& f : files) {
        if (names.size() >= kMaxDroppedFiles) break;
        std::string name = native_to_sjis_path(f);
        if (fs.is_directory(f) && (name.empty() || name.back() != '\\')) name.push_back('\\');
        // The added separator counts towards the length: a folder name of 520 bytes becomes 521
        // and is left out.
        if (name.empty() || name.size() > kMaxDroppedName) continue;
        names.push_back(std::move(name));
    }
    std::lock_guard<std::recursive_mutex> lock(global_lock());
    SystemTexts& st = system_texts();
    // Each drop replaces the list of the one before, even when no name was kept.
    st.dropped_files = std::move(names);
    st.dropped_count = static_cast<uint32_t>(st.dropped_files.size());
}

bool is_alt(int code) { return code == key::kAlt || code == key::kLeftAlt || code == key::kRightAlt; }

}  // namespace

void set_event_thread() { g_event_thread = std::this_thread::get_id(); }

void dispatch_window_event(const Event& e) {
    // Quit and ActivateRequested skip the queue, so quitting does not depend on the frame thread
    // emptying it.
    if (defer_events() && e.type != EventType::Quit && e.type != EventType::ActivateRequested) {
        std::lock_guard<std::mutex> lock(g_deferred_mutex);
        // A frame thread that has stopped taking events must not let them
        // pile up without end.
        if (g_deferred.size() < 65536) g_deferred.push_back(e);
        return;
    }
    window_procedure(e);
}

void run_deferred_window_events() {
    // On the event thread, or without frame-thread mode, there is nothing to fetch:
    // dispatch_window_event handles those events itself.
    if (on_event_thread() || !runtime_state().frame_thread_mode) return;
    std::vector<Event> events;
    {
        std::lock_guard<std::mutex> lock(g_deferred_mutex);
        // The swap keeps the lock short and the order of arrival intact. Events queued while these
        // are handled wait for the next call.
        events.swap(g_deferred);
    }
    for (const Event& e : events) window_procedure(e);
    // A backend that can deliver events to this thread (the headless one,
    // whose scripted input is keyed by frame) is asked directly, so that
    // its events arrive at their frame; SDL answers only its main thread.
    Event e;
    while (platform().poll_event(e)) window_procedure(e);
}

// Throws away waiting events unhandled. A quit cannot be lost this way, since it is never queued.
void clear_deferred_window_events() {
    std::lock_guard<std::mutex> lock(g_deferred_mutex);
    g_deferred.clear();
}

void window_procedure(const Event& e) {
    // Null when the event's window has no record, so the cases below test it before use.
    WindowRecord* r = find_window_record(e.window);
    switch (e.type) {
        case EventType::Quit:
            request_quit();
            break;
        case EventType::CloseRequested:
            // Null is allowed here; handle_close then takes the main window.
            handle_close(r);
            break;
        case EventType::Activated:
            if (r) {
                r->is_active = true;
                repaint_window(r->window_index);
            }
            break;
        case EventType::Deactivated:
            if (r) r->is_active = false;
            break;
        case EventType::ActivateRequested:
            if (main_window_record().hwnd) platform().raise_window(main_window_record().hwnd);
            break;
        case EventType::Exposed:
            if (r) repaint_window(r->window_index);
            break;
        case EventType::Minimized:
        case EventType::Maximized:
        case EventType::Restored:
        case EventType::Resized:
            // Looked at in the next input step, when every event of this
            // change has come (desktops send the new size and the new state
            // in either order).
            if (r) r->size_pending = true;
            break;
        case EventType::Moved:
            if (r && r->window_index == 0) locate_monitor();
            break;
        case EventType::KeyDown:
            // Alt+Enter switches the main window between a window and full
            // screen. Keys pressed with Alt held, Alt itself and F10 are the
            // system's keys, not the game's last key.
            if (e.code == key::kReturn && e.alt && !e.repeat && r && r->window_index == 0) {
                set_full_screen(!r->full_screen);
                break;
            }
            // kF1 + 9 is F10, as the function keys are numbered in a row.
            if (!e.alt && !is_alt(e.code) && e.code != key::kF1 + 9) input_counters().last_key = e.code;
            break;
        case EventType::MouseDown:
            input_counters().last_mouse_button = e.code;
            // The button is recorded above even without a window record, but a click needs one to
            // have a window index.
            if (e.code == key::kMouseLeft && r) note_left_button_down(r->window_index, e.x, e.y, e.clicks);
            break;
        case EventType::MouseMove:
            note_mouse_moved();
            break;
        case EventType::MouseWheel:
            note_wheel(e.wheel);
            break;
        case EventType::FilesDropped:
            store_dropped_files(e.files);
            break;
        default:
            break;
    }
    // The hook gets every event type, after the records were updated; for a closed sub window that
    // is after its destruction.
    if (shell_hooks().window_event) shell_hooks().window_event(e);
}

void apply_pending_window_changes() {
    for (WindowRecord& r : window_records()) {
        if (r.size_pending) {
            // The flags are cleared before the work, so a change marked during it is kept for the
            // next step. The size comes before the repaint, which then shows the new surface.
            r.size_pending = false;
            sync_window(r);
        }
        if (r.redraw_pending) {
            r.redraw_pending = false;
            repaint_window(r.window_index);
        }
    }
}

// Returns 0, or -1 with no window left open. The window starts hidden at the screen origin, and
// nothing here shows it.
int create_sub_window(WindowRecord& r) {
    Platform& p = platform();
    WindowDesc d;
    d.title = r.window_title.empty() ? std::string(" ") : r.window_title;
    // Only the real window is clamped: a logical width of 0 gives a client width of 1, while
    // logical_width itself keeps its value.
    d.client_width = std::clamp(r.logical_width, 1, kMaxSurfaceSize);
    d.client_height = std::clamp(r.logical_height, 1, kMaxSurfaceSize);
    d.resizable = false;
    d.centred = false;
    d.x = 0;
    d.y = 0;
    d.visible = false;
    d.class_name = r.class_name;
    const WindowId id = p.create_window(d);
    if (id == 0) return -1;
    r.hwnd = id;
    r.existence = 1;
    r.class_registered = true;
    r.client_width = d.client_width;
    r.client_height = d.client_height;
    r.full_screen = r.maximized = r.minimized = false;
    r.image_offset_x = r.image_offset_y = 0;
    // Without a frame buffer the window is taken down again, so that no record claims a live
    // window with nothing to draw from.
    if (!allocate_frame_buffer(r, d.client_width, d.client_height)) {
        report_error(104030, true, {"window", d.client_width, d.client_height});
        p.destroy_window(id);
        r.hwnd = 0;
        r.existence = -1;
        return -1;
    }
    return 0;
}

void destroy_window_of(WindowRecord& r) {
    if (r.hwnd) platform().destroy_window(r.hwnd);
    r.hwnd = 0;
    r.existence = -1;
    r.is_active = false;
    r.full_screen = r.maximized = r.minimized = false;
    // Swapping with an empty buffer gives the memory back, which clear() need not do.
    ZeroedBytes().swap(r.frame_buffer);
    r.surface_width = r.surface_height = 0;
}

int set_surface_size(WindowRecord& r, int width, int height) {
    // The buffer test matters after a release: equal sizes alone do not prove that there are
    // pixels.
    if (width == r.surface_width && height == r.surface_height && !r.frame_buffer.empty()) return 0;
    if (width > kMaxSurfaceSize || height > kMaxSurfaceSize) {
        std::string text = format_message(sj("ＣＧサイズが大きすぎます。X=%d, Y=%d"), {ReportArg(width), ReportArg(height)});
        platform().message_box("", text);
        report_error(100010, true, {width, height});
        return -1;
    }
    // An empty size counts as success and keeps the old buffer.
    if (width < 1 || height < 1) return 0;
    if (!allocate_frame_buffer(r, width, height)) {
        report_error(104030, true, {"frame buffer", width, height});
        return -1;
    }
    request_full_redraw(r.window_index);
    return 0;
}

int set_main_logical_size(int width, int height) {
    WindowRecord& r = main_window_record();
    if (width < 1 || height < 1) return 0;
    r.logical_width = width;
    r.logical_height = height;
    r.source_rect = {0, 0, width, height};
    // Range codes 26 and 27 check against the logical size.
    set_logical_screen_size(width, height);
    update_size_limits();
    // The window already fills its area, so only the surface is worked out again; a normal window
    // is itself resized below.
    if (r.full_screen || r.maximized) {
        const Point s = main_surface_for_state(r);
        if (set_surface_size(r, s.x, s.y) != 0) return -1;
        centre_image(r);
        // Needed even when the surface size did not change: set_surface_size then returns without
        // a redraw, yet the source rectangle is new.
        request_full_redraw(0);
        return 0;
    }
    const Point s = windowed_surface(width, height);
    return set_window_client_size(r, s.x, s.y);
}

int set_window_client_size(WindowRecord& r, int width, int height) {
    if (width < 1 || height < 1) return 0;
    // The desktop sets the main window's size in these states, so the request is ignored and
    // reported as success.
    if (r.window_index == 0 && (r.full_screen || r.maximized)) return 0;
    // Checked before any field is written, so a refused size leaves the record as it was.
    if (width > kMaxSurfaceSize || height > kMaxSurfaceSize) {
        std::string text = format_message(sj("ＣＧサイズが大きすぎます。X=%d, Y=%d"), {ReportArg(width), ReportArg(height)});
        platform().message_box("", text);
        report_error(100010, true, {width, height});
        return -1;
    }
    r.client_width = width;
    r.client_height = height;
    r.accepted_client_width = width;
    r.accepted_client_height = height;
    if (r.hwnd) platform().set_client_size(r.hwnd, width, height);
    if (set_surface_size(r, width, height) != 0) return -1;
    centre_image(r);
    // The resize the desktop reports back is the size asked for now.
    r.size_pending = false;
    return 0;
}

int reset_window_size() {
    WindowRecord& r = main_window_record();
    // Recorded before the early return, so it is set even when the size is left alone.
    system_texts().last_menu_command = 30001;
    if (r.full_screen || r.maximized) return 0;
    const Point s = windowed_surface(r.logical_width, r.logical_height);
    return set_window_client_size(r, s.x, s.y);
}

int set_full_screen(bool on) {
    WindowRecord& r = main_window_record();
    if (!r.hwnd || on == r.full_screen) return 0;
    Platform& p = platform();
    if (on) {
        // The window may have moved to another monitor, and the size taken below must be that
        // monitor's.
        locate_monitor();
        const DisplayInfo d = p.display_info(r.monitor_index);
        r.saved_client_width = r.client_width;
        r.saved_client_height = r.client_height;
        r.saved_surface_width = r.surface_width;
        r.saved_surface_height = r.surface_height;
        if (!p.set_fullscreen(r.hwnd, true)) {
            // The desktop refused: the window stays as it was.
            report_error(105210, false);
            return 0;
        }
        r.full_screen = true;
        r.client_width = d.width;
        r.client_height = d.height;
    } else {
        p.set_fullscreen(r.hwnd, false);
        r.full_screen = false;
        // The desktop is asked as well as the record, since the window may come back maximised
        // without the record knowing.
        if (r.maximized || p.window_state(r.hwnd) == WindowState::Maximized) {
            r.maximized = true;
            const Point c = p.client_size(r.hwnd);
            r.client_width = c.x;
            r.client_height = c.y;
        } else {
            // The size is derived from the logical size, so one the user had dragged before full
            // screen does not return.
            const Point s = windowed_surface(r.logical_width, r.logical_height);
            r.client_width = s.x;
            r.client_height = s.y;
            r.accepted_client_width = s.x;
            r.accepted_client_height = s.y;
            p.set_client_size(r.hwnd, s.x, s.y);
        }
    }
    const Point s = main_surface_for_state(r);
    if (set_surface_size(r, s.x, s.y) != 0) return -1;
    centre_image(r);
    request_full_redraw(0);
    if (!on) locate_monitor();
    return 0;
}

void locate_monitor() {
    WindowRecord& r = main_window_record();
    if (!r.hwnd) return;
    Platform& p = platform();
    r.monitor_index = p.window_display_index(r.hwnd);
    const DisplayInfo d = p.display_info(r.monitor_index);
    // A display that reports no size leaves the last known screen size in place.
    if (d.width > 0 && d.height > 0) {
        runtime_state().screen_width = d.width;
        runtime_state().screen_height = d.height;
    }
}

// Reads the stored logical size, so it must run after that has changed, as in
// set_main_logical_size.
void update_size_limits() {
    WindowRecord& r = main_window_record();
    if (!r.hwnd) return;
    const Point m = min_client_size(r.logical_width, r.logical_height);
    platform().set_minimum_client_size(r.hwnd, m.x, m.y);
    platform().set_aspect_hint(r.hwnd, r.logical_width, r.logical_height);
}

void repaint_window(int index) {
    WindowRecord* r = window_record(index);
    if (!r || !r->hwnd || r->existence != 1) return;
    // With the hook set, drawing is wholly its task; otherwise the frame buffer is shown as it
    // stands.
    if (shell_hooks().redraw_window) {
        shell_hooks().redraw_window(index);
        return;
    }
    if (!r->frame_buffer.empty()) platform().present(r->hwnd, r->surface());
}

// Does nothing while no hook is set.
void request_full_redraw(int index) {
    if (shell_hooks().request_full_redraw) shell_hooks().request_full_redraw(index);
}

void handle_close(WindowRecord* r) {
    RuntimeState& s = runtime_state();
    if (!r) r = &main_window_record();
    int mode = r->close_mode;
    // The main window cannot close on its own; mode 3 there means quit.
    if (r->window_index == 0 && mode == 3) mode = 2;
    if (mode == 0) {
        // Mode 0 leaves the window open and only notes that closing was asked for.
        system_texts().window_notice[2] = 1;
        return;
    }
    if (mode == 1) {
        const std::string caption = main_window_record().window_title;
        // Set just while the question is on screen, and cleared for either answer before the
        // function can return.
        s.close_question_open = true;
        const int answer = platform().message_box(caption, sj("終了します。よろしいですか？"), StandardButtons::YesNo,
                                                  MessageBoxIcon::Information);
        s.close_question_open = false;
        if (answer != kAnswerYes) return;
    }
    if (mode == 3) {
        // A sub window closes alone.
        destroy_window_of(*r);
        return;
    }
    // Reached by mode 2 and by a yes in mode 1, also for a sub window: closing it then ends the
    // whole program.
    request_quit();
}

}  // namespace qz
