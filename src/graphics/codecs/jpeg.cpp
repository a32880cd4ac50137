// JPEG through libjpeg-turbo (IJG interface), read from memory. Colour and
// grey pictures are decoded by the library straight into B, G, R, A rows;
// CMYK pictures (Adobe's inverted form) are converted here.
#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstring>

#include "graphics/codecs/codec_internal.h"
#include "graphics/codecs/image_codecs.h"

namespace qz {

namespace {

// A progressive file may hold any number of scans, and each one makes the
// library walk the whole coefficient buffer again; a crafted file with tens
// of thousands of tiny scans would take minutes. Real encoders write a few
// dozen at most.
constexpr int kMaxScans = 1000;
// Working memory the library may take for one picture (coefficient buffers
// of a progressive 8192 x 8192 picture fit).
constexpr long kMaxDecoderMemory = 1024L << 20;

struct ErrorManager {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

void on_jpeg_error(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    std::longjmp(err->jump, 1);
}
// Warnings (corrupt data, premature end) are not printed; libjpeg goes on
// and fills what is missing itself.
void on_jpeg_message(j_common_ptr) {}

void limit_scans(j_common_ptr cinfo) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->is_decompressor && d->input_scan_number > kMaxScans) {
        d->err->msg_code = JERR_NOT_COMPILED;
        d->err->error_exit(cinfo);
    }
}

enum class JpegOutcome { ok, library_error, too_large, no_memory };

// Only plain values live across the setjmp (see decode_png_core).
JpegOutcome decode_jpeg_core(jpeg_decompress_struct* cinfo, ErrorManager* err, const uint8_t* data, size_t size,
                             DecodeTarget* target, jpeg_progress_mgr* progress) {
    if (setjmp(err->jump)) return JpegOutcome::library_error;
    jpeg_create_decompress(cinfo);
    cinfo->mem->max_memory_to_use = kMaxDecoderMemory;
    cinfo->progress = progress;
    jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(cinfo, TRUE);
    if (cinfo->image_width > JDIMENSION(kMaxImageSide) || cinfo->image_height > JDIMENSION(kMaxImageSide))
        return JpegOutcome::too_large;
    const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
    cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRA;
    jpeg_start_decompress(cinfo);
    if (cinfo->output_width > JDIMENSION(kMaxImageSide) || cinfo->output_height > JDIMENSION(kMaxImageSide))
        return JpegOutcome::too_large;
    const int32_t width = int32_t(cinfo->output_width);
    const int32_t height = int32_t(cinfo->output_height);
    uint8_t* out = target->allocate(width, height);
    if (!out) return JpegOutcome::no_memory;
    target->has_alpha = false;
    target->all_opaque = true;
    const size_t stride = size_t(width) * 4;
    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW row = out + stride * cinfo->output_scanline;
        jpeg_read_scanlines(cinfo, &row, 1);
        if (cmyk) {
            // Adobe writes CMYK inverted: each byte is 255 - ink, so the
            // colour is the product of the byte and the inverted black.
            uint8_t* p = row;
            for (int32_t x = 0; x < width; ++x, p += 4) {
                const unsigned c = p[0], m = p[1], y = p[2], k = p[3];
                p[0] = uint8_t((y * k + 127) / 255);
                p[1] = uint8_t((m * k + 127) / 255);
                p[2] = uint8_t((c * k + 127) / 255);
                p[3] = 255;
            }
        }
    }
    jpeg_finish_decompress(cinfo);
    return JpegOutcome::ok;
}

}  // namespace

int decode_jpeg_bytes(const uint8_t* data, size_t size, DecodeTarget& target, std::string_view name) {
    jpeg_decompress_struct cinfo;
    std::memset(&cinfo, 0, sizeof cinfo);
    ErrorManager err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = on_jpeg_error;
    err.pub.output_message = on_jpeg_message;
    jpeg_progress_mgr progress;
    std::memset(&progress, 0, sizeof progress);
    progress.progress_monitor = limit_scans;
    const JpegOutcome outcome = decode_jpeg_core(&cinfo, &err, data, size, &target, &progress);
    jpeg_destroy_decompress(&cinfo);
    switch (outcome) {
        case JpegOutcome::ok: return 0;
        case JpegOutcome::too_large: codec::report_image_error(kErrImageTooLarge, name); return -1;
        case JpegOutcome::no_memory: return -1;
        case JpegOutcome::library_error: break;
    }
    codec::report_image_error(kErrJpegDecode, name);
    return -1;
}

namespace {

struct CompressState {
    jpeg_compress_struct cinfo;
    ErrorManager err;
    unsigned char* buffer = nullptr;
    unsigned long buffer_size = 0;
};

bool encode_jpeg_core(CompressState* s, const PixelView* view, int quality, uint8_t* row) {
    if (setjmp(s->err.jump)) return false;
    jpeg_create_compress(&s->cinfo);
    jpeg_mem_dest(&s->cinfo, &s->buffer, &s->buffer_size);
    s->cinfo.image_width = JDIMENSION(view->width);
    s->cinfo.image_height = JDIMENSION(view->height);
    s->cinfo.input_components = 3;
    s->cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&s->cinfo);
    jpeg_set_quality(&s->cinfo, quality, TRUE);
    jpeg_start_compress(&s->cinfo, TRUE);
    const size_t stride = size_t(view->width) * 4;
    while (s->cinfo.next_scanline < s->cinfo.image_height) {
        const uint8_t* src = view->pixels + stride * s->cinfo.next_scanline;
        for (int32_t x = 0; x < view->width; ++x) {
            row[x * 3 + 0] = src[x * 4 + 2];
            row[x * 3 + 1] = src[x * 4 + 1];
            row[x * 3 + 2] = src[x * 4 + 0];
        }
        JSAMPROW rows[1] = {row};
        jpeg_write_scanlines(&s->cinfo, rows, 1);
    }
    jpeg_finish_compress(&s->cinfo);
    return true;
}

}  // namespace

bool encode_jpeg(const PixelView& view, int quality, std::vector<uint8_t>& out) {
    out.clear();
    if (view.width <= 0 || view.height <= 0 || !view.pixels) return false;
    if (quality < 1) quality = 1;
    if (quality > 100) quality = 100;
    std::vector<uint8_t> row(size_t(view.width) * 3);
    CompressState s;
    std::memset(&s.cinfo, 0, sizeof s.cinfo);
    s.cinfo.err = jpeg_std_error(&s.err.pub);
    s.err.pub.error_exit = on_jpeg_error;
    s.err.pub.output_message = on_jpeg_message;
    const bool ok = encode_jpeg_core(&s, &view, quality, row.data());
    jpeg_destroy_compress(&s.cinfo);
    if (ok && s.buffer) out.assign(s.buffer, s.buffer + s.buffer_size);
    std::free(s.buffer);
    return ok;
}

int write_jpeg_file(const PixelView& view, const std::string& path, int quality) {
    std::vector<uint8_t> bytes;
    if (!encode_jpeg(view, quality, bytes)) return -2;
    bool created = false;
    if (!codec::write_file_replacing(path, bytes, created)) {
        codec::file_create_error();
        return -1;
    }
    return 0;
}

}  // namespace qz
