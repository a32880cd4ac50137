// Decoders against files made by other programs (Pillow, netpbm; see
// tests/fixtures/images/make_fixtures.py), against independent decodes by
// the bare libraries, and against damaged files that must fail cleanly.
#include <gif_lib.h>
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <jpeglib.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "codec_test_util.h"

namespace qz::test {
namespace {

using Decoder = int (*)(const uint8_t*, size_t, DecodeTarget&, std::string_view);

// The Decoder pointer type has four parameters, so this adapter supplies the fifth, a worker count
// of 1.
int decode_qcg_one_worker(const uint8_t* d, size_t n, DecodeTarget& t, std::string_view name) {
    return decode_qcg_bytes(d, n, t, name, 1);
}

// The match is case-sensitive and uses the text after the last dot. An extension without a decoder
// gives null, which the caller has to check before calling, as the walk over the malformed folder
// does.
Decoder decoder_for(const std::string& file) {
    const std::string ext = file.substr(file.rfind('.') + 1);
    if (ext == "bmp") return decode_bmp_bytes;
    if (ext == "png") return decode_png_bytes;
    if (ext == "jpg") return decode_jpeg_bytes;
    if (ext == "gif") return decode_gif_bytes;
    if (ext == "psd") return decode_psd_bytes;
    if (ext == "qcg") return decode_qcg_one_worker;
    return nullptr;
}

struct ManifestEntry {
    std::string file;
    int width = 0, height = 0;
    bool has_alpha = false;
    std::string expected;
};

std::vector<ManifestEntry> manifest() {
    std::vector<ManifestEntry> out;
    std::ifstream f(image_fixture("manifest.txt"));
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream s(line);
        ManifestEntry e;
        int alpha = 0;
        // A line counts only if all five fields can be read, so blank or incomplete lines are
        // skipped. A missing manifest gives an empty list and no error here; the test that uses
        // the list checks its size.
        if (s >> e.file >> e.width >> e.height >> alpha >> e.expected) {
            e.has_alpha = alpha != 0;
            out.push_back(e);
        }
    }
    return out;
}

// Runs one decoder the way the loader does and applies the transparent-pixel
// rule to the result.
int decode_file(const std::vector<uint8_t>& bytes, Decoder decoder, BufferTarget& target) {
    const int r = decoder(bytes.data(), bytes.size(), target, "fixture");
    // Fully transparent pixels may carry any colour, so they are set to one fixed value before a
    // comparison. The step is skipped after a failed decode, when the buffer may not match the
    // size, and for pictures with no transparency.
    if (r == 0 && !target.all_opaque)
        normalise_transparent_pixels(target.pixels.data(), size_t(target.width) * target.height);
    return r;
}

class DecoderTest : public CodecTest {};

TEST_F(DecoderTest, FilesMadeByOtherProgramsDecodeToTheirPictures) {
    const auto entries = manifest();
    // Without this minimum, a missing or unreadable manifest would make the loop run zero times
    // and the test pass.
    ASSERT_GE(entries.size(), 20u);
    for (const auto& e : entries) {
        SCOPED_TRACE(e.file);
        BufferTarget target;
        ASSERT_EQ(decode_file(read_bytes(image_fixture(e.file)), decoder_for(e.file), target), 0);
        ASSERT_EQ(target.width, e.width);
        ASSERT_EQ(target.height, e.height);
        EXPECT_EQ(target.has_alpha, e.has_alpha);
        // The expected picture is a headerless run of R, G, B, A bytes. It is reordered and gets
        // the same treatment of transparent pixels as the decoded one.
        const auto want = expected_bgra(read_bytes(image_fixture(e.expected)));
        // The comparison reads width x height x 4 bytes from both buffers without checking their
        // sizes, so a short expected file has to stop the test here.
        ASSERT_EQ(want.size(), size_t(e.width) * e.height * 4);
        // libpng's gamma tables may round one step away from the exact curve.
        const int tolerance = e.file == "png_gamma_linear.png" ? 1 : 0;
        EXPECT_TRUE(same_picture(e.file, target.pixels.data(), want.data(), e.width, e.height, tolerance));
        EXPECT_TRUE(reports().empty());
    }
}

// libpng's simplified reader, a second route through the library with its
// own transformations, must agree with the decoder on 8-bit files.
TEST_F(DecoderTest, PngAgreesWithLibpngSimplifiedReader) {
    for (const char* file : {"png_rgb.png", "png_rgba.png", "png_grey.png", "png_grey_alpha.png",
                             "png_palette_trns.png", "png_grey_2bit.png", "png_interlaced.png"}) {
        SCOPED_TRACE(file);
        const auto bytes = read_bytes(image_fixture(file));
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()));
        // The format is chosen after the header has been read and before the size is computed,
        // because PNG_IMAGE_SIZE depends on it. BGRA also makes the library expand grey, palette
        // and low-bit files to four channels.
        image.format = PNG_FORMAT_BGRA;
        std::vector<uint8_t> independent(PNG_IMAGE_SIZE(image));
        // A row stride of 0 means tightly packed rows, the layout that the comparison expects.
        ASSERT_TRUE(png_image_finish_read(&image, nullptr, independent.data(), 0, nullptr));
        // The library keeps whatever colour the file has under zero alpha, so its output needs the
        // same rule that decode_file applies.
        normalise_transparent_pixels(independent.data(), size_t(image.width) * image.height);

        BufferTarget target;
        ASSERT_EQ(decode_file(bytes, decode_png_bytes, target), 0);
        ASSERT_EQ(uint32_t(target.width), image.width);
        EXPECT_TRUE(same_picture(std::string("libpng-") + file, target.pixels.data(), independent.data(),
                                 target.width, target.height));
    }
}

// The bare library decoding to RGB must give the same colours.
TEST_F(DecoderTest, JpegAgreesWithBareLibjpeg) {
    for (const char* file : {"jpeg_colour.jpg", "jpeg_grey.jpg", "jpeg_progressive.jpg"}) {
        SCOPED_TRACE(file);
        const auto bytes = read_bytes(image_fixture(file));
        jpeg_decompress_struct cinfo;
        jpeg_error_mgr err;
        // The library's standard error handler ends the process on a fatal error, so only
        // complete, valid files belong in this list.
        cinfo.err = jpeg_std_error(&err);
        jpeg_create_decompress(&cinfo);
        jpeg_mem_src(&cinfo, bytes.data(), bytes.size());
        jpeg_read_header(&cinfo, TRUE);
        // Reading the header selects a default output space, so this setting must come after it.
        // It must also come before decompression starts, when the conversion is fixed; a grey file
        // is then expanded to three equal channels.
        cinfo.out_color_space = JCS_RGB;
        jpeg_start_decompress(&cinfo);
        const int w = int(cinfo.output_width), h = int(cinfo.output_height);
        std::vector<uint8_t> rgb(size_t(w) * h * 3);
        // jpeg_read_scanlines advances output_scanline itself, which both ends the loop and moves
        // the row pointer.
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW row = rgb.data() + size_t(cinfo.output_scanline) * w * 3;
            jpeg_read_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_decompress(&cinfo);
        jpeg_destroy_decompress(&cinfo);
        std::vector<uint8_t> want(size_t(w) * h * 4);
        for (size_t i = 0; i < size_t(w) * h; ++i) {
            // The library gives R, G, B while the decoder gives B, G, R, A, so red and blue change
            // places and alpha is filled in as opaque.
            want[i * 4] = rgb[i * 3 + 2];
            want[i * 4 + 1] = rgb[i * 3 + 1];
            want[i * 4 + 2] = rgb[i * 3];
            want[i * 4 + 3] = 255;
        }
        BufferTarget target;
        ASSERT_EQ(decode_file(bytes, decode_jpeg_bytes, target), 0);
        EXPECT_FALSE(target.has_alpha);
        EXPECT_TRUE(same_picture(std::string("libjpeg-") + file, target.pixels.data(), want.data(), w, h));
    }
}

TEST_F(DecoderTest, CmykJpegBecomesItsColours) {
    // A CMYK file as Adobe programs write it (inverted bytes), made by the
    // library's own compressor: pure cyan, then white.
    const int w = 16, h = 8;
    std::vector<uint8_t> cmyk(size_t(w) * h * 4);
    for (int i = 0; i < w * h; ++i) {
        // The colours meet at column 8, the edge of an 8 x 8 compression block. No block contains
        // both, so the lossy step does not blur one into the other.
        const bool cyan = (i % w) < 8;
        cmyk[i * 4 + 0] = cyan ? 0 : 255;  // inverted: 0 = full cyan ink
        cmyk[i * 4 + 1] = 255;
        cmyk[i * 4 + 2] = 255;
        cmyk[i * 4 + 3] = 255;
    }
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    // With a null pointer and size 0, the library allocates the output buffer itself. Destroying
    // the compressor does not release it, so the bytes are copied and the buffer is freed
    // separately afterwards.
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    jpeg_mem_dest(&c, &out, &out_size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = 4;
    c.in_color_space = JCS_CMYK;
    // The defaults are derived from the input colour space, so that must be set first. For CMYK
    // input they keep four channels and turn on the Adobe marker, which tells a reader whose
    // conventions the file follows.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 100, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = cmyk.data() + size_t(c.next_scanline) * w * 4;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<uint8_t> bytes(out, out + out_size);
    std::free(out);

    BufferTarget target;
    ASSERT_EQ(decode_file(bytes, decode_jpeg_bytes, target), 0);
    // The samples are at columns 2 and 13 of row 3, one well inside each colour. The tolerance of
    // 4 covers rounding in the lossy compression.
    const uint8_t* left = &target.pixels[(3 * w + 2) * 4];
    const uint8_t* right = &target.pixels[(3 * w + 13) * 4];
    EXPECT_NEAR(left[2], 0, 4);     // red gone
    EXPECT_NEAR(left[1], 255, 4);   // green and blue stay
    EXPECT_NEAR(left[0], 255, 4);
    EXPECT_NEAR(right[2], 255, 4);  // white
    EXPECT_EQ(left[3], 255);
}

// Interlaced files store their rows in four passes, so a decoder that ignored the pass order would
// return the right pixels in the wrong rows.
TEST_F(DecoderTest, InterlacedGifEqualsItsPlainTwin) {
    BufferTarget plain, interlaced;
    ASSERT_EQ(decode_file(read_bytes(image_fixture("gif_plain.gif")), decode_gif_bytes, plain), 0);
    ASSERT_EQ(decode_file(read_bytes(image_fixture("gif_interlaced.gif")), decode_gif_bytes, interlaced), 0);
    EXPECT_EQ(plain.pixels, interlaced.pixels);
}

TEST_F(DecoderTest, GifFrameTableRecordsEveryImage) {
    GifFrameTable table;
    BufferTarget target;
    // The caller owns the table and the target only points to it, so it must outlive the decode.
    target.gif_frames = &table;
    ASSERT_EQ(decode_file(read_bytes(image_fixture("gif_animated.gif")), decode_gif_bytes, target), 0);
    ASSERT_EQ(table.count, 2u);
    // The loop count belongs to the whole file but is repeated in each frame's record, so either
    // record can be used alone.
    EXPECT_EQ(table.frames[0].loop_count, 3);
    EXPECT_EQ(table.frames[1].loop_count, 3);
    EXPECT_EQ(table.frames[0].delay, 10);
    EXPECT_EQ(table.frames[1].delay, 20);
    EXPECT_EQ(table.frames[1].disposal, 2);
    EXPECT_EQ(table.frames[0].indices.size(), size_t(table.frames[0].width) * table.frames[0].height);
    // Second frame: index (x * 2 + y) & 255 at its own position.
    const GifFrame& f = table.frames[1];
    // The pattern is computed from screen positions, so a wrong frame offset fails as surely as
    // wrong data. The mask wraps large sums: screen column 130 in row 0 gives 260, stored as 4.
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x)
            ASSERT_EQ(f.indices[size_t(y) * f.width + x], ((f.left + x) * 2 + f.top + y) & 255);

    // A later load into the same table reuses its records.
    BufferTarget again;
    again.gif_frames = &table;
    ASSERT_EQ(decode_file(read_bytes(image_fixture("gif_offset.gif")), decode_gif_bytes, again), 0);
    // The earlier load left two records with a loop count of 3. The count must drop to 1 and the
    // first record must be overwritten in full, down to its loop count.
    EXPECT_EQ(table.count, 1u);
    EXPECT_EQ(table.frames[0].left, 5);
    EXPECT_EQ(table.frames[0].top, 3);
    EXPECT_EQ(table.frames[0].width, 6);
    EXPECT_EQ(table.frames[0].height, 4);
    EXPECT_EQ(table.frames[0].loop_count, 1);
}

// GIF bytes with one image placed partly outside the screen.
std::vector<uint8_t> gif_with_image(int screen_w, int screen_h, int left, int top, int w, int h) {
    // After the signature and the little-endian screen size, 0x80 announces a global colour table
    // of two entries. The last six bytes are those entries: index 0 is black and index 1 is white.
    std::vector<uint8_t> g = {'G', 'I', 'F', '8', '9', 'a', uint8_t(screen_w), uint8_t(screen_w >> 8),
                              uint8_t(screen_h), uint8_t(screen_h >> 8), 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
    g.push_back(',');
    for (int v : {left, top, w, h}) {
        g.push_back(uint8_t(v));
        g.push_back(uint8_t(v >> 8));
    }
    // A zero flag byte means that the image has no colour table of its own and is not interlaced.
    g.push_back(0);
    // Minimum code size 2 (three-bit codes); every pixel index 1 with a clear
    // code before each, then the end code.
    std::vector<int> codes;
    // With a minimum code size of 2, code 4 clears the table and code 5 ends the data. Clearing
    // before each pixel keeps the table from growing, so every code stays three bits wide and the
    // packing below needs no variable width.
    for (int i = 0; i < w * h; ++i) {
        codes.push_back(4);
        codes.push_back(1);
    }
    codes.push_back(5);
    std::vector<uint8_t> packed;
    uint32_t acc = 0;
    int bits = 0;
    // Codes are packed from the lowest bit up. For 4, 1, 4 the accumulator holds 4 + (1 << 3) + (4
    // << 6) = 268, so the byte 0x0C goes out and one bit of value 1 remains.
    for (int c : codes) {
        acc |= uint32_t(c) << bits;
        bits += 3;
        while (bits >= 8) {
            packed.push_back(uint8_t(acc));
            acc >>= 8;
            bits -= 8;
        }
    }
    if (bits) packed.push_back(uint8_t(acc));
    g.push_back(2);
    // The compressed data is split into blocks of at most 255 bytes, because each begins with a
    // single length byte.
    for (size_t i = 0; i < packed.size(); i += 255) {
        const size_t n = std::min<size_t>(255, packed.size() - i);
        g.push_back(uint8_t(n));
        g.insert(g.end(), packed.begin() + long(i), packed.begin() + long(i + n));
    }
    // A block of length 0 ends the image data, and the semicolon ends the file.
    g.push_back(0);
    g.push_back(';');
    return g;
}

TEST_F(DecoderTest, GifImageIsClippedToTheScreen) {
    GifFrameTable table;
    BufferTarget target;
    target.gif_frames = &table;
    // A 6 x 5 image at (7, 2) on an 10 x 4 screen: 3 x 2 of it is visible.
    ASSERT_EQ(decode_file(gif_with_image(10, 4, 7, 2, 6, 5), decode_gif_bytes, target), 0);
    ASSERT_EQ(table.count, 1u);
    EXPECT_EQ(table.frames[0].left, 7);
    EXPECT_EQ(table.frames[0].top, 2);
    EXPECT_EQ(table.frames[0].width, 3);
    EXPECT_EQ(table.frames[0].height, 2);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 10; ++x) {
            uint32_t p;
            // The four bytes are copied into an integer so that a pixel can be compared in one
            // step, with no unaligned access.
            std::memcpy(&p, &target.pixels[(size_t(y) * 10 + x) * 4], 4);
            // The 3 visible columns come from 10 - 7 and the 2 rows from 4 - 2. Index 1 is opaque
            // white there, and the rest of the screen must stay transparent.
            const bool inside = x >= 7 && y >= 2;
            EXPECT_EQ(p, inside ? 0xFFFFFFFFu : kTransparentPixel) << x << "," << y;
        }
    // An image wholly off the screen leaves an empty frame.
    BufferTarget off;
    // The same table is passed again, so the width of 0 must replace the 3 left by the first
    // image.
    off.gif_frames = &table;
    ASSERT_EQ(decode_file(gif_with_image(10, 4, 40, 40, 2, 2), decode_gif_bytes, off), 0);
    EXPECT_EQ(table.frames[0].width, 0);
}

// An error of 0 or a null box leaves out the corresponding check, but the decoder must fail in
// every case.
struct BadCase {
    const char* file;
    int error;            // numbered report, or 0
    const char* box;      // message box text, or null
};

TEST_F(DecoderTest, MalformedFilesFailCleanly) {
    const BadCase cases[] = {
        {"bmp_truncated.bmp", kErrBmpOffset, nullptr},
        {"bmp_not_bm.bmp", kErrBmpSignature, nullptr},
        {"bmp_header_short.bmp", kErrBmpSignature, nullptr},
        {"bmp_offset_10.bmp", kErrBmpOffset, nullptr},
        {"bmp_top_down.bmp", kErrBmpTopDown, nullptr},
        {"bmp_width_8193.bmp", kErrImageTooLarge, nullptr},
        {"bmp_rle8.bmp", kErrBmpCompressed, nullptr},
        {"bmp_rle4.bmp", kErrBmpCompressed, nullptr},
        {"bmp_16bit.bmp", kErrBmpCompressed, nullptr},
        {"bmp_header_size_huge.bmp", kErrBmpCompressed, nullptr},
        {"png_truncated.png", kErrPngReader, nullptr},
        {"png_signature_only.png", kErrPngReader, nullptr},
        {"png_bad_crc.png", kErrPngReader, nullptr},
        {"png_8193x10.png", kErrImageTooLarge, nullptr},
        {"jpeg_header_only.jpg", kErrJpegDecode, nullptr},
        {"jpeg_not_jpeg.jpg", kErrJpegDecode, nullptr},
        {"gif_bad_block.gif", kErrGifDecode, nullptr},
        {"gif_truncated_first_image.gif", kErrGifDecode, nullptr},
        {"gif_screen_8193.gif", kErrImageTooLarge, nullptr},
        {"gif_header_only.gif", kErrGifDecode, nullptr},
        {"psd_any.psd", kErrPsdRefused, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // SetUp runs once for the whole test, so reports and boxes are cleared here. Otherwise
        // each file would also be charged with those of the files before it.
        clear_default_reports();
        boxes.clear();
        BufferTarget target;
        EXPECT_NE(decode_file(read_bytes(image_fixture(std::string("malformed/") + c.file)), decoder_for(c.file),
                              target),
                  0);
        if (c.error) {
            // The whole list is compared, so the decoder must report exactly once: a second report
            // for the same failure is an error too.
            EXPECT_EQ(reports(), std::vector<int>{c.error});
        }
        if (c.box) {
            EXPECT_EQ(boxes, std::vector<std::string>{c.box});
        }
    }
}

// Every file kept in malformed/ (fuzz findings included) must decode or fail
// without a crash; none may allocate beyond its limits.
TEST_F(DecoderTest, EveryMalformedFileIsHandled) {
    for (const auto& entry : fs::directory_iterator(image_fixture("malformed"))) {
        const std::string file = entry.path().filename().string();
        Decoder d = decoder_for(file);
        // Files whose extension has no decoder are passed over, so other material may be kept in
        // the folder.
        if (!d) continue;
        SCOPED_TRACE(file);
        BufferTarget target;
        const auto bytes = read_bytes(entry.path());
        // Success and failure are both accepted here, since a damaged file may still hold a
        // readable picture. The decoder is called directly because only the size limits of the
        // result matter.
        if (d(bytes.data(), bytes.size(), target, file) == 0) {
            EXPECT_LE(target.width, kMaxImageSide);
            EXPECT_LE(target.height, kMaxImageSide);
        }
    }
}

// Writes a width x height grey PNG row by row with libpng, without holding
// the picture.
std::vector<uint8_t> big_grey_png(uint32_t w, uint32_t h) {
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep d, size_t n) {
            // The library hands back the pointer given to png_set_write_fn, which is the output
            // vector, and each piece is appended to it.
            auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
            v->insert(v->end(), d, d + n);
        },
        nullptr);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<uint8_t> row(w);
    for (uint32_t y = 0; y < h; ++y) {
        // One row buffer serves the whole picture and is zero except for its first pixel, which
        // holds the low eight bits of the row number. A test can thus tell from one pixel whether
        // a given row arrived in its place.
        row[0] = uint8_t(y);
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

TEST_F(DecoderTest, PngOf8192SquareLoads) {
    const auto bytes = big_grey_png(8192, 8192);
    BufferTarget target;
    ASSERT_EQ(decode_png_bytes(bytes.data(), bytes.size(), target, "big"), 0);
    EXPECT_EQ(target.width, 8192);
    EXPECT_EQ(target.height, 8192);
    // The first pixel of the last row is 8191 & 255 = 255, while the rest of that row is 0. The
    // full-size picture occupies 8192 x 8192 x 4 bytes, or 256 MiB.
    EXPECT_EQ(target.pixels[(size_t(8191) * 8192) * 4], uint8_t(8191 & 255));
    const auto wide = big_grey_png(8193, 10);
    BufferTarget refused;
    EXPECT_NE(decode_png_bytes(wide.data(), wide.size(), refused, "wide"), 0);
    // Reports have not been cleared since the start of the test, so a single entry also shows that
    // the 8192-pixel picture was loaded without one.
    EXPECT_EQ(reports(), std::vector<int>{kErrImageTooLarge});
    // An oversized picture must be refused before its pixel buffer is allocated, so the target
    // stays empty.
    EXPECT_TRUE(refused.pixels.empty());
}

}  // namespace
}  // namespace qz::test
