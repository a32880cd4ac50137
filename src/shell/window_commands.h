// The window commands: the frame rate, the run-time settings and the four
// windows. They live with the shell because the windows, their records and
// the frame clock are the shell's.
#pragma once

namespace qz {

// Opcodes of the window commands.
inline constexpr int kOpFrameRate = 29;
inline constexpr int kOpInputEnable = 50;
inline constexpr int kOpSystemSettings = 91;
inline constexpr int kOpWindow = 103;
inline constexpr int kOpWindowHide = 104;
inline constexpr int kOpWindowGet = 105;

// Error numbers of the window commands.
inline constexpr int kErrWindowArgument = 101310;   // z-order 3 or close mode 3 for window 0
inline constexpr int kErrWindowNeedsTitle = 101320;
inline constexpr int kErrHideMainWindow = 101330;
inline constexpr int kErrLayerPathNotFound = 101250;
inline constexpr int kErrScreenMode = 105210;

// Most rectangles a window shape may have.
inline constexpr int kMaxShapeRectangles = 1999;

int FRAME_RATE();
int SYSTEM_SETTINGS();
int WINDOW();
int WINDOW_HIDE();
int WINDOW_GET();

}  // namespace qz
