// A streaming writer of 16-bit PCM WAV files: the header is written with
// zero sizes when the file opens, samples are appended as they come, and
// the sizes are filled in when the file closes. Used by the headless
// backend to keep what the runtime would have played.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace qz {

class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter() { close(); }
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Creates (or truncates) the file. False with a reason in error().
    bool open(const std::string& path, int rate, int channels);
    // Appends interleaved samples. A RIFF file cannot grow beyond 4 GiB:
    // frames past that limit are dropped and error() says so.
    bool write(const int16_t* samples, size_t frames);
    // Fills in the sizes and closes the file. False when a write failed.
    bool close();

    bool is_open() const { return file_ != nullptr; }
    uint64_t frames_written() const { return frames_; }
    const std::string& error() const { return error_; }

private:
    std::FILE* file_ = nullptr;
    int channels_ = 2;
    int rate_ = 44100;
    uint64_t frames_ = 0;
    bool failed_ = false;
    std::string error_;
};

// Builds a complete 16-bit PCM WAV file in memory (tests and tools).
std::string make_wav_file(const int16_t* samples, size_t frames, int rate, int channels);

}  // namespace qz
