/*
 * Runs the program's windows, input, sound and message boxes on SDL2. The thread that calls init()
 * becomes the main thread; window work asked for by another thread is queued as a job, and the
 * caller waits until poll_event() runs it. Frames presented from another thread are copied and
 * drawn by poll_event() too, so the main thread has to keep polling. Each poll also turns SDL
 * events into the program's own and updates a key table that other threads read under a lock.
 * create_sdl2_platform() loads the SDL table first, since the calls here go through it.
 */
#include "platform/sdl2/sdl2_platform.h"

#include "platform/sdl2/sdl2_api.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/runtime_state.h"
#include "base/sjis.h"
#include "platform/sdl2/x11_extras.h"

namespace qz {

namespace {

// The tick count is 32 bits of milliseconds and wraps to 0 after about 49.7 days. Intervals should
// be taken as unsigned differences, which stay right across the wrap.
class SdlClock : public Clock {
public:
    uint32_t now_ms() override { return SDL_GetTicks(); }
    void sleep_ms(uint32_t ms) override { SDL_Delay(ms); }
};

// Turns an SDL key into the program's key code, or 0 for a key it does not know, which translate()
// then drops. The ranges rely on both sides numbering their keys in a row: SDLK_c is 2 past SDLK_a
// and gives kLetterA + 2. Letters and punctuation go by the character the layout puts on the key,
// not by its place.
int key_code_from_sdl(SDL_Keycode k, SDL_Scancode sc) {
    if (k >= SDLK_a && k <= SDLK_z) return key::kLetterA + (k - SDLK_a);
    if (k >= SDLK_0 && k <= SDLK_9) return key::kDigit0 + (k - SDLK_0);
    if (k >= SDLK_F1 && k <= SDLK_F12) return key::kF1 + (k - SDLK_F1);
    // SDL's codes for F13 to F24 do not follow on from F12, so they need a range of their own. F13
    // gives kF1 + 12.
    if (k >= SDLK_F13 && k <= SDLK_F24) return key::kF1 + 12 + (k - SDLK_F13);
    // SDL numbers the keypad 1 to 9 and then 0, so 1 to 9 map as a range and 0 has its own case
    // below. Keypad 5 is 4 past KP_1 and gives kNumpad0 + 5.
    if (sc >= SDL_SCANCODE_KP_1 && sc <= SDL_SCANCODE_KP_9) return key::kNumpad0 + 1 + (sc - SDL_SCANCODE_KP_1);
    switch (k) {
        case SDLK_BACKSPACE: return key::kBackspace;
        case SDLK_TAB: return key::kTab;
        // Both Enter keys give the same code, so the program cannot tell them apart.
        case SDLK_RETURN: case SDLK_KP_ENTER: return key::kReturn;
        case SDLK_PAUSE: return key::kPause;
        case SDLK_CAPSLOCK: return key::kCapsLock;
        case SDLK_ESCAPE: return key::kEscape;
        case SDLK_SPACE: return key::kSpace;
        case SDLK_PAGEUP: return key::kPageUp;
        case SDLK_PAGEDOWN: return key::kPageDown;
        case SDLK_END: return key::kEnd;
        case SDLK_HOME: return key::kHome;
        case SDLK_LEFT: return key::kLeft;
        case SDLK_UP: return key::kUp;
        case SDLK_RIGHT: return key::kRight;
        case SDLK_DOWN: return key::kDown;
        case SDLK_PRINTSCREEN: return key::kPrintScreen;
        case SDLK_INSERT: return key::kInsert;
        case SDLK_DELETE: return key::kDelete;
        case SDLK_KP_0: return key::kNumpad0;
        case SDLK_KP_MULTIPLY: return key::kMultiply;
        case SDLK_KP_PLUS: return key::kAdd;
        case SDLK_KP_MINUS: return key::kSubtract;
        case SDLK_KP_PERIOD: return key::kDecimal;
        case SDLK_KP_DIVIDE: return key::kDivide;
        case SDLK_NUMLOCKCLEAR: return key::kNumLock;
        case SDLK_SCROLLLOCK: return key::kScrollLock;
        case SDLK_LSHIFT: return key::kLeftShift;
        case SDLK_RSHIFT: return key::kRightShift;
        case SDLK_LCTRL: return key::kLeftControl;
        case SDLK_RCTRL: return key::kRightControl;
        case SDLK_LALT: return key::kLeftAlt;
        case SDLK_RALT: return key::kRightAlt;
        // The punctuation keys of a US layout, under the codes the OEM keys
        // carry (';' 0xBA, '=' 0xBB, ',' 0xBC, '-' 0xBD, '.' 0xBE, '/' 0xBF,
        // '`' 0xC0, '[' 0xDB, '\' 0xDC, ']' 0xDD, '\'' 0xDE).
        case SDLK_SEMICOLON: return 0xBA;
        case SDLK_EQUALS: return 0xBB;
        case SDLK_COMMA: return 0xBC;
        case SDLK_MINUS: return 0xBD;
        case SDLK_PERIOD: return 0xBE;
        case SDLK_SLASH: return 0xBF;
        case SDLK_BACKQUOTE: return 0xC0;
        case SDLK_LEFTBRACKET: return 0xDB;
        case SDLK_BACKSLASH: return 0xDC;
        case SDLK_RIGHTBRACKET: return 0xDD;
        case SDLK_QUOTE: return 0xDE;
        default: return 0;
    }
}

// The combined code (Shift, Control, Alt) that goes with a side-specific one.
int generic_modifier(int code) {
    switch (code) {
        case key::kLeftShift: case key::kRightShift: return key::kShift;
        case key::kLeftControl: case key::kRightControl: return key::kControl;
        case key::kLeftAlt: case key::kRightAlt: return key::kAlt;
        // Tells set_key() that there is no combined code to update.
        default: return 0;
    }
}

// Sticks rest near, not at, the centre; within this distance of it the
// stick counts as centred, as a calibrated joystick driver reports it.
constexpr int kStickDeadZone = 8000;

// Moves SDL's signed axis, -32768 to 32767, to an unsigned scale with its centre at 32767. An axis
// of 20000 gives 52767, and -32768 gives -1, which the clamp raises to 0. The dead zone is cut out
// and not rescaled, so the value jumps from 32767 to 40767 when the axis reaches 8000.
uint32_t stick_position(int axis) {
    if (axis > -kStickDeadZone && axis < kStickDeadZone) return 32767;
    return static_cast<uint32_t>(std::clamp(axis + 32767, 0, 65535));
}

// The window table and the joystick slots have no lock and belong to the main thread. What other
// threads touch directly has a mutex per group: live ids, keys, kept frames, pending frames and
// jobs.
class Sdl2Platform : public Platform {
public:
    // Does little after an explicit shutdown(), which leaves no audio device open and initialised_
    // false.
    ~Sdl2Platform() override { shutdown(); }

    const char* name() const override { return "sdl2"; }

    // A second call changes nothing and returns true. The hints come before SDL_Init() because SDL
    // reads some of them while it starts its video part.
    bool init() override {
        if (initialised_) return true;
        // The shell handles SIGINT and SIGTERM itself, the same way for
        // every backend.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        // The desktop's screen saver runs unless a script asks to keep it
        // off (SYSTEM_SETTINGS); SDL would otherwise always block it.
        SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
        // A click that activates a window also counts as a click, as on the
        // desktops the games were made for.
        SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
        // Audio and joysticks are left out here; open_audio() and open_joysticks() start those
        // parts when they are first needed.
        if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS | SDL_INIT_TIMER) != 0) {
            last_error_ = SDL_GetError();
            return false;
        }
        // translate() uses all three: begin opens a batch, each file adds a name, and complete
        // delivers the names as one event.
        SDL_EventState(SDL_DROPFILE, SDL_ENABLE);
        SDL_EventState(SDL_DROPBEGIN, SDL_ENABLE);
        SDL_EventState(SDL_DROPCOMPLETE, SDL_ENABLE);
        initialised_ = true;
        // on_main(), present(), poll_event() and message_box() compare their caller with this id.
        main_thread_ = std::this_thread::get_id();
        return true;
    }

    // The order matters. Sound stops first, since its callback uses this object, and it stops even
    // when init() never ran. Then closing_ turns new jobs away, the jobs already queued are run so
    // that their callers get answers, and the waiting threads are woken. Windows and joysticks go
    // before SDL_Quit(), which ends the library state they depend on.
    void shutdown() override {
        close_audio();
        if (!initialised_) return;
        {
            std::lock_guard<std::mutex> lock(jobs_mutex_);
            closing_ = true;
        }
        run_jobs();
        jobs_cv_.notify_all();
        // The ids are copied first, because destroy_now() erases from windows_ and would break a
        // loop running over it.
        std::vector<WindowId> ids;
        for (auto& w : windows_) ids.push_back(w.first);
        for (WindowId id : ids) destroy_now(id);
        for (auto& j : joysticks_) close_joystick(j);
        SDL_Quit();
        initialised_ = false;
    }

    Clock& clock() override { return clock_; }

    // SDL's display 0 is taken as the primary one.
    DisplayInfo primary_display() override { return display_info(0); }

    // Always gives usable sizes: a display that cannot be read counts as 640 by 480, and a missing
    // work area as the whole display.
    DisplayInfo display_info(int index) override {
        return on_main<DisplayInfo>([&] {
            DisplayInfo d;
            SDL_DisplayMode mode;
            if (initialised_ && SDL_GetDesktopDisplayMode(index, &mode) == 0) {
                d.width = mode.w;
                d.height = mode.h;
                d.bits = static_cast<int>(SDL_BITSPERPIXEL(mode.format));
                // SDL reports 24 for formats that use 24 bits of a 32-bit pixel; the program is
                // told the 32 bits a pixel takes up.
                if (d.bits == 24) d.bits = 32;
                d.refresh = mode.refresh_rate;
            } else {
                d.width = 640;
                d.height = 480;
            }
            SDL_Rect usable;
            // The usable area leaves out panels and docks. An empty rectangle is treated like a
            // failed call.
            if (initialised_ && SDL_GetDisplayUsableBounds(index, &usable) == 0 && usable.w > 0 && usable.h > 0) {
                d.work_x = usable.x;
                d.work_y = usable.y;
                d.work_width = usable.w;
                d.work_height = usable.h;
            } else {
                d.work_width = d.width;
                d.work_height = d.height;
            }
            return d;
        });
    }

    // Returns 0 when SDL is not started, a side is not positive, or SDL cannot make the window or
    // its renderer. Real ids start at 1, so 0 is free to mean failure.
    WindowId create_window(const WindowDesc& desc) override {
        return on_main<WindowId>([&]() -> WindowId {
            if (!initialised_ || desc.client_width <= 0 || desc.client_height <= 0) return 0;
            // Created hidden: the window class must be set before the window
            // is mapped for the desktop to see it.
            Uint32 flags = SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN;
            if (desc.resizable) flags |= SDL_WINDOW_RESIZABLE;
            if (desc.borderless) flags |= SDL_WINDOW_BORDERLESS;
            if (desc.tool_window) flags |= SDL_WINDOW_UTILITY;
            if (desc.topmost) flags |= SDL_WINDOW_ALWAYS_ON_TOP;
            int x = desc.centred ? SDL_WINDOWPOS_CENTERED : desc.x;
            int y = desc.centred ? SDL_WINDOWPOS_CENTERED : desc.y;
            // Titles arrive in code page 932 while SDL takes UTF-8. An empty title becomes a
            // single space, as in set_window_title().
            std::string title = cp932_to_utf8(desc.title.empty() ? std::string(" ") : desc.title);
            SDL_Window* w = SDL_CreateWindow(title.c_str(), x, y, desc.client_width, desc.client_height, flags);
            if (!w) {
                last_error_ = SDL_GetError();
                return 0;
            }
            SDL_Renderer* r = SDL_CreateRenderer(w, -1, SDL_RENDERER_ACCELERATED);
            // Without accelerated drawing the software renderer still shows the frames, only
            // slower.
            if (!r) r = SDL_CreateRenderer(w, -1, SDL_RENDERER_SOFTWARE);
            if (!r) {
                // The error text is read before the window is destroyed, as that call could
                // replace it.
                last_error_ = SDL_GetError();
                SDL_DestroyWindow(w);
                return 0;
            }
            // Ids count upwards and are not given out again after a window is destroyed, so an old
            // id finds nothing instead of a newer window.
            WindowId id = next_id_++;
            // A std::map does not move its entries when others are added, so this reference holds
            // until the window is erased.
            Win& rec = windows_[id];
            rec.window = w;
            rec.renderer = r;
            // SDL events name a window by SDL's own number; id_of() uses this field to get back to
            // ours.
            rec.sdl_id = SDL_GetWindowID(w);
            {
                // The id becomes visible to other threads here, once the record is complete.
                std::lock_guard<std::mutex> lock(ids_mutex_);
                ids_.insert(id);
            }
            if (!desc.class_name.empty()) x11::set_class(w, cp932_to_utf8(desc.class_name));
            // Black until the first frame arrives.
            SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
            SDL_RenderClear(r);
            SDL_RenderPresent(r);
            if (desc.visible) show_now(rec);
            return id;
        });
    }

    void destroy_window(WindowId id) override {
        on_main<int>([&] {
            destroy_now(id);
            return 0;
        });
    }

    // Looks in the locked set of ids and not in windows_, so another thread gets its answer at
    // once without waiting for the next poll.
    bool window_exists(WindowId id) const override {
        std::lock_guard<std::mutex> lock(ids_mutex_);
        return ids_.count(id) != 0;
    }

    // The converted text is a local that the job refers to. That works because with_window()
    // returns only after the job has run or when it will never run.
    void set_window_title(WindowId id, std::string_view title) override {
        std::string t = cp932_to_utf8(title.empty() ? std::string_view(" ") : title);
        with_window(id, [&](Win& w) { SDL_SetWindowTitle(w.window, t.c_str()); });
    }

    void show_window(WindowId id, bool shown) override {
        with_window(id, [&](Win& w) {
            if (shown)
                show_now(w);
            else
                SDL_HideWindow(w.window);
        });
    }

    // A minimised window is restored first, since raising alone would not bring it back on screen.
    void raise_window(WindowId id) override {
        with_window(id, [&](Win& w) {
            if (SDL_GetWindowFlags(w.window) & SDL_WINDOW_MINIMIZED) SDL_RestoreWindow(w.window);
            SDL_ShowWindow(w.window);
            SDL_RaiseWindow(w.window);
        });
    }

    // A size with a side of 0 or less is ignored, and the window keeps the size it has.
    void set_client_size(WindowId id, int width, int height) override {
        if (width <= 0 || height <= 0) return;
        with_window(id, [&](Win& w) { SDL_SetWindowSize(w.window, width, height); });
    }

    Point client_size(WindowId id) override {
        Point p;
        with_window(id, [&](Win& w) { SDL_GetWindowSize(w.window, &p.x, &p.y); });
        return p;
    }

    bool is_window_active(WindowId id) override {
        bool active = false;
        with_window(id, [&](Win& w) { active = (SDL_GetWindowFlags(w.window) & SDL_WINDOW_INPUT_FOCUS) != 0; });
        return active;
    }

    // An unknown window gives the default geometry. The frame widths are filled in only when SDL
    // can tell them, so they keep their defaults otherwise.
    WindowGeometry window_geometry(WindowId id) override {
        WindowGeometry g;
        with_window(id, [&](Win& w) {
            SDL_GetWindowPosition(w.window, &g.x, &g.y);
            SDL_GetWindowSize(w.window, &g.width, &g.height);
            int top = 0, left = 0, bottom = 0, right = 0;
            if (SDL_GetWindowBordersSize(w.window, &top, &left, &bottom, &right) == 0) {
                g.frame_left = left;
                g.frame_top = top;
                g.frame_right = right;
                g.frame_bottom = bottom;
            }
        });
        return g;
    }

    void set_window_position(WindowId id, int x, int y) override {
        with_window(id, [&](Win& w) { SDL_SetWindowPosition(w.window, x, y); });
    }

    // Minimised wins when both flags are set. An unknown window counts as normal.
    WindowState window_state(WindowId id) override {
        WindowState s = WindowState::Normal;
        with_window(id, [&](Win& w) {
            Uint32 f = SDL_GetWindowFlags(w.window);
            if (f & SDL_WINDOW_MINIMIZED)
                s = WindowState::Minimized;
            else if (f & SDL_WINDOW_MAXIMIZED)
                s = WindowState::Maximized;
        });
        return s;
    }

    void set_window_state(WindowId id, WindowState state) override {
        with_window(id, [&](Win& w) {
            switch (state) {
                case WindowState::Minimized: SDL_MinimizeWindow(w.window); break;
                case WindowState::Maximized: SDL_MaximizeWindow(w.window); break;
                case WindowState::Normal: SDL_RestoreWindow(w.window); break;
            }
        });
    }

    // Returns true when the window already is in the state asked for, and false for an unknown
    // window or when SDL refuses.
    bool set_fullscreen(WindowId id, bool on) override {
        bool ok = false;
        with_window(id, [&](Win& w) {
            // The desktop full-screen value is made of more than one bit, one of them shared with
            // plain full screen, so the whole value is compared and not just tested for non-zero.
            const bool was = (SDL_GetWindowFlags(w.window) & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN_DESKTOP;
            if (was == on) {
                ok = true;
                return;
            }
            // False when x11::available() says no, and then SDL's own request is all that is done.
            const bool no_wm = x11::available(w.window) && !x11::window_manager_running(w.window);
            if (on) {
                // Saved before the switch, as afterwards SDL would report the full-screen place
                // and size.
                SDL_GetWindowPosition(w.window, &w.windowed.x, &w.windowed.y);
                SDL_GetWindowSize(w.window, &w.windowed.w, &w.windowed.h);
            }
            ok = SDL_SetWindowFullscreen(w.window, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) == 0;
            if (!ok) {
                last_error_ = SDL_GetError();
                return;
            }
            // Without a window manager nobody carries out the full-screen
            // request (an X server that runs only the game, as on a kiosk),
            // so the window covers the display itself.
            if (no_wm) {
                if (on) {
                    SDL_Rect b;
                    int display = SDL_GetWindowDisplayIndex(w.window);
                    // SDL gives a negative index when it cannot tell the display; the first one is
                    // used then.
                    if (SDL_GetDisplayBounds(display < 0 ? 0 : display, &b) == 0)
                        x11::move_resize(w.window, b.x, b.y, b.w, b.h);
                } else if (w.windowed.w > 0 && w.windowed.h > 0) {
                    // A size of 0 means that no earlier place was saved, so there is nothing to go
                    // back to.
                    x11::move_resize(w.window, w.windowed.x, w.windowed.y, w.windowed.w, w.windowed.h);
                }
            }
        });
        return ok;
    }

    bool is_fullscreen(WindowId id) override {
        bool on = false;
        // This bit is set in both of SDL's full-screen modes, so either one counts.
        with_window(id, [&](Win& w) { on = (SDL_GetWindowFlags(w.window) & SDL_WINDOW_FULLSCREEN) != 0; });
        return on;
    }

    void set_resizable(WindowId id, bool resizable) override {
        with_window(id, [&](Win& w) {
            // The aspect hint is sent again after this call and after a new minimum size, so it
            // does not depend on what SDL does with the window's size hints.
            SDL_SetWindowResizable(w.window, resizable ? SDL_TRUE : SDL_FALSE);
            reapply_aspect(w);
        });
    }

    void set_minimum_client_size(WindowId id, int width, int height) override {
        with_window(id, [&](Win& w) {
            // SDL refuses a minimum below 1, so 0 by 0 is passed as 1 by 1, which in practice sets
            // no limit.
            SDL_SetWindowMinimumSize(w.window, std::max(width, 1), std::max(height, 1));
            reapply_aspect(w);
        });
    }

    void set_aspect_hint(WindowId id, int width, int height) override {
        with_window(id, [&](Win& w) {
            // Kept in the window record so that later changes can send it again. A ratio with a
            // side of 0 or less is stored but not sent.
            w.aspect = {width, height};
            reapply_aspect(w);
        });
    }

    // Uses on_main() directly because Behind has to look up two windows in the same job.
    void set_z_order(WindowId id, ZOrder order, WindowId relative) override {
        on_main<int>([&] {
            Win* w = find(id);
            if (!w) return 0;
            // Each order sets this flag, so Top, Bottom and Behind also end an earlier Topmost.
            // NotTopmost does nothing beyond that.
            SDL_SetWindowAlwaysOnTop(w->window, order == ZOrder::Topmost ? SDL_TRUE : SDL_FALSE);
            switch (order) {
                case ZOrder::Top: SDL_RaiseWindow(w->window); break;
                case ZOrder::Topmost: SDL_RaiseWindow(w->window); break;
                case ZOrder::Bottom: x11::lower(w->window); break;
                case ZOrder::Behind:
                    // When the other window is gone, this one stays where it is in the stack.
                    if (Win* other = find(relative)) x11::place_below(w->window, other->window);
                    break;
                case ZOrder::NotTopmost: break;
            }
            return 0;
        });
    }

    // Goes one step beyond raise_window(): it also asks for the keyboard focus, which raising
    // alone need not bring.
    void focus_window(WindowId id) override {
        with_window(id, [&](Win& w) {
            if (SDL_GetWindowFlags(w.window) & SDL_WINDOW_MINIMIZED) SDL_RestoreWindow(w.window);
            SDL_ShowWindow(w.window);
            SDL_RaiseWindow(w.window);
            SDL_SetWindowInputFocus(w.window);
        });
    }

    void flash_window(WindowId id, int count, int interval_ms) override {
        (void)interval_ms;
        // SDL flashes at the desktop's own pace: once briefly, or until the
        // user looks at the window when more than one flash is asked for.
        with_window(id, [&](Win& w) { SDL_FlashWindow(w.window, count > 1 ? SDL_FLASH_UNTIL_FOCUSED : SDL_FLASH_BRIEFLY); });
    }

    bool set_window_shape(WindowId id, const std::vector<Rect>& rects) override {
        bool ok = false;
        with_window(id, [&](Win& w) { ok = x11::set_shape(w.window, rects); });
        return ok;
    }

    int window_display_index(WindowId id) override {
        int index = 0;
        // SDL's error value of -1 becomes 0, the first display.
        with_window(id, [&](Win& w) { index = std::max(0, SDL_GetWindowDisplayIndex(w.window)); });
        return index;
    }

    void set_screensaver_allowed(bool allowed) override {
        on_main<int>([&] {
            allowed ? SDL_EnableScreenSaver() : SDL_DisableScreenSaver();
            return 0;
        });
    }

    // Waiting jobs and frames from other threads are dealt with before the events, even when there
    // is no event to return. Each call hands out at most one event. On a thread other than the
    // main one it does nothing and returns false.
    bool poll_event(Event& out) override {
        if (!initialised_) return false;
        if (std::this_thread::get_id() != main_thread_) return false;
        run_jobs();
        draw_pending();
        SDL_Event e;
        // Events that translate() handles itself or ignores do not end the loop, so false means
        // that SDL's queue is empty.
        while (SDL_PollEvent(&e)) {
            if (translate(e, out)) return true;
        }
        return false;
    }

    // Can be called from any thread, as it reads the table that set_key() fills during polling.
    // Mouse buttons are in the same table under the codes 1, 2 and 4. Codes outside it, and 0,
    // count as not pressed.
    bool is_key_down(int code) override {
        if (code <= 0 || code >= key::kKeyCount) return false;
        std::lock_guard<std::mutex> lock(keys_mutex_);
        return keys_[code];
    }

    void keyboard_state(uint8_t out[key::kKeyCount]) override {
        std::lock_guard<std::mutex> lock(keys_mutex_);
        // A pressed key is reported by the top bit of its byte, with the other bits left at 0.
        for (int i = 0; i < key::kKeyCount; ++i) out[i] = keys_[i] ? 0x80 : 0;
    }

    // The place comes from the pointer's position on the screen less that of the window, so it is
    // right outside the window too and can be negative: a pointer at 400 and a window at 420 give
    // -20.
    MouseState mouse_state(WindowId id) override {
        MouseState m;
        on_main<int>([&] {
            Win* w = find(id);
            if (!w) return 0;
            int gx = 0, gy = 0, px = 0, py = 0;
            Uint32 b = SDL_GetGlobalMouseState(&gx, &gy);
            SDL_GetWindowPosition(w->window, &px, &py);
            m.x = gx - px;
            m.y = gy - py;
            m.inside = SDL_GetMouseFocus() == w->window;
            // The button bits are 1 for left, 2 for right and 4 for middle, the same numbers that
            // translate() uses as codes.
            if (b & SDL_BUTTON_LMASK) m.buttons |= 1;
            if (b & SDL_BUTTON_RMASK) m.buttons |= 2;
            if (b & SDL_BUTTON_MMASK) m.buttons |= 4;
            return 0;
        });
        return m;
    }

    Point cursor_screen_position() override {
        Point p;
        on_main<int>([&] {
            SDL_GetGlobalMouseState(&p.x, &p.y);
            return 0;
        });
        return p;
    }

    void show_cursor(bool shown) override {
        on_main<int>([&] { return SDL_ShowCursor(shown ? SDL_ENABLE : SDL_DISABLE); });
    }

    // Can be called again to look for new devices: the joystick part is started once, and
    // open_joystick() passes over devices already open. When the start fails the answer is 0 and
    // the next call tries again.
    int open_joysticks() override {
        return on_main<int>([&] {
            if (!joysticks_ready_) {
                if (SDL_InitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER) != 0) return 0;
                joysticks_ready_ = true;
            }
            for (int i = 0; i < SDL_NumJoysticks(); ++i) open_joystick(i);
            return joystick_count_now();
        });
    }

    int joystick_count() override {
        return on_main<int>([&] { return joystick_count_now(); });
    }

    // The index is a place in joysticks_, which may be empty after a device was unplugged; that
    // gives false and leaves out alone. Devices that SDL knows as game controllers are read by
    // button name, others by their raw numbers.
    bool read_joystick(int index, JoystickState& out) override {
        return on_main<bool>([&] {
            if (index < 0 || index >= static_cast<int>(joysticks_.size())) return false;
            Pad& p = joysticks_[static_cast<size_t>(index)];
            if (!p.joystick) return false;
            // Clears what the caller passed in, so axes and buttons the device lacks keep their
            // defaults and not old values.
            out = JoystickState{};
            if (p.controller) {
                SDL_GameController* c = p.controller;
                out.x = stick_position(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTX));
                out.y = stick_position(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTY));
                // The direction pad counts as the stick, as it does on a
                // pad that the system sees as a plain joystick.
                if (SDL_GameControllerGetButton(c, SDL_CONTROLLER_BUTTON_DPAD_LEFT)) out.x = 0;
                // Tested after left, so right wins if a pad reports both; down wins over up in the
                // same way.
                if (SDL_GameControllerGetButton(c, SDL_CONTROLLER_BUTTON_DPAD_RIGHT)) out.x = 65535;
                if (SDL_GameControllerGetButton(c, SDL_CONTROLLER_BUTTON_DPAD_UP)) out.y = 0;
                if (SDL_GameControllerGetButton(c, SDL_CONTROLLER_BUTTON_DPAD_DOWN)) out.y = 65535;
                // Buttons in the order such a pad has them as a plain
                // joystick: A, B, X, Y, the shoulders, Back, Start, the
                // stick clicks; then the triggers (pressed past half way),
                // the guide button and the rest.
                static const SDL_GameControllerButton order[] = {
                    SDL_CONTROLLER_BUTTON_A,           SDL_CONTROLLER_BUTTON_B,
                    SDL_CONTROLLER_BUTTON_X,           SDL_CONTROLLER_BUTTON_Y,
                    SDL_CONTROLLER_BUTTON_LEFTSHOULDER, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER,
                    SDL_CONTROLLER_BUTTON_BACK,        SDL_CONTROLLER_BUTTON_START,
                    SDL_CONTROLLER_BUTTON_LEFTSTICK,   SDL_CONTROLLER_BUTTON_RIGHTSTICK,
                };
                // The bit is the place in the list above: A is bit 0 and Start bit 7, so both
                // pressed add 1 + 128 = 129. The stick clicks end the list at bits 8 and 9.
                int bit = 0;
                for (SDL_GameControllerButton b : order) {
                    if (SDL_GameControllerGetButton(c, b)) out.buttons |= 1u << bit;
                    ++bit;
                }
                // A trigger is an axis that runs from 0 to 32767, so 16384 is its middle. The two
                // triggers take bits 10 and 11 and the guide button bit 12.
                if (SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_TRIGGERLEFT) > 16384) out.buttons |= 1u << 10;
                if (SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_TRIGGERRIGHT) > 16384) out.buttons |= 1u << 11;
                if (SDL_GameControllerGetButton(c, SDL_CONTROLLER_BUTTON_GUIDE)) out.buttons |= 1u << 12;
                // The controller's later buttons follow from bit 13. The loop stops at 32 because
                // the mask has 32 bits and a longer shift would be undefined.
                bit = 13;
                for (int b = SDL_CONTROLLER_BUTTON_MISC1; b < SDL_CONTROLLER_BUTTON_MAX && bit < 32; ++b, ++bit)
                    if (SDL_GameControllerGetButton(c, static_cast<SDL_GameControllerButton>(b))) out.buttons |= 1u << bit;
                return true;
            }
            SDL_Joystick* j = p.joystick;
            // The counts are checked first, so a device with one axis or none keeps the default
            // for the other.
            if (SDL_JoystickNumAxes(j) > 0) out.x = stick_position(SDL_JoystickGetAxis(j, 0));
            if (SDL_JoystickNumAxes(j) > 1) out.y = stick_position(SDL_JoystickGetAxis(j, 1));
            if (SDL_JoystickNumHats(j) > 0) {
                // The first hat is treated as the direction pad and overrides the stick. Its
                // directions are separate bits, so up and left together give x 0 and y 0.
                Uint8 hat = SDL_JoystickGetHat(j, 0);
                if (hat & SDL_HAT_LEFT) out.x = 0;
                if (hat & SDL_HAT_RIGHT) out.x = 65535;
                if (hat & SDL_HAT_UP) out.y = 0;
                if (hat & SDL_HAT_DOWN) out.y = 65535;
            }
            // Buttons past the 32nd have no bit in the mask and are left out.
            const int n = std::min(SDL_JoystickNumButtons(j), 32);
            for (int b = 0; b < n; ++b)
                if (SDL_JoystickGetButton(j, b)) out.buttons |= 1u << b;
            return true;
        });
    }

    void keep_presented_frames(bool keep) override {
        std::lock_guard<std::mutex> lock(kept_mutex_);
        keep_frames_ = keep;
        // Turning the copies off also drops those already made, so last_presented_frame() then
        // finds nothing.
        if (!keep) kept_.clear();
    }

    // Hands out a copy made under the lock, so a frame presented meanwhile cannot change it
    // halfway. False when no frame was kept for this window.
    bool last_presented_frame(WindowId id, Image& out) override {
        std::lock_guard<std::mutex> lock(kept_mutex_);
        auto it = kept_.find(id);
        if (it == kept_.end() || it->second.pixels.empty()) return false;
        out = it->second;
        return true;
    }

    // Returns 0 on success and -1 on failure. Pixels take 4 bytes, so a 640 wide frame needs a
    // stride of at least 2560. From another thread 0 means that the frame was queued, not that it
    // was drawn.
    int present(WindowId id, const SurfaceView& frame) override {
        if (!frame.pixels || frame.width <= 0 || frame.height <= 0 || frame.stride < frame.width * 4) return -1;
        {
            std::lock_guard<std::mutex> lock(kept_mutex_);
            // window_exists() takes ids_mutex_ while kept_mutex_ is held. Code that needs both has
            // to take them in this order, or two threads could block each other.
            if (keep_frames_ && window_exists(id)) kept_[id].copy_from(frame);
        }
        if (std::this_thread::get_id() != main_thread_) {
            // SDL renderers belong to the thread that made them: keep the
            // frame and draw it at the main thread's next event pump.
            if (!window_exists(id)) return -1;
            std::lock_guard<std::mutex> lock(pending_mutex_);
            // One frame is held per window. A newer one replaces it, so a slow main thread skips
            // frames instead of falling behind.
            pending_[id].copy_from(frame);
            return 0;
        }
        Win* w = find(id);
        if (!w) return -1;
        return draw(*w, frame);
    }

    // The device pulls the mixed sound on SDL's audio thread. SDL converts
    // when the device wants another format than ours.
    bool open_audio(const AudioSpec& want, AudioRender render, AudioSpec& got) override {
        // The earlier device is closed before the new request is checked, so a refused format also
        // leaves the sound off.
        close_audio();
        if (!render || want.channels < 1 || want.channels > 2 || want.rate < 1000 || want.rate > 384000) {
            last_error_ = "unsupported audio format";
            return false;
        }
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            last_error_ = SDL_GetError();
            return false;
        }
        // The callback reads these two on SDL's audio thread, so they are in place before the
        // device is opened and started.
        audio_render_ = std::move(render);
        audio_channels_ = want.channels;
        SDL_AudioSpec w{};
        w.freq = want.rate;
        // 16-bit samples in the machine's own byte order, matching the int16_t pointer that
        // audio_callback() passes on.
        w.format = AUDIO_S16SYS;
        w.channels = static_cast<Uint8>(want.channels);
        // About 23 ms at 44.1 kHz: short enough for prompt volume changes,
        // long enough not to starve on a busy machine.
        w.samples = 1024;
        w.callback = &Sdl2Platform::audio_callback;
        w.userdata = this;
        SDL_AudioSpec have{};
        // A null name takes the default output device. The last 0 forbids SDL to change the
        // format, so the callback gets what was asked for and got can simply repeat want.
        audio_device_ = SDL_OpenAudioDevice(nullptr, 0, &w, &have, 0);
        if (audio_device_ == 0) {
            last_error_ = SDL_GetError();
            audio_render_ = nullptr;
            // Gives back the SDL_InitSubSystem() above. close_audio() would not do it, as it
            // returns at once when no device is open.
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            return false;
        }
        got = want;
        // A device opens paused; this starts the callback, so it comes last.
        SDL_PauseAudioDevice(audio_device_, 0);
        return true;
    }

    void close_audio() override {
        if (audio_device_ == 0) return;
        // Returns once the callback has finished for good.
        SDL_CloseAudioDevice(audio_device_);
        audio_device_ = 0;
        // Cleared after the device is closed, because until then the callback may still be calling
        // it.
        audio_render_ = nullptr;
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }

    int message_box(const MessageBoxRequest& r) override {
        // SDL shows boxes on the main thread; a box asked for by the frame
        // thread is shown there while the frame thread waits for the answer.
        if (initialised_ && std::this_thread::get_id() != main_thread_) {
            std::vector<MessageBoxButton> buttons = r.buttons.empty() ? standard_buttons(StandardButtons::Ok) : r.buttons;
            // The answer used when the program ends before the box could be shown: the escape
            // button's id, or the first button's when none is marked.
            int fallback = buttons.front().id;
            for (auto& b : buttons)
                if (b.is_escape) fallback = b.id;
            // on_main() returns 0 for a job it gave up, which could also be a button's id. This
            // flag tells the two apart.
            bool shown = false;
            int answer = on_main<int>([&] {
                shown = true;
                // Calls itself on the main thread, where the test above fails and the box is
                // really shown.
                return message_box(r);
            });
            return shown ? answer : fallback;
        }
        std::vector<MessageBoxButton> buttons = r.buttons.empty() ? standard_buttons(StandardButtons::Ok) : r.buttons;
        std::vector<std::string> labels;
        // All labels are stored before pointers to their text are taken below. Adding more later
        // could move the strings and leave those pointers dangling.
        for (auto& b : buttons) labels.push_back(cp932_to_utf8(b.label));
        std::vector<SDL_MessageBoxButtonData> data;
        for (size_t i = 0; i < buttons.size(); ++i) {
            SDL_MessageBoxButtonData d{};
            if (buttons[i].is_default) d.flags |= SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT;
            if (buttons[i].is_escape) d.flags |= SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT;
            d.buttonid = buttons[i].id;
            d.text = labels[i].c_str();
            data.push_back(d);
        }
        std::string caption = cp932_to_utf8(r.caption);
        std::string text = cp932_to_utf8(r.text);
        SDL_MessageBoxData box{};
        switch (r.icon) {
            case MessageBoxIcon::Error: box.flags = SDL_MESSAGEBOX_ERROR; break;
            case MessageBoxIcon::Warning: box.flags = SDL_MESSAGEBOX_WARNING; break;
            default: box.flags = SDL_MESSAGEBOX_INFORMATION; break;
        }
        // Keep the buttons in the order the caller gave them.
        box.flags |= SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT;
        // With no owner given, main_window_ is used. An id that finds no window gives a box
        // without a parent.
        Win* owner = find(r.owner ? r.owner : main_window_);
        box.window = owner ? owner->window : nullptr;
        box.title = caption.c_str();
        box.message = text.c_str();
        box.numbuttons = static_cast<int>(data.size());
        box.buttons = data.data();
        // Anything below 0 is read as closed without a button, so button ids have to be 0 or more.
        int chosen = -1;
        if (SDL_ShowMessageBox(&box, &chosen) != 0) {
            // No box could be shown at all: say it on stderr and take the
            // default answer, as pressing Return would.
            std::fprintf(stderr, "[message box] %s\n%s\n", caption.c_str(), text.c_str());
            for (auto& b : buttons)
                if (b.is_default) return b.id;
            return buttons.front().id;
        }
        if (chosen < 0) {
            // Closed without a button: the escape answer, as Escape would.
            for (auto& b : buttons)
                if (b.is_escape) return b.id;
            for (auto& b : buttons)
                if (b.is_default) return b.id;
            return buttons.front().id;
        }
        return chosen;
    }

private:
    // The SDL handles here are owned but not freed by a destructor; destroy_now() releases them,
    // and erasing a record in another way would leak them.
    struct Win {
        SDL_Window* window = nullptr;
        SDL_Renderer* renderer = nullptr;
        SDL_Texture* texture = nullptr;
        Uint32 sdl_id = 0;
        // The size the texture was made for. draw() makes a new one when a frame of another size
        // arrives.
        int tex_w = 0, tex_h = 0;
        // The aspect ratio the desktop is asked to keep (0 = none).
        Point aspect;
        // Place and size before full screen (for a desktop without a
        // window manager, which does not remember them).
        SDL_Rect windowed{0, 0, 0, 0};
    };

    // One joystick slot; a null joystick marks it as free. When controller is set, joystick is
    // borrowed from it and must not be closed by itself. The instance number stays with a device
    // while it is connected, unlike the device index, which can shift.
    struct Pad {
        SDL_Joystick* joystick = nullptr;
        SDL_GameController* controller = nullptr;
        SDL_JoystickID instance = -1;
    };

    // Work that must run on the main thread, handed over by another.
    struct Job {
        // Refers to variables on the waiting caller's stack, so it may run only while that caller
        // is still waiting.
        std::function<void()> fn;
        // 0 waiting, 1 running, 2 done, 3 given up by the caller.
        int state = 0;
    };

    // Runs `fn` on the main thread and returns its result. SDL's video
    // functions belong to the thread that initialised SDL; the frame thread
    // hands its requests over and waits for the main thread's next event
    // pump. A request that cannot be run any more (the program is ending)
    // gives the default value.
    template <class R, class F>
    R on_main(F&& fn) {
        // The main thread runs the work at once. Queued there, it would wait for a poll that the
        // same thread has to make.
        if (!initialised_ || std::this_thread::get_id() == main_thread_) return fn();
        auto job = std::make_shared<Job>();
        R result{};
        // Both result and fn live in this call, which ends only when the job is done or has been
        // marked as given up.
        job->fn = [&] { result = fn(); };
        std::unique_lock<std::mutex> lock(jobs_mutex_);
        // Read under the lock that shutdown() sets it under, so a job is either queued before the
        // last run_jobs() or turned away here.
        if (closing_) return R{};
        jobs_.push_back(job);
        for (;;) {
            // A request to quit does not signal this condition, so the wait ends at least every 10
            // ms to look for one.
            jobs_cv_.wait_for(lock, std::chrono::milliseconds(10));
            if (job->state == 2) return result;
            // Only a job that has not started can be given up. One that is running still writes to
            // this stack, so the wait goes on even when the program is ending.
            if (job->state == 0 && (closing_ || runtime_state().quit_requested.load())) {
                job->state = 3;
                return R{};
            }
        }
    }

    // Does nothing for an unknown id, so callers set their answer for that case beforehand, such
    // as false or WindowState::Normal.
    template <class F>
    void with_window(WindowId id, F&& fn) {
        on_main<int>([&] {
            if (Win* w = find(id)) fn(*w);
            return 0;
        });
    }

    // Takes one job at a time and runs it without the lock, so other threads can queue more
    // meanwhile; those are run in the same call.
    void run_jobs() {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::lock_guard<std::mutex> lock(jobs_mutex_);
                while (!jobs_.empty() && !job) {
                    job = jobs_.front();
                    jobs_.pop_front();
                    // A job whose caller gave up is dropped, as the variables it refers to are
                    // gone.
                    if (job->state != 0) job.reset();
                }
                if (!job) return;
                // Set under the same lock that took the job from the queue, so its caller cannot
                // give up in between.
                job->state = 1;
            }
            job->fn();
            {
                std::lock_guard<std::mutex> lock(jobs_mutex_);
                // Set under the lock, so the caller that sees state 2 also sees the result written
                // before it.
                job->state = 2;
            }
            // All callers wait on the same condition, so all are woken and each checks its own
            // job.
            jobs_cv_.notify_all();
        }
    }

    // The pointer stays valid until that window is destroyed. To be called on the main thread, as
    // windows_ has no lock.
    Win* find(WindowId id) {
        auto it = windows_.find(id);
        return it == windows_.end() ? nullptr : &it->second;
    }

    // Gives 0 when the number matches no window, as for an event that arrives after its window was
    // destroyed.
    WindowId id_of(Uint32 sdl_id) {
        for (auto& w : windows_)
            if (w.second.sdl_id == sdl_id) return w.first;
        return 0;
    }

    // Releases the texture, then the renderer that made it, then the window the renderer draws on.
    // An unknown id is ignored, so a window can be destroyed twice.
    void destroy_now(WindowId id) {
        auto it = windows_.find(id);
        if (it == windows_.end()) return;
        if (it->second.texture) SDL_DestroyTexture(it->second.texture);
        if (it->second.renderer) SDL_DestroyRenderer(it->second.renderer);
        if (it->second.window) SDL_DestroyWindow(it->second.window);
        windows_.erase(it);
        {
            std::lock_guard<std::mutex> lock(ids_mutex_);
            ids_.erase(id);
        }
        std::lock_guard<std::mutex> lock(pending_mutex_);
        // Drops a frame that was still waiting to be drawn for this window.
        pending_.erase(id);
    }

    // Shows a window; the first window of ours to be shown takes the
    // keyboard focus when none of ours has it. A desktop gives a new window
    // the focus itself; an X server without a window manager would leave
    // the game without keys.
    void show_now(Win& w) {
        SDL_ShowWindow(w.window);
        bool any_focused = false;
        for (auto& other : windows_)
            if (SDL_GetWindowFlags(other.second.window) & SDL_WINDOW_INPUT_FOCUS) any_focused = true;
        // Asked for only when none has the focus, so showing a second window does not take the
        // keys from the first.
        if (!any_focused) SDL_SetWindowInputFocus(w.window);
    }

    void reapply_aspect(Win& w) {
        // Both sides have to be positive; with 0 by 0, the value for no ratio, nothing is sent.
        if (w.aspect.x > 0 && w.aspect.y > 0) x11::set_aspect_hint(w.window, w.aspect.x, w.aspect.y);
    }

    void open_joystick(int device) {
        // The device index is good only for opening. The instance number tells whether the device
        // is already open, which happens when a scan and an event find it, or when SDL announces a
        // controller both as joystick and as controller.
        SDL_JoystickID instance = SDL_JoystickGetDeviceInstanceID(device);
        for (const Pad& p : joysticks_)
            if (p.joystick && p.instance == instance) return;
        Pad pad;
        if (SDL_IsGameController(device)) {
            pad.controller = SDL_GameControllerOpen(device);
            pad.joystick = pad.controller ? SDL_GameControllerGetJoystick(pad.controller) : nullptr;
        }
        // Also the way out when opening it as a controller failed: the device is then read as a
        // plain joystick.
        if (!pad.joystick) pad.joystick = SDL_JoystickOpen(device);
        if (!pad.joystick) return;
        pad.instance = SDL_JoystickInstanceID(pad.joystick);
        // A new device takes the first free place, so the others keep
        // their numbers.
        for (Pad& p : joysticks_) {
            if (!p.joystick) {
                p = pad;
                return;
            }
        }
        // At most 16 places. A device beyond that is closed again at once.
        if (joysticks_.size() < 16)
            joysticks_.push_back(pad);
        else
            close_joystick(pad);
    }

    // Closing a controller also closes the joystick it lent out, so just one of the two is closed.
    // The place is emptied and not removed, which keeps the other devices' numbers.
    void close_joystick(Pad& p) {
        if (p.controller)
            SDL_GameControllerClose(p.controller);
        else if (p.joystick)
            SDL_JoystickClose(p.joystick);
        p = Pad{};
    }

    // Gives the highest used place plus one, not the number of devices: with places 0 and 2 in use
    // it is 3, so a loop up to the count still reaches the last one.
    int joystick_count_now() {
        int n = 0;
        for (size_t i = 0; i < joysticks_.size(); ++i)
            if (joysticks_[i].joystick) n = static_cast<int>(i) + 1;
        return n;
    }

    int draw(Win& w, const SurfaceView& frame) {
        // The texture is kept from frame to frame and made anew only when the frame size changes.
        if (!w.texture || w.tex_w != frame.width || w.tex_h != frame.height) {
            if (w.texture) SDL_DestroyTexture(w.texture);
            // ARGB8888 is B, G, R, A in memory on little-endian machines.
            w.texture = SDL_CreateTexture(w.renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                          frame.width, frame.height);
            // The old texture is gone by now and the pointer is null, so render() draws nothing
            // until a later frame succeeds.
            if (!w.texture) {
                last_error_ = SDL_GetError();
                return -1;
            }
            w.tex_w = frame.width;
            w.tex_h = frame.height;
        }
        // The stride goes along, so rows with padding at their end are read correctly.
        if (SDL_UpdateTexture(w.texture, nullptr, frame.pixels, frame.stride) != 0) return -1;
        render(w);
        return 0;
    }

    // Draws the window's current image: pixel for pixel and centred when it
    // fits the client area, else scaled down with its aspect ratio kept;
    // black around it.
    void render(Win& w) {
        // Window events can ask for a redraw before the first frame has come.
        if (!w.texture || w.tex_w <= 0 || w.tex_h <= 0) return;
        int ow = 0, oh = 0;
        SDL_GetRendererOutputSize(w.renderer, &ow, &oh);
        int cw = 0, ch = 0;
        SDL_GetWindowSize(w.window, &cw, &ch);
        // Keeps the divisions below from dividing by zero while a window has no area.
        if (cw <= 0 || ch <= 0 || ow <= 0 || oh <= 0) return;
        // Window pixels to output pixels (they differ on high-density
        // displays).
        int64_t fw = static_cast<int64_t>(w.tex_w) * ow / cw;
        int64_t fh = static_cast<int64_t>(w.tex_h) * oh / ch;
        // An 800 by 600 image in a 640 by 400 window, at one output pixel per window pixel: the
        // width is cut to 640, which gives a height of 480. That is still over 400, so the height
        // becomes 400 and the width 400 * 800 / 600 = 533.
        if (fw > ow || fh > oh) {
            fw = ow;
            fh = static_cast<int64_t>(ow) * w.tex_h / w.tex_w;
            if (fh > oh) {
                fh = oh;
                fw = static_cast<int64_t>(oh) * w.tex_w / w.tex_h;
            }
        }
        // Half of the space left over goes on each side: with 533 of 640 used, the image starts at
        // 53.
        SDL_Rect dst{static_cast<int>((ow - fw) / 2), static_cast<int>((oh - fh) / 2), static_cast<int>(fw),
                     static_cast<int>(fh)};
        SDL_SetRenderDrawColor(w.renderer, 0, 0, 0, 255);
        SDL_RenderClear(w.renderer);
        SDL_RenderCopy(w.renderer, w.texture, nullptr, &dst);
        SDL_RenderPresent(w.renderer);
    }

    void draw_pending() {
        std::map<WindowId, Image> frames;
        {
            std::lock_guard<std::mutex> lock(pending_mutex_);
            // Swapped out under the lock and drawn without it, so a thread that presents a new
            // frame does not wait for the drawing. A frame whose window has gone since is passed
            // over below.
            frames.swap(pending_);
        }
        for (auto& f : frames)
            if (Win* w = find(f.first)) draw(*w, f.second.view());
    }

    // Also takes the codes of mouse buttons. The combined modifier is worked out from both sides:
    // when both Shift keys are held and the left is let go, kShift stays down because of the
    // right.
    void set_key(int code, bool down) {
        std::lock_guard<std::mutex> lock(keys_mutex_);
        keys_[code] = down;
        if (int g = generic_modifier(code)) {
            int left = g == key::kShift ? key::kLeftShift : g == key::kControl ? key::kLeftControl : key::kLeftAlt;
            // Relies on the right key's code being one above the left key's for Shift, Control and
            // Alt.
            keys_[g] = keys_[left] || keys_[left + 1];
        }
    }

    // Returns true when out holds an event for the program, false when SDL's event was used up
    // here or does not matter. Some cases also act themselves: they update keys, redraw a window,
    // move the focus or open a joystick.
    bool translate(const SDL_Event& e, Event& out) {
        out = Event{};
        switch (e.type) {
            case SDL_QUIT:
                out.type = EventType::Quit;
                return true;
            case SDL_WINDOWEVENT: {
                out.window = id_of(e.window.windowID);
                switch (e.window.event) {
                    case SDL_WINDOWEVENT_CLOSE: out.type = EventType::CloseRequested; break;
                    case SDL_WINDOWEVENT_FOCUS_GAINED: out.type = EventType::Activated; break;
                    case SDL_WINDOWEVENT_FOCUS_LOST: {
                        // Keys held while the focus leaves never see their
                        // release here: they count as released.
                        std::lock_guard<std::mutex> lock(keys_mutex_);
                        // The program gets no KeyUp for these, just the Deactivated event. Mouse
                        // buttons are cleared along with the keys.
                        std::fill(std::begin(keys_), std::end(keys_), false);
                        out.type = EventType::Deactivated;
                        break;
                    }
                    case SDL_WINDOWEVENT_MINIMIZED: out.type = EventType::Minimized; break;
                    case SDL_WINDOWEVENT_MAXIMIZED: out.type = EventType::Maximized; break;
                    case SDL_WINDOWEVENT_RESTORED: out.type = EventType::Restored; break;
                    case SDL_WINDOWEVENT_MOVED:
                        out.type = EventType::Moved;
                        out.x = e.window.data1;
                        out.y = e.window.data2;
                        break;
                    // SDL sends this for each change of size, also for one the program made
                    // itself, while its RESIZED event covers changes from outside.
                    case SDL_WINDOWEVENT_SIZE_CHANGED:
                        // Keep the picture while frames are not running
                        // (a question box is open, the scripts are paused).
                        if (Win* w = find(out.window)) render(*w);
                        out.type = EventType::Resized;
                        out.x = e.window.data1;
                        out.y = e.window.data2;
                        break;
                    case SDL_WINDOWEVENT_EXPOSED:
                        // The texture still holds the last frame, so the window can be repainted
                        // without a new one.
                        if (Win* w = find(out.window)) render(*w);
                        out.type = EventType::Exposed;
                        break;
                    default: return false;
                }
                return true;
            }
            case SDL_KEYDOWN:
            case SDL_KEYUP: {
                int code = key_code_from_sdl(e.key.keysym.sym, e.key.keysym.scancode);
                // An unknown key neither reaches the program nor marks anything in the key table.
                if (code == 0) return false;
                bool down = e.type == SDL_KEYDOWN;
                set_key(code, down);
                out.type = down ? EventType::KeyDown : EventType::KeyUp;
                out.window = id_of(e.key.windowID);
                out.code = code;
                // Marks the further key-down events SDL sends while a key is held.
                out.repeat = e.key.repeat != 0;
                out.alt = (e.key.keysym.mod & KMOD_ALT) != 0;
                return true;
            }
            case SDL_MOUSEMOTION: {
                out.type = EventType::MouseMove;
                out.window = id_of(e.motion.windowID);
                out.x = e.motion.x;
                out.y = e.motion.y;
                return true;
            }
            case SDL_MOUSEBUTTONDOWN:
            case SDL_MOUSEBUTTONUP: {
                int code = e.button.button == SDL_BUTTON_LEFT    ? 1
                           : e.button.button == SDL_BUTTON_RIGHT ? 2
                           : e.button.button == SDL_BUTTON_MIDDLE ? 4
                                                                  : 0;
                // Side buttons have no code here and are dropped.
                if (!code) return false;
                bool down = e.type == SDL_MOUSEBUTTONDOWN;
                // Puts the button in the key table, so is_key_down() and keyboard_state() report
                // it as well.
                set_key(code, down);
                out.type = down ? EventType::MouseDown : EventType::MouseUp;
                out.window = id_of(e.button.windowID);
                out.code = code;
                out.clicks = e.button.clicks;
                out.x = e.button.x;
                out.y = e.button.y;
                // A click activates the window it lands in, as a desktop's
                // window manager would (and does, when there is one).
                if (down)
                    if (Win* w = find(out.window); w && !(SDL_GetWindowFlags(w->window) & SDL_WINDOW_INPUT_FOCUS))
                        SDL_SetWindowInputFocus(w->window);
                return true;
            }
            case SDL_MOUSEWHEEL: {
                out.type = EventType::MouseWheel;
                out.window = id_of(e.wheel.windowID);
                int y = e.wheel.y;
                // With reversed scrolling SDL gives the opposite sign, which is turned back here
                // so that up is positive in both settings.
                if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) y = -y;
                // One notch counts as 120: two notches down are -2 and give -240.
                out.wheel = y * 120;
                return true;
            }
            case SDL_DROPBEGIN:
                dropping_ = true;
                dropped_.clear();
                // Noted at the start, so the batch goes to the window it began over.
                drop_window_ = id_of(e.drop.windowID);
                return false;
            case SDL_DROPFILE: {
                if (e.drop.file) {
                    // Names past 65536 are not kept, but their memory is still freed below.
                    if (dropped_.size() < 65536) dropped_.emplace_back(e.drop.file);
                    // SDL leaves the name to the receiver of the event, so it is freed on each
                    // path, as it is for dropped text.
                    SDL_free(e.drop.file);
                }
                if (dropping_) return false;
                // A driver that sends no begin and end: every name alone.
                out.type = EventType::FilesDropped;
                out.window = id_of(e.drop.windowID);
                // The swap also empties dropped_, as out.files is still empty here.
                out.files.swap(dropped_);
                return !out.files.empty();
            }
            case SDL_DROPTEXT:
                if (e.drop.file) SDL_free(e.drop.file);
                return false;
            case SDL_DROPCOMPLETE:
                dropping_ = false;
                // A drop that brought no files, such as dropped text, sends nothing to the
                // program.
                if (dropped_.empty()) return false;
                out.type = EventType::FilesDropped;
                out.window = drop_window_ ? drop_window_ : id_of(e.drop.windowID);
                out.files.swap(dropped_);
                return true;
            case SDL_JOYDEVICEADDED:
            case SDL_CONTROLLERDEVICEADDED:
                // For an added device the number is a device index, and both event types hold it
                // in the same place. Until open_joysticks() was called, new devices are ignored.
                if (joysticks_ready_) open_joystick(e.jdevice.which);
                return false;
            case SDL_JOYDEVICEREMOVED:
                // For a removed device the number is the instance and not the index, so it is
                // compared with each open slot.
                for (Pad& p : joysticks_)
                    if (p.joystick && p.instance == e.jdevice.which) close_joystick(p);
                return false;
            default:
                return false;
        }
    }

    SdlClock clock_;
    bool initialised_ = false;
    std::thread::id main_thread_;
    // The window table belongs to the main thread; other threads ask it
    // through on_main() and see only the set of live ids.
    std::map<WindowId, Win> windows_;
    // Mutable because window_exists() is const and still has to lock it.
    mutable std::mutex ids_mutex_;
    std::set<WindowId> ids_;
    WindowId next_id_ = 1;
    // Runs on SDL's audio thread. The length is in bytes and a sample takes 2, so 4096 bytes of
    // stereo are 4096 / (2 * 2) = 1024 frames.
    static void audio_callback(void* self, Uint8* stream, int len) {
        auto* p = static_cast<Sdl2Platform*>(self);
        const int frames = len / (2 * p->audio_channels_);
        p->audio_render_(reinterpret_cast<int16_t*>(stream), frames);
    }

    // Copies of the last presented frames, kept only when asked.
    std::mutex kept_mutex_;
    bool keep_frames_ = false;
    std::map<WindowId, Image> kept_;
    std::mutex keys_mutex_;
    // Indexed by key code, with mouse buttons at 1, 2 and 4. Guarded by keys_mutex_.
    bool keys_[key::kKeyCount] = {};
    SDL_AudioDeviceID audio_device_ = 0;
    AudioRender audio_render_;
    int audio_channels_ = 2;
    std::mutex pending_mutex_;
    std::map<WindowId, Image> pending_;
    std::mutex jobs_mutex_;
    std::condition_variable jobs_cv_;
    // Shared with the waiting callers, so a job that was given up stays valid in the queue until
    // run_jobs() drops it.
    std::deque<std::shared_ptr<Job>> jobs_;
    // Guarded by jobs_mutex_, like the queue itself.
    bool closing_ = false;
    bool dropping_ = false;
    WindowId drop_window_ = 0;
    std::vector<std::string> dropped_;
    bool joysticks_ready_ = false;
    // A joystick's number is its place here, so entries are emptied and filled again but not
    // removed.
    std::vector<Pad> joysticks_;
};

}  // namespace

// Returns null when SDL2 cannot be loaded, with the reason in error if the caller passed one. The
// object comes back not yet started: init() still has to be called, on the thread that will poll
// for events.
std::unique_ptr<Platform> create_sdl2_platform(std::string* error) {
    // SDL is loaded when the backend is made, never for a headless run.
    std::string why;
    if (!sdl::load(why)) {
        if (error) *error = why;
        return nullptr;
    }
    return std::make_unique<Sdl2Platform>();
}

}  // namespace qz
