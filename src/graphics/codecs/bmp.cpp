// BMP: the Windows bitmap with a 14-byte file header and an information
// header of 40 bytes or more. Decoded: 1, 4 and 8 bits with a palette,
// 24 bits, 32 bits (B, G, R, A). Written: 24 bits, bottom-up.
#include <cstring>

#include "base/byte_reader.h"
#include "graphics/codecs/codec_internal.h"
#include "graphics/codecs/image_codecs.h"

namespace qz {

namespace {

constexpr size_t kFileHeaderSize = 14;
constexpr size_t kInfoHeaderSize = 40;
constexpr uint32_t kCompressionNone = 0;
constexpr uint32_t kCompressionBitfields = 3;
constexpr uint32_t kCompressionAlphaBitfields = 6;

// True when the colour masks of a 32-bit bitfield bitmap describe the plain
// B, G, R, A byte order, which the plain copy reproduces exactly.
bool standard_masks(const uint8_t* data, size_t size, size_t header_size, uint32_t compression) {
    // Masks follow a 40-byte header, or sit inside a larger one at the same
    // place (offset 54 of the file).
    const size_t masks = kFileHeaderSize + kInfoHeaderSize;
    const size_t needed = compression == kCompressionAlphaBitfields ? 16 : 12;
    if (header_size < kInfoHeaderSize || masks + needed > size) return false;
    return load_le32(data + masks) == 0x00FF0000u && load_le32(data + masks + 4) == 0x0000FF00u &&
           load_le32(data + masks + 8) == 0x000000FFu;
}

}  // namespace

int decode_bmp_bytes(const uint8_t* data, size_t size, DecodeTarget& target, std::string_view name) {
    using codec::report_image_error;
    if (size < 2 || data[0] != 'B' || data[1] != 'M') {
        report_image_error(kErrBmpSignature, name);
        return -1;
    }
    if (size < kFileHeaderSize + kInfoHeaderSize) {
        // The two headers themselves are cut short.
        report_image_error(kErrBmpSignature, name);
        return -1;
    }
    const uint32_t pixel_offset = load_le32(data + 10);
    if (pixel_offset <= 10) {
        report_image_error(kErrBmpOffset, name);
        return -1;
    }
    const uint32_t header_size = load_le32(data + 14);
    const int32_t width = static_cast<int32_t>(load_le32(data + 18));
    const int32_t height = static_cast<int32_t>(load_le32(data + 22));
    if (width > kMaxImageSide || height > kMaxImageSide) {
        report_image_error(kErrImageTooLarge, name);
        return -1;
    }
    if (height < 0) {
        report_image_error(kErrBmpTopDown, name);
        return -1;
    }
    if (width <= 0 || height == 0) {
        // A picture without pixels cannot be shown or drawn into.
        report_image_error(kErrImageTooLarge, name);
        return -1;
    }
    const uint16_t bits = load_le16(data + 28);
    const uint32_t compression = load_le32(data + 30);
    const uint32_t colours_used = load_le32(data + 46);

    // Formats read here: a header of at least 40 bytes, palette images
    // without compression, 24 bits uncompressed, 32 bits uncompressed or
    // with the standard byte masks. Everything else is refused as a
    // compressed (unsupported) bitmap.
    bool supported = header_size >= kInfoHeaderSize && header_size <= size - kFileHeaderSize;
    switch (bits) {
        case 1: case 4: case 8: case 24:
            supported = supported && compression == kCompressionNone;
            break;
        case 32:
            supported = supported && (compression == kCompressionNone ||
                                      ((compression == kCompressionBitfields ||
                                        compression == kCompressionAlphaBitfields) &&
                                       standard_masks(data, size, header_size, compression)));
            break;
        default:
            supported = false;
            break;
    }
    if (!supported) {
        report_image_error(kErrBmpCompressed, name);
        return -1;
    }

    // Palette: every entry starts as opaque black; entries are read from
    // just after the information header, no more than the bit count allows.
    uint32_t palette[256];
    for (uint32_t& p : palette) p = 0xFF000000u;
    if (bits <= 8) {
        const uint32_t limit = 1u << bits;
        const uint32_t entries = (colours_used == 0 || colours_used > limit) ? limit : colours_used;
        const size_t at = kFileHeaderSize + header_size;
        if (at > size || size_t(entries) * 4 > size - at) {
            report_image_error(kErrBmpOffset, name);
            return -1;
        }
        for (uint32_t i = 0; i < entries; ++i) palette[i] = load_le32(data + at + i * 4) | 0xFF000000u;
    }

    // Every row, padded to four bytes, must lie inside the file; the last
    // row may lack its padding.
    const uint64_t row_bits = uint64_t(width) * bits;
    const uint64_t row_bytes = (row_bits + 7) / 8;
    const uint64_t stride = ((row_bits + 31) / 32) * 4;
    const uint64_t needed = uint64_t(pixel_offset) + stride * uint64_t(height - 1) + row_bytes;
    if (needed > size) {
        report_image_error(kErrBmpOffset, name);
        return -1;
    }

    uint8_t* out = codec::allocate_picture(target, width, height);
    if (!out) return -1;
    target.has_alpha = bits == 32;
    target.all_opaque = bits != 32;

    const size_t out_stride = size_t(width) * 4;
    for (int32_t r = 0; r < height; ++r) {
        const uint8_t* src = data + pixel_offset + stride * uint64_t(r);
        uint8_t* dst = out + out_stride * size_t(height - 1 - r);
        switch (bits) {
            case 32:
                std::memcpy(dst, src, out_stride);
                break;
            case 24:
                for (int32_t x = 0; x < width; ++x) {
                    dst[x * 4 + 0] = src[x * 3 + 0];
                    dst[x * 4 + 1] = src[x * 3 + 1];
                    dst[x * 4 + 2] = src[x * 3 + 2];
                    dst[x * 4 + 3] = 255;
                }
                break;
            case 8:
                for (int32_t x = 0; x < width; ++x) std::memcpy(dst + x * 4, &palette[src[x]], 4);
                break;
            case 4:
                for (int32_t x = 0; x < width; ++x) {
                    const uint8_t b = src[x >> 1];
                    const uint8_t index = (x & 1) ? (b & 0x0F) : (b >> 4);
                    std::memcpy(dst + x * 4, &palette[index], 4);
                }
                break;
            case 1:
                for (int32_t x = 0; x < width; ++x) {
                    const uint8_t index = (src[x >> 3] >> (7 - (x & 7))) & 1;
                    std::memcpy(dst + x * 4, &palette[index], 4);
                }
                break;
        }
    }
    return 0;
}

bool encode_bmp(const PixelView& view, std::vector<uint8_t>& out) {
    if (view.width < 0 || view.height < 0 || (!view.pixels && view.width && view.height)) return false;
    const size_t stride = (size_t(view.width) * 3 + 3) & ~size_t(3);
    const size_t pixel_bytes = stride * size_t(view.height);
    if (pixel_bytes > 0xFFFFFFFFu - 54) return false;
    out.assign(54 + pixel_bytes, 0);
    uint8_t* h = out.data();
    h[0] = 'B';
    h[1] = 'M';
    store_le32(h + 2, uint32_t(pixel_bytes + 54));
    store_le32(h + 10, 54);
    store_le32(h + 14, 40);
    store_le32(h + 18, uint32_t(view.width));
    store_le32(h + 22, uint32_t(view.height));
    store_le16(h + 26, 1);
    store_le16(h + 28, 24);
    // Compression, image size, resolutions and colour counts stay zero.
    for (int32_t r = 0; r < view.height; ++r) {
        const uint8_t* src = view.pixels + size_t(view.width) * 4 * size_t(view.height - 1 - r);
        uint8_t* dst = h + 54 + stride * size_t(r);
        for (int32_t x = 0; x < view.width; ++x) {
            dst[x * 3 + 0] = src[x * 4 + 0];
            dst[x * 3 + 1] = src[x * 4 + 1];
            dst[x * 3 + 2] = src[x * 4 + 2];
        }
    }
    return true;
}

int write_bmp_file(const PixelView& view, const std::string& path) {
    std::vector<uint8_t> bytes;
    bool created = false;
    if (!encode_bmp(view, bytes) || !codec::write_file_replacing(path, bytes, created)) {
        codec::file_create_error();
        return -1;
    }
    return 0;
}

}  // namespace qz
