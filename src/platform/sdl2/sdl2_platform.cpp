#include "platform/sdl2/sdl2_platform.h"

#include "platform/sdl2/sdl2_api.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/sjis.h"

namespace qz {

namespace {

class SdlClock : public Clock {
public:
    uint32_t now_ms() override { return SDL_GetTicks(); }
    void sleep_ms(uint32_t ms) override { SDL_Delay(ms); }
};

int key_code_from_sdl(SDL_Keycode k, SDL_Scancode sc) {
    if (k >= SDLK_a && k <= SDLK_z) return key::kLetterA + (k - SDLK_a);
    if (k >= SDLK_0 && k <= SDLK_9) return key::kDigit0 + (k - SDLK_0);
    if (k >= SDLK_F1 && k <= SDLK_F12) return key::kF1 + (k - SDLK_F1);
    if (k >= SDLK_F13 && k <= SDLK_F24) return key::kF1 + 12 + (k - SDLK_F13);
    if (sc >= SDL_SCANCODE_KP_1 && sc <= SDL_SCANCODE_KP_9) return key::kNumpad0 + 1 + (sc - SDL_SCANCODE_KP_1);
    switch (k) {
        case SDLK_BACKSPACE: return key::kBackspace;
        case SDLK_TAB: return key::kTab;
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
        default: return 0;
    }
}

// The combined code (Shift, Control, Alt) that goes with a side-specific one.
int generic_modifier(int code) {
    switch (code) {
        case key::kLeftShift: case key::kRightShift: return key::kShift;
        case key::kLeftControl: case key::kRightControl: return key::kControl;
        case key::kLeftAlt: case key::kRightAlt: return key::kAlt;
        default: return 0;
    }
}

class Sdl2Platform : public Platform {
public:
    ~Sdl2Platform() override { shutdown(); }

    const char* name() const override { return "sdl2"; }

    bool init() override {
        if (initialised_) return true;
        // The shell handles SIGINT and SIGTERM itself, the same way for
        // every backend.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS | SDL_INIT_TIMER) != 0) {
            last_error_ = SDL_GetError();
            return false;
        }
        initialised_ = true;
        main_thread_ = std::this_thread::get_id();
        return true;
    }

    void shutdown() override {
        close_audio();
        if (!initialised_) return;
        std::vector<WindowId> ids;
        for (auto& w : windows_) ids.push_back(w.first);
        for (WindowId id : ids) destroy_window(id);
        SDL_Quit();
        initialised_ = false;
    }

    Clock& clock() override { return clock_; }

    DisplayInfo primary_display() override {
        DisplayInfo d;
        SDL_DisplayMode mode;
        if (initialised_ && SDL_GetDesktopDisplayMode(0, &mode) == 0) {
            d.width = mode.w;
            d.height = mode.h;
            d.bits = static_cast<int>(SDL_BITSPERPIXEL(mode.format));
            if (d.bits == 24) d.bits = 32;
            d.refresh = mode.refresh_rate;
        } else {
            d.width = 640;
            d.height = 480;
        }
        SDL_Rect usable;
        if (initialised_ && SDL_GetDisplayUsableBounds(0, &usable) == 0 && usable.w > 0 && usable.h > 0) {
            d.work_x = usable.x;
            d.work_y = usable.y;
            d.work_width = usable.w;
            d.work_height = usable.h;
        } else {
            d.work_width = d.width;
            d.work_height = d.height;
        }
        return d;
    }

    WindowId create_window(const WindowDesc& desc) override {
        if (!initialised_ || desc.client_width <= 0 || desc.client_height <= 0) return 0;
        Uint32 flags = SDL_WINDOW_ALLOW_HIGHDPI;
        if (desc.resizable) flags |= SDL_WINDOW_RESIZABLE;
        if (desc.borderless) flags |= SDL_WINDOW_BORDERLESS;
        flags |= desc.visible ? SDL_WINDOW_SHOWN : SDL_WINDOW_HIDDEN;
        int x = desc.centred ? SDL_WINDOWPOS_CENTERED : desc.x;
        int y = desc.centred ? SDL_WINDOWPOS_CENTERED : desc.y;
        std::string title = cp932_to_utf8(desc.title.empty() ? std::string(" ") : desc.title);
        SDL_Window* w = SDL_CreateWindow(title.c_str(), x, y, desc.client_width, desc.client_height, flags);
        if (!w) {
            last_error_ = SDL_GetError();
            return 0;
        }
        SDL_Renderer* r = SDL_CreateRenderer(w, -1, SDL_RENDERER_ACCELERATED);
        if (!r) r = SDL_CreateRenderer(w, -1, SDL_RENDERER_SOFTWARE);
        if (!r) {
            last_error_ = SDL_GetError();
            SDL_DestroyWindow(w);
            return 0;
        }
        WindowId id = next_id_++;
        Win& rec = windows_[id];
        rec.window = w;
        rec.renderer = r;
        rec.sdl_id = SDL_GetWindowID(w);
        // Black until the first frame arrives.
        SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
        SDL_RenderClear(r);
        SDL_RenderPresent(r);
        return id;
    }

    void destroy_window(WindowId id) override {
        auto it = windows_.find(id);
        if (it == windows_.end()) return;
        if (it->second.texture) SDL_DestroyTexture(it->second.texture);
        if (it->second.renderer) SDL_DestroyRenderer(it->second.renderer);
        if (it->second.window) SDL_DestroyWindow(it->second.window);
        std::lock_guard<std::mutex> lock(pending_mutex_);
        pending_.erase(id);
        windows_.erase(it);
    }

    bool window_exists(WindowId id) const override { return windows_.count(id) != 0; }

    void set_window_title(WindowId id, std::string_view title) override {
        if (Win* w = find(id)) {
            std::string t = cp932_to_utf8(title.empty() ? std::string_view(" ") : title);
            SDL_SetWindowTitle(w->window, t.c_str());
        }
    }

    void show_window(WindowId id, bool shown) override {
        if (Win* w = find(id)) shown ? SDL_ShowWindow(w->window) : SDL_HideWindow(w->window);
    }

    void raise_window(WindowId id) override {
        if (Win* w = find(id)) {
            if (SDL_GetWindowFlags(w->window) & SDL_WINDOW_MINIMIZED) SDL_RestoreWindow(w->window);
            SDL_ShowWindow(w->window);
            SDL_RaiseWindow(w->window);
        }
    }

    void set_client_size(WindowId id, int width, int height) override {
        if (Win* w = find(id); w && width > 0 && height > 0) SDL_SetWindowSize(w->window, width, height);
    }

    Point client_size(WindowId id) override {
        Point p;
        if (Win* w = find(id)) SDL_GetWindowSize(w->window, &p.x, &p.y);
        return p;
    }

    bool is_window_active(WindowId id) override {
        Win* w = find(id);
        return w && (SDL_GetWindowFlags(w->window) & SDL_WINDOW_INPUT_FOCUS) != 0;
    }

    bool poll_event(Event& out) override {
        if (!initialised_) return false;
        if (std::this_thread::get_id() == main_thread_) draw_pending();
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
            if (translate(e, out)) return true;
        }
        return false;
    }

    bool is_key_down(int code) override { return code > 0 && code < key::kKeyCount && keys_[code]; }

    MouseState mouse_state(WindowId id) override {
        MouseState m;
        Win* w = find(id);
        if (!w) return m;
        int wx = 0, wy = 0;
        Uint32 b = SDL_GetMouseState(&wx, &wy);
        // SDL reports the position relative to the focused window.
        m.inside = SDL_GetMouseFocus() == w->window;
        if (!m.inside) {
            int gx = 0, gy = 0, px = 0, py = 0;
            SDL_GetGlobalMouseState(&gx, &gy);
            SDL_GetWindowPosition(w->window, &px, &py);
            wx = gx - px;
            wy = gy - py;
        }
        to_logical(*w, wx, wy, m.x, m.y);
        if (b & SDL_BUTTON_LMASK) m.buttons |= 1;
        if (b & SDL_BUTTON_RMASK) m.buttons |= 2;
        if (b & SDL_BUTTON_MMASK) m.buttons |= 4;
        return m;
    }

    Point cursor_screen_position() override {
        Point p;
        SDL_GetGlobalMouseState(&p.x, &p.y);
        return p;
    }

    void show_cursor(bool shown) override { SDL_ShowCursor(shown ? SDL_ENABLE : SDL_DISABLE); }

    int present(WindowId id, const SurfaceView& frame) override {
        if (!frame.pixels || frame.width <= 0 || frame.height <= 0 || frame.stride < frame.width * 4) return -1;
        if (std::this_thread::get_id() != main_thread_) {
            // SDL renderers belong to the thread that made them: keep the
            // frame and draw it at the main thread's next event pump.
            std::lock_guard<std::mutex> lock(pending_mutex_);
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
        close_audio();
        if (!render || want.channels < 1 || want.channels > 2 || want.rate < 1000 || want.rate > 384000) {
            last_error_ = "unsupported audio format";
            return false;
        }
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            last_error_ = SDL_GetError();
            return false;
        }
        audio_render_ = std::move(render);
        audio_channels_ = want.channels;
        SDL_AudioSpec w{};
        w.freq = want.rate;
        w.format = AUDIO_S16SYS;
        w.channels = static_cast<Uint8>(want.channels);
        // About 23 ms at 44.1 kHz: short enough for prompt volume changes,
        // long enough not to starve on a busy machine.
        w.samples = 1024;
        w.callback = &Sdl2Platform::audio_callback;
        w.userdata = this;
        SDL_AudioSpec have{};
        audio_device_ = SDL_OpenAudioDevice(nullptr, 0, &w, &have, 0);
        if (audio_device_ == 0) {
            last_error_ = SDL_GetError();
            audio_render_ = nullptr;
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            return false;
        }
        got = want;
        SDL_PauseAudioDevice(audio_device_, 0);
        return true;
    }

    void close_audio() override {
        if (audio_device_ == 0) return;
        // Returns once the callback has finished for good.
        SDL_CloseAudioDevice(audio_device_);
        audio_device_ = 0;
        audio_render_ = nullptr;
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }

    int message_box(const MessageBoxRequest& r) override {
        std::vector<MessageBoxButton> buttons = r.buttons.empty() ? standard_buttons(StandardButtons::Ok) : r.buttons;
        std::vector<std::string> labels;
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
        Win* owner = find(r.owner ? r.owner : main_window_);
        box.window = owner ? owner->window : nullptr;
        box.title = caption.c_str();
        box.message = text.c_str();
        box.numbuttons = static_cast<int>(data.size());
        box.buttons = data.data();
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
    struct Win {
        SDL_Window* window = nullptr;
        SDL_Renderer* renderer = nullptr;
        SDL_Texture* texture = nullptr;
        Uint32 sdl_id = 0;
        int tex_w = 0, tex_h = 0;
        SDL_Rect dst{0, 0, 0, 0};  // where the frame was drawn, in window pixels
    };

    Win* find(WindowId id) {
        auto it = windows_.find(id);
        return it == windows_.end() ? nullptr : &it->second;
    }

    WindowId id_of(Uint32 sdl_id) {
        for (auto& w : windows_)
            if (w.second.sdl_id == sdl_id) return w.first;
        return 0;
    }

    // Window pixels to the pixels of the displayed image.
    void to_logical(const Win& w, int wx, int wy, int& lx, int& ly) {
        if (w.dst.w <= 0 || w.dst.h <= 0 || w.tex_w <= 0) {
            lx = wx;
            ly = wy;
            return;
        }
        lx = static_cast<int>((static_cast<int64_t>(wx - w.dst.x) * w.tex_w) / w.dst.w);
        ly = static_cast<int>((static_cast<int64_t>(wy - w.dst.y) * w.tex_h) / w.dst.h);
    }

    int draw(Win& w, const SurfaceView& frame) {
        if (!w.texture || w.tex_w != frame.width || w.tex_h != frame.height) {
            if (w.texture) SDL_DestroyTexture(w.texture);
            // ARGB8888 is B, G, R, A in memory on little-endian machines.
            w.texture = SDL_CreateTexture(w.renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                          frame.width, frame.height);
            if (!w.texture) {
                last_error_ = SDL_GetError();
                return -1;
            }
            w.tex_w = frame.width;
            w.tex_h = frame.height;
        }
        if (SDL_UpdateTexture(w.texture, nullptr, frame.pixels, frame.stride) != 0) return -1;
        render(w);
        return 0;
    }

    // Draws the window's current image, fitted into the client area with its
    // aspect ratio kept and black borders around it.
    void render(Win& w) {
        if (!w.texture || w.tex_w <= 0 || w.tex_h <= 0) return;
        int ow = 0, oh = 0;
        SDL_GetRendererOutputSize(w.renderer, &ow, &oh);
        int cw = 0, ch = 0;
        SDL_GetWindowSize(w.window, &cw, &ch);
        int64_t fw = ow, fh = static_cast<int64_t>(ow) * w.tex_h / w.tex_w;
        if (fh > oh) {
            fh = oh;
            fw = static_cast<int64_t>(oh) * w.tex_w / w.tex_h;
        }
        SDL_Rect dst{static_cast<int>((ow - fw) / 2), static_cast<int>((oh - fh) / 2), static_cast<int>(fw),
                     static_cast<int>(fh)};
        SDL_SetRenderDrawColor(w.renderer, 0, 0, 0, 255);
        SDL_RenderClear(w.renderer);
        SDL_RenderCopy(w.renderer, w.texture, nullptr, &dst);
        SDL_RenderPresent(w.renderer);
        // Mouse positions come in window coordinates, which differ from the
        // renderer's output pixels on high-density displays.
        if (ow > 0 && oh > 0) {
            w.dst = {static_cast<int>(static_cast<int64_t>(dst.x) * cw / ow),
                     static_cast<int>(static_cast<int64_t>(dst.y) * ch / oh),
                     static_cast<int>(static_cast<int64_t>(dst.w) * cw / ow),
                     static_cast<int>(static_cast<int64_t>(dst.h) * ch / oh)};
        }
    }

    void draw_pending() {
        std::map<WindowId, Image> frames;
        {
            std::lock_guard<std::mutex> lock(pending_mutex_);
            frames.swap(pending_);
        }
        for (auto& f : frames)
            if (Win* w = find(f.first)) draw(*w, f.second.view());
    }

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
                    case SDL_WINDOWEVENT_FOCUS_LOST: out.type = EventType::Deactivated; break;
                    case SDL_WINDOWEVENT_MINIMIZED: out.type = EventType::Minimized; break;
                    case SDL_WINDOWEVENT_MAXIMIZED: out.type = EventType::Maximized; break;
                    case SDL_WINDOWEVENT_RESTORED: out.type = EventType::Restored; break;
                    case SDL_WINDOWEVENT_SIZE_CHANGED:
                        // Keep the picture while frames are not running
                        // (a question box is open, the scripts are paused).
                        if (Win* w = find(out.window)) render(*w);
                        out.type = EventType::Resized;
                        out.x = e.window.data1;
                        out.y = e.window.data2;
                        break;
                    case SDL_WINDOWEVENT_EXPOSED:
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
                if (code == 0) return false;
                bool down = e.type == SDL_KEYDOWN;
                keys_[code] = down;
                if (int g = generic_modifier(code)) {
                    int left = g == key::kShift ? key::kLeftShift : g == key::kControl ? key::kLeftControl : key::kLeftAlt;
                    keys_[g] = keys_[left] || keys_[left + 1];
                }
                out.type = down ? EventType::KeyDown : EventType::KeyUp;
                out.window = id_of(e.key.windowID);
                out.code = code;
                out.repeat = e.key.repeat != 0;
                return true;
            }
            case SDL_MOUSEMOTION: {
                out.type = EventType::MouseMove;
                out.window = id_of(e.motion.windowID);
                if (Win* w = find(out.window)) to_logical(*w, e.motion.x, e.motion.y, out.x, out.y);
                return true;
            }
            case SDL_MOUSEBUTTONDOWN:
            case SDL_MOUSEBUTTONUP: {
                int code = e.button.button == SDL_BUTTON_LEFT    ? 1
                           : e.button.button == SDL_BUTTON_RIGHT ? 2
                           : e.button.button == SDL_BUTTON_MIDDLE ? 4
                                                                  : 0;
                if (!code) return false;
                bool down = e.type == SDL_MOUSEBUTTONDOWN;
                keys_[code] = down;
                out.type = down ? EventType::MouseDown : EventType::MouseUp;
                out.window = id_of(e.button.windowID);
                out.code = code;
                if (Win* w = find(out.window)) to_logical(*w, e.button.x, e.button.y, out.x, out.y);
                return true;
            }
            case SDL_MOUSEWHEEL: {
                out.type = EventType::MouseWheel;
                out.window = id_of(e.wheel.windowID);
                int y = e.wheel.y;
                if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) y = -y;
                out.wheel = y * 120;
                return true;
            }
            default:
                return false;
        }
    }

    SdlClock clock_;
    bool initialised_ = false;
    std::thread::id main_thread_;
    std::map<WindowId, Win> windows_;
    WindowId next_id_ = 1;
    static void audio_callback(void* self, Uint8* stream, int len) {
        auto* p = static_cast<Sdl2Platform*>(self);
        const int frames = len / (2 * p->audio_channels_);
        p->audio_render_(reinterpret_cast<int16_t*>(stream), frames);
    }

    bool keys_[key::kKeyCount] = {};
    SDL_AudioDeviceID audio_device_ = 0;
    AudioRender audio_render_;
    int audio_channels_ = 2;
    std::mutex pending_mutex_;
    std::map<WindowId, Image> pending_;
};

}  // namespace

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
