// QCG, the engine's own picture format: a 56-byte header and the pixels in
// the decoded layout (B, G, R, A, rows top to bottom), either raw or as two
// zlib streams that fill the two halves of the pixel block, so that two
// workers can inflate one picture. The PSD refusal lives here too.
#include <zlib.h>

#include <cstring>

#include "base/byte_reader.h"
#include "graphics/codecs/codec_internal.h"
#include "graphics/codecs/image_codecs.h"

#ifdef QZ_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace qz {

namespace {

// Inflates one complete zlib stream that must produce exactly `out_size`
// bytes. Each call has its own decompressor, so two may run at once.
bool inflate_exact(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size) {
#ifdef QZ_HAVE_LIBDEFLATE
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    if (!d) return false;
    uint8_t dummy = 0;
    // Without an "actual size" out-parameter libdeflate insists on filling
    // the output exactly.
    const libdeflate_result r =
        libdeflate_zlib_decompress(d, in, in_size, out_size ? out : &dummy, out_size, nullptr);
    libdeflate_free_decompressor(d);
    return r == LIBDEFLATE_SUCCESS;
#else
    // Part sizes come from 32-bit fields, so each fits zlib's counters.
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    uint8_t dummy = 0;
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = uInt(in_size);
    z.next_out = out_size ? out : &dummy;
    z.avail_out = uInt(out_size);
    const int status = inflate(&z, Z_FINISH);
    const bool ok = status == Z_STREAM_END && z.avail_out == 0;
    inflateEnd(&z);
    return ok;
#endif
}

void check_error() { codec_message_box("", "File Check Error."); }

}  // namespace

int decode_qcg_bytes(const uint8_t* data, size_t size, DecodeTarget& target, std::string_view name,
                     int workers) {
    (void)name;
    // The header must be whole and carry the magic; a file that does not is
    // not a picture of this format, and reading on would only make noise.
    if (size < kQcgHeaderSize || std::memcmp(data, "QCG\0", 4) != 0) {
        check_error();
        return -1;
    }
    const int32_t width = static_cast<int32_t>(load_le32(data + 4));
    const int32_t height = static_cast<int32_t>(load_le32(data + 8));
    if (width > kMaxImageSide || height > kMaxImageSide || width <= 0 || height <= 0) {
        codec::report_image_error(kErrImageTooLarge, name);
        return -1;
    }
    const uint32_t compression = load_le32(data + 16);
    const uint64_t pixel_bytes = uint64_t(width) * uint64_t(height) * 4;
    const uint64_t body = size - kQcgHeaderSize;
    const uint8_t* in = data + kQcgHeaderSize;

    uint64_t part1_unpacked = 0, part1_packed = 0, part2_unpacked = 0, part2_packed = 0;
    if (compression == uint32_t(kQcgRaw)) {
        if (body < pixel_bytes) {
            check_error();
            return -1;
        }
    } else if (compression == uint32_t(kQcgZlibTwoParts)) {
        part1_unpacked = load_le32(data + 32);
        part1_packed = load_le32(data + 36);
        part2_unpacked = load_le32(data + 48);
        part2_packed = load_le32(data + 52);
        // The two parts must fill the picture exactly and lie in the file.
        if (part1_unpacked + part2_unpacked != pixel_bytes || part1_packed + part2_packed > body) {
            check_error();
            return -1;
        }
    } else {
        check_error();
        return -1;
    }

    uint8_t* out = codec::allocate_picture(target, width, height);
    if (!out) return -1;
    target.has_alpha = true;
    target.all_opaque = false;

    if (compression == uint32_t(kQcgRaw)) {
        std::memcpy(out, in, size_t(pixel_bytes));
        return 0;
    }
    const uint8_t* in2 = in + part1_packed;
    uint8_t* out2 = out + part1_unpacked;
    bool ok1 = false, ok2 = false;
    if (workers >= 2) {
        run_job_pair([&] { ok1 = inflate_exact(in, size_t(part1_packed), out, size_t(part1_unpacked)); },
                     [&] { ok2 = inflate_exact(in2, size_t(part2_packed), out2, size_t(part2_unpacked)); });
    } else {
        ok1 = inflate_exact(in, size_t(part1_packed), out, size_t(part1_unpacked));
        if (ok1) ok2 = inflate_exact(in2, size_t(part2_packed), out2, size_t(part2_unpacked));
    }
    if (!ok1) {
        codec_message_box("", "Uncompress Status Error 1.");
        return -1;
    }
    if (!ok2) {
        codec_message_box("", "Uncompress Status Error 2.");
        return -1;
    }
    return 0;
}

std::vector<uint8_t> encode_qcg(const uint8_t* pixels, int32_t width, int32_t height, int32_t compression,
                                int level) {
    const size_t pixel_bytes = size_t(width) * size_t(height) * 4;
    std::vector<uint8_t> out(kQcgHeaderSize, 0);
    std::memcpy(out.data(), "QCG\0", 4);
    store_le32(out.data() + 4, uint32_t(width));
    store_le32(out.data() + 8, uint32_t(height));
    store_le32(out.data() + 16, uint32_t(compression));
    if (compression != kQcgZlibTwoParts) {
        out.insert(out.end(), pixels, pixels + pixel_bytes);
        return out;
    }
    const size_t first = size_t(height / 2) * size_t(width) * 4;
    const uint8_t* parts[2] = {pixels, pixels + first};
    const size_t sizes[2] = {first, pixel_bytes - first};
    uLongf packed[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        std::vector<uint8_t> buf(compressBound(uLong(sizes[i])));
        packed[i] = uLongf(buf.size());
        if (compress2(buf.data(), &packed[i], parts[i], uLong(sizes[i]), level) != Z_OK) return {};
        out.insert(out.end(), buf.begin(), buf.begin() + long(packed[i]));
    }
    store_le32(out.data() + 32, uint32_t(sizes[0]));
    store_le32(out.data() + 36, uint32_t(packed[0]));
    store_le32(out.data() + 48, uint32_t(sizes[1]));
    store_le32(out.data() + 52, uint32_t(packed[1]));
    return out;
}

int decode_psd_bytes(const uint8_t*, size_t, DecodeTarget&, std::string_view name) {
    codec::report_image_error(kErrPsdRefused, name);
    return -1;
}

}  // namespace qz
