// The message system: one message record shared by all tasks. Scripts
// append characters (MESSAGE_TEXT, MESSAGE_VALUE) and control steps (click
// waits, new lines, page clears) to a list of steps; MESSAGE_END makes the
// task wait, and once per frame the play-out draws the steps into the
// target layer like a typewriter: one character after another with a delay
// between them, waiting at click steps for an advance key, wrapping lines
// with the Japanese line-breaking rules, and hurrying through to the next
// click step when the player clicks or holds a skip key. When the list is
// played out the message is reset and the task runs on.
//
// The record is plain data so that saving and loading can keep it as it
// stands (the target layer is kept by its path, see message_target_path).
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "text/text_style.h"

namespace qz {

struct NamedNode;
struct Task;

inline constexpr int32_t kMessageTextCapacity = 8192;
inline constexpr int32_t kMessageStepCapacity = 8192;
// MESSAGE_TEXT accepts text while the whole message stays within this many
// bytes; MESSAGE_VALUE while it stays one byte shorter.
inline constexpr int32_t kMessageTextLimit = 8190;
inline constexpr int32_t kMessageValueLimit = 1024;
// The key code that stands for no key.
inline constexpr int32_t kNoKey = 1023;

// Error numbers of the message system.
inline constexpr int kErrMessageFull = 102000;
inline constexpr int kErrValueTooLong = 102030;
inline constexpr int kErrUnknownStep = 900010;
inline constexpr int kErrMessageTarget = 101250;

// Step codes. Upper and lower case play the same.
inline constexpr uint8_t kStepOneByte = '1';
inline constexpr uint8_t kStepTwoByte = '2';
inline constexpr uint8_t kStepClick = 'C';
inline constexpr uint8_t kStepEnd = 'E';
inline constexpr uint8_t kStepPage = 'P';
inline constexpr uint8_t kStepPageLower = 'p';
inline constexpr uint8_t kStepNewLine = 'R';
inline constexpr uint8_t kStepNewLineLower = 'r';

struct MessageStep {
    uint8_t code = 0;
    int16_t size = 0;
    int16_t height = 0;
    int16_t delay = 0;  // milliseconds before this character
    int32_t colour1 = 0;
    int32_t colour2 = 0;
    uint8_t gradient = 0;
    uint8_t direction = 0;
    uint8_t bold = 0;
};

struct TextMessageRecord {
    // The layer the play-out draws into (its is_message_target is set).
    NamedNode* target = nullptr;
    // 1 typewriter play-out into the target; 0 messages are dropped when
    // they are closed; others: nothing is played and the message stays
    // until it is reset, for scripts to read.
    uint8_t mode = 0;
    int32_t delay = 0;  // per character, milliseconds
    int32_t newline_after = 0;
    int32_t clear_after = 0;
    int32_t click_at_end = 0;
    int32_t pen_x = 0, pen_y = 0;
    // The style of new characters: a mirror of style slot 0.
    TextLook style;
    uint8_t waiting = 0;        // waiting for a click at a 'C' step
    uint8_t finished = 0;
    uint8_t restart_timer = 1;  // the next step takes the time anew
    std::array<char, kMessageTextCapacity> text{};
    int32_t text_length = 0;
    int32_t read_position = 0;
    std::array<MessageStep, kMessageStepCapacity> steps{};
    int32_t step_count = 0;
    int32_t play_index = 0;
};

struct MessageGlobals {
    // Keys that answer a click wait or hurry the text (pressed in this
    // frame), and keys that skip while they are held. Key indices of the
    // key counter table; kNoKey is none.
    std::array<int32_t, 4> advance_keys{1, 13, 32, kNoKey};
    std::array<int32_t, 4> skip_keys{17, kNoKey, kNoKey, kNoKey};
    uint8_t fast_forward = 0;
    uint32_t last_char_time = 0;  // milliseconds
    // The frame the play-out last ran in: it runs at most once a frame, so
    // a click is never taken twice when a frame runs several passes.
    uint64_t last_play_frame = ~uint64_t(0);
};

TextMessageRecord& message_record();
MessageGlobals& message_globals();

// Where play-out reads the key counters (frames held, negative frames
// released, as the input sampling counts them). The shell's wiring fills
// it; an empty hook reads every key as up.
struct TextInputHooks {
    std::function<int64_t(int32_t key_index)> key_counter;
};
TextInputHooks& text_input_hooks();

// Everything back to the start: an empty message, mode 0, no target, the
// record's style from slot 0, the default keys.
void reset_message_system();

// Clears finished, the text, the steps and the positions, and sets
// restart-timer (the pen, the mode, the switches and the target stay).
void reset_message();

// The target layer: set (the old one's message-target flag is cleared and
// the new one's set), cleared when the layer is deleted, and its path.
void set_message_target(NamedNode* node);
void detach_message_target(NamedNode* node);
std::string message_target_path();
// Finds the layer of an absolute path and makes it the target (loading a
// saved record). False when there is no such layer (the target is null).
bool rebind_message_target(std::string_view absolute_path);

// Appending. Each returns false when the step list is full (nothing is
// appended then); the callers report.
bool append_control_step(uint8_t code);
// Appends the characters of `text` (Shift-JIS) as steps with the record's
// style; `printable_only` replaces one-byte characters outside 32..126 by
// spaces (values). The caller has checked the text's length.
bool append_message_characters(std::string_view text, bool printable_only);

// One frame of play-out for a task that waits for its text; clears the
// task's text_wait when the message is done.
void play_message(Task& task);

// The texts of system variables 115 (the message text) and 116 (the step
// codes of the message).
std::string message_text();
std::string message_step_codes();

}  // namespace qz
