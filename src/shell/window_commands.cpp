#include "shell/window_commands.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/named_tree.h"
#include "base/report.h"
#include "base/runtime_state.h"
#include "base/sjis.h"
#include "graphics/layer.h"
#include "script/arguments.h"
#include "script/scheduler.h"
#include "script/system_variables.h"
#include "script/variables.h"
#include "shell/hooks.h"
#include "shell/pacing.h"
#include "shell/shell.h"
#include "shell/window_procedure.h"
#include "shell/windows.h"

namespace qz {

namespace {

// A numeric argument applied to the current value with its assignment
// operator ('=', '+=', '-=', '*=', '/='; a division by 0 keeps the value).
int64_t with_operator(int64_t current, int position) {
    const ArgumentSlots& a = argument_slots();
    const int64_t v = a.arg_value[position];
    switch (a.arg_operator[position]) {
        case 1: return static_cast<int64_t>(static_cast<uint64_t>(current) + static_cast<uint64_t>(v));
        case 2: return static_cast<int64_t>(static_cast<uint64_t>(current) - static_cast<uint64_t>(v));
        case 3: return static_cast<int64_t>(static_cast<uint64_t>(current) * static_cast<uint64_t>(v));
        case 4:
            if (v == 0 || (v == -1 && current == INT64_MIN)) return current;
            return current / v;
        default: return v;
    }
}

int to_int(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

std::string sj(const char* utf8) { return utf8_to_cp932(utf8); }

// A title cut to 128 bytes, never inside a double-byte character; an
// empty title shows as " ".
std::string window_title_text(const std::string& text) {
    size_t n = 0;
    while (n < text.size()) {
        const size_t len = (is_sjis_lead(text[n]) && n + 1 < text.size()) ? 2 : 1;
        if (n + len > kMaxWindowTitle) break;
        n += len;
    }
    std::string t = text.substr(0, n);
    return t.empty() ? std::string(" ") : t;
}

// Resolves a layer path of a command against the current layer folder.
// Returns the node and the absolute path (with a trailing '/' for a layer
// set), or null; `error` is set when the name itself was refused (already
// reported).
NamedNode* find_command_layer(const std::string& name, bool want_folder, std::string& path, bool& error) {
    error = false;
    const int kind = resolve_path(path, name, current_layer_folder());
    if (kind < 0) {
        error = true;
        return nullptr;
    }
    if (!layer_root()) return nullptr;
    NamedNode* node = nullptr;
    if (want_folder || kind == 1) {
        node = find_node(layer_root(), path, kFindFolder);
        if (node) path += "/";
    } else {
        node = find_node(layer_root(), path, kFindLeaf);
    }
    return node;
}

void report_not_found(const std::string& name) { report_error_at(kErrLayerPathNotFound, true, {"WINDOW", name}); }

// The rectangles of every run of pixels that are not black, row by row.
// False when there are more than the window shape may take.
bool shape_from_layer(const Layer& l, std::vector<Rect>& rects) {
    rects.clear();
    if (!l.pixels) return true;
    for (int y = 0; y < l.height; ++y) {
        const uint8_t* row = l.pixels + static_cast<size_t>(y) * static_cast<size_t>(l.width) * 4;
        int x = 0;
        while (x < l.width) {
            while (x < l.width && (row[x * 4] | row[x * 4 + 1] | row[x * 4 + 2]) == 0) ++x;
            if (x >= l.width) break;
            const int start = x;
            while (x < l.width && (row[x * 4] | row[x * 4 + 1] | row[x * 4 + 2]) != 0) ++x;
            if (static_cast<int>(rects.size()) >= kMaxShapeRectangles) return false;
            rects.push_back({start, y, x - start, 1});
        }
    }
    return true;
}

// Stores a command's result into the argument's variable: a number or a
// text, by the store's type rules (a mismatch reports 101140).
int store_result(int position, int64_t number, const std::string* text = nullptr) {
    const ArgumentSlots& a = argument_slots();
    VariableStore& vars = variable_store();
    const int32_t var = a.arg_var[position];
    const int64_t element = a.arg_element[position];
    const StoreResult r = text ? vars.store_text(var, element, *text) : vars.store_int(var, element, number);
    return r == StoreResult::Failed ? -1 : 0;
}

// Resets the variable for a window that does not exist: 0, or an empty text.
int reset_result(int position) {
    const ArgumentSlots& a = argument_slots();
    VariableStore& vars = variable_store();
    const int32_t var = a.arg_var[position];
    const int64_t element = a.arg_element[position];
    StoreResult r;
    switch (vars.type(var)) {
        case VarType::Text: r = vars.store_text(var, element, ""); break;
        case VarType::Float: r = vars.store_float(var, element, 0.0); break;
        default: r = vars.store_int(var, element, 0); break;
    }
    return r == StoreResult::Failed ? -1 : 0;
}

// Shows the layer set `name` in window `r` (WINDOW parameter 21).
int set_display_set(WindowRecord& r, const std::string& name) {
    std::string path;
    bool error = false;
    NamedNode* node = find_command_layer(name, true, path, error);
    if (error) return -1;
    Layer* set = layer_of(node);
    if (!node || !set) {
        report_not_found(name);
        return -1;
    }
    if (set->width == 0 || set->height == 0) {
        platform().message_box("", sj("サイズが 0x0 のレイヤセットを表示対象に指定することは出来ません。"));
        request_quit();
        return -1;
    }
    if (!r.display_set.empty() && layer_root()) {
        if (Layer* old = layer_of(find_node(layer_root(), r.display_set, kFindFolder))) old->shown_in_window = 0;
    }
    path.pop_back();  // the trailing '/'
    r.display_set = path;
    set->shown_in_window = 1;
    invalidate_self(node);
    mark_fully_dirty(*set);
    set->changed = 1;
    request_full_redraw(r.window_index);
    return 0;
}

// WINDOW parameter 23: the window keeps only the pixels of the layer that
// are not black. An empty name gives the whole window back.
int set_shape(WindowRecord& r, const std::string& name) {
    if (name.empty()) {
        r.shape_layer.clear();
        if (r.hwnd) platform().set_window_shape(r.hwnd, {});
        return 0;
    }
    std::string path;
    bool error = false;
    NamedNode* node = find_command_layer(name, false, path, error);
    if (error) return -1;
    const Layer* l = layer_of(node);
    if (!l) {
        report_not_found(name);
        return -1;
    }
    std::vector<Rect> rects;
    // A layer that needs too many rectangles leaves the shape as it was,
    // and the task waits for the next frame.
    if (!shape_from_layer(*l, rects)) return -1;
    r.shape_layer = path;
    // A layer without a visible pixel would make the window vanish; an empty
    // list means "no shape" to the platform, so give it one empty rectangle.
    if (rects.empty()) rects.push_back({0, 0, 0, 0});
    if (r.hwnd) platform().set_window_shape(r.hwnd, rects);
    return 0;
}

int set_drag_layer(WindowRecord& r, const std::string& name) {
    if (name.empty()) {
        r.drag_layer.clear();
        return 0;
    }
    std::string path;
    bool error = false;
    NamedNode* node = find_command_layer(name, false, path, error);
    if (error) return -1;
    if (!node) {
        report_not_found(name);
        return -1;
    }
    r.drag_layer = path;
    return 0;
}

}  // namespace

int FRAME_RATE() {
    if (fetch_arguments(kOpFrameRate) != 0) return -1;
    const ArgumentSlots& a = argument_slots();
    RuntimeState& s = runtime_state();
    if (int p = a.position(0)) {
        // At least one frame a second (the pacing divides by the rate), and
        // no more frames than the millisecond clock can tell apart.
        s.frame_rate = to_int(std::clamp<int64_t>(with_operator(s.frame_rate, p), 1, 1000));
        restart_frame_rate_measurement(s, platform().now_ms());
    }
    if (int p = a.position(1)) s.frame_skip_allowed = with_operator(s.frame_skip_allowed ? 1 : 0, p) != 0;
    return 0;
}

int SYSTEM_SETTINGS() {
    if (fetch_arguments(kOpSystemSettings) != 0) return -1;
    const ArgumentSlots& a = argument_slots();
    RuntimeState& s = runtime_state();
    WindowRecord& main = main_window_record();
    if (int p = a.position(0)) {
        const bool prevent = a.arg_value[p] != 0;
        // A screen saver is itself allowed to run.
        if (!s.screen_saver_mode) platform().set_screensaver_allowed(!prevent);
    }
    if (int p = a.position(1)) {
        // Taken only while the main window is active: an inactive window
        // would otherwise stop the very task that asks.
        if (main.is_active) scheduler_state().keep_running_inactive = a.arg_value[p] != 0 ? 1 : 0;
    }
    const int pw = a.position(2), ph = a.position(3);
    if (pw && ph) {
        const int64_t w = with_operator(main.logical_width, pw);
        const int64_t h = with_operator(main.logical_height, ph);
        if (w > 0 && h > 0) {
            if (w > kMaxSurfaceSize || h > kMaxSurfaceSize) {
                platform().message_box("", format_message(sj("ＣＧサイズが大きすぎます。X=%d, Y=%d"),
                                                          {ReportArg(to_int(w)), ReportArg(to_int(h))}));
                report_error(100010, true, {to_int(w), to_int(h)});
                return -1;
            }
            if (set_main_logical_size(to_int(w), to_int(h)) != 0) return -1;
        }
    }
    for (int k = 0; k < 4; ++k) {
        if (int p = a.position(4 + k)) {
            if (a.arg_value[p] != 0)
                resume_script_timer(k + 1);
            else
                stop_script_timer(k + 1);
        }
    }
    return 0;
}

int WINDOW() {
    if (fetch_arguments(kOpWindow) != 0) return -1;
    const ArgumentSlots& a = argument_slots();
    const int pn = a.position(0);
    const int64_t n = pn ? a.arg_value[pn] : 0;
    WindowRecord* rp = window_record(n);
    if (!rp) return 0;
    WindowRecord& r = *rp;
    Platform& plat = platform();
    const bool is_main = r.window_index == 0;
    const bool exists = r.existence == 1 && r.hwnd != 0;
    const RuntimeState& s = runtime_state();

    // 1-2. The logical size, outside full screen and the maximised state.
    const int pw = a.position(6), ph = a.position(7);
    if ((pw || ph) && !(is_main && (r.full_screen || r.maximized))) {
        const int w = to_int(pw ? with_operator(r.logical_width, pw) : r.logical_width);
        const int h = to_int(ph ? with_operator(r.logical_height, ph) : r.logical_height);
        if (w >= 1 && h >= 1 && (w != r.logical_width || h != r.logical_height)) {
            if (w > kMaxSurfaceSize || h > kMaxSurfaceSize) {
                plat.message_box("", format_message(sj("ＣＧサイズが大きすぎます。X=%d, Y=%d"), {ReportArg(w), ReportArg(h)}));
                report_error(100010, true, {w, h});
                return -1;
            }
            if (is_main) {
                if (set_main_logical_size(w, h) != 0) return -1;
            } else {
                r.logical_width = w;
                r.logical_height = h;
                r.source_rect = {0, 0, w, h};
                if (exists && set_window_client_size(r, w, h) != 0) return -1;
            }
        }
    }

    // 3. A window that does not exist yet is made now; it needs a title.
    if (!exists) {
        if (is_main) return 0;
        if (!a.given(1)) {
            report_error_at(kErrWindowNeedsTitle, true, {"WINDOW"});
            return -1;
        }
        if (!pw && !ph) {
            r.logical_width = 128;
            r.logical_height = 128;
            r.source_rect = {0, 0, 128, 128};
        }
        r.window_title = window_title_text(a.arg_text[a.position(1)]);
        r.class_name = runtime_state().window_class_name + "_sub_" + std::to_string(r.window_index);
        r.window_x = r.window_y = 0;
        if (create_sub_window(r) != 0) return -1;
        plat.show_window(r.hwnd, true);
        r.window_shown = 1;
        r.is_active = plat.is_window_active(r.hwnd);
        plat.set_window_title(r.hwnd, r.window_title);
    }

    // Fit to a width or a height, keeping the aspect ratio and the place.
    if (int p = a.position(8)) {
        const int w = std::min(to_int(a.arg_value[p]), s.screen_width > 0 ? s.screen_width : INT32_MAX);
        if (w >= 1 && r.logical_width > 0) {
            const int h = static_cast<int>(static_cast<int64_t>(w) * r.logical_height / r.logical_width);
            if (set_window_client_size(r, w, std::max(h, 1)) != 0) return -1;
        }
    }
    if (int p = a.position(9)) {
        const int h = std::min(to_int(a.arg_value[p]), s.screen_height > 0 ? s.screen_height : INT32_MAX);
        if (h >= 1 && r.logical_height > 0) {
            const int w = static_cast<int>(static_cast<int64_t>(h) * r.logical_width / r.logical_height);
            if (set_window_client_size(r, std::max(w, 1), h) != 0) return -1;
        }
    }

    // 4. Title.
    if (int p = a.position(1)) {
        r.window_title = window_title_text(a.arg_text[p]);
        plat.set_window_title(r.hwnd, r.window_title);
    }
    // 5. Alpha: kept for scripts, the drawing does not use it.
    if (int p = a.position(2)) r.window_alpha = to_int(std::clamp<int64_t>(with_operator(r.window_alpha, p), 0, 255));
    // 6. Shown or hidden.
    if (int p = a.position(3)) {
        const int shown = to_int(with_operator(r.window_shown, p));
        if ((shown >= 1) != (r.window_shown >= 1)) plat.show_window(r.hwnd, shown >= 1);
        r.window_shown = shown;
    }
    // 7. Position of the outer frame; the other coordinate stays.
    const int px = a.position(4), py = a.position(5);
    if (px || py) {
        const WindowGeometry g = plat.window_geometry(r.hwnd);
        const int cur_x = g.x - g.frame_left, cur_y = g.y - g.frame_top;
        r.window_x = to_int(px ? with_operator(cur_x, px) : cur_x);
        r.window_y = to_int(py ? with_operator(cur_y, py) : cur_y);
        if (!r.full_screen && !r.maximized)
            plat.set_window_position(r.hwnd, r.window_x + g.frame_left, r.window_y + g.frame_top);
    }
    // 8. Stacking.
    if (int p = a.position(10)) {
        const int64_t z = a.arg_value[p];
        if (z == 3 && is_main) {
            report_error_at(kErrWindowArgument, true, {"WINDOW", "z_order", z});
            return -1;
        }
        r.z_order = to_int(z);
        r.topmost = z == 1;
        switch (z) {
            case 0: plat.set_z_order(r.hwnd, ZOrder::Top, 0); break;
            case 1: plat.set_z_order(r.hwnd, ZOrder::Topmost, 0); break;
            case 2: plat.set_z_order(r.hwnd, ZOrder::Bottom, 0); break;
            case 3: plat.set_z_order(r.hwnd, ZOrder::Behind, main_window_record().hwnd); break;
            default: plat.set_z_order(r.hwnd, ZOrder::NotTopmost, 0); break;
        }
    }
    // 9. What the user may do.
    if (int p = a.position(16)) r.maximize_allowed = a.arg_value[p] != 0;
    if (int p = a.position(17)) r.minimize_allowed = a.arg_value[p] != 0;
    if (int p = a.position(18)) {
        const int64_t mode = a.arg_value[p];
        if (is_main && (mode < 0 || mode > 2)) {
            report_error_at(kErrWindowArgument, true, {"WINDOW", "close_mode", mode});
            return -1;
        }
        r.close_mode = to_int(std::clamp<int64_t>(mode, 0, 3));
    }
    // 10. Attention.
    if (int p = a.position(19)) {
        r.flash_interval = to_int(a.arg_value[p]);
        const int pc = a.position(20);
        r.flash_count = pc ? to_int(a.arg_value[pc]) : 1;
        if (r.flash_count > 0) plat.flash_window(r.hwnd, r.flash_count, std::max(r.flash_interval, 0));
    }
    // 11. The layer set shown.
    if (int p = a.position(21)) {
        if (set_display_set(r, a.arg_text[p]) != 0) return -1;
    }
    // 12. The window's menu (the menu tree's owner attaches it).
    if (int p = a.position(22)) {
        const std::string& menu = a.arg_text[p];
        if (shell_hooks().attach_menu && shell_hooks().attach_menu(r.window_index, menu) != 0) return -1;
        r.menu_path = menu;
    }
    // 13. Shape and drag layer.
    if (int p = a.position(23)) {
        if (set_shape(r, a.arg_text[p]) != 0) return -1;
    }
    if (int p = a.position(24)) {
        if (set_drag_layer(r, a.arg_text[p]) != 0) return -1;
    }
    // 14. The maximise box: kept for scripts (the desktop draws the caption).
    if (int p = a.position(12)) {
        if (!r.full_screen) r.maximize_box = a.arg_value[p] == 1;
    }
    // 15. To the front.
    if (int p = a.position(11)) {
        if (a.arg_value[p] == 1) plat.focus_window(r.hwnd);
    }
    // 16. Full screen (main window).
    if (int p = a.position(13)) {
        if (is_main && set_full_screen(a.arg_value[p] != 0) != 0) return -1;
    }
    // 17. Minimise and hide, or restore.
    if (int p = a.position(14)) {
        if (a.arg_value[p] == 1) {
            plat.set_window_state(r.hwnd, WindowState::Minimized);
            plat.show_window(r.hwnd, false);
            r.minimized = true;
            r.is_active = false;
        } else if (a.arg_value[p] == 0) {
            plat.show_window(r.hwnd, true);
            plat.set_window_state(r.hwnd, WindowState::Normal);
            r.minimized = false;
            r.size_pending = true;
            request_full_redraw(r.window_index);
        }
    }
    // 18. Maximise, or restore a maximised window.
    if (a.given(15)) {
        plat.set_window_state(r.hwnd, r.maximized ? WindowState::Normal : WindowState::Maximized);
        r.size_pending = true;
    }
    // 19. The main window's sizing border.
    if (int p = a.position(25)) {
        const bool on = a.arg_value[p] != 0;
        if (is_main && on != r.sizing_border) {
            r.sizing_border = on;
            if (!r.full_screen && !r.temporary_sizing_border) plat.set_resizable(r.hwnd, on);
        }
    }
    return 0;
}

int WINDOW_HIDE() {
    if (fetch_arguments(kOpWindowHide) != 0) return -1;
    const ArgumentSlots& a = argument_slots();
    const int p = a.position(0);
    const int64_t n = p ? a.arg_value[p] : 0;
    if (n == 0) {
        report_error_at(kErrHideMainWindow, true, {"WINDOW_HIDE"});
        return -1;
    }
    WindowRecord* r = window_record(n);
    if (!r || r->existence != 1 || !r->hwnd) return 0;
    platform().show_window(r->hwnd, false);
    r->window_shown = 0;
    r->is_active = false;
    return 0;
}

int WINDOW_GET() {
    if (fetch_arguments(kOpWindowGet) != 0) return -1;
    const ArgumentSlots& a = argument_slots();
    const int result = a.position(1);
    if (!result) return 0;
    const int pn = a.position(0);
    WindowRecord* rp = window_record(pn ? a.arg_value[pn] : 0);
    if (!rp || rp->existence != 1 || !rp->hwnd) return reset_result(result);
    WindowRecord& r = *rp;
    Platform& plat = platform();
    if (a.given(2)) return store_result(result, 1);
    if (a.given(3)) return store_result(result, r.window_alpha);
    if (a.given(4)) return store_result(result, r.window_shown);
    if (a.given(5)) return store_result(result, r.is_active ? 1 : 0);
    if (a.given(6)) return store_result(result, 0, &r.window_title);
    if (a.given(7) || a.given(8)) {
        const WindowGeometry g = plat.window_geometry(r.hwnd);
        return store_result(result, a.given(7) ? g.x - g.frame_left : g.y - g.frame_top);
    }
    if (a.given(10)) return store_result(result, r.logical_width);
    if (a.given(11)) return store_result(result, r.logical_height);
    if (a.given(12)) return store_result(result, r.client_width);
    if (a.given(13)) return store_result(result, r.client_height);
    if (a.given(14)) return store_result(result, main_window_record().monitor_index);
    if (a.given(15)) return store_result(result, r.full_screen ? 1 : 0);
    if (a.given(16)) return store_result(result, r.maximized ? 1 : 0);
    if (a.given(17)) return store_result(result, r.minimized ? 1 : 0);
    return store_result(result, r.window_alpha);
}

}  // namespace qz
