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
    // Centre on the work area of the primary display (otherwise x, y).
    bool centred = true;
    int x = 0, y = 0;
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
    Exposed,
    KeyDown,
    KeyUp,
    MouseMove,
    MouseDown,
    MouseUp,
    MouseWheel,
    // Another instance asked this one to come to the front.
    ActivateRequested,
};

struct Event {
    EventType type = EventType::None;
    WindowId window = 0;
    // KeyDown/KeyUp: key code (platform/keys.h); MouseDown/Up: 1 left,
    // 2 right, 4 middle.
    int code = 0;
    // Mouse position in client coordinates of `window` (logical pixels of
    // the displayed image, not screen pixels); Resized: new client size.
    int x = 0, y = 0;
    // MouseWheel: 120 per notch, positive away from the user.
    int wheel = 0;
    bool repeat = false;
};

struct Point {
    int x = 0, y = 0;
};

struct MouseState {
    // Position in client coordinates of the window, in logical pixels.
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

    // Shows a BGRA frame in the window, scaled to its client area with the
    // aspect ratio kept (black borders fill the rest). Returns 0 on success.
    // Callable from the frame thread: a backend that must draw on the main
    // thread keeps the frame and draws it at the next poll_event.
    virtual int present(WindowId id, const SurfaceView& frame) = 0;

    // A copy of the last frame presented to the window, when the backend
    // keeps one (the headless backend does); false otherwise.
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
