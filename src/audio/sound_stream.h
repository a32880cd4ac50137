// Turning a sound file into the PCM bytes of a sound object's buffer: the
// whole file is loaded through the file sources, Ogg Vorbis is decoded half
// a buffer at a time, WAV is copied (after a one-time conversion when it is
// not plain PCM). Positions, leading silence, passes and loops live here.
// Every function runs on the sound thread under the global lock and
// returns 0 or a negative sound error code.
#pragma once
#include <cstdint>

#include "audio/sound_record.h"

namespace qz {

struct NamedNode;
class Mixer;

// The node order value of the object that plays the built-in silent WAV.
inline constexpr int64_t kRootSoundOrder = 999999999;

// Error codes of this part (texts in sound_errors.h).
inline constexpr int kSndErrNoBuffer = -1;
inline constexpr int kSndErrFileLoaded = -1010;
inline constexpr int kSndErrFileNotFound = -1020;
inline constexpr int kSndErrOggOpen = -1030;
inline constexpr int kSndErrOggNotSeekable = -1040;
inline constexpr int kSndErrOggChained = -1045;
inline constexpr int kSndErrOggInfo = -1050;
inline constexpr int kSndErrBufferExists = -1060;
inline constexpr int kSndErrBufferMemory = -1070;
inline constexpr int kSndErrBufferCreate = -1120;
inline constexpr int kSndErrPositionOpen = -2010;
inline constexpr int kSndErrPositionSeek = -2020;
inline constexpr int kSndErrRefillOpen = -3010;
inline constexpr int kSndErrRefillSeek = -3020;
inline constexpr int kSndErrBufferWrite = -3030;
inline constexpr int kSndErrOggHole = -90001;
inline constexpr int kSndErrOggBadLink = -90002;

// Loads the record's file whole (the built-in silent WAV for the node with
// order value 999999999), then open_stream().
int load_sound(SoundRecord& r, const NamedNode* node, Mixer& mixer);
// Reads the stream's format and length and creates the buffer (one second
// of PCM), the staging block and the spill block.
int open_stream(SoundRecord& r, Mixer& mixer);
// Creates the buffer, staging and spill again for a stream whose file is
// still loaded (resuming after a pause): the format is the one found when
// the stream was opened.
int rebuild_buffer(SoundRecord& r, Mixer& mixer);
// Sets the decoder so that the next refill starts at `ms` (negative: that
// much silence first).
int position_stream(SoundRecord& r, int64_t ms);
// Produces half a buffer of PCM and writes it into the buffer at
// refill_offset.
int refill_half(SoundRecord& r, Mixer& mixer);
// Releases the buffer, staging and spill; with `keep_file` false also the
// file data and the decoder.
void release_stream(SoundRecord& r, Mixer& mixer, bool keep_file);

}  // namespace qz
