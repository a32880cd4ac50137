// The mixer: what the sound thread expects of output buffers, done in our
// own code and fed to the platform's audio output.
//
// A SoundBuffer is a ring of PCM bytes in its stream's own format (8- or
// 16-bit, one or two channels, any rate) with a looping play cursor, a
// volume and a pan in hundredths of a decibel (the attenuated side of the
// pan is the one away from it, the near side stays at full level) and a
// playback frequency. The sound thread writes the half of the ring the
// cursor is not in and reads the cursor to know when to refill.
//
// render() mixes every playing buffer into the output format: float
// accumulation, a 4-point cubic (Catmull-Rom) resampler whenever a
// buffer's frequency differs from the output rate (a straight copy when it
// matches), and clipping to 16 bits. Gain changes glide over 5 ms so that
// volume steps and ramps make no zipper noise; a buffer that is released
// while audible fades out over the same 5 ms instead of stopping with a
// click.
//
// Every method may be called from any thread; one mutex guards the
// buffers, and render() holds it for one output block.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/platform.h"

namespace qz {

struct PcmFormat {
    int channels = 0;  // 1 or 2
    int bits = 0;      // 8 (unsigned) or 16 (signed little-endian)
    int rate = 0;      // frames per second
    int block_align() const { return channels * bits / 8; }
    int bytes_per_second() const { return rate * block_align(); }
};

class SoundBuffer;

class Mixer {
public:
    explicit Mixer(const AudioSpec& output);
    ~Mixer();
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    const AudioSpec& output() const { return output_; }

    // A stopped, silent (zero-filled) buffer of `bytes` bytes, rounded down
    // to whole frames; null for a format the mixer cannot play. Its volume
    // is 0 dB, its pan centre and its frequency the format's rate.
    SoundBuffer* create_buffer(const PcmFormat& format, uint32_t bytes);
    // Gives the buffer back; the pointer is invalid afterwards. An audible
    // buffer fades out first.
    void release_buffer(SoundBuffer* buffer);

    void set_volume(SoundBuffer* buffer, int32_t hundredths_db);
    void set_pan(SoundBuffer* buffer, int32_t hundredths_db);
    void set_frequency(SoundBuffer* buffer, int32_t hz);
    int32_t volume(SoundBuffer* buffer);
    int32_t pan(SoundBuffer* buffer);
    int32_t frequency(SoundBuffer* buffer);
    // Starts looping playback at the current cursor; stop() holds it there.
    void play(SoundBuffer* buffer);
    void stop(SoundBuffer* buffer);
    bool playing(SoundBuffer* buffer);
    // The play cursor in bytes from the start of the ring (whole frames).
    uint32_t play_cursor(SoundBuffer* buffer);
    uint32_t size(SoundBuffer* buffer);
    // Copies bytes into (or out of) the ring at `offset`, wrapping at its
    // end. False when the range is larger than the ring.
    bool write(SoundBuffer* buffer, uint32_t offset, const uint8_t* data, uint32_t bytes);
    bool read(SoundBuffer* buffer, uint32_t offset, uint8_t* out, uint32_t bytes);

    // Mixes `frames` frames of interleaved 16-bit output.
    void render(int16_t* out, int frames);

    // Buffers in the mixer, fading ones included.
    size_t buffer_count();

private:
    void mix_into(SoundBuffer& b, float* acc, int frames);

    AudioSpec output_;
    uint32_t glide_frames_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<SoundBuffer>> buffers_;
    std::vector<float> acc_;
};

}  // namespace qz
