// The platform layer: everything the runtime asks of the operating system
// goes through these interfaces, so that the same shell, scripts and
// graphics run on a real desktop (SDL2 backend) and in tests (headless
// backend). Texts handed to the platform are Shift-JIS, as everywhere in the
// runtime; the backends convert them at the boundary.
//
// The interface grows with the runtime: audio, fonts, the GPU device and the
// desktop facilities join it as they are built.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keys.h"
#include "platform/services.h"

namespace qz {

// The millisecond clock. It wraps around after 49.7 days like every 32-bit
// time stamp in the runtime; callers subtract in unsigned arithmetic.
class Clock {
public:
    virtual ~Clock() = default;
    virtual uint32_t now_ms() = 0;
    virtual void sleep_ms(uint32_t ms) = 0;
};

// Facts about the primary display.
struct DisplayInfo {
    int width = 0;
    int height = 0;
    int bits = 32;
    // Refresh rate in Hz; 0 when unknown.
    int refresh = 0;
    // The usable area (without panels and docks); equal to the whole
    // display when the system does not tell.
    int work_x = 0, work_y = 0, work_width = 0, work_height = 0;
};

// A read-only view of 32-bit pixels, bytes B, G, R, A in memory, rows top
// to bottom.
struct SurfaceView {
    const uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    // Bytes from one row to the next.
    int stride = 0;
};

// An owned BGRA image, used for captured frames.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // width * height * 4, B G R A
    SurfaceView view() const { return {pixels.data(), width, height, width * 4}; }
    // Becomes a tightly packed copy of `frame`.
    void copy_from(const SurfaceView& frame);
};

// Handle of a platform window; 0 is no window.
using WindowId = int;

struct WindowDesc {
    std::string title;  // Shift-JIS; an empty title shows as " "
    int client_width = 640;
    int client_height = 480;
    bool resizable = true;
    bool borderless = false;
    bool visible = true;
    // Centre on the work area of the primary display (otherwise x, y:
    // the client area's top-left corner on the screen).
    bool centred = true;
    int x = 0, y = 0;
    // A small-caption tool window that the task bar leaves out.
    bool tool_window = false;
    // Kept above every ordinary window.
    bool topmost = false;
    // The window class the desktop groups and names the window by (WM_CLASS
    // on X11); empty = the backend's default.
    std::string class_name{};
};

// A rectangle in pixels: left, top, width, height.
struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect&) const = default;
};

// Where a window is and how thick its frame is. x, y, width and height are
// the client area in screen pixels; the frame sizes are what the desktop
// draws around it (0 for a borderless window, or when the desktop does not
// tell).
struct WindowGeometry {
    int x = 0, y = 0, width = 0, height = 0;
    int frame_left = 0, frame_top = 0, frame_right = 0, frame_bottom = 0;
};

// The shown state of a window.
enum class WindowState { Normal, Minimized, Maximized };

// Stacking requests (WINDOW parameter 10).
enum class ZOrder {
    Top,         // not topmost, in front of the other windows
    Topmost,     // above every ordinary window
    Bottom,      // not topmost, behind the other windows
    Behind,      // not topmost, just behind another window of ours
    NotTopmost,  // only drop the topmost state
};

// One joystick as the game reads it: the stick as two unsigned 16-bit
// positions with 32767 at rest (0 = fully left or up, 65535 = fully right
// or down) and up to 32 buttons, bit n-1 for button n.
struct JoystickState {
    uint32_t x = 32767;
    uint32_t y = 32767;
    uint32_t buttons = 0;
};

enum class EventType {
    None,
    // The user asked to close the window (close button, window manager).
    CloseRequested,
    // The application is asked to end (session end, SIGINT/SIGTERM).
    Quit,
    Activated,
    Deactivated,
    Minimized,
    Maximized,
    Restored,
    Resized,
    // The window moved on the screen (x, y: the client area's new corner).
    Moved,
    Exposed,
    KeyDown,
    KeyUp,
    MouseMove,
    MouseDown,
    MouseUp,
    MouseWheel,
    // Another instance asked this one to come to the front.
    ActivateRequested,
    // Files were dropped on the window (`files`, native paths).
    FilesDropped,
};

struct Event {
    EventType type = EventType::None;
    WindowId window = 0;
    // KeyDown/KeyUp: key code (platform/keys.h); MouseDown/Up: 1 left,
    // 2 right, 4 middle.
    int code = 0;
    // Mouse position in client coordinates of `window` (screen pixels from
    // the client area's top-left corner; the shell maps them to the
    // displayed image); Resized: new client size.
    int x = 0, y = 0;
    // MouseWheel: 120 per notch, positive away from the user.
    int wheel = 0;
    bool repeat = false;
    // KeyDown/KeyUp: an Alt key was held.
    bool alt = false;
    // MouseDown: 1 for a single click, 2 for the second of a double click.
    int clicks = 1;
    // FilesDropped: the names, in the order the desktop gave them.
    std::vector<std::string> files{};
};

struct Point {
    int x = 0, y = 0;
};

struct MouseState {
    // Position in client coordinates of the window (screen pixels).
    int x = 0, y = 0;
    // Bit 0 left, bit 1 right, bit 2 middle.
    int buttons = 0;
    bool inside = false;
};

enum class MessageBoxIcon { None, Information, Warning, Error, Question };

// Standard answer identifiers; custom buttons may use any other id.
enum MessageBoxAnswer : int {
    kAnswerOk = 1,
    kAnswerCancel = 2,
    kAnswerAbort = 3,
    kAnswerRetry = 4,
    kAnswerIgnore = 5,
    kAnswerYes = 6,
    kAnswerNo = 7,
};

struct MessageBoxButton {
    int id = kAnswerOk;
    std::string label;  // Shift-JIS
    bool is_default = false;  // chosen by Return
    bool is_escape = false;   // chosen by Escape or closing the box
};

struct MessageBoxRequest {
    std::string caption;  // Shift-JIS; may be empty
    std::string text;     // Shift-JIS
    MessageBoxIcon icon = MessageBoxIcon::None;
    std::vector<MessageBoxButton> buttons;  // empty = one OK button
    // The window that owns the box (0 = none); modal for that window.
    WindowId owner = 0;
};

enum class StandardButtons { Ok, OkCancel, YesNo, YesNoCancel, RetryCancel };

// The format of the audio output: interleaved signed 16-bit samples in the
// machine's byte order.
struct AudioSpec {
    int rate = 44100;  // frames per second
    int channels = 2;  // 1 or 2
};

// Produces `frames` frames (frames x channels samples) of the mixed output.
// A device backend calls it on its own audio thread.
using AudioRender = std::function<void(int16_t* out, int frames)>;

// The buttons of a standard set, labelled in Japanese as the games expect.
std::vector<MessageBoxButton> standard_buttons(StandardButtons set);

// The platform backend. One instance is active at a time; reach it through
// platform() from anywhere.
class Platform {
public:
    virtual ~Platform() = default;

    virtual const char* name() const = 0;
    // Opens the display connection. False (with a reason in last_error())
    // when no display can be used.
    virtual bool init() = 0;
    virtual void shutdown() = 0;
    const std::string& last_error() const { return last_error_; }

    virtual Clock& clock() = 0;
    uint32_t now_ms() { return clock().now_ms(); }
    void sleep_ms(uint32_t ms) { clock().sleep_ms(ms); }

    virtual DisplayInfo primary_display() = 0;

    // Windows. create_window returns 0 on failure.
    virtual WindowId create_window(const WindowDesc& desc) = 0;
    virtual void destroy_window(WindowId id) = 0;
    virtual bool window_exists(WindowId id) const = 0;
    virtual void set_window_title(WindowId id, std::string_view title) = 0;
    virtual void show_window(WindowId id, bool shown) = 0;
    // Restores a minimised window and brings it to the front.
    virtual void raise_window(WindowId id) = 0;
    virtual void set_client_size(WindowId id, int width, int height) = 0;
    // Client size in screen pixels.
    virtual Point client_size(WindowId id) = 0;
    virtual bool is_window_active(WindowId id) = 0;

    // Takes the next waiting event; false when there is none.
    virtual bool poll_event(Event& event) = 0;
    // Current state of a key (platform/keys.h code).
    virtual bool is_key_down(int code) = 0;
    virtual MouseState mouse_state(WindowId id) = 0;
    // Cursor position on the screen.
    virtual Point cursor_screen_position() = 0;
    virtual void show_cursor(bool shown) = 0;

    // Shows a BGRA frame in the window: pixel for pixel and centred in the
    // client area when it fits (black around it), else scaled down into the
    // client area with its aspect ratio kept. Returns 0 on success.
    // Callable from the frame thread: a backend that must draw on the main
    // thread keeps the frame and draws it at the next poll_event.
    virtual int present(WindowId id, const SurfaceView& frame) = 0;

    // Asks the backend to keep a copy of every window's last presented
    // frame (for screenshots at exit). The headless backend always keeps
    // them; a windowed backend only when asked, since it costs a copy per
    // frame.
    virtual void keep_presented_frames(bool keep) { (void)keep; }
    // A copy of the last frame presented to the window, when the backend
    // keeps one; false otherwise.
    virtual bool last_presented_frame(WindowId id, Image& out) {
        (void)id;
        (void)out;
        return false;
    }

    // Shows a modal message box and returns the id of the chosen button.
    virtual int message_box(const MessageBoxRequest& request) = 0;
    int message_box(std::string_view caption, std::string_view text, StandardButtons buttons = StandardButtons::Ok,
                    MessageBoxIcon icon = MessageBoxIcon::None);

    // The window that counts as the main window (for the helpers below and
    // as the default owner of message boxes).
    void set_main_window(WindowId id) { main_window_ = id; }
    WindowId main_window() const { return main_window_; }
    bool is_main_window_active() { return main_window_ != 0 && is_window_active(main_window_); }
    MouseState main_window_mouse() { return mouse_state(main_window_); }

    // The frame function tells the backend which frame is running, so that
    // scripted input (headless) can be keyed by frame number without reading
    // the runtime state from another thread.
    void note_frame(uint64_t frame) { frame_.store(frame); }
    uint64_t current_frame() const { return frame_.load(); }

    // ---- Window management ----------------------------------------------
    // What the window commands and the window procedure ask beyond the
    // basics above. The defaults do nothing (a backend without the feature
    // keeps its windows as they are); the headless backend records every
    // request so that tests can read it back. May be called from the frame
    // thread.

    // The client area's place and size on the screen and the frame around
    // it.
    virtual WindowGeometry window_geometry(WindowId id) {
        WindowGeometry g;
        Point s = client_size(id);
        g.width = s.x;
        g.height = s.y;
        return g;
    }
    // Moves the window so that its client area's top-left corner is at
    // (x, y) on the screen; the size is kept.
    virtual void set_window_position(WindowId id, int x, int y) {
        (void)id;
        (void)x;
        (void)y;
    }
    virtual WindowState window_state(WindowId id) {
        (void)id;
        return WindowState::Normal;
    }
    // Minimises, maximises or restores the window.
    virtual void set_window_state(WindowId id, WindowState state) {
        (void)id;
        (void)state;
    }
    // Full screen on the display that holds the window, at the desktop's
    // display mode (the window covers the display; nothing else changes).
    virtual bool set_fullscreen(WindowId id, bool on) {
        (void)id;
        (void)on;
        return false;
    }
    virtual bool is_fullscreen(WindowId id) {
        (void)id;
        return false;
    }
    virtual void set_resizable(WindowId id, bool resizable) {
        (void)id;
        (void)resizable;
    }
    // The smallest client size the user may drag the window to (0 = none).
    virtual void set_minimum_client_size(WindowId id, int width, int height) {
        (void)id;
        (void)width;
        (void)height;
    }
    // Asks the desktop to keep width : height while the user resizes the
    // window (0, 0 = no constraint). Only a hint: the shell corrects every
    // size change itself.
    virtual void set_aspect_hint(WindowId id, int width, int height) {
        (void)id;
        (void)width;
        (void)height;
    }
    // Stacking: `relative` is the window that ZOrder::Behind goes behind.
    virtual void set_z_order(WindowId id, ZOrder order, WindowId relative) {
        (void)id;
        (void)order;
        (void)relative;
    }
    // Gives the window the keyboard focus and brings it to the front.
    virtual void focus_window(WindowId id) { raise_window(id); }
    // Draws attention to the window (task-bar flash): `count` times, every
    // `interval_ms`.
    virtual void flash_window(WindowId id, int count, int interval_ms) {
        (void)id;
        (void)count;
        (void)interval_ms;
    }
    // Limits the window to the union of `rects` (client coordinates); an
    // empty list gives the whole window back. False when the backend
    // cannot shape windows (the window is left as it was).
    virtual bool set_window_shape(WindowId id, const std::vector<Rect>& rects) {
        (void)id;
        (void)rects;
        return false;
    }
    // The index of the display that holds the window's centre.
    virtual int window_display_index(WindowId id) {
        (void)id;
        return 0;
    }
    // Size of the display with that index (the primary display's size when
    // the index is unknown).
    virtual DisplayInfo display_info(int index) {
        (void)index;
        return primary_display();
    }
    // Whether the desktop may start its screen saver.
    virtual void set_screensaver_allowed(bool allowed) { (void)allowed; }

    // ---- Keyboard, mouse buttons and joysticks --------------------------
    // The state of every key code 0..255 (mouse buttons 1, 2, 4 included):
    // 0x80 while down, else 0. Reflects the events delivered so far, so a
    // key pressed and released between two polls is not seen.
    virtual void keyboard_state(uint8_t out[key::kKeyCount]) {
        for (int i = 0; i < key::kKeyCount; ++i) out[i] = is_key_down(i) ? 0x80 : 0;
    }
    // Opens the joysticks and game controllers present now; returns how
    // many (at most 16). Later plugging is followed by the backend.
    virtual int open_joysticks() { return 0; }
    virtual int joystick_count() { return 0; }
    // False when joystick `index` cannot be read (unplugged).
    virtual bool read_joystick(int index, JoystickState& out) {
        (void)index;
        (void)out;
        return false;
    }

    // ---- Audio output ----------------------------------------------------
    // Opens the audio output in the format `want` and starts taking the
    // mixed sound from `render`. `got` receives the format actually used
    // (the backend converts when the device wants another). False (with a
    // reason in last_error()) when there is no output.
    virtual bool open_audio(const AudioSpec& want, AudioRender render, AudioSpec& got) {
        (void)want;
        (void)render;
        (void)got;
        last_error_ = "this backend has no audio output";
        return false;
    }
    // Stops the output; `render` is not called any more once this returns.
    virtual void close_audio() {}
    // A backend on a virtual clock has no device that takes sound by itself.
    // It calls `render` only inside advance_audio(), for exactly the frames
    // that fall between the opening of the output and `now_ms` on its clock,
    // and tells the time listener after every advance of the clock, so that
    // the sound thread's rounds and the mixing follow the virtual time.
    virtual bool audio_on_virtual_clock() const { return false; }
    virtual void advance_audio(uint32_t now_ms) { (void)now_ms; }
    // The listener is called on the thread that advanced the clock, with
    // the new time; nullptr removes it.
    virtual void set_time_listener(std::function<void(uint32_t now_ms)> listener) { (void)listener; }

    // Services that do not depend on the display backend.
    FileSystem& files() { return files_; }
    ProcessLauncher& processes() { return processes_; }

protected:
    std::string last_error_;
    WindowId main_window_ = 0;
    std::atomic<uint64_t> frame_{0};

private:
    FileSystem files_;
    ProcessLauncher processes_;
};

// The active backend. Before set_platform() is called this is a headless
// backend, so that code running before start-up (and unit tests) can still
// show message boxes and read the clock.
Platform& platform();
// Makes `p` the active backend (not owned; nullptr restores the default).
void set_platform(Platform* p);

}  // namespace qz
