// QCG decoding (raw, two zlib parts, one or two workers, every damaged
// header) and the three writers.
#include <png.h>
#include <zlib.h>

#include <atomic>
#include <cstring>

#include "base/byte_reader.h"
#include "codec_test_util.h"

namespace qz::test {
namespace {

// Builds rows top-down, four bytes a pixel in blue, green, red, alpha order. Alpha is 0 where x +
// y is a multiple of 7 and otherwise 200 to 231, so a picture never holds a fully opaque pixel.
// Colour is kept under zero alpha too: a codec that blanks transparent pixels fails the byte
// comparisons.
std::vector<uint8_t> sample_picture(int w, int h) {
    std::vector<uint8_t> p(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* q = &p[(size_t(y) * w + x) * 4];
            q[0] = uint8_t(x * 3);
            q[1] = uint8_t(y * 5);
            q[2] = uint8_t(x ^ y);
            q[3] = uint8_t((x + y) % 7 == 0 ? 0 : 200 + (x & 31));
        }
    return p;
}

class QcgTest : public CodecTest {};

TEST_F(QcgTest, RawAndCompressedDecodeToThePicture) {
    const int w = 61, h = 37;
    const auto pic = sample_picture(w, h);
    for (int compression : {kQcgRaw, kQcgZlibTwoParts}) {
        for (int workers : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "compression " << compression << " workers " << workers);
            const auto file = encode_qcg(pic.data(), w, h, compression);
            // A new target for each pass, so no pixels of an earlier decode can satisfy the
            // comparison.
            BufferTarget t;
            ASSERT_EQ(decode_qcg_bytes(file.data(), file.size(), t, "x.qcg", workers), 0);
            EXPECT_TRUE(t.has_alpha);
            EXPECT_FALSE(t.all_opaque);
            ASSERT_EQ(t.width, w);
            EXPECT_EQ(0, std::memcmp(t.pixels.data(), pic.data(), pic.size()));
        }
    }
    // Checked once after the loops: none of the four decodes may have put up a message box.
    EXPECT_TRUE(boxes.empty());
}

TEST_F(QcgTest, TwoWorkersRunThePartsThroughThePairRunner) {
    const int w = 64, h = 64;
    const auto pic = sample_picture(w, h);
    const auto file = encode_qcg(pic.data(), w, h, kQcgZlibTwoParts);
    std::atomic<int> pairs{0};
    // Stands in for real threads: both closures run on the calling thread, the second one first. A
    // part that relied on the other having finished would give a different picture in the last
    // comparison.
    set_job_pair_runner([&](const std::function<void()>& a, const std::function<void()>& b) {
        ++pairs;
        b();  // order must not matter
        a();
    });
    BufferTarget one, two;
    ASSERT_EQ(decode_qcg_bytes(file.data(), file.size(), one, "x", 1), 0);
    // With one worker the parts are decoded without the pair runner, so the counter has not moved
    // yet.
    EXPECT_EQ(pairs, 0);
    ASSERT_EQ(decode_qcg_bytes(file.data(), file.size(), two, "x", 2), 0);
    EXPECT_EQ(pairs, 1);
    // Takes out the lambda, which refers to the local counter.
    set_job_pair_runner(nullptr);
    EXPECT_EQ(one.pixels, two.pixels);
}

// A one-row picture puts every byte into the second part.
TEST_F(QcgTest, EmptyFirstPartIsAccepted) {
    const auto pic = sample_picture(9, 1);
    const auto file = encode_qcg(pic.data(), 9, 1, kQcgZlibTwoParts);
    // Offset 32 holds the unpacked size of the first part. Here it is 0, and all 36 bytes (9
    // pixels of 4) belong to the second part.
    EXPECT_EQ(load_le32(file.data() + 32), 0u);
    BufferTarget t;
    ASSERT_EQ(decode_qcg_bytes(file.data(), file.size(), t, "x", 2), 0);
    EXPECT_EQ(0, std::memcmp(t.pixels.data(), pic.data(), pic.size()));
}

// One way to spoil a good file and the failure expected from it. When box is set, error is not
// looked at.
struct Damage {
    const char* what;
    // Takes the vector itself, not just its bytes, because some cases shorten the file.
    std::function<void(std::vector<uint8_t>&)> apply;
    const char* box;  // message box, or null for a numbered report
    int error;
};

TEST_F(QcgTest, DamagedFilesFailWithoutWritingThePicture) {
    const int w = 20, h = 10;
    const auto pic = sample_picture(w, h);
    const auto zipped = encode_qcg(pic.data(), w, h, kQcgZlibTwoParts);
    const auto raw = encode_qcg(pic.data(), w, h, kQcgRaw);
    // The second packed stream starts this many bytes after the header; the last case needs it to
    // hit that stream and not the first.
    const uint32_t p1_packed = load_le32(zipped.data() + 36);
    // The cases edit little-endian header fields: width at 4, height at 8, compression at 16, then
    // unpacked and packed size at 32 and 36 for the first part, 48 and 52 for the second. The
    // unpacked sizes must add up to 20 * 10 * 4 = 800, so the cases that move one by 4 give 796
    // and 804. A packed size of 0xFFFFFFF0 would wrap a 32-bit sum back to a small number. The
    // corrupt-part cases flip a byte behind the two-byte zlib header, inside the compressed data.
    const Damage cases[] = {
        {"wrong magic", [](auto& f) { f[2] = 'X'; }, "File Check Error.", 0},
        {"header cut short", [](auto& f) { f.erase(f.begin() + 40, f.end()); }, "File Check Error.", 0},
        {"width above 8192", [](auto& f) { store_le32(f.data() + 4, 8193); }, nullptr, kErrImageTooLarge},
        {"height zero", [](auto& f) { store_le32(f.data() + 8, 0); }, nullptr, kErrImageTooLarge},
        {"unknown compression", [](auto& f) { store_le32(f.data() + 16, 2); }, "File Check Error.", 0},
        {"parts short of the picture",
         [](auto& f) { store_le32(f.data() + 48, load_le32(f.data() + 48) - 4); }, "File Check Error.", 0},
        {"parts beyond the picture",
         [](auto& f) { store_le32(f.data() + 32, load_le32(f.data() + 32) + 4); }, "File Check Error.", 0},
        {"packed parts beyond the file", [](auto& f) { f.erase(f.end() - 3, f.end()); }, "File Check Error.", 0},
        {"packed size near 4 GiB", [](auto& f) { store_le32(f.data() + 52, 0xFFFFFFF0u); }, "File Check Error.",
         0},
        {"first part corrupt", [](auto& f) { f[kQcgHeaderSize + 4] ^= 0xFF; }, "Uncompress Status Error 1.", 0},
        {"second part corrupt",
         [p1_packed](auto& f) { f[kQcgHeaderSize + p1_packed + 5] ^= 0xFF; }, "Uncompress Status Error 2.", 0},
    };
    for (int workers : {1, 2}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", workers " << workers);
            // Reports and boxes pile up across decodes, and the checks below compare whole lists.
            clear_default_reports();
            boxes.clear();
            // Each case damages its own copy, so damage does not add up.
            auto file = zipped;
            c.apply(file);
            BufferTarget t;
            EXPECT_NE(decode_qcg_bytes(file.data(), file.size(), t, "bad.qcg", workers), 0);
            if (c.box) {
                // Comparing the whole vector demands exactly one box, also when two workers ran.
                EXPECT_EQ(boxes, std::vector<std::string>{c.box});
            } else {
                EXPECT_EQ(reports(), std::vector<int>{c.error});
            }
        }
    }
    // Raw pixels shorter than the picture.
    auto short_raw = raw;
    // Leaves 799 of the 800 pixel bytes.
    short_raw.pop_back();
    boxes.clear();
    BufferTarget t;
    EXPECT_NE(decode_qcg_bytes(short_raw.data(), short_raw.size(), t, "short.qcg", 1), 0);
    EXPECT_EQ(boxes, std::vector<std::string>{"File Check Error."});
    // The target still holds no pixels after the failure.
    EXPECT_TRUE(t.pixels.empty());
}

// ---- writers ---------------------------------------------------------------------

class WriterTest : public CodecTest {
protected:
    void SetUp() override {
        CodecTest::SetUp();
        char tmpl[] = "/tmp/qz-writers-XXXXXX";
        // mkdtemp replaces the X characters in place, so the template has to be a writable array.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // With the error code overload a failed removal is ignored instead of thrown out of the
        // teardown.
        fs::remove_all(dir, ec);
        CodecTest::TearDown();
    }
    // A new, empty folder for each test; the count of directory entries in the BMP test depends on
    // that.
    fs::path dir;
};

TEST_F(WriterTest, BmpIsA24BitBottomUpFileThatLoadsBack) {
    const int w = 3, h = 4;  // rows of 9 bytes padded to 12
    const auto pic = sample_picture(w, h);
    const std::string path = (dir / "shot.bmp").string();
    ASSERT_EQ(write_bmp_file({pic.data(), w, h}, path), 0);
    const auto bytes = read_bytes(path);
    // 14 bytes of file header, 40 of info header and four rows of 12: 102 bytes.
    ASSERT_EQ(bytes.size(), 54u + 12u * h);
    // These header fields are, in turn, the file size, the offset of the pixels, the bits per
    // pixel and the compression, where 0 means uncompressed.
    EXPECT_EQ(load_le32(bytes.data() + 2), bytes.size());
    EXPECT_EQ(load_le32(bytes.data() + 10), 54u);
    EXPECT_EQ(load_le16(bytes.data() + 28), 24);
    EXPECT_EQ(load_le32(bytes.data() + 30), 0u);
    // The first stored row is the bottom one; padding bytes are zero.
    EXPECT_EQ(bytes[54], pic[(size_t(h - 1) * w) * 4]);
    EXPECT_EQ(bytes[54 + 9], 0);

    BufferTarget t;
    ASSERT_EQ(decode_bmp_bytes(bytes.data(), bytes.size(), t, "shot.bmp"), 0);
    for (int i = 0; i < w * h; ++i) {
        // Only the three colour bytes can match: 24-bit pixels carry no alpha, and the decoder
        // fills in 255.
        EXPECT_EQ(0, std::memcmp(&t.pixels[i * 4], &pic[i * 4], 3)) << i;
        EXPECT_EQ(t.pixels[i * 4 + 3], 255);
    }
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(WriterTest, PngIsRgbaWithGammaAndEveryLevelReadsBack) {
    const int w = 33, h = 17;
    const auto pic = sample_picture(w, h);
    for (int level : {0, 5, 9}) {
        SCOPED_TRACE(level);
        const std::string path = (dir / "shot.png").string();
        ASSERT_EQ(write_png_file({pic.data(), w, h}, path, level), 0);
        const auto bytes = read_bytes(path);
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()));
        // Must come before the next assignment: until then format describes the file, afterwards
        // the layout wanted from libpng.
        EXPECT_EQ(image.format & PNG_FORMAT_FLAG_ALPHA, PNG_FORMAT_FLAG_ALPHA);
        image.format = PNG_FORMAT_BGRA;
        // PNG_IMAGE_SIZE depends on format, so the buffer is sized after the format is set. The
        // row stride of 0 below asks for tightly packed rows.
        std::vector<uint8_t> back(PNG_IMAGE_SIZE(image));
        ASSERT_TRUE(png_image_finish_read(&image, nullptr, back.data(), 0, nullptr));
        EXPECT_EQ(back, pic);
        // gAMA chunk of 1/2.2 (45455), straight after IHDR.
        const uint8_t gama[] = {'g', 'A', 'M', 'A', 0, 0, 0xB1, 0x8F};
        // The signature takes 8 bytes and IHDR 25 (length, type, 13 of data, CRC); 4 more for the
        // gAMA length lead to its type at 37. 45455 is 0xB18F.
        EXPECT_EQ(0, std::memcmp(bytes.data() + 37, gama, sizeof gama));
    }
}

TEST_F(WriterTest, JpegQualityIsHonouredAndClamped) {
    const int w = 64, h = 48;
    const auto pic = sample_picture(w, h);
    size_t sizes[3];
    const int qualities[3] = {0, 50, 150};  // clamped to 1 and 100
    for (int i = 0; i < 3; ++i) {
        const std::string path = (dir / "shot.jpg").string();
        ASSERT_EQ(write_jpeg_file({pic.data(), w, h}, path, qualities[i]), 0);
        const auto bytes = read_bytes(path);
        sizes[i] = bytes.size();
        BufferTarget t;
        ASSERT_EQ(decode_jpeg_bytes(bytes.data(), bytes.size(), t, "shot.jpg"), 0);
        ASSERT_EQ(t.width, w);
        if (qualities[i] == 150) {
            // Near-lossless: colours within a few steps.
            long err = 0;
            for (int p = 0; p < w * h; ++p)
                for (int c = 0; c < 3; ++c) err += std::abs(int(t.pixels[p * 4 + c]) - int(pic[p * 4 + c]));
            // Mean error per colour byte. The 64 * 48 * 3 = 9216 samples may differ by less than
            // 27648 in total; alpha is left out because JPEG has none.
            EXPECT_LT(double(err) / (w * h * 3), 3.0);
        }
    }
    // Strictly growing sizes show that the quality reaches the encoder.
    EXPECT_LT(sizes[0], sizes[1]);
    EXPECT_LT(sizes[1], sizes[2]);
}

TEST_F(WriterTest, UncreatableFileShowsTheMessageAndKeepsNothing) {
    const auto pic = sample_picture(4, 4);
    // The parent folder does not exist and the writers do not create it, so opening the file
    // fails.
    const std::string path = (dir / "no-such-folder" / "x").string();
    EXPECT_EQ(write_bmp_file({pic.data(), 4, 4}, path), -1);
    EXPECT_EQ(write_png_file({pic.data(), 4, 4}, path, 5), -1);
    EXPECT_EQ(write_jpeg_file({pic.data(), 4, 4}, path, 90), -1);
    // One box from each of the three writers, and no others.
    EXPECT_EQ(boxes, std::vector<std::string>(3, "File Create Error."));
}

TEST_F(WriterTest, FailedWriteKeepsTheOldFile) {
    // An empty picture cannot be written as PNG or JPEG: the library fails
    // and the file that was there stays as it was.
    const std::string path = (dir / "keep.png").string();
    {
        std::ofstream f(path);
        f << "old";
    }
    // The result differs from the -1 of a file that cannot be created: 1 from the PNG writer, -2
    // from the JPEG writer.
    EXPECT_EQ(write_png_file({nullptr, 0, 0}, path, 5), 1);
    EXPECT_EQ(write_jpeg_file({nullptr, 0, 0}, path, 90), -2);
    // Read after both attempts on the same path, so neither may have truncated or replaced the
    // file.
    EXPECT_EQ(read_bytes(path), (std::vector<uint8_t>{'o', 'l', 'd'}));
}

}  // namespace
}  // namespace qz::test
