// Composition, presentation and the layer commands' view of the windows:
// the frame function's drawing steps, the worker pool's start and stop,
// and the window facts graphics reads (PresentTarget, the pointer for
// LAYER_GET).
#include <string_view>

#include "base/runtime_state.h"
#include "graphics/layer.h"
#include "graphics/layer_commands.h"
#include "graphics/presentation.h"
#include "graphics/workers.h"
#include "platform/platform.h"
#include "script/system_variables.h"
#include "shell/hooks.h"
#include "shell/windows.h"
#include "shell/wiring.h"

namespace qz {

namespace {

// The layer set at `path` (absolute), found without reporting anything: a
// window whose set went away simply shows nothing.
NamedNode* find_set_quietly(std::string_view path) {
    NamedNode* n = layer_root();
    if (!n || path.empty()) return nullptr;
    while (n && !path.empty()) {
        const size_t slash = path.find('/');
        const std::string_view name = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        NamedNode* c = n->first_child;
        while (c && !(c->is_folder && c->name == name)) c = c->next_sibling;
        n = c;
    }
    return n;
}

// Chains `extra` after whatever the hook already does.
void chain(std::function<int()>& hook, std::function<int()> extra) {
    if (!hook) {
        hook = std::move(extra);
        return;
    }
    hook = [first = hook, second = std::move(extra)] {
        const int rc = first();
        return rc != 0 ? rc : second();
    };
}
void chain(std::function<void()>& hook, std::function<void()> extra) {
    if (!hook) {
        hook = std::move(extra);
        return;
    }
    hook = [first = hook, second = std::move(extra)] {
        first();
        second();
    };
}

}  // namespace

PresentTarget present_target(int index) {
    PresentTarget t;
    if (index < 0 || index >= kWindowCount) return t;
    WindowRecord& r = window_records()[size_t(index)];
    t.index = index;
    t.window = r.hwnd;
    t.display_root = find_set_quietly(r.display_set);
    t.drawable = r.hwnd != 0 && r.existence == 1;
    t.full_screen = r.full_screen;
    t.maximized = r.maximized;
    t.scaling_mode = screen_settings().scaling_mode;
    if (r.hwnd) {
        const Point client = platform().client_size(r.hwnd);
        t.client_width = client.x;
        t.client_height = client.y;
    }
    if (index == 0) {
        t.surface_width = r.surface_width;
        t.surface_height = r.surface_height;
        t.frame_buffer = r.frame_buffer.data();
        t.frame_buffer_size = r.frame_buffer.size();
    } else {
        t.surface_width = r.logical_width;
        t.surface_height = r.logical_height;
    }
    return t;
}

int redraw_shell_window(int index) { return redraw_window(present_target(index)); }

void request_full_redraw_of(int index) {
    for (int i = 0; i < kWindowCount; ++i) {
        if (index >= 0 && i != index) continue;
        const PresentTarget t = present_target(i);
        if (Layer* root = layer_of(t.display_root)) {
            mark_fully_dirty(*root);
            root->changed = 1;
        }
    }
}

void install_graphics_hooks() {
    ShellHooks& h = shell_hooks();
    clear_capture_layer();
    reset_presentation_state();
    h.prepare_window = [](int index) { return compose_window(present_target(index)) == 0 ? 0 : 1; };
    // A picture the platform could not take is lost for one frame; the
    // game goes on.
    h.present_window = [](int index) {
        present_window(present_target(index));
        return 0;
    };
    // The pool has the worker count measured at start-up; the image
    // decoder's two halves go to two of its workers from then on.
    chain(h.start_threads, [] {
        start_workers(runtime_state().worker_thread_count);
        return 0;
    });
    chain(h.stop_worker_threads, [] { stop_workers(); });
    chain(h.fall_back_to_cpu_drawing, [] {
        RuntimeState& s = runtime_state();
        s.renderer_level = 0;
        s.bilinear_scaling = true;
    });

    layer_command_hooks().window_pointer = [](int window, WindowPointer& p) {
        if (window < 0 || window >= kWindowCount) return false;
        const WindowRecord& r = window_records()[size_t(window)];
        if (r.existence != 1) return false;
        p.width = r.logical_width;
        p.height = r.logical_height;
        // The cursor positions the input step keeps for each window
        // (system variables 126-135).
        const auto& cursor = input_counters().cursor;
        p.x = cursor[window == 0 ? 0 : size_t(1 + window)];
        p.y = cursor[window == 0 ? 5 : size_t(6 + window)];
        return true;
    };
}

}  // namespace qz
