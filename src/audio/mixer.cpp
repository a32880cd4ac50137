/*
 * Mixes any number of looping PCM buffers into one 16-bit output stream. Callers create a buffer,
 * write samples into its ring and start it; each render call then adds every playing buffer to a
 * float accumulator and converts the sum. Volume and pan calls only set target gains, which the
 * mixing loops approach frame by frame so that changes do not click. Releasing an audible buffer
 * works the same way: it fades to zero and render removes it afterwards. One mutex guards the
 * buffers, so control calls and render may come from different threads.
 */
#include "audio/mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/sound_volume.h"

namespace qz {

// One ring of samples with its playback state. Once it is in the mixer's list, its fields are
// touched only with the mixer's mutex held.
class SoundBuffer {
public:
    PcmFormat format;
    // A whole number of frames, never resized after creation, so positions and wrap limits stay
    // valid.
    std::vector<uint8_t> data;
    uint32_t frames = 0;
    bool playing = false;
    // Released while audible: fades out, then goes away.
    bool releasing = false;
    // Set when the release fade is over; render erases such buffers after its mixing loop.
    bool dead = false;
    // Nothing rendered since play(): gain changes apply at once, since
    // there is no sound yet that a jump could click in.
    bool fresh = true;
    // Play position in frames, 32.32 fixed point, and its advance per
    // output frame.
    uint64_t pos = 0;
    // 22050 Hz on a 44100 Hz output gives 0x80000000, half a source frame per output frame.
    uint64_t step = 0;
    // An attenuation: 0 is full volume and lower values are quieter.
    int32_t volume = 0;
    int32_t pan = 0;
    int32_t frequency = 0;
    // The gain in force now, left then right. During a glide it moves by delta per output frame
    // until it reaches target.
    float gain[2] = {1.0f, 1.0f};
    float target[2] = {1.0f, 1.0f};
    float delta[2] = {0.0f, 0.0f};
    uint32_t glide_left = 0;
    // Which 4 KiB blocks of the ring hold anything but silence: a buffer
    // of silence (the object "ROOT", a long rest) only moves its cursor.
    std::vector<uint8_t> loud;
    // The number of nonzero entries in loud, kept up to date so that a wholly silent ring is
    // recognised with one comparison.
    uint32_t loud_blocks = 0;
};

namespace {

constexpr uint32_t kLoudBlock = 4096;

// Refreshes the loudness of every block that [offset, offset + bytes)
// touches (no wrap).
void mark_loudness(SoundBuffer& b, size_t offset, size_t bytes) {
    const uint8_t quiet = b.format.bits == 8 ? 128 : 0;
    // Needs at least one byte, as zero bytes at offset 0 would underflow. Offset 4000 with 200
    // bytes touches blocks 0 and 1, since 4199 / 4096 is 1.
    const size_t first = offset / kLoudBlock, last = (offset + bytes - 1) / kLoudBlock;
    for (size_t k = first; k <= last; ++k) {
        // The whole block is scanned, not just the written part, because older samples beside it
        // may still be loud. The last block may be shorter.
        const size_t a = k * kLoudBlock, e = std::min(b.data.size(), a + kLoudBlock);
        bool is_loud = false;
        for (size_t j = a; j < e && !is_loud; ++j) is_loud = b.data[j] != quiet;
        if (bool(b.loud[k]) != is_loud) {
            b.loud[k] = is_loud;
            // Adding uint32_t(-1) wraps round and so subtracts one.
            b.loud_blocks += is_loud ? 1 : uint32_t(-1);
        }
    }
}

inline float s8(uint8_t v) { return float(int(v) - 128) * (1.0f / 128.0f); }
// Puts the little-endian sample together byte by byte, which needs no alignment; -32768 becomes
// exactly -1.
inline float s16(const uint8_t* p) { return float(int16_t(uint16_t(p[0]) | uint16_t(p[1]) << 8)) * (1.0f / 32768.0f); }

template <int Bits, int Ch>
inline void load(const uint8_t* d, uint32_t i, float& l, float& r) {
    const uint8_t* p = d + size_t(i) * size_t(Ch * Bits / 8);
    if constexpr (Bits == 8) {
        l = s8(p[0]);
        r = Ch == 2 ? s8(p[1]) : l;
    } else {
        l = s16(p);
        r = Ch == 2 ? s16(p + 2) : l;
    }
}

// Catmull-Rom through p1 and p2 at t in [0, 1).
inline float cubic(float p0, float p1, float p2, float p3, float t) {
    return p1 + 0.5f * t * (p2 - p0 + t * (2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3 + t * (3.0f * (p1 - p2) + p3 - p0)));
}

// A mono output takes the average of both sides after their gains, so pan still affects how loud
// the buffer is there.
template <int Bits, int Ch, int OutCh>
inline void put(float* acc, int i, float l, float r, float gl, float gr) {
    if constexpr (OutCh == 2) {
        acc[2 * i] += l * gl;
        acc[2 * i + 1] += r * gr;
    } else {
        acc[i] += 0.5f * (l * gl + r * gr);
    }
}

// Frames [from, from + n) of the output, with the gain gliding on every
// frame (Glide) or held.
template <int Bits, int Ch, int OutCh, bool Interp, bool Glide>
void mix_span(SoundBuffer& b, float* acc, int from, int n) {
    const uint8_t* d = b.data.data();
    const uint32_t count = b.frames;
    float gl = b.gain[0], gr = b.gain[1];
    // This path never looks at step: it is correct only for a step of exactly one frame and no
    // fraction, which mix_format checks before choosing it.
    if constexpr (!Interp && !Glide) {
        // A straight copy at a constant gain: runs up to the end of the
        // ring, with no per-frame wrap test, so the compiler can vectorise.
        uint32_t idx = uint32_t(b.pos >> 32);
        int i = from;
        const int end = from + n;
        while (i < end) {
            // In a ring of 1000 frames at frame 900, a request for 256 frames runs 100 to the end
            // and then 156 from the start.
            const int run = int(std::min<int64_t>(end - i, int64_t(count - idx)));
            for (int k = 0; k < run; ++k) {
                float l, r;
                load<Bits, Ch>(d, idx + uint32_t(k), l, r);
                put<Bits, Ch, OutCh>(acc, i + k, l, r, gl, gr);
            }
            i += run;
            idx += uint32_t(run);
            if (idx == count) idx = 0;
        }
        b.pos = uint64_t(idx) << 32;
        return;
    }
    const uint64_t wrap = uint64_t(count) << 32;
    const uint64_t step = b.step;
    uint64_t pos = b.pos;
    for (int i = from; i < from + n; ++i) {
        const uint32_t idx = uint32_t(pos >> 32);
        float l, r;
        if constexpr (!Interp) {
            load<Bits, Ch>(d, idx, l, r);
        } else {
            const float t = float(uint32_t(pos)) * (1.0f / 4294967296.0f);
            // The neighbours wrap round the ring, so the seam of a loop is interpolated like any
            // other place.
            const uint32_t i0 = idx == 0 ? count - 1 : idx - 1;
            const uint32_t i2 = idx + 1 == count ? 0 : idx + 1;
            const uint32_t i3 = i2 + 1 == count ? 0 : i2 + 1;
            float l0, r0, l1, r1, l2, r2, l3, r3;
            load<Bits, Ch>(d, i0, l0, r0);
            load<Bits, Ch>(d, idx, l1, r1);
            load<Bits, Ch>(d, i2, l2, r2);
            load<Bits, Ch>(d, i3, l3, r3);
            l = cubic(l0, l1, l2, l3, t);
            r = Ch == 2 ? cubic(r0, r1, r2, r3, t) : l;
        }
        if constexpr (Glide) {
            gl += b.delta[0];
            gr += b.delta[1];
            // The last frame of a glide takes the target itself, which removes the rounding error
            // added up over the steps.
            if (--b.glide_left == 0) {
                gl = b.target[0];
                gr = b.target[1];
            }
        }
        put<Bits, Ch, OutCh>(acc, i, l, r, gl, gr);
        pos += step;
        if (pos >= wrap) pos -= wrap;  // a step is far shorter than the ring
    }
    b.pos = pos;
    b.gain[0] = gl;
    b.gain[1] = gr;
}

template <int Bits, int Ch, int OutCh, bool Interp>
void mix_buffer(SoundBuffer& b, float* acc, int n) {
    int done = 0;
    // Splits the request where the glide ends, so the held part needs no gain arithmetic. With 220
    // glide frames left and 512 wanted, 220 are mixed gliding and 292 held; position and gain pass
    // from one call to the next through the buffer.
    if (b.glide_left) {
        done = int(std::min<uint32_t>(uint32_t(n), b.glide_left));
        mix_span<Bits, Ch, OutCh, Interp, true>(b, acc, 0, done);
    }
    if (done < n) mix_span<Bits, Ch, OutCh, Interp, false>(b, acc, done, n - done);
}

template <int Bits, int Ch, int OutCh>
void mix_format(SoundBuffer& b, float* acc, int n) {
    // Interpolation is needed as soon as the rate differs or the position lies between two frames.
    if (b.step == (uint64_t(1) << 32) && uint32_t(b.pos) == 0)
        mix_buffer<Bits, Ch, OutCh, false>(b, acc, n);
    else
        mix_buffer<Bits, Ch, OutCh, true>(b, acc, n);
}

template <int OutCh>
void mix_any(SoundBuffer& b, float* acc, int n) {
    // Chooses the compiled loop once per buffer and render, not per sample. create_buffer admits
    // only 8 or 16 bits and one or two channels, so these four cases cover everything.
    const int bits = b.format.bits, ch = b.format.channels;
    if (bits == 16 && ch == 2) mix_format<16, 2, OutCh>(b, acc, n);
    else if (bits == 16) mix_format<16, 1, OutCh>(b, acc, n);
    else if (ch == 2) mix_format<8, 2, OutCh>(b, acc, n);
    else mix_format<8, 1, OutCh>(b, acc, n);
}

}  // namespace

Mixer::Mixer(const AudioSpec& output) : output_(output) {
    // Unusable output settings are replaced here, and the rest of the mixer works with the
    // corrected copy. The rate must not be zero, as set_step divides by it.
    if (output_.rate < 1000) output_.rate = 44100;
    if (output_.channels < 1 || output_.channels > 2) output_.channels = 2;
    glide_frames_ = uint32_t(std::max(1, output_.rate / 200));  // 5 ms
}

Mixer::~Mixer() = default;

namespace {

void aim_gains(SoundBuffer& b, uint32_t glide) {
    // The pan attenuates the side away from it; the near side keeps the
    // buffer's volume.
    const int32_t left_db = b.volume + (b.pan > 0 ? -b.pan : 0);
    // With volume -600 and pan 1000 the left side gets -1600 and the right side stays at -600.
    const int32_t right_db = b.volume + (b.pan < 0 ? b.pan : 0);
    float t[2] = {b.releasing ? 0.0f : float(attenuation_to_gain(left_db)),
                  b.releasing ? 0.0f : float(attenuation_to_gain(right_db))};
    b.target[0] = t[0];
    b.target[1] = t[1];
    if (b.fresh || glide == 0) {
        b.gain[0] = t[0];
        b.gain[1] = t[1];
        b.glide_left = 0;
        return;
    }
    // Already at the target: ending the glide here also lets mix_into take its muted shortcut.
    if (b.gain[0] == t[0] && b.gain[1] == t[1]) {
        b.glide_left = 0;
        return;
    }
    // A change during a glide starts a new full-length one from the gain reached so far, so the
    // level never jumps.
    b.glide_left = glide;
    b.delta[0] = (t[0] - b.gain[0]) / float(glide);
    b.delta[1] = (t[1] - b.gain[1]) / float(glide);
}

void set_step(SoundBuffer& b, int out_rate) {
    b.step = (uint64_t(uint32_t(b.frequency)) << 32) / uint64_t(out_rate);
    // Back at the output rate, the buffer plays by straight copy again; the
    // fraction dropped is less than one sample.
    if (b.step == (uint64_t(1) << 32)) b.pos &= ~uint64_t(0xFFFFFFFFu);
}

}  // namespace

// Returns null for a format or size the mixing loops cannot handle. The new buffer is silent and
// stopped, and the mixer keeps ownership.
SoundBuffer* Mixer::create_buffer(const PcmFormat& format, uint32_t bytes) {
    if ((format.channels != 1 && format.channels != 2) || (format.bits != 8 && format.bits != 16)) return nullptr;
    if (format.rate < kMinBufferFrequency || format.rate > kMaxBufferFrequency) return nullptr;
    const uint32_t align = uint32_t(format.block_align());
    // An incomplete last frame is dropped: 1003 bytes of 16-bit stereo give 250 frames, or 1000
    // bytes.
    const uint32_t frames = bytes / align;
    // The cubic interpolation reads four neighbouring frames, so the ring must have that many.
    if (frames < 4) return nullptr;
    auto b = std::make_unique<SoundBuffer>();
    b->format = format;
    b->frames = frames;
    // Silence: 0 for signed 16-bit samples, 128 for unsigned 8-bit ones.
    b->data.assign(size_t(frames) * align, format.bits == 8 ? 128 : 0);
    b->loud.assign((b->data.size() + kLoudBlock - 1) / kLoudBlock, 0);
    b->frequency = format.rate;
    std::lock_guard<std::mutex> lock(mutex_);
    set_step(*b, output_.rate);
    aim_gains(*b, 0);
    buffers_.push_back(std::move(b));
    return buffers_.back().get();
}

// The caller must not use the pointer after this call, whether the buffer goes at once or after
// its fade.
void Mixer::release_buffer(SoundBuffer* b) {
    if (!b) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // A stopped, muted or not yet rendered buffer can be cut off without a click, so it is erased
    // immediately.
    const bool audible = b->playing && !b->fresh && (b->gain[0] > 0 || b->gain[1] > 0);
    if (audible) {
        b->releasing = true;
        b->fresh = false;
        aim_gains(*b, glide_frames_);
        return;
    }
    buffers_.erase(std::remove_if(buffers_.begin(), buffers_.end(), [b](const auto& p) { return p.get() == b; }),
                   buffers_.end());
}

void Mixer::set_volume(SoundBuffer* b, int32_t v) {
    if (!b) return;
    std::lock_guard<std::mutex> lock(mutex_);
    b->volume = std::clamp(v, kSilentAttenuation, 0);
    aim_gains(*b, glide_frames_);
}

void Mixer::set_pan(SoundBuffer* b, int32_t p) {
    if (!b) return;
    std::lock_guard<std::mutex> lock(mutex_);
    b->pan = std::clamp(p, -10000, 10000);
    aim_gains(*b, glide_frames_);
}

void Mixer::set_frequency(SoundBuffer* b, int32_t hz) {
    if (!b) return;
    std::lock_guard<std::mutex> lock(mutex_);
    b->frequency = std::clamp(hz, kMinBufferFrequency, kMaxBufferFrequency);
    set_step(*b, output_.rate);
}

// Returns the value last set, after clamping, not the gain a glide has reached.
int32_t Mixer::volume(SoundBuffer* b) {
    std::lock_guard<std::mutex> lock(mutex_);
    return b ? b->volume : kSilentAttenuation;
}

int32_t Mixer::pan(SoundBuffer* b) {
    std::lock_guard<std::mutex> lock(mutex_);
    return b ? b->pan : 0;
}

int32_t Mixer::frequency(SoundBuffer* b) {
    std::lock_guard<std::mutex> lock(mutex_);
    return b ? b->frequency : 0;
}

// Does not rewind: playback goes on from where the cursor stands and loops until stop. Calling it
// on a playing buffer changes nothing.
void Mixer::play(SoundBuffer* b) {
    if (!b) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!b->playing) b->fresh = true;
    b->playing = true;
}

void Mixer::stop(SoundBuffer* b) {
    if (!b) return;
    std::lock_guard<std::mutex> lock(mutex_);
    b->playing = false;
}

bool Mixer::playing(SoundBuffer* b) {
    std::lock_guard<std::mutex> lock(mutex_);
    return b && b->playing;
}

// A byte offset at the start of a whole frame. It advances by a render call at a time, not
// continuously.
uint32_t Mixer::play_cursor(SoundBuffer* b) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!b) return 0;
    return uint32_t(b->pos >> 32) * uint32_t(b->format.block_align());
}

uint32_t Mixer::size(SoundBuffer* b) {
    std::lock_guard<std::mutex> lock(mutex_);
    return b ? uint32_t(b->data.size()) : 0;
}

bool Mixer::write(SoundBuffer* b, uint32_t offset, const uint8_t* src, uint32_t bytes) {
    if (!b) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t n = b->data.size();
    // A write may fill the ring once at most and must start inside it; otherwise nothing is
    // copied.
    if (bytes > n || offset >= n) return false;
    // With a ring of 1000 bytes, 300 bytes at offset 900 are stored as 100 at the end and 200 at
    // the start.
    const size_t first = std::min<size_t>(bytes, n - offset);
    std::memcpy(b->data.data() + offset, src, first);
    if (first) mark_loudness(*b, offset, first);
    if (first < bytes) {
        std::memcpy(b->data.data(), src + first, bytes - first);
        mark_loudness(*b, 0, bytes - first);
    }
    return true;
}

// Copies out with the same limits and the same wrap as write.
bool Mixer::read(SoundBuffer* b, uint32_t offset, uint8_t* out, uint32_t bytes) {
    if (!b) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t n = b->data.size();
    if (bytes > n || offset >= n) return false;
    const size_t first = std::min<size_t>(bytes, n - offset);
    std::memcpy(out, b->data.data() + offset, first);
    if (first < bytes) std::memcpy(out + first, b->data.data(), bytes - first);
    return true;
}

void Mixer::mix_into(SoundBuffer& b, float* acc, int frames) {
    // A glide in progress does not count as muted, or a fade-in from zero would never be heard.
    const bool muted = b.glide_left == 0 && b.gain[0] == 0.0f && b.gain[1] == 0.0f;
    if (muted || b.loud_blocks == 0) {
        // Nothing to hear: only the cursor moves (and a glide ends).
        const uint64_t wrap = uint64_t(b.frames) << 32;
        // Reducing step first keeps the product small. From frame 900 of 1000, 256 frames at step
        // one end at 156, just where real mixing would stop.
        b.pos = (b.pos + (b.step % wrap) * uint64_t(frames) % wrap) % wrap;
        if (b.glide_left) {
            b.glide_left = 0;
            b.gain[0] = b.target[0];
            b.gain[1] = b.target[1];
        }
    } else if (output_.channels == 2) {
        mix_any<2>(b, acc, frames);
    } else {
        mix_any<1>(b, acc, frames);
    }
    b.fresh = false;
    // The fade has reached zero, so removing the buffer is inaudible.
    if (b.releasing && b.glide_left == 0) b.dead = true;
}

// Writes frames times channels interleaved samples, silence included when nothing plays. A count
// of zero or less leaves the output untouched.
void Mixer::render(int16_t* out, int frames) {
    if (frames <= 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t samples = size_t(frames) * size_t(output_.channels);
    acc_.assign(samples, 0.0f);
    bool any_dead = false;
    for (auto& b : buffers_) {
        if (!b->playing) continue;
        mix_into(*b, acc_.data(), frames);
        any_dead |= b->dead;
    }
    if (any_dead)
        buffers_.erase(std::remove_if(buffers_.begin(), buffers_.end(), [](const auto& p) { return p->dead; }),
                       buffers_.end());
    for (size_t i = 0; i < samples; ++i) {
        // The sum may exceed full scale while it is a float and is limited only here; 1.0 scales
        // to 32768 and is held at 32767, so the cast cannot overflow.
        float s = acc_[i] * 32768.0f;
        s = s < -32768.0f ? -32768.0f : (s > 32767.0f ? 32767.0f : s);
        out[i] = int16_t(std::lrint(s));
    }
}

// Counts stopped buffers too, and released ones whose fade has not ended.
size_t Mixer::buffer_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffers_.size();
}

}  // namespace qz
