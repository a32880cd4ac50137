// PNG through libpng, read from the file's bytes in memory. Rows are decoded
// pass by pass straight into the picture, already as B, G, R, A.
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "graphics/codecs/codec_internal.h"
#include "graphics/codecs/image_codecs.h"

namespace qz {

namespace {

// Ancillary chunks (profiles, compressed text) larger than this are dropped
// by libpng instead of being inflated.
constexpr png_alloc_size_t kMaxChunkBytes = 8u << 20;

// A read cursor over bytes that the caller owns. pos never passes size, which the bounds test in
// read_from_memory relies on. libpng holds only a pointer to it, so it has to outlive every read
// call.
struct MemoryReader {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

void read_from_memory(png_structp png, png_bytep out, size_t length) {
    auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
    // The test subtracts instead of adding pos + length, which could wrap. With size 100 and pos
    // 96, a request for 8 bytes exceeds the 4 left and fails. png_error does not return, so
    // nothing is copied.
    if (length > r->size - r->pos) png_error(png, "read beyond the end of the file");
    std::memcpy(out, r->data + r->pos, length);
    r->pos += length;
}

// libpng requires that an error handler never returns. The jump lands in the setjmp of whichever
// core function is running, for reading and writing alike, and the message text is dropped.
void on_png_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_png_warning(png_structp, png_const_charp) {}

enum class PngOutcome { ok, library_error, too_large, no_memory };

// Everything between png_read_info and the last row. Only plain values live
// across the setjmp, so a longjmp out of libpng skips no destructor.
PngOutcome decode_png_core(png_structp png, png_infop info, DecodeTarget* target) {
    if (setjmp(png_jmpbuf(png))) return PngOutcome::library_error;

    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
    if (width > png_uint_32(kMaxImageSide) || height > png_uint_32(kMaxImageSide)) return PngOutcome::too_large;

    const bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    const bool alpha_channel = colour == PNG_COLOR_TYPE_GRAY_ALPHA || colour == PNG_COLOR_TYPE_RGB_ALPHA;
    // These steps bring every colour type to four 8-bit channels. A 2-bit grey picture without
    // tRNS widens to one byte, then to three equal ones, and the filler adds the fourth. 16-bit
    // grey with alpha shrinks from 4 bytes to 2, then grows to 4 as grey becomes RGB.
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (has_trns) png_set_tRNS_to_alpha(png);
    if (depth == 16) png_set_strip_16(png);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    png_set_bgr(png);
    // The filler is only for pictures that gain no alpha byte from the file; 0xFF makes them
    // opaque.
    if (!alpha_channel && !has_trns) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    double file_gamma = 0;
    // Samples change only if the file's gamma does not match a 2.2 display. A file storing 1/2.2
    // gives a product of 1 and keeps its values.
    if (png_get_gAMA(png, info, &file_gamma) && file_gamma > 0) png_set_gamma(png, 2.2, file_gamma);
    // Gives 7 for an Adam7 file and 1 otherwise. It has to come before png_read_update_info, which
    // fixes the row layout.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // png_read_row is never told the size of its buffer, so a longer row would run past the block.
    if (png_get_rowbytes(png, info) != size_t(width) * 4) png_error(png, "unexpected row layout");

    uint8_t* out = target->allocate(int32_t(width), int32_t(height));
    if (!out) return PngOutcome::no_memory;
    target->has_alpha = alpha_channel;
    // A tRNS picture leaves both flags false: its rows may hold alpha 0, so the transparent-pixel
    // pass must still run.
    target->all_opaque = !alpha_channel && !has_trns;
    const size_t stride = size_t(width) * 4;
    // Each pass visits every row and adds its own pixels to those already there, so the block must
    // stay untouched between passes.
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, out + stride * y, nullptr);
    return PngOutcome::ok;
}

}  // namespace

int decode_png_bytes(const uint8_t* data, size_t size, DecodeTarget& target, std::string_view name) {
    using codec::report_image_error;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        if (png) png_destroy_read_struct(&png, nullptr, nullptr);
        report_image_error(kErrPngReader, name);
        return -1;
    }
    MemoryReader reader{data, size, 0};
    png_set_read_fn(png, &reader, read_from_memory);
    png_set_chunk_malloc_max(png, kMaxChunkBytes);
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    // Fuzz builds only: checksums would stop almost every mutated file at
    // its first chunk, before the code behind it is reached.
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
#ifdef PNG_IGNORE_ADLER32
    png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
#endif
    const PngOutcome outcome = decode_png_core(png, info, &target);
    // Reached after a libpng error too, because the core turns the jump into an ordinary return
    // value.
    png_destroy_read_struct(&png, &info, nullptr);
    switch (outcome) {
        case PngOutcome::ok: return 0;
        case PngOutcome::too_large: report_image_error(kErrImageTooLarge, name); return -1;
        case PngOutcome::no_memory: return -1;  // the target has reported
        case PngOutcome::library_error: break;
    }
    // A damaged or truncated file: the reader could not deliver the picture.
    report_image_error(kErrPngReader, name);
    return -1;
}

namespace {

struct MemoryWriter {
    std::vector<uint8_t>* out;
};

void write_to_memory(png_structp png, png_bytep in, size_t length) {
    auto* w = static_cast<MemoryWriter*>(png_get_io_ptr(png));
    try {
        w->out->insert(w->out->end(), in, in + length);
    } catch (...) {
        png_error(png, "out of memory");
    }
}
// Bytes go straight into the vector, so there is nothing to flush. Passing null instead would make
// libpng use its stdio flush on the writer pointer.
void flush_memory(png_structp) {}

bool encode_png_core(png_structp png, png_infop info, const PixelView* view, int level) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, png_uint_32(view->width), png_uint_32(view->height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_set_compression_level(png, level);
    png_set_gAMA(png, info, 1.0 / 2.2);
    png_write_info(png, info);
    // The rows arrive as B, G, R, A and are swapped in libpng's own row buffer, so the caller's
    // pixels stay unchanged despite the const_cast below.
    png_set_bgr(png);
    const size_t stride = size_t(view->width) * 4;
    for (int32_t y = 0; y < view->height; ++y)
        png_write_row(png, const_cast<png_bytep>(view->pixels + stride * size_t(y)));
    png_write_end(png, info);
    return true;
}

}  // namespace

bool encode_png(const PixelView& view, int level, std::vector<uint8_t>& out) {
    out.clear();
    if (view.width <= 0 || view.height <= 0 || !view.pixels) return false;
    if (level < 0) level = 0;
    if (level > 9) level = 9;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        if (png) png_destroy_write_struct(&png, nullptr);
        return false;
    }
    MemoryWriter writer{&out};
    png_set_write_fn(png, &writer, write_to_memory, flush_memory);
    const bool ok = encode_png_core(png, info, &view, level);
    png_destroy_write_struct(&png, &info);
    // Drops the partial file, so a failed call always leaves the vector empty.
    if (!ok) out.clear();
    return ok;
}

int write_png_file(const PixelView& view, const std::string& path, int level) {
    std::vector<uint8_t> bytes;
    // The whole picture is encoded before the path is touched, so a failure here leaves an
    // existing file as it was.
    if (!encode_png(view, level, bytes)) return 1;
    bool created = false;
    if (!codec::write_file_replacing(path, bytes, created)) {
        codec::file_create_error();
        return -1;
    }
    return 0;
}

}  // namespace qz
