#include "shell/input.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "base/named_tree.h"
#include "graphics/layer.h"
#include "script/arguments.h"
#include "script/scheduler.h"
#include "script/system_variables.h"
#include "shell/hooks.h"
#include "shell/window_procedure.h"

namespace qz {

namespace {

// The keyboard keys that make up key 0 ("any key").
constexpr std::array<uint8_t, 117> kTrackedKeys = [] {
    std::array<uint8_t, 117> k{};
    size_t n = 0;
    auto add = [&](int from, int to) {
        for (int c = from; c <= to; ++c) k[n++] = static_cast<uint8_t>(c);
    };
    add(8, 9);
    add(13, 13);
    add(16, 19);
    add(27, 27);
    add(32, 40);
    add(44, 57);
    add(65, 90);
    add(96, 135);
    add(144, 145);
    add(160, 165);
    add(186, 192);
    add(219, 222);
    add(226, 226);
    return k;
}();

struct InputState {
    std::array<uint8_t, kKeyIndexCount> state{};
    // 0 up, 2 down.
    std::array<uint8_t, kKeyIndexCount> phase{};
    InputSwitches switches;
    int active = -1;
    // Filled by the window procedure, taken by the input step.
    std::atomic<int> wheel_delta{0};
    std::atomic<int> mouse_moved{0};
    // A left press the input step has not looked at yet.
    bool press_pending = false;
    int press_window = 0, press_x = 0, press_y = 0, press_clicks = 1;
    // The drag in progress: window index + 1, and where in the client area
    // the window was taken.
    int drag_window = 0;
    int grab_x = 0, grab_y = 0;
    int joysticks = 0;
};

InputState g;

int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// The layer set a window shows, or null.
NamedNode* display_root_of(const WindowRecord& r) {
    if (r.display_set.empty() || !layer_root()) return nullptr;
    return find_node(layer_root(), r.display_set, kFindFolder);
}

// Whether a left press at logical (x, y) of window `r` lands on a pixel of
// its drag layer that is not black.
bool on_drag_layer(const WindowRecord& r, int64_t x, int64_t y) {
    if (r.drag_layer.empty() || !layer_root()) return false;
    std::string path = r.drag_layer;
    int kind = kFindLeaf;
    if (path.back() == '/') {
        path.pop_back();
        kind = kFindFolder;
    }
    NamedNode* node = find_node(layer_root(), path, kind);
    NamedNode* root = display_root_of(r);
    if (!node || !root) return false;
    // The layer's place in the window's picture: its position and every
    // layer set's between it and the window's layer set.
    int64_t ax = 0, ay = 0;
    const NamedNode* n = node;
    for (; n && n != root; n = n->parent) {
        const Layer* l = layer_of(n);
        if (!l) return false;
        ax += l->x;
        ay += l->y;
    }
    if (n != root) return false;
    const Layer* l = layer_of(node);
    if (!l || !l->pixels) return false;
    const int64_t px = x - ax, py = y - ay;
    if (px < 0 || py < 0 || px >= l->width || py >= l->height) return false;
    const uint8_t* p = l->pixels + (static_cast<size_t>(py) * static_cast<size_t>(l->width) + static_cast<size_t>(px)) * 4;
    return (p[0] | p[1] | p[2]) != 0;
}

// Window step 1-3: the active window, the keyboard state and the cursor.
void sample_devices() {
    auto& records = window_records();
    g.active = -1;
    for (int i = 0; i < kWindowCount; ++i) {
        if (records[static_cast<size_t>(i)].existence == 1 && records[static_cast<size_t>(i)].is_active) {
            g.active = i;
            break;
        }
    }
    if (g.active < 0) {
        // Nothing of ours is active: every key reads as released.
        std::fill(g.state.begin(), g.state.begin() + 1024, 0);
        return;
    }
    uint8_t keys[key::kKeyCount];
    platform().keyboard_state(keys);
    std::copy(keys, keys + key::kKeyCount, g.state.begin());
    // The wheel and the moved marker are set from the window messages.
    g.state[5] = g.state[6] = g.state[7] = 0;

    const Point screen = platform().cursor_screen_position();
    InputCounters& in = input_counters();
    for (int i = 0; i < kWindowCount; ++i) {
        WindowRecord& r = records[static_cast<size_t>(i)];
        CursorSample c;
        if (r.existence == 1 && r.hwnd) c = map_cursor(r, screen, platform().window_geometry(r.hwnd));
        r.cursor_x = c.x;
        r.cursor_y = c.y;
        r.cursor_outside = c.outside;
        r.cursor_far_outside = c.far_outside;
    }
    // Numbers 126/127 and 131/132 both read window 0.
    in.cursor[0] = in.cursor[1] = records[0].cursor_x;
    in.cursor[5] = in.cursor[6] = records[0].cursor_y;
    for (int i = 1; i < kWindowCount; ++i) {
        in.cursor[static_cast<size_t>(1 + i)] = records[static_cast<size_t>(i)].cursor_x;
        in.cursor[static_cast<size_t>(6 + i)] = records[static_cast<size_t>(i)].cursor_y;
    }
}

void sample_mouse() {
    const int wheel = g.wheel_delta.exchange(0);
    const int moved = g.mouse_moved.exchange(0);
    if (!g.switches.mouse || g.active < 0) return;
    const WindowRecord& r = window_records()[static_cast<size_t>(g.active)];
    static constexpr int kMouseKeys[] = {1, 2, 4, 5, 6, 7};
    if (r.cursor_far_outside) {
        // A button pressed out there does not register; one held while the
        // cursor left stays held.
        for (int k : kMouseKeys)
            if (input_counters().key_counter[static_cast<size_t>(k)] <= 0) g.state[static_cast<size_t>(k)] = 0;
    } else {
        if (wheel > 0) g.state[5] = 0x80;
        if (wheel < 0) g.state[6] = 0x80;
        g.state[7] = static_cast<uint8_t>(moved);
    }
    for (int k = 1; k <= 7; ++k) update_key(k);
}

void sample_keyboard() {
    if (!g.switches.keyboard) return;
    bool any = false;
    for (uint8_t k : kTrackedKeys) {
        update_key(k);
        any = any || (g.state[k] & 0x80);
    }
    g.state[0] = any ? 0x80 : 0;
    update_key(0);
}

void sample_joysticks() {
    if (!g.switches.joystick) return;
    // The backend follows devices plugged in later, so a pad connected
    // after the start works too.
    Platform& p = platform();
    const int count = std::min(p.joystick_count(), kMaxJoysticks);
    for (int j = 0; j < count; ++j) {
        JoystickState js;
        if (!p.read_joystick(j, js)) continue;
        const int base = kJoystickKeyBase + kJoystickKeyStride * j;
        g.state[static_cast<size_t>(base + 0)] = js.x < 0x7FFF ? 0x80 : 0;
        g.state[static_cast<size_t>(base + 1)] = js.x >= 0x8000 ? 0x80 : 0;
        g.state[static_cast<size_t>(base + 2)] = js.y < 0x7FFF ? 0x80 : 0;
        g.state[static_cast<size_t>(base + 3)] = js.y >= 0x8000 ? 0x80 : 0;
        for (int b = 0; b < 32; ++b)
            g.state[static_cast<size_t>(base + 4 + b)] = (js.buttons >> b) & 1u ? 0x80 : 0;
        for (int k = base; k < base + kJoystickKeyStride; ++k) update_key(k);
    }
}

// A left press on the drag layer starts dragging the window; while the
// button stays down the window follows the cursor.
void drag_step() {
    auto& records = window_records();
    if (g.press_pending) {
        g.press_pending = false;
        WindowRecord& r = records[static_cast<size_t>(g.press_window)];
        if (r.existence == 1 && r.hwnd && !r.full_screen && !r.maximized) {
            CursorSample c = map_cursor(r, {g.press_x, g.press_y}, WindowGeometry{0, 0, r.client_width, r.client_height});
            if (on_drag_layer(r, c.x, c.y)) {
                if (g.press_clicks >= 2 && screen_settings().title_double_click == 1) {
                    // The drag layer is the window's caption: a double click
                    // on it is the caption's double click.
                    system_texts().window_notice[3] = static_cast<uint8_t>(r.window_index + 1);
                } else {
                    g.drag_window = r.window_index + 1;
                    g.grab_x = g.press_x;
                    g.grab_y = g.press_y;
                }
            }
        }
    }
    if (g.drag_window == 0) return;
    WindowRecord& r = records[static_cast<size_t>(g.drag_window - 1)];
    uint8_t keys[key::kKeyCount];
    platform().keyboard_state(keys);
    if (r.existence != 1 || !r.hwnd || !(keys[key::kMouseLeft] & 0x80) || r.full_screen || r.maximized) {
        g.drag_window = 0;
        return;
    }
    const Point screen = platform().cursor_screen_position();
    const WindowGeometry geo = platform().window_geometry(r.hwnd);
    const int x = screen.x - g.grab_x, y = screen.y - g.grab_y;
    if (x != geo.x || y != geo.y) platform().set_window_position(r.hwnd, x, y);
}

}  // namespace

InputSwitches& input_switches() { return g.switches; }

void reset_input_state() {
    g.state.fill(0);
    g.phase.fill(0);
    g.switches = InputSwitches{};
    g.switches.joystick = screen_settings().joystick_enabled;
    g.active = -1;
    g.wheel_delta = 0;
    g.mouse_moved = 0;
    g.press_pending = false;
    g.drag_window = 0;
    g.joysticks = 0;
    InputCounters& in = input_counters();
    in.key_counter.fill(0);
    in.press_count.fill(0);
    in.key_down.fill(0);
    in.cursor.fill(0);
    in.last_key = 0;
    in.last_mouse_button = 0;
}

int detect_joysticks() {
    g.joysticks = std::min(platform().open_joysticks(), kMaxJoysticks);
    return g.joysticks;
}

uint8_t& key_state(int index) {
    static uint8_t none = 0;
    if (index < 0 || index >= kKeyIndexCount) return none = 0;
    return g.state[static_cast<size_t>(index)];
}

int active_window_index() { return g.active; }

int dragged_window() { return g.drag_window; }

void update_key(int index) {
    if (index < 0 || index >= kKeyIndexCount) return;
    const size_t i = static_cast<size_t>(index);
    InputCounters& in = input_counters();
    const bool now_down = (g.state[i] & 0x80) != 0;
    if (g.phase[i] == 0) {
        if (now_down) {
            in.key_counter[i] = 1;
            g.phase[i] = 2;
            ++in.press_count[i];
        } else {
            --in.key_counter[i];
        }
    } else {
        if (now_down) {
            ++in.key_counter[i];
        } else {
            in.key_counter[i] = -1;
            g.phase[i] = 0;
        }
    }
    in.key_down[i] = g.phase[i] == 2 ? 1 : 0;
}

CursorSample map_cursor(const WindowRecord& r, Point screen, const WindowGeometry& client) {
    CursorSample c;
    const int64_t cx = static_cast<int64_t>(screen.x) - client.x;
    const int64_t cy = static_cast<int64_t>(screen.y) - client.y;
    c.far_outside = cx < 0 || cy < 0 || cx >= client.width || cy >= client.height;
    if (r.window_index == 0 && r.surface_width > 0 && r.surface_height > 0) {
        // The picture sits at the image offset and is scaled from the
        // logical size to the surface size.
        c.x = floor_div((cx - r.image_offset_x) * r.logical_width, r.surface_width);
        c.y = floor_div((cy - r.image_offset_y) * r.logical_height, r.surface_height);
    } else {
        c.x = cx;
        c.y = cy;
    }
    c.outside = c.far_outside || c.x < 0 || c.y < 0 || c.x >= r.logical_width || c.y >= r.logical_height;
    return c;
}

void note_mouse_moved() { g.mouse_moved = 0x80; }

void note_wheel(int delta) {
    // The wheel message carries the delta as a signed 16-bit word.
    g.wheel_delta = std::clamp(delta, -32768, 32767);
}

void note_left_button_down(int index, int x, int y, int clicks) {
    if (index < 0 || index >= kWindowCount) return;
    g.press_pending = true;
    g.press_window = index;
    g.press_x = x;
    g.press_y = y;
    g.press_clicks = clicks;
}

void input_step() {
    // Window events handed over by the main thread (frame-thread mode).
    run_deferred_window_events();
    apply_pending_window_changes();
    sample_devices();
    sample_mouse();
    sample_keyboard();
    sample_joysticks();
    if (shell_hooks().cursor_auto_hide) shell_hooks().cursor_auto_hide();
    // A minimised window is not active.
    for (WindowRecord& r : window_records())
        if (r.minimized) r.is_active = false;
    update_pause_state();
    drag_step();
}

int INPUT_ENABLE() {
    if (fetch_arguments(50) != 0) return -1;
    const ArgumentSlots& a = argument_slots();
    if (int p = a.position(0)) g.switches.keyboard = a.arg_value[p] != 0;
    if (int p = a.position(1)) g.switches.joystick = a.arg_value[p] != 0;
    if (int p = a.position(2)) {
        const bool on = a.arg_value[p] != 0;
        // The cursor goes with the mouse.
        if (on != g.switches.mouse) platform().show_cursor(on);
        g.switches.mouse = on;
    }
    return 0;
}

}  // namespace qz
