// The text commands: style slots (TEXT_STYLE, TEXT_STYLE_GET) and the
// message commands (MESSAGE_SETUP, MESSAGE_GET, MESSAGE_TEXT,
// MESSAGE_VALUE, MESSAGE_END). Each handler fetches its arguments, does its
// work and returns 0, or -1 after a reported error or to end the task's
// turn.
#pragma once

namespace qz {

inline constexpr int kOpTextStyle = 27;
inline constexpr int kOpTextStyleGet = 28;
inline constexpr int kOpMessageEnd = 79;
inline constexpr int kOpMessageSetup = 96;
inline constexpr int kOpMessageGet = 97;
inline constexpr int kOpMessageText = 106;
inline constexpr int kOpMessageValue = 110;

// Error numbers of the style commands.
inline constexpr int kErrFontNumberLow = 101010;
inline constexpr int kErrFontNumberHigh = 101240;
inline constexpr int kErrStyleSlot = 101000;

int TEXT_STYLE();
int TEXT_STYLE_GET();
int MESSAGE_SETUP();
int MESSAGE_GET();
int MESSAGE_TEXT();
int MESSAGE_VALUE();
int MESSAGE_END();

}  // namespace qz
