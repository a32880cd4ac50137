// Image decoders and encoders. Every decoder turns the bytes of one file into
// a 32-bit picture: bytes B, G, R, A in memory, rows top to bottom, stride
// width * 4 without padding, A = 255 opaque. The picture is written straight
// into the block that the caller's DecodeTarget hands out, so a layer's
// surface is filled without an intermediate image.
//
// Decoders return 0 on success and a non-zero value after the failure has
// been reported (a numbered error, or one of the format's message boxes).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

// Widest and tallest picture any decoder accepts.
inline constexpr int32_t kMaxImageSide = 8192;
// Value that replaces every pixel whose alpha byte is 0 after a load, so that
// filtering never pulls dark colour out of transparent areas (read as a
// little-endian word: 0xAARRGGBB).
inline constexpr uint32_t kTransparentPixel = 0x00808080u;

// Error numbers of image loading.
inline constexpr int kErrImageKind = 100030;
inline constexpr int kErrBmpSignature = 100070;
inline constexpr int kErrBmpOffset = 100080;
inline constexpr int kErrBmpCompressed = 100090;
inline constexpr int kErrImageTooLarge = 100091;
inline constexpr int kErrBmpTopDown = 100092;
inline constexpr int kErrPngReader = 100200;
inline constexpr int kErrJpegDecode = 100210;
inline constexpr int kErrGifDecode = 100215;
inline constexpr int kErrPsdRefused = 100220;
inline constexpr int kErrImageNoMemory = 104030;
inline constexpr int kErrNoMemory = 100010;

// Most records of a GIF frame table.
inline constexpr size_t kMaxGifFrames = 8192;
// Most colour-index bytes all frames of one GIF may hold together; frames
// beyond it are not recorded (the picture itself comes from the first frame).
inline constexpr size_t kMaxGifFrameBytes = size_t(256) << 20;

// One image of a GIF file, kept for the animation commands.
struct GifFrame {
    // Position and size of the image, clipped to the logical screen.
    int32_t left = 0, top = 0, width = 0, height = 0;
    uint8_t disposal = 0;           // 0-7, bits 2-4 of the graphic control flags
    uint8_t transparent_flag = 0;   // 0/1
    uint16_t delay = 0;             // hundredths of a second
    uint8_t transparent_index = 0;  // 0-255
    int32_t loop_count = 1;         // from the application extension
    std::array<uint8_t, 256 * 3> palette{};  // R, G, B of the palette in effect
    std::vector<uint8_t> indices;   // width * height, rows top to bottom
};

// The frames of the last GIF loaded into a layer. Records are reused by the
// next load, so `count` (not frames.size()) tells how many are valid.
struct GifFrameTable {
    std::vector<GifFrame> frames;
    size_t count = 0;
};

// Where a decoder writes its picture.
class DecodeTarget {
public:
    virtual ~DecodeTarget() = default;
    // A block for a width x height picture (stride width * 4), or null after
    // the failure was reported. Called at most once per decode, after every
    // header check has passed.
    virtual uint8_t* allocate(int32_t width, int32_t height) = 0;

    // Set by the decoder: the alpha channel carries transparency.
    bool has_alpha = false;
    // Set by decoders whose output never holds an alpha byte of 0, so that
    // the transparent-pixel pass can be skipped.
    bool all_opaque = false;
    // When set, GIF decoding fills this table with every frame of the file.
    GifFrameTable* gif_frames = nullptr;
};

// A target that owns a plain heap block; used by tools, tests and fuzzers.
class BufferTarget : public DecodeTarget {
public:
    uint8_t* allocate(int32_t width, int32_t height) override;
    int32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

// ---- decoders ------------------------------------------------------------
// `name` is the file name used in reports.

int decode_bmp_bytes(const uint8_t* data, size_t size, DecodeTarget& target, std::string_view name);
int decode_png_bytes(const uint8_t* data, size_t size, DecodeTarget& target, std::string_view name);
int decode_jpeg_bytes(const uint8_t* data, size_t size, DecodeTarget& target, std::string_view name);
int decode_gif_bytes(const uint8_t* data, size_t size, DecodeTarget& target, std::string_view name);
// PSD files are recognised and refused with 100220.
int decode_psd_bytes(const uint8_t* data, size_t size, DecodeTarget& target, std::string_view name);
// `workers`: with 2 or more, the two compressed parts are inflated at the
// same time through the job-pair runner below.
int decode_qcg_bytes(const uint8_t* data, size_t size, DecodeTarget& target, std::string_view name,
                     int workers);

// Replaces every pixel whose alpha is 0 by kTransparentPixel.
void normalise_transparent_pixels(uint8_t* pixels, size_t pixel_count);

// ---- QCG -----------------------------------------------------------------

inline constexpr size_t kQcgHeaderSize = 56;
inline constexpr int32_t kQcgRaw = 0;
inline constexpr int32_t kQcgZlibTwoParts = 1;

// Builds a QCG file from a B, G, R, A picture: raw, or zlib in two parts
// split at half the rows (`level` 0-9). Used by tools, tests and benchmarks.
std::vector<uint8_t> encode_qcg(const uint8_t* pixels, int32_t width, int32_t height, int32_t compression,
                                int level = 6);

// Runs two jobs at the same time and returns when both are done. The
// composition worker pool installs itself here when it starts; until then
// (and when the runner is empty) the second job runs on a thread of its own
// beside the caller.
using JobPairRunner = std::function<void(const std::function<void()>& first, const std::function<void()>& second)>;
void set_job_pair_runner(JobPairRunner runner);
void run_job_pair(const std::function<void()>& first, const std::function<void()>& second);

// ---- writers ---------------------------------------------------------------
// `path` is a host (UTF-8) path. Files are written beside the target under a
// temporary name and renamed over it once complete, so a failed write never
// destroys an existing file.

struct PixelView {
    const uint8_t* pixels = nullptr;  // B, G, R, A, stride width * 4
    int32_t width = 0;
    int32_t height = 0;
};

// 24-bit bottom-up BMP. 0, or -1 ("File Create Error." shown) when the file
// cannot be created or written.
int write_bmp_file(const PixelView& view, const std::string& path);
// 8-bit RGBA PNG with a gamma chunk of 1/2.2 and the given zlib level (0-9).
// 0; -1 when the file cannot be created ("File Create Error."); 1 when the
// library failed while writing (nothing is left behind).
int write_png_file(const PixelView& view, const std::string& path, int level);
// Baseline JPEG, RGB, given quality (1-100). 0; -1 when the file cannot be
// created ("File Create Error."); -2 when the library failed.
int write_jpeg_file(const PixelView& view, const std::string& path, int quality);

// Encoders into memory, shared by the file writers, tests and benchmarks.
bool encode_bmp(const PixelView& view, std::vector<uint8_t>& out);
bool encode_png(const PixelView& view, int level, std::vector<uint8_t>& out);
bool encode_jpeg(const PixelView& view, int quality, std::vector<uint8_t>& out);

// ---- message boxes ----------------------------------------------------------

// The plain message boxes of the codecs ("File Check Error.", "Uncompress
// Status Error 1." ...) go through this sink: caption and text in UTF-8.
// Empty = the platform's message box. Tests and fuzzers install their own.
using CodecMessageSink = std::function<void(std::string_view caption, std::string_view text)>;
void set_codec_message_sink(CodecMessageSink sink);
void codec_message_box(std::string_view caption, std::string_view text);

}  // namespace qz
