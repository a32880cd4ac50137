// Ogg Vorbis decoding from memory through libvorbisfile. The file stays in
// the sound record; the decoder reads it through callbacks (read, seek,
// close, tell) over a read position, so no file is touched during playback.
#pragma once
#include <cstddef>
#include <cstdint>

#include <vorbis/vorbisfile.h>

namespace qz {

// The in-memory reader handed to libvorbisfile.
struct OggMemoryReader {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t read_pos = 0;
};

// The callbacks: read copies min(size x count, left) bytes; seek from the
// start, the current position or the end (other origins fail with -1, and
// so does a position outside the file); tell returns the read position;
// close does nothing (the data belongs to the sound record).
ov_callbacks ogg_memory_callbacks();

// One open Vorbis stream over a block of memory. The block must outlive the
// decoder and stay where it is.
class OggDecoder {
public:
    OggDecoder() = default;
    ~OggDecoder() { close(); }
    OggDecoder(const OggDecoder&) = delete;
    OggDecoder& operator=(const OggDecoder&) = delete;

    // Opens the stream (the read position starts at 0). The libvorbisfile
    // result: 0 or a negative OV_ code.
    int open(const uint8_t* data, size_t size);
    void close();
    bool is_open() const { return open_; }

    bool seekable() { return ov_seekable(&vf_) != 0; }
    long streams() { return ov_streams(&vf_); }
    // Channels and rate of the first logical stream; false without them.
    bool info(int& channels, long& rate);
    // Length in seconds (negative on failure).
    double total_seconds() { return ov_time_total(&vf_, -1); }
    int64_t total_samples() { return ov_pcm_total(&vf_, -1); }

    int seek_seconds(double s) { return ov_time_seek(&vf_, s); }
    int seek_sample(int64_t sample) { return ov_pcm_seek(&vf_, sample); }
    int64_t sample_position() { return ov_pcm_tell(&vf_); }
    // Up to `bytes` bytes of 16-bit signed little-endian PCM. Returns the
    // bytes read, 0 at the end, or a negative OV_ code.
    long read(uint8_t* out, int bytes);

private:
    OggVorbis_File vf_{};
    OggMemoryReader reader_;
    bool open_ = false;
};

}  // namespace qz
