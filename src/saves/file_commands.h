// The file and folder commands: CSV_READ reads comma-separated text into a
// text array or counts its fields; FILE_OPERATION preloads files into the
// preload cache, saves a layer as an image file, creates folders, copies
// and deletes files and folders, and starts other programs and documents;
// FILE_QUERY tells whether a file or folder exists, a file's size and the
// program that opens a file. Names from scripts stay inside the game and
// save folders, except the program or document a script asks to open.
#pragma once
#include <functional>

namespace qz {

inline constexpr int kOpCsvRead = 8;
inline constexpr int kOpFileOperation = 21;
inline constexpr int kOpFileQuery = 22;

int CSV_READ();
int FILE_OPERATION();
int FILE_QUERY();

// How run-and-wait keeps the program alive while the started program runs:
// `pump` takes the window events (false when the program is to end), and
// the wait polls every `poll_ms`. Filled by the shell's wiring; empty pump =
// no events are taken.
struct FileCommandHooks {
    std::function<bool()> pump;
    int poll_ms = 10;
};
FileCommandHooks& file_command_hooks();

}  // namespace qz
