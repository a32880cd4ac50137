/*
 * Holds the pointer to the active backend and implements the parts of the layer that need no
 * particular one: packing a frame into an owned image, building standard message-box buttons and
 * turning key names into codes. platform() returns what set_platform() stored, or a headless
 * backend while nothing is stored. The message_box overload with separate strings fills a request
 * and hands it to the active backend's virtual message_box, whose answer it returns.
 */
#include "platform/platform.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/large_blocks.h"
#include "base/sjis.h"
#include "platform/headless/headless_platform.h"

namespace qz {

void Image::copy_from(const SurfaceView& frame) {
    width = frame.width;
    height = frame.height;
    const size_t row = static_cast<size_t>(frame.width) * 4;
    const size_t bytes = row * static_cast<size_t>(frame.height);
    // A block that grows is made with huge-page advice and filled straight
    // from the frame, in one pass.
    reserve_large(pixels, bytes);
    // Without row padding the whole frame is one contiguous run, so a single assign does.
    if (static_cast<size_t>(frame.stride) == row) {
        pixels.assign(frame.pixels, frame.pixels + bytes);
        return;
    }
    // Padding is dropped row by row: at width 640 and stride 2624, each row copies 2560 bytes and
    // skips 64.
    pixels.resize(bytes);
    for (int y = 0; y < frame.height; ++y)
        std::memcpy(pixels.data() + static_cast<size_t>(y) * row, frame.pixels + static_cast<size_t>(y) * frame.stride,
                    row);
}

namespace {
std::atomic<Platform*> g_platform{nullptr};

// Built on the first call that finds no backend set, then kept until the process ends.
Platform& default_platform() {
    static HeadlessPlatform headless;
    return headless;
}
}  // namespace

Platform& platform() {
    // Loaded once, so the null test and the dereference see the same pointer even if another
    // thread stores a new one between them.
    Platform* p = g_platform.load();
    return p ? *p : default_platform();
}

void set_platform(Platform* p) { g_platform.store(p); }

std::vector<MessageBoxButton> standard_buttons(StandardButtons set) {
    // Labels are Shift-JIS: the Japanese words Windows shows on these buttons.
    auto b = [](int id, const char* utf8, bool def, bool esc) {
        return MessageBoxButton{id, utf8_to_cp932(utf8), def, esc};
    };
    switch (set) {
        case StandardButtons::Ok: return {b(kAnswerOk, "OK", true, true)};
        case StandardButtons::OkCancel: return {b(kAnswerOk, "OK", true, false), b(kAnswerCancel, "キャンセル", false, true)};
        case StandardButtons::YesNo: return {b(kAnswerYes, "はい(Y)", true, false), b(kAnswerNo, "いいえ(N)", false, true)};
        case StandardButtons::YesNoCancel:
            return {b(kAnswerYes, "はい(Y)", true, false), b(kAnswerNo, "いいえ(N)", false, false),
                    b(kAnswerCancel, "キャンセル", false, true)};
        case StandardButtons::RetryCancel:
            return {b(kAnswerRetry, "再試行(R)", true, false), b(kAnswerCancel, "キャンセル", false, true)};
    }
    // Reached only by a value outside the enumerators; the box still gets a button that both
    // Return and Escape choose.
    return {b(kAnswerOk, "OK", true, true)};
}

int Platform::message_box(std::string_view caption, std::string_view text, StandardButtons buttons,
                          MessageBoxIcon icon) {
    MessageBoxRequest r;
    r.caption = std::string(caption);
    r.text = std::string(text);
    r.icon = icon;
    r.buttons = standard_buttons(buttons);
    r.owner = main_window_;
    return message_box(r);
}

namespace key {

namespace {
struct Named {
    const char* name;
    int code;
};
const Named kNames[] = {
    {"BACKSPACE", kBackspace}, {"TAB", kTab}, {"RETURN", kReturn}, {"ENTER", kReturn}, {"SHIFT", kShift},
    {"CONTROL", kControl}, {"CTRL", kControl}, {"ALT", kAlt}, {"PAUSE", kPause}, {"CAPSLOCK", kCapsLock},
    {"ESCAPE", kEscape}, {"ESC", kEscape}, {"SPACE", kSpace}, {"PAGEUP", kPageUp}, {"PAGEDOWN", kPageDown},
    {"END", kEnd}, {"HOME", kHome}, {"LEFT", kLeft}, {"UP", kUp}, {"RIGHT", kRight}, {"DOWN", kDown},
    {"PRINTSCREEN", kPrintScreen}, {"INSERT", kInsert}, {"DELETE", kDelete}, {"MULTIPLY", kMultiply},
    {"ADD", kAdd}, {"SUBTRACT", kSubtract}, {"DECIMAL", kDecimal}, {"DIVIDE", kDivide},
    {"NUMLOCK", kNumLock}, {"SCROLLLOCK", kScrollLock}, {"LSHIFT", kLeftShift}, {"RSHIFT", kRightShift},
    {"LCONTROL", kLeftControl}, {"RCONTROL", kRightControl}, {"LALT", kLeftAlt}, {"RALT", kRightAlt},
};
}  // namespace

int key_from_name(const char* name) {
    if (!name || !*name) return -1;
    std::string n(name);
    for (char& c : n)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Must precede the numeric branch: "5" is the digit key 0x35, while code 5 has to be written
    // "0x5".
    if (n.size() == 1 && ((n[0] >= 'A' && n[0] <= 'Z') || (n[0] >= '0' && n[0] <= '9'))) return n[0];
    if (n[0] >= '0' && n[0] <= '9') {
        char* end = nullptr;
        // Base 0 reads "0x1B" as 27 and "13" as 13, but a leading zero means octal, so "010" gives
        // 8.
        long v = std::strtol(n.c_str(), &end, 0);
        if (end && *end == 0 && v > 0 && v < kKeyCount) return static_cast<int>(v);
        return -1;
    }
    // "F5" gives 0x70 + 5 - 1 = 0x74; "F25" falls through and ends as -1. A lone "F" has already
    // returned as a letter.
    if (n[0] == 'F' && n.size() <= 3) {
        char* end = nullptr;
        long v = std::strtol(n.c_str() + 1, &end, 10);
        if (end && *end == 0 && v >= 1 && v <= 24) return kF1 + static_cast<int>(v) - 1;
    }
    if (n.compare(0, 6, "NUMPAD") == 0 && n.size() == 7 && n[6] >= '0' && n[6] <= '9') return kNumpad0 + (n[6] - '0');
    for (const Named& k : kNames)
        if (n == k.name) return k.code;
    return -1;
}

}  // namespace key

}  // namespace qz
