// GIF through giflib's record-level interface, so that every allocation is
// ours and bounded: each image of the file becomes one frame record (its
// colour indices, clipped to the logical screen, with the graphic control
// values and the palette in effect), and the first frame is drawn into the
// picture of the screen's size.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>

#include "graphics/codecs/codec_internal.h"
#include "graphics/codecs/image_codecs.h"

namespace qz {

namespace {

struct GifReader {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

int read_from_memory(GifFileType* gif, GifByteType* out, int length) {
    auto* r = static_cast<GifReader*>(gif->UserData);
    if (length <= 0) return 0;
    const size_t n = std::min(size_t(length), r->size - r->pos);
    std::memcpy(out, r->data + r->pos, n);
    r->pos += n;
    return int(n);
}

struct GifCloser {
    GifFileType* gif;
    ~GifCloser() {
        if (gif) {
            int error = 0;
            DGifCloseFile(gif, &error);
        }
    }
};

// The graphic control values in force for the following images.
struct ControlState {
    uint8_t disposal = 0;
    uint8_t transparent_flag = 0;
    uint16_t delay = 0;
    uint8_t transparent_index = 0;
    int32_t loop_count = 1;
};

void load_palette(std::array<uint8_t, 768>& palette, const ColorMapObject* map) {
    palette.fill(0);
    if (!map || !map->Colors) return;
    const int n = std::min(map->ColorCount, 256);
    for (int i = 0; i < n; ++i) {
        palette[i * 3 + 0] = map->Colors[i].Red;
        palette[i * 3 + 1] = map->Colors[i].Green;
        palette[i * 3 + 2] = map->Colors[i].Blue;
    }
}

// Reads the rest of an extension's sub-blocks. False on a damaged file.
bool skip_sub_blocks(GifFileType* gif, GifByteType* block) {
    while (block) {
        if (DGifGetExtensionNext(gif, &block) != GIF_OK) return false;
    }
    return true;
}

bool read_extension(GifFileType* gif, ControlState& control) {
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) != GIF_OK) return false;
    if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
        control.disposal = uint8_t((block[1] >> 2) & 7);
        control.transparent_flag = block[1] & 1;
        control.delay = uint16_t(block[2] | block[3] << 8);
        control.transparent_index = block[4];
    } else if (code == APPLICATION_EXT_FUNC_CODE && block && block[0] == 11 &&
               (std::memcmp(block + 1, "NETSCAPE2.0", 11) == 0 || std::memcmp(block + 1, "ANIMEXTS1.0", 11) == 0)) {
        // The looping extension: a sub-block 1, count (16 bits).
        if (DGifGetExtensionNext(gif, &block) != GIF_OK) return false;
        if (block && block[0] >= 3 && block[1] == 1) control.loop_count = int32_t(block[2] | block[3] << 8);
    }
    return skip_sub_blocks(gif, block);
}

enum class ImageResult { ok, failed };

// Decodes the image data of the descriptor just read into `frame` (clipped
// to the screen). `keep` false: the data is read and dropped.
ImageResult read_image(GifFileType* gif, GifFrame* frame, std::vector<uint8_t>& line, int32_t screen_w,
                       int32_t screen_h) {
    const GifImageDesc& d = gif->Image;
    const int32_t w = d.Width, h = d.Height;
    if (w <= 0 || h <= 0) return ImageResult::failed;
    if (line.size() < size_t(w)) line.resize(size_t(w));
    int32_t left = 0, top = 0, cw = 0, ch = 0;
    if (frame) {
        // The part of the image that lies on the screen.
        left = std::clamp(d.Left, 0, screen_w);
        top = std::clamp(d.Top, 0, screen_h);
        cw = std::max(0, std::min(d.Left + w, screen_w) - left);
        ch = std::max(0, std::min(d.Top + h, screen_h) - top);
        frame->left = left;
        frame->top = top;
        frame->width = cw;
        frame->height = ch;
        frame->indices.assign(size_t(cw) * size_t(ch), 0);
    }
    // Interlaced images come in four passes: rows 0, 4, 2, 1 with steps 8,
    // 8, 4, 2.
    static const int starts[4] = {0, 4, 2, 1};
    static const int steps[4] = {8, 8, 4, 2};
    const int passes = d.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const int start = d.Interlace ? starts[pass] : 0;
        const int step = d.Interlace ? steps[pass] : 1;
        for (int32_t row = start; row < h; row += step) {
            if (DGifGetLine(gif, line.data(), w) != GIF_OK) return ImageResult::failed;
            if (!frame) continue;
            const int32_t screen_row = d.Top + row;
            if (screen_row < top || screen_row >= top + ch || cw == 0) continue;
            std::memcpy(frame->indices.data() + size_t(screen_row - top) * size_t(cw), line.data() + (left - d.Left),
                        size_t(cw));
        }
    }
    return ImageResult::ok;
}

void draw_first_frame(const GifFrame& f, uint8_t* out, int32_t screen_w) {
    for (int32_t y = 0; y < f.height; ++y) {
        const uint8_t* idx = f.indices.data() + size_t(y) * size_t(f.width);
        uint8_t* dst = out + (size_t(f.top + y) * size_t(screen_w) + size_t(f.left)) * 4;
        for (int32_t x = 0; x < f.width; ++x, dst += 4) {
            const uint8_t i = idx[x];
            dst[0] = f.palette[i * 3 + 2];
            dst[1] = f.palette[i * 3 + 1];
            dst[2] = f.palette[i * 3 + 0];
            dst[3] = (f.transparent_flag && i == f.transparent_index) ? 0 : 255;
        }
    }
}

}  // namespace

int decode_gif_bytes(const uint8_t* data, size_t size, DecodeTarget& target, std::string_view name) {
    auto fail = [&](int number) {
        codec::report_image_error(number, name);
        return -1;
    };
    GifReader reader{data, size, 0};
    int error = 0;
    GifCloser gif{DGifOpen(&reader, read_from_memory, &error)};
    if (!gif.gif) return fail(kErrGifDecode);
    const int32_t screen_w = gif.gif->SWidth, screen_h = gif.gif->SHeight;
    if (screen_w > kMaxImageSide || screen_h > kMaxImageSide) return fail(kErrImageTooLarge);
    if (screen_w <= 0 || screen_h <= 0) return fail(kErrGifDecode);

    // Frames go to the caller's table when there is one; the first frame is
    // needed in any case for the picture.
    GifFrameTable local_table;
    GifFrameTable& table = target.gif_frames ? *target.gif_frames : local_table;
    table.count = 0;
    const bool keep_all = target.gif_frames != nullptr;

    std::array<uint8_t, 768> global_palette{};
    load_palette(global_palette, gif.gif->SColorMap);
    ControlState control;
    std::vector<uint8_t> line;
    size_t frame_bytes = 0;
    // giflib keeps a small record of every image descriptor it reads; past
    // the frame table's size the rest of the file is left unread.
    size_t images_seen = 0;
    // After the first image, a file that simply ends (no trailer, or cut off
    // inside a later image) keeps what was read; any other damage fails.
    auto damaged = [&] { return table.count == 0 || gif.gif->Error != D_GIF_ERR_READ_FAILED; };
    bool complete = false;
    while (!complete) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.gif, &type) != GIF_OK) {
            if (damaged()) return fail(kErrGifDecode);
            break;
        }
        switch (type) {
            case IMAGE_DESC_RECORD_TYPE: {
                if (++images_seen > kMaxGifFrames) {
                    complete = true;
                    break;
                }
                if (DGifGetImageDesc(gif.gif) != GIF_OK) {
                    if (damaged()) return fail(kErrGifDecode);
                    complete = true;
                    break;
                }
                const GifImageDesc& d = gif.gif->Image;
                const int32_t ch = std::max(0, std::min(d.Top + d.Height, screen_h) - std::clamp(d.Top, 0, screen_h));
                const int32_t cw = std::max(0, std::min(d.Left + d.Width, screen_w) - std::clamp(d.Left, 0, screen_w));
                const size_t bytes = size_t(cw) * size_t(ch);
                const bool record = table.count == 0 ||
                                    (keep_all && table.count < kMaxGifFrames && frame_bytes + bytes <= kMaxGifFrameBytes);
                GifFrame* f = nullptr;
                if (record) {
                    if (table.frames.size() <= table.count) table.frames.emplace_back();
                    f = &table.frames[table.count];
                    f->disposal = control.disposal;
                    f->transparent_flag = control.transparent_flag;
                    f->delay = control.delay;
                    f->transparent_index = control.transparent_index;
                    f->loop_count = control.loop_count;
                    // A local colour table serves its own image; the others
                    // use the global table.
                    if (d.ColorMap) load_palette(f->palette, d.ColorMap);
                    else f->palette = global_palette;
                }
                // Images that are not recorded are still read through, so
                // that the graphic control blocks after them are seen.
                if (read_image(gif.gif, f, line, screen_w, screen_h) != ImageResult::ok) {
                    if (damaged()) return fail(kErrGifDecode);
                    complete = true;
                    break;
                }
                if (record) {
                    frame_bytes += bytes;
                    ++table.count;
                }
                break;
            }
            case EXTENSION_RECORD_TYPE:
                if (!read_extension(gif.gif, control)) {
                    if (damaged()) return fail(kErrGifDecode);
                    complete = true;
                }
                break;
            case TERMINATE_RECORD_TYPE:
                complete = true;
                break;
            default:
                return fail(kErrGifDecode);
        }
    }
    if (table.count == 0) return fail(kErrGifDecode);

    uint8_t* out = codec::allocate_picture(target, screen_w, screen_h);
    if (!out) return -1;
    // Screen pixels the first image does not cover stay transparent.
    for (size_t i = 0; i < size_t(screen_w) * size_t(screen_h); ++i) std::memcpy(out + i * 4, &kTransparentPixel, 4);
    draw_first_frame(table.frames[0], out, screen_w);
    target.has_alpha = control.transparent_flag != 0;
    target.all_opaque = false;
    return 0;
}

}  // namespace qz
