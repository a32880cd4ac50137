/*
 * Stands in for a desktop without a screen, a sound device or a user: windows, focus, keys and
 * mouse are plain data, and input comes from a text script. parse_input_script turns the text into
 * entries sorted by frame; poll_event feeds the due ones into the event queue or carries them out
 * on the main window, and brings the key, mouse and focus state up to date before it hands an
 * event over. Window calls that change size, state or focus put their events into the same queue.
 * mutex_ guards windows, input and answers, audio_mutex_ the sound state; neither may be taken
 * twice by one thread, so find, apply, answer_for and the _locked helpers expect mutex_ to be held
 * already. Sound is rendered when advance_audio is told that time has passed.
 */
#include "platform/headless/headless_platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/sjis.h"
#include "platform/services.h"

namespace qz {

namespace {

// Limits for scripted input: a script is a test fixture, never megabytes.
constexpr size_t kMaxScriptBytes = 4 * 1024 * 1024;
// Bounds scripted positions and window sizes on both sides of zero, far enough below the int limit
// that adding an ordinary window origin cannot overflow.
constexpr int kMaxCoordinate = 1 << 20;

// Accepts plain decimal digits and nothing else; out is untouched on failure. The first character
// is tested because strtoull would skip leading spaces and would wrap "-1" round to a huge value
// instead of failing.
bool parse_u64(const std::string& s, uint64_t& out) {
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;
    // strtoull reports overflow through errno but does not clear it on success, so an old error
    // would make a good number fail.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    // end must have reached the terminating zero: "12x" stops at the x and is refused.
    if (errno || !end || *end) return false;
    out = v;
    return true;
}

// The limit is inclusive and works on both sides: a limit of 15 lets -15 through, so callers that
// need a value of zero or more test for that themselves.
bool parse_int(const std::string& s, int limit, int& out) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (errno || !end || *end || v < -limit || v > limit) return false;
    out = static_cast<int>(v);
    return true;
}

// Each button is a bit of its own, since apply combines the codes in mouse_.buttons. 0 means an
// unknown name, and the script parser relies on that to report an error.
int button_code(const std::string& s) {
    if (s == "left") return 1;
    if (s == "right") return 2;
    if (s == "middle") return 4;
    return 0;
}

// Turns an answer word into a button id: first the known names without regard to ASCII case, then
// a plain number. 0 means that no id was found, which leaves answer_for to compare the word with
// the button labels.
int answer_id_from_name(const std::string& s) {
    static const std::pair<const char*, int> names[] = {{"ok", kAnswerOk},       {"cancel", kAnswerCancel},
                                                        {"abort", kAnswerAbort}, {"retry", kAnswerRetry},
                                                        {"ignore", kAnswerIgnore}, {"yes", kAnswerYes},
                                                        {"no", kAnswerNo}};
    std::string l = to_lower_ascii_copy(s);
    for (auto& n : names)
        if (l == n.first) return n.second;
    uint64_t v;
    // The bound makes the cast to int lossless.
    if (parse_u64(s, v) && v < 1000000) return static_cast<int>(v);
    return 0;
}

}  // namespace

// An empty function removes the listener. The flag is taken from the argument before the move,
// because a moved-from function no longer tells whether it held anything.
void VirtualClock::set_listener(std::function<void(uint32_t)> listener) {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    has_listener_ = static_cast<bool>(listener);
    listener_ = std::move(listener);
}

// Calls a copy of the listener after the lock is released, so a listener may itself call
// set_listener without a deadlock. A listener that is replaced at the same moment can therefore
// still get one last call.
void VirtualClock::notify(uint32_t now) {
    // Spares the lock and the copy when nobody listens.
    if (!has_listener_.load()) return;
    std::function<void(uint32_t)> listener;
    {
        std::lock_guard<std::mutex> lock(listener_mutex_);
        listener = listener_;
    }
    if (listener) listener(now);
}

// An accepted format is used exactly as asked, so got equals want; a refused one leaves got and
// the current sound state alone. A capture file that cannot be opened does not fail the call: the
// sound still runs and audio_capture_error tells the reason.
bool HeadlessPlatform::open_audio(const AudioSpec& want, AudioRender render, AudioSpec& got) {
    std::lock_guard<std::mutex> lock(audio_mutex_);
    if (want.rate < 1000 || want.rate > 384000 || want.channels < 1 || want.channels > 2 || !render) {
        last_error_ = "unsupported audio format";
        return false;
    }
    audio_spec_ = want;
    got = want;
    audio_render_ = std::move(render);
    audio_open_ = true;
    // Time is counted from here, so the first advance_audio renders what has passed since the
    // opening and not since the clock started.
    audio_last_ms_ = clock_.now_ms();
    audio_elapsed_ms_ = 0;
    audio_frames_ = 0;
    captured_.clear();
    capture_error_.clear();
    if (!capture_path_.empty()) {
        // Set before the attempt: the flag tells that a capture was begun, while capture_error_
        // tells how it went.
        capture_opened_ = true;
        if (!capture_.open(capture_path_, want.rate, want.channels)) capture_error_ = capture_.error();
    }
    return true;
}

// Closing twice does nothing. advance_audio holds the same lock while it renders, so once this
// returns the old renderer is not called again. The captured samples, the format and the frame
// count stay readable until the next open_audio.
void HeadlessPlatform::close_audio() {
    std::lock_guard<std::mutex> lock(audio_mutex_);
    if (!audio_open_) return;
    audio_open_ = false;
    audio_render_ = nullptr;
    if (capture_.is_open()) {
        bool ok = capture_.close();
        // An earlier write error is kept, since the first one is closest to the cause.
        if ((!ok || !capture_.error().empty()) && capture_error_.empty()) capture_error_ = capture_.error();
    }
}

// Renders as many frames as the time since open_audio calls for, less those already rendered. The
// renderer runs on the calling thread with audio_mutex_ held, so it must not call a method that
// takes that lock.
void HeadlessPlatform::advance_audio(uint32_t now_ms) {
    std::lock_guard<std::mutex> lock(audio_mutex_);
    if (!audio_open_) return;
    // Unsigned differences survive the wrap of the 32-bit clock; a time
    // stamp from before the last one (a late caller) adds nothing.
    uint32_t step = now_ms - audio_last_ms_;
    // From 0xFFFFFFF0 to 0x10 the step is 32 ms, as it should be across the wrap; from 1000 back
    // to 990 it is 0xFFFFFFF6 and is ignored.
    if (step > 0x7FFFFFFFu) return;
    audio_last_ms_ = now_ms;
    audio_elapsed_ms_ += step;
    // Worked out from the total time, not from each step, so that rounding does not add up. At
    // 44100 Hz a step of 16 ms is 705.6 frames: the first renders 705 and the second 706, because
    // 1411 are due after 32 ms.
    const uint64_t due = audio_elapsed_ms_ * uint64_t(audio_spec_.rate) / 1000;
    std::vector<int16_t> chunk;
    while (audio_frames_ < due) {
        // Pieces of at most 4096 frames keep the buffer small when the clock jumps far ahead. The
        // minimum is taken in 64 bits, before the value is narrowed to int.
        const int frames = int(std::min<uint64_t>(due - audio_frames_, 4096));
        // Zeroed for each piece, so whatever the renderer does not write is silence and not the
        // samples of the piece before.
        chunk.assign(size_t(frames) * size_t(audio_spec_.channels), 0);
        audio_render_(chunk.data(), frames);
        audio_frames_ += uint64_t(frames);
        // A failed write does not stop the rendering; the first error is remembered and the frames
        // still count.
        if (capture_.is_open() && !capture_.write(chunk.data(), size_t(frames)) && capture_error_.empty())
            capture_error_ = capture_.error();
        if (capture_memory_) captured_.insert(captured_.end(), chunk.begin(), chunk.end());
    }
}

void HeadlessPlatform::set_time_listener(std::function<void(uint32_t now_ms)> listener) {
    clock_.set_listener(std::move(listener));
}

// The path is read by open_audio, so a change takes effect at the next opening; an empty path
// means no file.
void HeadlessPlatform::set_audio_capture_file(const std::string& path) {
    std::lock_guard<std::mutex> lock(audio_mutex_);
    capture_path_ = path;
}

// Unlike the path, this takes effect with the next rendered piece, even while the sound is open.
void HeadlessPlatform::set_audio_capture_memory(bool keep) {
    std::lock_guard<std::mutex> lock(audio_mutex_);
    capture_memory_ = keep;
}

// Returns a copy, because advance_audio may grow the buffer as soon as the lock is released.
// open_audio empties it.
std::vector<int16_t> HeadlessPlatform::captured_audio() const {
    std::lock_guard<std::mutex> lock(audio_mutex_);
    return captured_;
}

AudioSpec HeadlessPlatform::audio_spec() const {
    std::lock_guard<std::mutex> lock(audio_mutex_);
    return audio_spec_;
}

// Counts frames since the last open_audio, not samples: one frame of two channels is two samples.
uint64_t HeadlessPlatform::audio_frames_rendered() const {
    std::lock_guard<std::mutex> lock(audio_mutex_);
    return audio_frames_;
}

bool HeadlessPlatform::audio_capture_opened() const {
    std::lock_guard<std::mutex> lock(audio_mutex_);
    return capture_opened_;
}

std::string HeadlessPlatform::audio_capture_error() const {
    std::lock_guard<std::mutex> lock(audio_mutex_);
    return capture_error_;
}

// The work area is as large as the display, as if there were no task bar. The mouse counts as
// outside until the first mouse event is delivered.
HeadlessPlatform::HeadlessPlatform() {
    display_.width = 1920;
    display_.height = 1080;
    display_.bits = 32;
    display_.refresh = 60;
    display_.work_width = 1920;
    display_.work_height = 1080;
    mouse_.inside = false;
}

DisplayInfo HeadlessPlatform::primary_display() {
    std::lock_guard<std::mutex> lock(mutex_);
    return display_;
}

// Windows that already exist are neither moved nor resized, not even a maximised or full-screen
// one; the new sizes are used by the next change.
void HeadlessPlatform::set_display(const DisplayInfo& d) {
    std::lock_guard<std::mutex> lock(mutex_);
    display_ = d;
}

// The pointer leads into windows_, so it may be used only while mutex_ is held and the window has
// not been destroyed.
HeadlessPlatform::Win* HeadlessPlatform::find(WindowId id) {
    auto it = windows_.find(id);
    return it == windows_.end() ? nullptr : &it->second;
}

const HeadlessPlatform::Win* HeadlessPlatform::find(WindowId id) const {
    auto it = windows_.find(id);
    return it == windows_.end() ? nullptr : &it->second;
}

// Returns 0 for an empty client area. No event is queued for the new window, and it does not take
// the focus while focus_out_ says that the focus is outside the program.
WindowId HeadlessPlatform::create_window(const WindowDesc& desc) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (desc.client_width <= 0 || desc.client_height <= 0) return 0;
    WindowId id = next_id_++;
    Win w;
    w.desc = desc;
    w.title = desc.title.empty() ? " " : desc.title;
    w.shown = desc.visible;
    if (desc.centred) {
        // Centres the client area, as there is no window frame. A width of 640 on a work area 1920
        // wide that starts at 0 gives 960 - 320 = 640; a window larger than the work area starts
        // above or to the left of it.
        w.pos.x = display_.work_x + display_.work_width / 2 - desc.client_width / 2;
        w.pos.y = display_.work_y + display_.work_height / 2 - desc.client_height / 2;
    } else {
        w.pos = {desc.x, desc.y};
    }
    // normal is the rectangle the window goes back to from the minimised, maximised or full-screen
    // state.
    w.normal = {w.pos.x, w.pos.y, desc.client_width, desc.client_height};
    w.requests.resizable = desc.resizable;
    w.requests.topmost = desc.topmost;
    w.requests.class_name = desc.class_name;
    windows_[id] = std::move(w);
    // A new visible window becomes the active one, as on a desktop.
    if (desc.visible && !focus_out_) active_ = id;
    return id;
}

// No other window takes over the focus and no event is queued. Events already in the queue for
// this window stay there and are still delivered.
void HeadlessPlatform::destroy_window(WindowId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    windows_.erase(id);
    if (active_ == id) active_ = 0;
}

bool HeadlessPlatform::window_exists(WindowId id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return find(id) != nullptr;
}

void HeadlessPlatform::set_window_title(WindowId id, std::string_view title) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Win* w = find(id)) w->title = title.empty() ? std::string(" ") : std::string(title);
}

std::string HeadlessPlatform::window_title(WindowId id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Win* w = find(id);
    return w ? w->title : std::string();
}

// Changes the focus directly, without queueing events. Showing a window that is already shown does
// not take the focus from another one.
void HeadlessPlatform::show_window(WindowId id, bool shown) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Win* w = find(id)) {
        // Showing a window activates it, as on a desktop; a window that is
        // hidden loses the focus.
        if (shown && !w->shown && !focus_out_) active_ = id;
        if (!shown && active_ == id) active_ = 0;
        // Stored last, because the activation test above needs the old value.
        w->shown = shown;
    }
}

bool HeadlessPlatform::window_shown(WindowId id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Win* w = find(id);
    return w && w->shown;
}

// Stronger than show_window: it takes the focus even for a window already shown, and ends the
// focus_out_ state. Unlike focus_window it queues no events.
void HeadlessPlatform::raise_window(WindowId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Win* w = find(id)) {
        w->shown = true;
        ++w->raises;
        active_ = id;
        focus_out_ = false;
    }
}

int HeadlessPlatform::raise_count(WindowId id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Win* w = find(id);
    return w ? w->raises : 0;
}

// Ignored while the window is minimised, maximised or full-screen. The saved rectangle needs no
// update here, since it is taken afresh when the window leaves the normal state.
void HeadlessPlatform::set_client_size(WindowId id, int width, int height) {
    std::lock_guard<std::mutex> lock(mutex_);
    Win* w = find(id);
    if (!w || width <= 0 || height <= 0 || w->fullscreen || w->state != WindowState::Normal) return;
    resize_locked(id, *w, width, height);
}

// A desktop tells the program about every change of the client size, its
// own or the program's, with a resize event.
void HeadlessPlatform::resize_locked(WindowId id, Win& w, int width, int height) {
    // Display sizes from set_display arrive here unchecked, so the floor keeps a client area from
    // becoming empty.
    width = std::max(width, 1);
    height = std::max(height, 1);
    // An unchanged size queues nothing, so the program can set the same size from its resize
    // handler without an endless chain of events.
    if (w.desc.client_width == width && w.desc.client_height == height) return;
    w.desc.client_width = width;
    w.desc.client_height = height;
    Event e;
    e.type = EventType::Resized;
    e.window = id;
    e.x = width;
    e.y = height;
    queue_.push_back(e);
}

// Does nothing when the state is already reached or the window is full-screen. The normal
// rectangle is saved only on leaving the normal state: a window of 640x480 that is maximised, then
// minimised, then restored comes back at 640x480, because the minimising does not overwrite the
// rectangle with the maximised one.
void HeadlessPlatform::change_state_locked(WindowId id, Win& w, WindowState state) {
    if (w.state == state || w.fullscreen) return;
    Event e;
    e.window = id;
    if (state == WindowState::Minimized) {
        if (w.state == WindowState::Normal) w.normal = {w.pos.x, w.pos.y, w.desc.client_width, w.desc.client_height};
        // The client size is kept, so minimising sends no resize event.
        w.state = state;
        e.type = EventType::Minimized;
        queue_.push_back(e);
        // A minimised window loses the focus.
        if (active_ == id) {
            // The focus is gone at once, while the event waits in the queue; apply repeats the
            // change when the event is delivered.
            active_ = 0;
            e.type = EventType::Deactivated;
            queue_.push_back(e);
        }
        return;
    }
    if (state == WindowState::Maximized) {
        if (w.state == WindowState::Normal) w.normal = {w.pos.x, w.pos.y, w.desc.client_width, w.desc.client_height};
        w.state = state;
        w.pos = {display_.work_x, display_.work_y};
        e.type = EventType::Maximized;
        queue_.push_back(e);
        // Comes after the Maximized event, so the program knows the new state when the resize
        // event arrives.
        resize_locked(id, w, display_.work_width, display_.work_height);
        return;
    }
    // Read before the state is overwritten; a window that was merely maximised does not take the
    // focus when restored.
    const bool was_minimized = w.state == WindowState::Minimized;
    w.state = WindowState::Normal;
    w.pos = {w.normal.x, w.normal.y};
    e.type = EventType::Restored;
    queue_.push_back(e);
    resize_locked(id, w, w.normal.w, w.normal.h);
    if (was_minimized) {
        // A window restored from the task bar is the active one again.
        active_ = id;
        // Without this, windows created or shown later would still be kept from taking the focus.
        focus_out_ = false;
        e.type = EventType::Activated;
        queue_.push_back(e);
    }
}

WindowGeometry HeadlessPlatform::window_geometry(WindowId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    WindowGeometry g;
    if (const Win* w = find(id)) {
        g.x = w->pos.x;
        g.y = w->pos.y;
        g.width = w->desc.client_width;
        g.height = w->desc.client_height;
    }
    return g;
}

// Position calls count in the normal state alone, and no event tells of them. The saved rectangle
// moves along, so both copies agree.
void HeadlessPlatform::set_window_position(WindowId id, int x, int y) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Win* w = find(id); w && !w->fullscreen && w->state == WindowState::Normal) {
        w->pos = {x, y};
        w->normal.x = x;
        w->normal.y = y;
    }
}

WindowState HeadlessPlatform::window_state(WindowId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Win* w = find(id);
    return w ? w->state : WindowState::Normal;
}

void HeadlessPlatform::set_window_state(WindowId id, WindowState state) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Win* w = find(id)) change_state_locked(id, *w, state);
}

// Fails only for an unknown window; asking for the present mode succeeds without doing anything.
// The window state is kept meanwhile, so that leaving full-screen can tell whether to go back to
// the work area or to the normal rectangle.
bool HeadlessPlatform::set_fullscreen(WindowId id, bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    Win* w = find(id);
    if (!w) return false;
    if (w->fullscreen == on) return true;
    if (on) {
        // Must come before the position and size are overwritten. For a maximised or minimised
        // window the rectangle was saved earlier and has to stay.
        if (w->state == WindowState::Normal) w->normal = {w->pos.x, w->pos.y, w->desc.client_width, w->desc.client_height};
        w->fullscreen = true;
        w->pos = {0, 0};
        // Covers the whole display, not just the work area. The resize event is the one sign of
        // the change the program gets.
        resize_locked(id, *w, display_.width, display_.height);
    } else {
        w->fullscreen = false;
        if (w->state == WindowState::Maximized) {
            w->pos = {display_.work_x, display_.work_y};
            resize_locked(id, *w, display_.work_width, display_.work_height);
        } else {
            w->pos = {w->normal.x, w->normal.y};
            resize_locked(id, *w, w->normal.w, w->normal.h);
        }
    }
    return true;
}

bool HeadlessPlatform::is_fullscreen(WindowId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Win* w = find(id);
    return w && w->fullscreen;
}

// This call and the two size hints after it are just recorded for requests(); resize_locked does
// not enforce them.
void HeadlessPlatform::set_resizable(WindowId id, bool resizable) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Win* w = find(id)) w->requests.resizable = resizable;
}

void HeadlessPlatform::set_minimum_client_size(WindowId id, int width, int height) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Win* w = find(id)) w->requests.minimum_size = {width, height};
}

void HeadlessPlatform::set_aspect_hint(WindowId id, int width, int height) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Win* w = find(id)) w->requests.aspect = {width, height};
}

// Any order other than Topmost takes the topmost mark away, and the relative window is remembered
// for Behind alone.
void HeadlessPlatform::set_z_order(WindowId id, ZOrder order, WindowId relative) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Win* w = find(id)) {
        w->requests.last_z_order = order;
        w->requests.topmost = order == ZOrder::Topmost;
        w->requests.behind = order == ZOrder::Behind ? relative : 0;
    }
}

// Each request is counted, even when the window already has the focus; events are queued only when
// the focus moves.
void HeadlessPlatform::focus_window(WindowId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Win* w = find(id)) {
        ++w->requests.focus_requests;
        w->shown = true;
        if (active_ != id) {
            Event e;
            e.window = active_;
            // The loss is queued before the gain. apply sets focus_out_ on Deactivated and clears
            // it on Activated, so the reverse order would leave the program without focus.
            if (active_ != 0) {
                e.type = EventType::Deactivated;
                queue_.push_back(e);
            }
            active_ = id;
            focus_out_ = false;
            e.type = EventType::Activated;
            e.window = id;
            queue_.push_back(e);
        }
    }
}

// The interval is ignored, and a count below one still counts as one flash.
void HeadlessPlatform::flash_window(WindowId id, int count, int interval_ms) {
    (void)interval_ms;
    std::lock_guard<std::mutex> lock(mutex_);
    if (Win* w = find(id)) w->requests.flashes += std::max(count, 1);
}

bool HeadlessPlatform::set_window_shape(WindowId id, const std::vector<Rect>& rects) {
    std::lock_guard<std::mutex> lock(mutex_);
    Win* w = find(id);
    if (!w) return false;
    w->requests.shape = rects;
    return true;
}

HeadlessPlatform::WindowRequests HeadlessPlatform::requests(WindowId id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Win* w = find(id);
    return w ? w->requests : WindowRequests{};
}

// The high bit marks a held key, as in the keyboard state of Windows. out must have room for
// kKeyCount bytes.
void HeadlessPlatform::keyboard_state(uint8_t out[key::kKeyCount]) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < key::kKeyCount; ++i) out[i] = key_down_[i] ? 0x80 : 0;
}

// There is no device to open: the number comes from the script, the same as in joystick_count.
int HeadlessPlatform::open_joysticks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return joysticks_;
}

int HeadlessPlatform::joystick_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return joysticks_;
}

// out is left untouched when the index names no joystick.
bool HeadlessPlatform::read_joystick(int index, JoystickState& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 0 || index >= joysticks_) return false;
    out = joystick_[static_cast<size_t>(index)];
    return true;
}

// Carries out what the user does to the main window or a joystick.
void HeadlessPlatform::perform_locked(const Scripted& s) {
    // May be null when the main window is not there; the window actions then do nothing, while the
    // joystick actions still work.
    Win* w = find(main_window_);
    switch (s.action) {
        case Action::Deliver:
            break;
        case Action::Resize:
            // For a resize, index carries the width and value the height. The user is held to the
            // same conditions as set_client_size.
            if (w && !w->fullscreen && w->state == WindowState::Normal) resize_locked(main_window_, *w, s.index, s.value);
            break;
        case Action::Minimize:
            if (w) change_state_locked(main_window_, *w, WindowState::Minimized);
            break;
        case Action::Maximize:
            if (w) change_state_locked(main_window_, *w, WindowState::Maximized);
            break;
        case Action::Restore:
            if (w) change_state_locked(main_window_, *w, WindowState::Normal);
            break;
        case Action::JoystickButton: {
            JoystickState& j = joystick_[static_cast<size_t>(s.joystick)];
            // Script buttons count from 1, so button 1 is bit 0 and button 32 is bit 31; the
            // parser has checked the range, which keeps the shift valid.
            const uint32_t bit = 1u << (s.index - 1);
            j.buttons = s.value ? (j.buttons | bit) : (j.buttons & ~bit);
            break;
        }
        case Action::JoystickAxis: {
            // The same mapping as a real stick: 0 at rest reads 32767.
            JoystickState& j = joystick_[static_cast<size_t>(s.joystick)];
            // The lowest script value, -32768, would give -1 and is clamped to 0; 32767 gives
            // 65534.
            const uint32_t v = static_cast<uint32_t>(std::clamp(s.value + 32767, 0, 65535));
            (s.index == 0 ? j.x : j.y) = v;
            break;
        }
    }
}

Point HeadlessPlatform::client_size(WindowId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Win* w = find(id);
    return w ? Point{w->desc.client_width, w->desc.client_height} : Point{};
}

// active_ is 0 when no window has the focus, so the test keeps id 0 from passing as the active
// window.
bool HeadlessPlatform::is_window_active(WindowId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return id != 0 && id == active_;
}

// Pushed events come before scripted ones that are due, because poll_event turns to the script
// when the queue is empty.
void HeadlessPlatform::push_event(const Event& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(e);
}

// An empty function brings back the default count in poll_event.
void HeadlessPlatform::set_frame_source(std::function<uint64_t()> next_frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    next_frame_ = std::move(next_frame);
}

// Updates the backend's own view of keys, mouse and focus when an event is
// delivered, as a desktop would have before telling the program.
void HeadlessPlatform::apply(const Event& e) {
    switch (e.type) {
        case EventType::KeyDown:
        case EventType::KeyUp:
            // Codes outside the table are still delivered to the program but leave the key state
            // alone.
            if (e.code > 0 && e.code < key::kKeyCount) {
                const bool down = e.type == EventType::KeyDown;
                key_down_[e.code] = down;
                // The combined and the side-specific codes go together, as
                // the desktop's keyboard state has them.
                auto pair = [&](int generic, int left, int right) {
                    // A combined code counts as the left key. The side keys are set before the
                    // combined one is worked out again.
                    if (e.code == generic) key_down_[left] = down;
                    if (e.code == left || e.code == right || e.code == generic)
                        key_down_[generic] = key_down_[left] || key_down_[right];
                };
                // With both Shift keys held, letting go of the right one leaves kShift down,
                // because the left one still holds it.
                pair(key::kShift, key::kLeftShift, key::kRightShift);
                pair(key::kControl, key::kLeftControl, key::kRightControl);
                pair(key::kAlt, key::kLeftAlt, key::kRightAlt);
            }
            break;
        case EventType::MouseMove:
            set_cursor_locked(e);
            break;
        case EventType::MouseDown:
            set_cursor_locked(e);
            // The code serves twice: as a bit in mouse_.buttons and as an index into key_down_, so
            // is_key_down answers for mouse buttons too.
            mouse_.buttons |= e.code;
            if (e.code > 0 && e.code < key::kKeyCount) key_down_[e.code] = true;
            break;
        case EventType::MouseUp:
            set_cursor_locked(e);
            mouse_.buttons &= ~e.code;
            if (e.code > 0 && e.code < key::kKeyCount) key_down_[e.code] = false;
            break;
        case EventType::Activated:
            active_ = e.window;
            focus_out_ = false;
            break;
        case EventType::Deactivated:
            // The event may be delivered after another window has taken the focus; that window
            // must keep it.
            if (active_ == e.window) active_ = 0;
            // From now on new and newly shown windows stay inactive, until an Activated event,
            // focus_window, raise_window or a restore from the minimised state brings the focus
            // back.
            focus_out_ = true;
            break;
        default:
            break;
    }
}

// Delivers one event per call, or returns false when neither the queue nor the script has one for
// this frame. The key, mouse and focus state changes at delivery, so a program that asks for it
// between two polls sees it in step with the events it has read.
bool HeadlessPlatform::poll_event(Event& event) {
    std::function<uint64_t()> source;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied so that it can be called without the lock; a frame source may then use the
        // platform's own methods.
        source = next_frame_;
    }
    // Without a source the script is matched with the frame that comes next: an entry for frame 5
    // is due while current_frame() is 4.
    uint64_t frame = source ? source() : current_frame() + 1;
    std::lock_guard<std::mutex> lock(mutex_);
    // Entries are taken one at a time, just until the queue holds something, so the events an
    // action causes are read before the next entry runs. Actions that cause no event, such as a
    // joystick move, are passed over in the same call. Entries of skipped frames are still due and
    // are not lost.
    while (queue_.empty() && scripted_next_ < scripted_.size() && scripted_[scripted_next_].frame <= frame) {
        const Scripted& s = scripted_[scripted_next_++];
        if (s.action == Action::Deliver)
            queue_.push_back(s.event);
        else
            perform_locked(s);
    }
    if (queue_.empty()) return false;
    event = queue_.front();
    queue_.erase(queue_.begin());
    // Must come before apply, which stores the window of an Activated event as the active one.
    if (event.window == 0) event.window = main_window_;
    apply(event);
    // Taken after apply, so pressing Alt itself already reports alt as held.
    if (event.type == EventType::KeyDown || event.type == EventType::KeyUp) event.alt = key_down_[key::kAlt];
    return true;
}

bool HeadlessPlatform::is_key_down(int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    return code > 0 && code < key::kKeyCount && key_down_[code];
}

// Scripted positions are in the main window's client area at the time of
// the event; the cursor itself stays where it is on the screen when the
// window moves afterwards.
void HeadlessPlatform::set_cursor_locked(const Event& e) {
    // With the window at (100, 50), a scripted position of (10, 20) puts the cursor at (110, 70)
    // on the screen.
    Point origin;
    if (const Win* w = find(e.window ? e.window : main_window_)) origin = w->pos;
    cursor_ = {origin.x + e.x, origin.y + e.y};
    mouse_.inside = true;
}

MouseState HeadlessPlatform::mouse_state(WindowId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    MouseState m = mouse_;
    Point origin;
    if (const Win* w = find(id)) origin = w->pos;
    // Worked out from the window's present place: if that window has moved to (200, 50) since, the
    // cursor at (110, 70) reads as (-90, 20).
    m.x = cursor_.x - origin.x;
    m.y = cursor_.y - origin.y;
    // Scripted mouse input is meant for the main window, so the cursor is never inside another
    // one.
    if (id != main_window_) m.inside = false;
    return m;
}

Point HeadlessPlatform::cursor_screen_position() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cursor_;
}

// Returns 0 on success and -1 for an unusable view or an unknown window. A row needs at least four
// bytes per pixel. The present is counted whether or not the pixels are kept.
int HeadlessPlatform::present(WindowId id, const SurfaceView& frame) {
    if (!frame.pixels || frame.width <= 0 || frame.height <= 0 || frame.stride < frame.width * 4) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    Win* w = find(id);
    if (!w) return -1;
    if (keep_frames_) w->frame.copy_from(frame);
    ++w->presents;
    return 0;
}

// Switching this off keeps the last stored frame, which then no longer follows what is presented.
void HeadlessPlatform::keep_presented_frames(bool keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    keep_frames_ = keep;
}

Image HeadlessPlatform::last_frame(WindowId id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Win* w = find(id);
    return w ? w->frame : Image{};
}

// Takes no lock of its own, since last_frame does and a second one would deadlock. out is
// overwritten even when the result is false.
bool HeadlessPlatform::last_presented_frame(WindowId id, Image& out) {
    out = last_frame(id);
    return out.width > 0;
}

int HeadlessPlatform::present_count(WindowId id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Win* w = find(id);
    return w ? w->presents : 0;
}

// Holds one answer for each caption; a later one replaces it. The caption "*" serves boxes that
// have no answer of their own.
void HeadlessPlatform::set_answer(const std::string& caption_sjis, const std::string& button) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& a : answers_) {
        if (a.first == caption_sjis) {
            a.second = button;
            return;
        }
    }
    answers_.emplace_back(caption_sjis, button);
}

// Chooses in this order: the answer for the exact caption, the answer for "*", the default button,
// the first button. An answer that fits no button of the box falls through to the last two.
int HeadlessPlatform::answer_for(const MessageBoxRequest& r) {
    // A box without buttons is treated as one with OK, which the final front() depends on.
    std::vector<MessageBoxButton> buttons = r.buttons.empty() ? standard_buttons(StandardButtons::Ok) : r.buttons;
    const std::string* wanted = nullptr;
    for (auto& a : answers_)
        if (a.first == r.caption) wanted = &a.second;
    if (!wanted)
        for (auto& a : answers_)
            if (a.first == "*") wanted = &a.second;
    if (wanted) {
        int id = answer_id_from_name(*wanted);
        std::string label_sjis = utf8_to_cp932(*wanted);
        for (const auto& b : buttons) {
            // An id of 0 means that the word is no known name, so it must not match a button whose
            // id happens to be 0. Labels are compared both in code page 932 and as written.
            if ((id != 0 && b.id == id) || b.label == label_sjis || b.label == *wanted) return b.id;
        }
    }
    for (const auto& b : buttons)
        if (b.is_default) return b.id;
    return buttons.front().id;
}

// Answers at once, without waiting for anyone, and records the box with the answer it got.
int HeadlessPlatform::message_box(const MessageBoxRequest& request) {
    int answer;
    bool echo;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answer = answer_for(request);
        boxes_.push_back({request.caption, request.text, answer});
        // Copied under the lock, so the slow output below does not hold up other threads.
        echo = echo_;
    }
    if (echo) {
        std::string label;
        for (const auto& b : request.buttons)
            if (b.id == answer) label = cp932_to_utf8(b.label);
        std::fprintf(stderr, "[message box] %s\n%s\n[answer] %s\n", cp932_to_utf8(request.caption).c_str(),
                     cp932_to_utf8(request.text).c_str(), label.empty() ? "OK" : label.c_str());
    }
    return answer;
}

std::vector<RecordedMessageBox> HeadlessPlatform::message_boxes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return boxes_;
}

// A file that cannot be read leaves the present script and answers as they are.
bool HeadlessPlatform::load_input_script(const std::string& path, std::string& error) {
    std::string text;
    if (!read_small_file(path, text, kMaxScriptBytes)) {
        error = "cannot read the input script (missing, unreadable or larger than 4 MiB): " + path;
        return false;
    }
    return parse_input_script(text, error);
}

// Collects everything in local lists and stores it at the end, so a bad line leaves the earlier
// script in force. Each line is either an answer or a frame number followed by an event.
bool HeadlessPlatform::parse_input_script(const std::string& text, std::string& error) {
    std::vector<Scripted> events;
    std::vector<std::pair<std::string, std::string>> answers;
    int joysticks = 0;
    std::istringstream in(text);
    std::string line;
    int line_no = 0;
    while (std::getline(in, line)) {
        ++line_no;
        // Lines that end in CR LF would otherwise keep the CR as part of a caption or file name.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream ls(line);
        std::vector<std::string> w;
        std::string word;
        while (ls >> word) w.push_back(word);
        // Skipped lines are counted all the same, so error messages name the right line. A #
        // starts a comment only as the first character of the first word.
        if (w.empty() || w[0][0] == '#') continue;
        auto bad = [&](const char* why) {
            error = "input script line " + std::to_string(line_no) + ": " + why;
            return false;
        };
        if (w[0] == "answer") {
            if (w.size() < 3) return bad("expected: answer BUTTON CAPTION");
            // The caption is the rest of the line after the button word.
            size_t p = line.find(w[1], line.find("answer") + 6) + w[1].size();
            while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
            // "answer yes  Save  file?" gives the button "yes" and the caption "Save  file?", with
            // its inner spaces kept.
            std::string caption = line.substr(p);
            // Captions are stored in code page 932 because message boxes pass them that way; the
            // button word stays UTF-8 and is converted in answer_for.
            answers.emplace_back(caption == "*" ? caption : utf8_to_cp932(caption), w[1]);
            continue;
        }
        uint64_t frame;
        // The upper bound leaves room for the frame + 1 of a release.
        if (!parse_u64(w[0], frame) || frame > (1ull << 62)) return bad("expected a frame number or 'answer'");
        if (w.size() < 2) return bad("missing event");
        Event e;
        const std::string& kind = w[1];
        // The two numbers must be the last words of the line, so anything after them is an error.
        auto coords = [&](size_t i) {
            return w.size() == i + 2 && parse_int(w[i], kMaxCoordinate, e.x) && parse_int(w[i + 1], kMaxCoordinate, e.y);
        };
        if (kind == "key") {
            if (w.size() != 4) return bad("expected: N key down|up|press KEY");
            e.code = key::key_from_name(w[3].c_str());
            if (e.code < 0) return bad("unknown key name");
            if (w[2] == "down" || w[2] == "press") e.type = EventType::KeyDown;
            else if (w[2] == "up") e.type = EventType::KeyUp;
            else return bad("expected down, up or press");
            events.push_back({frame, e});
            // The release comes one frame later, so a program that looks at the key state once per
            // frame sees the key held.
            if (w[2] == "press") {
                e.type = EventType::KeyUp;
                events.push_back({frame + 1, e});
            }
        } else if (kind == "mouse") {
            if (w.size() < 3) return bad("expected: N mouse move|down|up ...");
            if (w[2] == "move") {
                if (!coords(3)) return bad("expected: N mouse move X Y");
                e.type = EventType::MouseMove;
            } else if (w[2] == "down" || w[2] == "up") {
                if (w.size() < 4 || !(e.code = button_code(w[3]))) return bad("expected left, right or middle");
                if (w.size() != 4 && !coords(4)) return bad("expected: N mouse down|up BUTTON [X Y]");
                // The search goes back in the order of the file, not of the frames: after "10
                // mouse move 5 6", the line "12 mouse down left" presses at (5, 6).
                if (w.size() == 4) {
                    // Keep the position of the previous scripted mouse event.
                    for (auto it = events.rbegin(); it != events.rend(); ++it)
                        if (it->event.type == EventType::MouseMove || it->event.type == EventType::MouseDown ||
                            it->event.type == EventType::MouseUp) {
                            e.x = it->event.x;
                            e.y = it->event.y;
                            break;
                        }
                }
                e.type = w[2] == "down" ? EventType::MouseDown : EventType::MouseUp;
            } else {
                return bad("expected move, down or up");
            }
            events.push_back({frame, e});
        } else if (kind == "click") {
            if (w.size() < 3 || !(e.code = button_code(w[2])) || !coords(3))
                return bad("expected: N click left|right|middle X Y");
            // The move goes first, so the program sees the cursor arrive before the button goes
            // down; the release follows one frame later.
            Event move = e;
            move.type = EventType::MouseMove;
            move.code = 0;
            e.type = EventType::MouseDown;
            events.push_back({frame, move});
            events.push_back({frame, e});
            e.type = EventType::MouseUp;
            events.push_back({frame + 1, e});
        } else if (kind == "doubleclick") {
            if (w.size() < 3 || !(e.code = button_code(w[2])) || !coords(3))
                return bad("expected: N doubleclick left|right|middle X Y");
            Event move = e;
            move.type = EventType::MouseMove;
            move.code = 0;
            e.type = EventType::MouseDown;
            // One press marked as the second click stands for the double click; no first click is
            // made. The release carries the same count.
            e.clicks = 2;
            events.push_back({frame, move});
            events.push_back({frame, e});
            e.type = EventType::MouseUp;
            events.push_back({frame + 1, e});
        } else if (kind == "resize") {
            Scripted s{frame, e, Action::Resize};
            if (w.size() != 4 || !parse_int(w[2], kMaxCoordinate, s.index) || !parse_int(w[3], kMaxCoordinate, s.value) ||
                s.index < 1 || s.value < 1)
                return bad("expected: N resize WIDTH HEIGHT");
            events.push_back(s);
        } else if ((kind == "minimize" || kind == "maximize" || kind == "restore") && w.size() == 2) {
            // A line with extra words does not get here and ends up as an unknown event.
            events.push_back({frame, e,
                              kind == "minimize"   ? Action::Minimize
                              : kind == "maximize" ? Action::Maximize
                                                   : Action::Restore});
        } else if (kind == "drop") {
            // The name is the rest of the line, spaces included.
            size_t p = line.find("drop");
            // The first word is a number, so the word found is the event name itself; the search
            // for the path starts after its four letters.
            p = line.find_first_not_of(" \t", p + 4);
            if (w.size() < 3 || p == std::string::npos) return bad("expected: N drop PATH");
            std::string path = line.substr(p);
            // Drops of one frame form one list, as one drag of several files.
            bool joined = false;
            for (auto it = events.rbegin(); it != events.rend(); ++it) {
                // Going back stops at the first entry of another frame, so drops of one frame that
                // are parted by such a line become separate lists.
                if (it->frame != frame) break;
                if (it->action == Action::Deliver && it->event.type == EventType::FilesDropped) {
                    if (it->event.files.size() >= 65536) return bad("too many dropped files");
                    it->event.files.push_back(path);
                    joined = true;
                    break;
                }
            }
            if (!joined) {
                e.type = EventType::FilesDropped;
                e.files.push_back(path);
                events.push_back({frame, e});
            }
        } else if (kind == "joystick") {
            Scripted s{frame, e, Action::JoystickButton};
            // parse_int also lets negative numbers down to -15 through, hence the second test.
            // Joysticks count from 0 to 15, which perform_locked relies on for its index.
            if (w.size() != 6 || !parse_int(w[2], 15, s.joystick) || s.joystick < 0)
                return bad("expected: N joystick J button B down|up, or N joystick J axis x|y VALUE");
            if (w[3] == "button") {
                if (!parse_int(w[4], 32, s.index) || s.index < 1 || (w[5] != "down" && w[5] != "up"))
                    return bad("expected: N joystick J button B down|up (B 1-32)");
                s.value = w[5] == "down";
            } else if (w[3] == "axis") {
                s.action = Action::JoystickAxis;
                if ((w[4] != "x" && w[4] != "y") || !parse_int(w[5], 32768, s.value))
                    return bad("expected: N joystick J axis x|y VALUE (-32768..32767)");
                s.index = w[4] == "x" ? 0 : 1;
            } else {
                return bad("expected button or axis");
            }
            // A script that names just joystick 2 gets three joysticks, as 0 and 1 must exist
            // below it.
            joysticks = std::max(joysticks, s.joystick + 1);
            events.push_back(s);
        } else if (kind == "wheel") {
            if (w.size() != 3 || !parse_int(w[2], 1 << 20, e.wheel)) return bad("expected: N wheel DELTA");
            e.type = EventType::MouseWheel;
            events.push_back({frame, e});
        } else if (kind == "focus") {
            if (w.size() != 3 || (w[2] != "in" && w[2] != "out")) return bad("expected: N focus in|out");
            e.type = w[2] == "in" ? EventType::Activated : EventType::Deactivated;
            events.push_back({frame, e});
        } else if (kind == "close" && w.size() == 2) {
            e.type = EventType::CloseRequested;
            events.push_back({frame, e});
        } else if (kind == "quit" && w.size() == 2) {
            e.type = EventType::Quit;
            events.push_back({frame, e});
        } else {
            return bad("unknown event");
        }
    }
    // Same-frame events keep the order of the file.
    std::stable_sort(events.begin(), events.end(),
                     [](const Scripted& a, const Scripted& b) { return a.frame < b.frame; });
    // Taken after the whole text has been read, so parsing does not block the other threads.
    std::lock_guard<std::mutex> lock(mutex_);
    scripted_ = std::move(events);
    // Starts from the first entry; those whose frame has already passed are delivered by the next
    // polls.
    scripted_next_ = 0;
    // The joysticks the script names are plugged in from the start.
    joysticks_ = joysticks;
    // Answers are merged, not replaced as a whole: those set earlier for other captions stay, and
    // of two lines with the same caption the later one wins.
    for (auto& a : answers) {
        bool replaced = false;
        for (auto& old : answers_)
            if (old.first == a.first) old.second = a.second, replaced = true;
        if (!replaced) answers_.push_back(a);
    }
    return true;
}

}  // namespace qz
