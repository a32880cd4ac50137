// The headless backend: no display, deterministic time and input.
//
// - The clock is virtual: it stands still until someone sleeps or calls
//   advance(), so a run of N frames takes no real time and always sees the
//   same time stamps.
// - Input comes from a script (load_input_script; format below) keyed by
//   frame number, plus events queued by tests.
// - Message boxes are answered from a table (per caption, else the default
//   button, else the first) and recorded; each is printed to stderr in UTF-8.
// - Presented frames are kept in memory (the last one per window) and can be
//   written as PNG.
//
// Input script: one entry per line; '#' starts a comment line.
//   answer BUTTON CAPTION      answer the message boxes with this caption
//                              (UTF-8; "*" = any caption) with BUTTON: a
//                              button id, ok/cancel/yes/no/abort/retry/
//                              ignore, or the button's label in UTF-8
//   N key down|up|press KEY    KEY: A-Z, 0-9, F1-F24, RETURN, ESCAPE, SPACE,
//                              LEFT, UP, RIGHT, DOWN, SHIFT, CONTROL, ALT, ...
//                              or a key code; "press" releases at N+1
//   N mouse move X Y           client coordinates of the main window
//   N mouse down|up left|right|middle [X Y]
//   N click left|right|middle X Y    move and press at N, release at N+1
//   N wheel DELTA              120 per notch, positive away from the user
//   N doubleclick left X Y     the second click of a double click (press
//                              at N, release at N+1)
//   N focus in|out             the main window becomes active or inactive
//   N close                    the user closes the main window
//   N quit                     the session asks the program to end
//   N resize W H               the user drags the main window's frame to a
//                              client size of W x H
//   N minimize|maximize|restore  the user clicks that window button
//   N drop PATH                a file dropped on the main window (the rest
//                              of the line); drops of one frame form one list
//   N joystick J button B down|up   joystick J (0-15), button B (1-32)
//   N joystick J axis x|y V    stick position V (-32768..32767, 0 = rest)
// An event of frame N is delivered by the event pump that runs just before
// frame N (frames count from 1).
#pragma once
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/headless/wav_writer.h"
#include "platform/platform.h"

namespace qz {

class VirtualClock : public Clock {
public:
    uint32_t now_ms() override { return now_.load(); }
    void sleep_ms(uint32_t ms) override { notify(now_.fetch_add(ms) + ms); }
    void advance(uint32_t ms) { notify(now_.fetch_add(ms) + ms); }
    void set(uint32_t ms) { now_.store(ms); }
    // Called after every advance with the new time, on the advancing
    // thread (the sound thread's rounds follow the virtual time this way).
    void set_listener(std::function<void(uint32_t)> listener);

private:
    void notify(uint32_t now);

    std::atomic<uint32_t> now_{0};
    std::atomic<bool> has_listener_{false};
    std::mutex listener_mutex_;
    std::function<void(uint32_t)> listener_;
};

struct RecordedMessageBox {
    std::string caption;  // Shift-JIS
    std::string text;     // Shift-JIS
    int answer = 0;
};

class HeadlessPlatform : public Platform {
public:
    HeadlessPlatform();

    const char* name() const override { return "headless"; }
    bool init() override { return true; }
    void shutdown() override {}

    Clock& clock() override { return clock_; }
    VirtualClock& virtual_clock() { return clock_; }

    DisplayInfo primary_display() override;
    void set_display(const DisplayInfo& d);

    WindowId create_window(const WindowDesc& desc) override;
    void destroy_window(WindowId id) override;
    bool window_exists(WindowId id) const override;
    void set_window_title(WindowId id, std::string_view title) override;
    void show_window(WindowId id, bool shown) override;
    void raise_window(WindowId id) override;
    void set_client_size(WindowId id, int width, int height) override;
    Point client_size(WindowId id) override;
    bool is_window_active(WindowId id) override;
    std::string window_title(WindowId id) const;
    bool window_shown(WindowId id) const;
    int raise_count(WindowId id) const;

    bool poll_event(Event& event) override;
    bool is_key_down(int code) override;
    MouseState mouse_state(WindowId id) override;
    Point cursor_screen_position() override;
    void show_cursor(bool shown) override { cursor_shown_ = shown; }
    bool cursor_shown() const { return cursor_shown_; }

    int present(WindowId id, const SurfaceView& frame) override;

    WindowGeometry window_geometry(WindowId id) override;
    void set_window_position(WindowId id, int x, int y) override;
    WindowState window_state(WindowId id) override;
    void set_window_state(WindowId id, WindowState state) override;
    bool set_fullscreen(WindowId id, bool on) override;
    bool is_fullscreen(WindowId id) override;
    void set_resizable(WindowId id, bool resizable) override;
    void set_minimum_client_size(WindowId id, int width, int height) override;
    void set_aspect_hint(WindowId id, int width, int height) override;
    void set_z_order(WindowId id, ZOrder order, WindowId relative) override;
    void focus_window(WindowId id) override;
    void flash_window(WindowId id, int count, int interval_ms) override;
    bool set_window_shape(WindowId id, const std::vector<Rect>& rects) override;
    void set_screensaver_allowed(bool allowed) override { screensaver_allowed_ = allowed; }
    bool screensaver_allowed() const { return screensaver_allowed_; }
    void keyboard_state(uint8_t out[key::kKeyCount]) override;
    int open_joysticks() override;
    int joystick_count() override;
    bool read_joystick(int index, JoystickState& out) override;

    // What the window commands asked of a window, for tests.
    struct WindowRequests {
        bool resizable = true;
        bool topmost = false;
        ZOrder last_z_order = ZOrder::NotTopmost;
        WindowId behind = 0;
        int flashes = 0;
        int focus_requests = 0;
        Point minimum_size;
        Point aspect;
        std::vector<Rect> shape;
        std::string class_name;
    };
    WindowRequests requests(WindowId id) const;
    // The last frame presented to the window (empty image if none).
    Image last_frame(WindowId id) const;
    bool last_presented_frame(WindowId id, Image& out) override;
    // Frames are kept unless the run says it needs none (qzrun without a
    // screenshot): copying every frame would be most of a frame's work.
    void keep_presented_frames(bool keep) override;
    int present_count(WindowId id) const;

    int message_box(const MessageBoxRequest& request) override;
    using Platform::message_box;
    // caption "*" answers every box without an answer of its own. `button`
    // is as in the input script.
    void set_answer(const std::string& caption_sjis, const std::string& button);
    std::vector<RecordedMessageBox> message_boxes() const;
    // Print each message box to stderr (on by default).
    void set_echo_message_boxes(bool echo) { echo_ = echo; }

    // Audio: the output follows the virtual clock. What would have been
    // heard can be written to a WAV file and kept in memory.
    bool open_audio(const AudioSpec& want, AudioRender render, AudioSpec& got) override;
    void close_audio() override;
    bool audio_on_virtual_clock() const override { return true; }
    void advance_audio(uint32_t now_ms) override;
    void set_time_listener(std::function<void(uint32_t now_ms)> listener) override;
    // The WAV file the output goes to (set before the output opens).
    void set_audio_capture_file(const std::string& path);
    // Keeps every frame in memory as well (tests).
    void set_audio_capture_memory(bool keep);
    std::vector<int16_t> captured_audio() const;
    AudioSpec audio_spec() const;
    uint64_t audio_frames_rendered() const;
    // True once the output opened with a capture file.
    bool audio_capture_opened() const;
    // Empty while the capture file is fine; else why it is not.
    std::string audio_capture_error() const;

    // Queues an event for the next poll (window 0 means the main window).
    void push_event(const Event& e);
    // Loads the input script; false with a message naming the line when it
    // is malformed or too large.
    bool load_input_script(const std::string& path, std::string& error);
    bool parse_input_script(const std::string& text, std::string& error);
    // Frame whose events the pump delivers; by default the frame last
    // noted by the frame function (note_frame) + 1.
    void set_frame_source(std::function<uint64_t()> next_frame);

private:
    struct Win {
        WindowDesc desc;
        std::string title;
        bool shown = true;
        int raises = 0;
        int presents = 0;
        Image frame;
        Point pos;
        WindowState state = WindowState::Normal;
        bool fullscreen = false;
        // Place and size to go back to from maximised or full screen.
        Rect normal;
        WindowRequests requests;
    };
    // One entry of the input script: an event to deliver, or something
    // the user does to the main window or a joystick, which the backend
    // carries out (and reports with events) when its frame comes.
    enum class Action { Deliver, Resize, Minimize, Maximize, Restore, JoystickButton, JoystickAxis };
    struct Scripted {
        uint64_t frame;
        Event event;
        Action action = Action::Deliver;
        int joystick = 0, index = 0, value = 0;
    };
    void perform_locked(const Scripted& s);
    Win* find(WindowId id);
    const Win* find(WindowId id) const;
    void apply(const Event& e);
    int answer_for(const MessageBoxRequest& r);
    // Resizes a window as the desktop would and queues what it reports.
    void resize_locked(WindowId id, Win& w, int width, int height);
    void change_state_locked(WindowId id, Win& w, WindowState state);
    void set_cursor_locked(const Event& e);

    mutable std::mutex mutex_;
    VirtualClock clock_;
    DisplayInfo display_;
    std::map<WindowId, Win> windows_;
    WindowId next_id_ = 1;
    WindowId active_ = 0;
    bool focus_out_ = false;
    bool cursor_shown_ = true;
    bool key_down_[key::kKeyCount] = {};
    MouseState mouse_;
    // The cursor on the screen.
    Point cursor_;
    std::vector<Event> queue_;
    std::vector<Scripted> scripted_;  // sorted by frame
    size_t scripted_next_ = 0;
    std::vector<std::pair<std::string, std::string>> answers_;
    std::vector<RecordedMessageBox> boxes_;
    bool echo_ = true;
    std::function<uint64_t()> next_frame_;
    bool screensaver_allowed_ = true;
    bool keep_frames_ = true;
    // Joysticks named by the input script, and their current state.
    int joysticks_ = 0;
    std::array<JoystickState, 16> joystick_{};

    // Audio output, guarded by audio_mutex_ (rendering runs on whichever
    // thread advances the clock).
    mutable std::mutex audio_mutex_;
    AudioRender audio_render_;
    AudioSpec audio_spec_;
    bool audio_open_ = false;
    uint32_t audio_last_ms_ = 0;
    uint64_t audio_elapsed_ms_ = 0;
    uint64_t audio_frames_ = 0;
    std::string capture_path_;
    std::string capture_error_;
    WavWriter capture_;
    bool capture_opened_ = false;
    bool capture_memory_ = false;
    std::vector<int16_t> captured_;
};

}  // namespace qz
