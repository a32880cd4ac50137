// RIFF WAV files read from memory. Plain PCM (8 or 16 bits, one or two
// channels) is played from the file's own data chunk. Every other encoding
// is converted to 16-bit PCM once, when the file is opened: 24- and 32-bit
// PCM and floating point here, compressed formats (IMA and Microsoft ADPCM,
// MP3 in WAV, A-law, mu-law, GSM and the other codecs a WAV file can name)
// through libavcodec, which takes the place of the system's conversion
// manager. Every size, offset and count is checked against the file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qz {

// Format tags of the fmt chunk.
inline constexpr uint16_t kWaveTagPcm = 0x0001;
inline constexpr uint16_t kWaveTagFloat = 0x0003;
inline constexpr uint16_t kWaveTagExtensible = 0xFFFE;

// The fields of a WAVEFORMATEX.
struct WaveFormat {
    uint16_t tag = 0;
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint32_t avg_bytes_per_second = 0;
    uint16_t block_align = 0;
    uint16_t bits = 0;
};

// The chunks of a RIFF WAV file that matter.
struct WavChunks {
    WaveFormat format;
    // The format tag that decides the decoding: the fmt tag, or for an
    // extensible format the first two bytes of its sub-format.
    uint16_t effective_tag = 0;
    // Bytes of the fmt chunk after its 18-byte header (codec settings).
    std::vector<uint8_t> extra;
    size_t data_offset = 0;
    // Bytes of the data chunk that the file really holds.
    size_t data_size = 0;
};

// Error codes of the WAV reader (the general sound error text).
inline constexpr int kWavErrOpen = -10030;
inline constexpr int kWavErrNotRiff = -10040;
inline constexpr int kWavErrNotWave = -10050;
inline constexpr int kWavErrNoFormat = -10060;
inline constexpr int kWavErrNoData = -10080;
inline constexpr int kWavErrBadPcm = -10090;
inline constexpr int kWavErrNoConversion = -10200;
inline constexpr int kWavErrConversionMemory = -10210;
inline constexpr int kWavErrResultMemory = -10220;
inline constexpr int kWavErrConversionOpen = -10310;
inline constexpr int kWavErrConversionFailed = -10330;

// Converted PCM is limited to this many bytes (about 50 minutes of CD
// audio): a few bytes of a compressed file must not claim gigabytes.
inline constexpr size_t kMaxConvertedBytes = size_t(512) << 20;

// Walks the RIFF chunks: 0, or a negative code above.
int parse_wav_chunks(const uint8_t* file, size_t size, WavChunks& out);

// A WAV file made ready to play: 16- or 8-bit PCM, one or two channels.
struct WavPcm {
    WaveFormat format;  // tag 1, consistent block align and byte rate
    // 0: the data chunk of the file is played as it is (pcm_offset and
    // pcm_size point into the file); 2: `converted` holds the PCM.
    uint8_t format_code = 0;
    size_t pcm_offset = 0;
    size_t pcm_size = 0;
    std::vector<uint8_t> converted;
};

// Opens a WAV file held in memory: 0 or a negative code.
int open_wav(const uint8_t* file, size_t size, WavPcm& out);

// Converts the data chunk of a compressed WAV file to 16-bit PCM with
// libavcodec (wav_convert.cpp). 0 or a negative code.
int convert_wav_with_codec(const uint8_t* file, const WavChunks& chunks, WavPcm& out);

}  // namespace qz
