/*
 * Turns 16-bit samples into PCM WAV data, either streamed to a file or built whole in memory; both
 * routes share fill_header and the put helpers. When streaming, open comes first, write counts the
 * frames it hands over, and close turns that count into the header sizes. A failed write sets
 * failed_, which refuses later writes and makes close leave the header's zero sizes as they are.
 */
#include "platform/headless/wav_writer.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace qz {

namespace {

constexpr size_t kHeaderBytes = 44;
// The data chunk's size field is 32 bits and the RIFF size adds 36.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - 36;

void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// One block is a sample for each channel: 2 channels at 44100 Hz give 4 bytes, so 176400 bytes per
// second. The RIFF size leaves out its own first 8 bytes, hence 36 of the 44.
void fill_header(uint8_t* h, int rate, int channels, uint32_t data_bytes) {
    const uint32_t block = uint32_t(channels) * 2;
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, 36 + data_bytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, uint32_t(channels));
    put32(h + 24, uint32_t(rate));
    put32(h + 28, uint32_t(rate) * block);
    put16(h + 32, block);
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, data_bytes);
}

}  // namespace

bool WavWriter::open(const std::string& path, int rate, int channels) {
    // Must precede the resets: finishing an earlier file needs its old frame count and rate.
    close();
    error_.clear();
    failed_ = false;
    frames_ = 0;
    channels_ = channels < 1 ? 1 : channels;
    rate_ = rate;
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        error_ = std::strerror(errno);
        return false;
    }
    uint8_t h[kHeaderBytes];
    fill_header(h, rate, channels_, 0);
    if (std::fwrite(h, 1, sizeof h, file_) != sizeof h) {
        error_ = std::strerror(errno);
        failed_ = true;
    }
    return !failed_;
}

bool WavWriter::write(const int16_t* samples, size_t frames) {
    if (!file_ || failed_) return false;
    const uint64_t frame_bytes = uint64_t(channels_) * 2;
    // Whole frames only: 2 channels allow 4294967259 / 4 = 1073741814. frames_ never exceeds that,
    // so the subtraction cannot wrap.
    const uint64_t room = kMaxDataBytes / frame_bytes - frames_;
    if (frames > room) {
        error_ = "the audio output reached the 4 GiB limit of a WAV file; the rest was dropped";
        frames = size_t(room);
    }
    // A full file also ends here and returns true; only error() tells of the drop.
    if (frames == 0) return true;
    // Samples are written little-endian whatever the machine's order.
    std::vector<uint8_t> bytes(frames * size_t(frame_bytes));
    for (size_t i = 0; i < frames * size_t(channels_); ++i) put16(&bytes[i * 2], uint16_t(samples[i]));
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
        error_ = std::strerror(errno);
        failed_ = true;
        return false;
    }
    frames_ += frames;
    return true;
}

bool WavWriter::close() {
    if (!file_) return !failed_;
    bool ok = !failed_;
    if (ok) {
        uint8_t h[kHeaderBytes];
        fill_header(h, rate_, channels_, uint32_t(frames_ * uint64_t(channels_) * 2));
        if (std::fseek(file_, 0, SEEK_SET) != 0 || std::fwrite(h, 1, sizeof h, file_) != sizeof h) {
            error_ = std::strerror(errno);
            ok = false;
        }
    }
    // fclose flushes buffered data, so a full disk may show only now. An earlier error keeps its
    // text.
    if (std::fclose(file_) != 0 && ok) {
        error_ = std::strerror(errno);
        ok = false;
    }
    file_ = nullptr;
    failed_ = !ok;
    return ok;
}

std::string make_wav_file(const int16_t* samples, size_t frames, int rate, int channels) {
    std::string out(kHeaderBytes + frames * size_t(channels) * 2, '\0');
    auto* p = reinterpret_cast<uint8_t*>(out.data());
    // The length is known up front, so the header is final at once.
    fill_header(p, rate, channels, uint32_t(frames * size_t(channels) * 2));
    for (size_t i = 0; i < frames * size_t(channels); ++i) put16(p + kHeaderBytes + i * 2, uint16_t(samples[i]));
    return out;
}

}  // namespace qz
