#include "text/message.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/named_tree.h"
#include "base/report.h"
#include "base/runtime_state.h"
#include "base/sjis.h"
#include "graphics/layer.h"
#include "script/scheduler.h"
#include "script/system_variables.h"
#include "script/task.h"
#include "text/glyph_paint.h"

namespace qz {

TextMessageRecord& message_record() {
    static TextMessageRecord record;
    return record;
}

MessageGlobals& message_globals() {
    static MessageGlobals globals;
    return globals;
}

TextInputHooks& text_input_hooks() {
    static TextInputHooks hooks;
    return hooks;
}

namespace {

int16_t to_int16(int64_t v, int64_t low = std::numeric_limits<int16_t>::min()) {
    return int16_t(std::clamp<int64_t>(v, low, std::numeric_limits<int16_t>::max()));
}

// Pen moves stay within a range where no sum can overflow: a pen that far
// out is outside any layer anyway.
int32_t pen_add(int32_t pen, int64_t delta) {
    constexpr int64_t kLimit = int64_t(1) << 30;
    return int32_t(std::clamp<int64_t>(int64_t(pen) + delta, -kLimit, kLimit));
}

int64_t key_counter(int32_t key) {
    const TextInputHooks& h = text_input_hooks();
    if (key < 0 || key >= kKeyIndexCount || key == kNoKey || !h.key_counter) return 0;
    return h.key_counter(key);
}

// A skip key is down when it is pressed or held.
bool skip_key_down() {
    for (int32_t k : message_globals().skip_keys)
        if (key_counter(k) > 0) return true;
    return false;
}

// An advance key went down in this very frame.
bool advance_key_pressed() {
    for (int32_t k : message_globals().advance_keys)
        if (key_counter(k) == 1) return true;
    return false;
}

void end_click_wait(TextMessageRecord& m) {
    m.restart_timer = 1;
    m.waiting = 0;
    ++m.play_index;
}

MessageStep step_with_style(const TextMessageRecord& m, uint8_t code) {
    MessageStep s;
    s.code = code;
    s.size = to_int16(m.style.size);
    s.height = to_int16(m.style.height);
    s.colour1 = m.style.colour1;
    s.colour2 = m.style.colour2;
    s.gradient = m.style.gradient;
    s.direction = m.style.direction;
    s.bold = uint8_t(m.style.bold);
    return s;
}

// Shift-JIS characters of the line-breaking rules.
struct BreakChars {
    std::string exclamation, question;
    std::vector<std::string> openers;    // moved to the next line when two to four cells remain
    std::vector<std::string> no_start;   // drawn in the last cell rather than begin a line
};

const BreakChars& break_chars() {
    static const BreakChars chars = [] {
        BreakChars c;
        c.exclamation = utf8_to_cp932("！");
        c.question = utf8_to_cp932("？");
        for (const char* s : {"「", "『", "（"}) c.openers.push_back(utf8_to_cp932(s));
        for (const char* s : {"ぁ", "ぃ", "ぅ", "ぇ", "ぉ", "ゃ", "ゅ", "ょ", "っ", "ァ", "ィ", "ゥ", "ェ", "ォ", "ャ",
                              "ュ", "ョ", "ッ", "。", "、", "」", "』", "）"})
            c.no_start.push_back(utf8_to_cp932(s));
        return c;
    }();
    return chars;
}

bool one_of(std::string_view ch, const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), ch) != list.end();
}

// The bytes of the character of a character step at the read position.
std::string_view step_char(const TextMessageRecord& m, int32_t position, uint8_t code) {
    if (position < 0 || position >= m.text_length) return {};
    const int32_t want = code == kStepTwoByte ? 2 : 1;
    return std::string_view(m.text.data() + position, size_t(std::min(want, m.text_length - position)));
}

// Paints one character step at the pen and moves the pen on.
void paint_at_pen(TextMessageRecord& m, const MessageStep& s, std::string_view ch) {
    const int32_t w = draw_glyph(ch, s.colour1, s.colour2, s.gradient, s.direction, s.size, s.height, s.bold,
                                 m.style.antialias, 0, m.pen_x, m.pen_y, m.style.blend, m.target);
    m.pen_x = pen_add(m.pen_x, w);
}

// Plays the character step at the play index: the line-wrap check, then
// the character at the pen unless the text is full. Returns the number of
// character steps consumed (2 when "！？" was drawn together).
int32_t play_character(TextMessageRecord& m) {
    const int32_t n = m.play_index;
    const MessageStep& s = m.steps[size_t(n)];
    const std::string_view ch = step_char(m, m.read_position, s.code);
    const Layer* layer = layer_of(m.target);
    const int64_t width = layer ? layer->width : 0, height = layer ? layer->height : 0;
    // The height of the next step decides whether another line still fits.
    const int64_t next_height =
        n + 1 < kMessageStepCapacity ? m.steps[size_t(n) + 1].height : s.height;
    const int64_t cell = s.size;
    const BreakChars& bc = break_chars();
    auto advance_read = [&](size_t bytes) { m.read_position = std::min<int32_t>(m.read_position + int32_t(bytes), m.text_length); };

    bool full = int64_t(m.pen_y) + next_height + 2 >= height;
    auto wrap = [&] {
        m.pen_x = 0;
        m.pen_y = pen_add(m.pen_y, s.height);
        full = int64_t(m.pen_y) + next_height + 2 >= height;
    };
    const int64_t x = m.pen_x;
    if (!full) {
        if (x + 2 + cell >= width) {
            wrap();
        } else if (x + 2 + 2 * cell < width && x + 2 + 4 * cell >= width) {
            // Two to four cells left: "！？" stays together; an opening
            // bracket goes to the next line with what it opens.
            if (ch.size() == 2 && ch == bc.exclamation && n + 1 < m.step_count &&
                m.steps[size_t(n) + 1].code == kStepTwoByte) {
                const std::string_view next = step_char(m, m.read_position + 2, kStepTwoByte);
                if (next == bc.question) {
                    paint_at_pen(m, s, ch);
                    paint_at_pen(m, s, next);
                    advance_read(4);
                    return 2;
                }
            }
            if (ch.size() == 2 && one_of(ch, bc.openers)) wrap();
        } else if (x + 2 + cell < width && width <= x + 2 + 2 * cell) {
            // One cell left: only a character that may not begin a line
            // takes it.
            if (!(ch.size() == 2 && one_of(ch, bc.no_start))) wrap();
        }
    }
    // A full text draws nothing more, but the read position still follows
    // the characters, so that text after a page clear is the right text.
    if (!full && !ch.empty()) paint_at_pen(m, s, ch);
    advance_read(ch.empty() ? (s.code == kStepTwoByte ? 2 : 1) : ch.size());
    return 1;
}

void clear_target(TextMessageRecord& m) {
    Layer* layer = layer_of(m.target);
    if (layer && layer->pixels) {
        std::memset(layer->pixels, 0, size_t(layer->width) * size_t(layer->height) * 4);
        invalidate_in_parents(m.target);
    }
    m.pen_x = 0;
    m.pen_y = 0;
}

}  // namespace

void reset_message() {
    TextMessageRecord& m = message_record();
    m.finished = 0;
    m.waiting = 0;
    // Steps and text bytes are only ever written at the end of what is
    // there, so everything past the counts is still clear: only the part in
    // use is cleared (the whole arrays are large, and a fresh record's pages
    // are not touched at all).
    const size_t steps = size_t(std::clamp(m.step_count, 0, kMessageStepCapacity));
    std::fill_n(m.steps.begin(), steps, MessageStep{});
    const size_t bytes = size_t(std::clamp(m.text_length + 1, 0, int32_t(m.text.size())));
    std::fill_n(m.text.begin(), bytes, char(0));
    m.text_length = 0;
    m.step_count = 0;
    m.read_position = 0;
    m.play_index = 0;
    m.restart_timer = 1;
}

void reset_message_system() {
    TextMessageRecord& m = message_record();
    set_message_target(nullptr);
    reset_message();
    m.mode = 0;
    m.delay = 0;
    m.newline_after = m.clear_after = m.click_at_end = 0;
    m.pen_x = m.pen_y = 0;
    m.style = text_style_slot(0).look;
    message_globals() = MessageGlobals{};
}

void set_message_target(NamedNode* node) {
    TextMessageRecord& m = message_record();
    if (Layer* old = layer_of(m.target)) old->is_message_target = 0;
    m.target = node;
    if (Layer* now = layer_of(node)) now->is_message_target = 1;
}

void detach_message_target(NamedNode* node) {
    TextMessageRecord& m = message_record();
    if (m.target == node) m.target = nullptr;
}

std::string message_target_path() {
    const TextMessageRecord& m = message_record();
    return m.target ? node_path(m.target) : std::string();
}

bool rebind_message_target(std::string_view absolute_path) {
    NamedNode* root = layer_root();
    NamedNode* node = (root && !absolute_path.empty()) ? find_node(root, absolute_path, kFindEither) : nullptr;
    set_message_target(node);
    return node != nullptr;
}

bool append_control_step(uint8_t code) {
    TextMessageRecord& m = message_record();
    if (m.step_count >= kMessageStepCapacity) return false;
    m.steps[size_t(m.step_count++)] = step_with_style(m, code);
    return true;
}

bool append_message_characters(std::string_view text, bool printable_only) {
    TextMessageRecord& m = message_record();
    int32_t count = 0;
    for (size_t i = 0; i < text.size(); i += sjis_char_length(text, i)) ++count;
    if (int64_t(m.step_count) + count > kMessageStepCapacity ||
        int64_t(m.text_length) + int64_t(text.size()) >= kMessageTextCapacity)
        return false;
    const int16_t full_delay = to_int16(m.delay, 0), half_delay = to_int16(m.delay / 2, 0);
    for (size_t i = 0; i < text.size();) {
        const size_t n = sjis_char_length(text, i);
        MessageStep s = step_with_style(m, n == 2 ? kStepTwoByte : kStepOneByte);
        s.delay = n == 2 ? full_delay : half_delay;
        m.steps[size_t(m.step_count++)] = s;
        for (size_t k = 0; k < n; ++k) {
            char c = text[i + k];
            if (printable_only && n == 1 && (uint8_t(c) < 32 || uint8_t(c) > 126)) c = ' ';
            m.text[size_t(m.text_length++)] = c;
        }
        i += n;
    }
    m.text[size_t(m.text_length)] = 0;
    return true;
}

void play_message(Task& task) {
    TextMessageRecord& m = message_record();
    MessageGlobals& g = message_globals();
    const uint64_t frame = runtime_state().frame_counter;
    if (g.last_play_frame == frame) {
        // Played already in this frame (a further pass, or another task
        // waiting on the same message): only a message with nothing left
        // to play lets the task go.
        if (m.mode != 1 || m.play_index >= m.step_count) {
            if (m.finished) reset_message();
            task.text_wait = 0;
        }
        return;
    }
    g.last_play_frame = frame;
    if (m.mode != 1) {
        if (m.finished) reset_message();
        task.text_wait = 0;
        return;
    }
    const uint32_t now = scheduler_clock_ms();
    if (skip_key_down()) {
        if (m.waiting)
            end_click_wait(m);
        else
            g.fast_forward = 1;
    }
    bool stopped = false;
    while (!stopped && m.play_index < m.step_count) {
        if (m.restart_timer) {
            m.restart_timer = 0;
            g.last_char_time = now;
        }
        const MessageStep& s = m.steps[size_t(m.play_index)];
        switch (s.code) {
        case kStepOneByte:
        case kStepTwoByte:
            // Each character waits its delay after the one before; the
            // time moves on by the delay, so the speed does not drift with
            // the frame rate.
            if (!g.fast_forward && m.read_position > 0) {
                if (int64_t(int32_t(now - g.last_char_time)) < s.delay) {
                    stopped = true;
                    break;
                }
                g.last_char_time += uint32_t(s.delay);
            }
            m.play_index += play_character(m);
            break;
        case kStepClick:
            m.waiting = 1;
            g.fast_forward = 0;
            stopped = true;
            break;
        case kStepEnd:
            ++m.play_index;
            break;
        case kStepPage:
        case kStepPageLower:
            clear_target(m);
            ++m.play_index;
            break;
        case kStepNewLine:
        case kStepNewLineLower:
            m.pen_x = 0;
            m.pen_y = pen_add(m.pen_y, s.height);
            ++m.play_index;
            break;
        default:
            report_error(kErrUnknownStep, true);
            stopped = true;
            break;
        }
    }
    if (!stopped) g.fast_forward = 0;
    if (m.play_index < m.step_count && (advance_key_pressed() || skip_key_down())) {
        if (m.waiting)
            end_click_wait(m);
        else
            g.fast_forward = 1;
    }
    if (m.play_index >= m.step_count) {
        m.finished = 1;
        reset_message();
        task.text_wait = 0;
    }
}

std::string message_text() {
    const TextMessageRecord& m = message_record();
    return std::string(m.text.data(), size_t(std::clamp(m.text_length, 0, kMessageTextCapacity)));
}

std::string message_step_codes() {
    const TextMessageRecord& m = message_record();
    std::string codes;
    const int32_t n = std::clamp(m.step_count, 0, kMessageStepCapacity);
    codes.reserve(size_t(n));
    for (int32_t i = 0; i < n; ++i) codes.push_back(char(m.steps[size_t(i)].code));
    return codes;
}

}  // namespace qz
