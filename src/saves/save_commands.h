// The save-data commands: SAVE builds save blocks in memory and writes them
// to a save file, LOAD restores one block, SAVE_DISCARD drops the blocks
// built but not yet written. Save files live in the save folder; every
// write replaces the old file only once the new one is complete.
#pragma once
#include <string>

#include "saves/save_format.h"

namespace qz {

inline constexpr int kOpLoad = 55;
inline constexpr int kOpSave = 84;
inline constexpr int kOpSaveDiscard = 85;
// Longest save-file name a script may give, without the ".sd".
inline constexpr size_t kMaxSaveNameLength = 32;

int SAVE();
int LOAD();
int SAVE_DISCARD();

// The pending blocks (DNO 1..1024); they live from start-up to exit.
PendingBlocks& pending_save_blocks();
// Frees every pending block (SAVE_DISCARD, a written file, shutdown).
void free_save_blocks();

// The file-name rules of both commands: ASCII letters to lower case, '/' to
// '\' (double-byte characters untouched), at most 32 bytes (102160), no '\'
// (102150), ".sd" appended unless the name ends in it. 0 or the error.
int normalise_save_name(std::string& name);

// The native path of a save file named as normalise_save_name leaves it,
// in the save folder. False when the name cannot name a file there.
bool save_file_host_path(const std::string& name, std::string& host);

// The description of an errno value that error 102140 shows.
std::string file_error_text(int error_number);

}  // namespace qz
