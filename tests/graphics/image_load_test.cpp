// Loading images into layers through the file source chain, and writing
// layers back out.
#include "graphics/image_load.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/report.h"
#include "platform/game_fs.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty vector here, not an error.
std::vector<uint8_t> fixture(const std::string& name) {
    std::ifstream f(fs::path(QZ_TEST_FIXTURES) / "images" / name, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Rows follow each other without padding, so the offset is (y * width + x) * 4. The bytes lie in
// the order B, G, R, A, which puts alpha in the top byte on a little-endian machine: 0x00808080 is
// A = 0 with B = G = R = 128.
uint32_t pixel(const Layer& l, int x, int y) {
    uint32_t p;
    std::memcpy(&p, l.pixels + (size_t(y) * l.width + x) * 4, 4);
    return p;
}

// Gives each test its own game folder, a fresh layer tree with one layer, and two records of
// failure: numbered reports from the default reporter, and message texts caught in boxes. Tests
// check both, since a given failure may use either one.
class ImageLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/qz-image-load-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        set_game_folder(root.string());
        // The cache, the extension order and the reports outlive a test object, so they are reset
        // before each test; a leftover "pic.png" could otherwise be found in place of a file on
        // disk.
        preload_cache_clear();
        set_image_extension_order({1, 2, 3, 4, 5});
        // With no reporter installed, errors collect in default_reports(), which reports() reads.
        set_error_reporter(nullptr);
        clear_default_reports();
        // The sink captures this, so TearDown has to remove it before the test object goes away.
        set_codec_message_sink([this](std::string_view, std::string_view text) { boxes.emplace_back(text); });
        // The tree comes first, because "W0/a" names a layer below its root.
        ASSERT_NE(create_layer_tree(64, 64), nullptr);
        layer = create_layer("W0/a", 1);
        ASSERT_NE(layer, nullptr);
    }
    void TearDown() override {
        destroy_layer_tree();
        preload_cache_clear();
        set_game_folder(".");
        set_codec_message_sink(nullptr);
        std::error_code ec;
        // The error_code form keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(root, ec);
    }
    void put(const std::string& name, const std::vector<uint8_t>& bytes) {
        fs::create_directories((root / name).parent_path());
        std::ofstream f(root / name, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // Offers `bytes` under `name` with a stored file kind, as a pack entry
    // or a preloaded file would.
    void preload(const std::string& name, const std::vector<uint8_t>& bytes, int8_t kind) {
        // The block comes from malloc and is not freed here: it is handed to the cache along with
        // its size.
        auto* block = static_cast<uint8_t*>(std::malloc(bytes.size()));
        std::memcpy(block, bytes.data(), bytes.size());
        ASSERT_TRUE(preload_cache_add(0, name, block, int32_t(bytes.size()), kind));
    }
    // Keeps the numbers alone, in the order reported, so that a test can compare the whole
    // sequence and notice an extra report.
    std::vector<int> reports() const {
        std::vector<int> v;
        for (const auto& r : default_reports()) v.push_back(r.number);
        return v;
    }

    fs::path root;
    Layer* layer = nullptr;
    // Nothing empties this during a test, so comparing it with a one-element list also proves that
    // no second message came.
    std::vector<std::string> boxes;
};

TEST_F(ImageLoadTest, MissingImageBecomesOneTransparentPixel) {
    // A missing image counts as success: the result is 0 and nothing is reported, unlike a file
    // that exists but cannot be decoded.
    EXPECT_EQ(load_image_into_layer(*layer, "cg/nothing"), 0);
    EXPECT_EQ(layer->width, 1);
    EXPECT_EQ(layer->height, 1);
    EXPECT_EQ(pixel(*layer, 0, 0), 0x00808080u);
    EXPECT_TRUE(reports().empty());
}

TEST_F(ImageLoadTest, ExtensionOrderAndSourceFile) {
    put("cg/bg.jpg", fixture("jpeg_colour.jpg"));
    put("cg/bg.gif", fixture("gif_plain.gif"));
    set_image_extension_order({1, 2, 3, 4, 5});
    // The request differs in case from the file and has no extension. The recorded source_file
    // shows what was really found, with a backslash as separator.
    ASSERT_EQ(load_image_into_layer(*layer, "CG/Bg"), 0);
    EXPECT_EQ(layer->source_file, "cg\\bg.jpg");
    EXPECT_EQ(layer->width, 37);
    EXPECT_EQ(layer->has_alpha, 0);
    // The jpg is still in the folder, so only the new order can make the same name lead to the
    // gif.
    set_image_extension_order({4, 3, 0, 0, 0});
    ASSERT_EQ(load_image_into_layer(*layer, "cg/bg"), 0);
    EXPECT_EQ(layer->source_file, "cg\\bg.gif");
    ASSERT_NE(layer->gif_frames, nullptr);
    // Even a GIF with a single picture gets a frame list.
    EXPECT_EQ(layer->gif_frames->count, 1u);
}

TEST_F(ImageLoadTest, FullyTransparentPixelsReadBackAsTheTransparentPixel) {
    put("rgba.png", fixture("png_rgba.png"));
    put("trns.png", fixture("png_palette_trns.png"));
    put("t.gif", fixture("gif_transparent.gif"));
    put("b32.bmp", fixture("bmp_32bit.bmp"));
    // (0, 0) is fully transparent in each of these files; the palette file
    // has index 0 there.
    for (const char* name : {"rgba.png", "trns.png", "t.gif", "b32.bmp"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(load_image_into_layer(*layer, name), 0);
        EXPECT_EQ(pixel(*layer, 0, 0), 0x00808080u);
        // The neighbour must keep some alpha, or a loader that cleared the whole picture would
        // pass.
        EXPECT_NE(pixel(*layer, 1, 0) >> 24, 0u);
    }
    // The palette file's transparency leaves has_alpha clear; an RGBA file
    // sets it.
    ASSERT_EQ(load_image_into_layer(*layer, "trns.png"), 0);
    EXPECT_EQ(layer->has_alpha, 0);
    ASSERT_EQ(load_image_into_layer(*layer, "rgba.png"), 0);
    EXPECT_EQ(layer->has_alpha, 1);
}

TEST_F(ImageLoadTest, DecoderFollowsTheStoredKindNotTheName) {
    std::vector<uint8_t> pic(5 * 3 * 4);
    // None of the 60 bytes is 0 by this formula (the first would be i = 73), so the pixel cleared
    // below is the only transparent one and the rest must come back byte for byte.
    for (size_t i = 0; i < pic.size(); ++i) pic[i] = uint8_t(i * 7 + 1);
    pic[3] = 0;  // first pixel transparent
    preload("pic.png", encode_qcg(pic.data(), 5, 3, kQcgZlibTwoParts), KIND_QCG);
    ASSERT_EQ(load_image_into_layer(*layer, "pic"), 0);
    EXPECT_EQ(layer->width, 5);
    EXPECT_EQ(layer->has_alpha, 1);
    // The stored colours 1, 8, 15 of this pixel are replaced by 128 because its alpha is 0.
    EXPECT_EQ(pixel(*layer, 0, 0), 0x00808080u);
    EXPECT_EQ(0, std::memcmp(layer->pixels + 4, pic.data() + 4, pic.size() - 4));

    preload("doc.png", fixture("malformed/psd_any.psd"), KIND_PSD);
    EXPECT_EQ(load_image_into_layer(*layer, "doc"), -1);
    preload("snd.png", {1, 2, 3}, KIND_WAV);
    EXPECT_EQ(load_image_into_layer(*layer, "snd"), -1);
    EXPECT_EQ(reports(), (std::vector<int>{kErrPsdRefused, kErrImageKind}));
    ASSERT_EQ(default_reports().back().args.size(), 2u);
    EXPECT_EQ(default_reports().back().args[0].s, "LAYER_SET");
    // The report names the file with its extension, although the load asked for "snd".
    EXPECT_EQ(default_reports().back().args[1].s, "snd.png");
}

TEST_F(ImageLoadTest, FailedLoadLeavesTheLayerAsItWas) {
    put("good.png", fixture("png_rgba.png"));
    ASSERT_EQ(load_image_into_layer(*layer, "good"), 0);
    // Both the contents and the address of the pixel block are kept: equal bytes show nothing was
    // overwritten, an equal address that the block was not replaced.
    const std::vector<uint8_t> before(layer->pixels, layer->pixels + size_t(37) * 23 * 4);
    const uint8_t* block = layer->pixels;

    std::vector<uint8_t> pic(64 * 64 * 4, 9);
    auto qcg = encode_qcg(pic.data(), 64, 64, kQcgZlibTwoParts);
    qcg[qcg.size() - 6] ^= 0xFF;  // the second part's data is damaged
    preload("broken.png", qcg, KIND_QCG);
    const auto whole = fixture("png_rgb.png");
    // The first 200 bytes keep the PNG signature, so the file is still taken for a PNG and fails
    // while being read.
    put("cut.png", std::vector<uint8_t>(whole.begin(), whole.begin() + 200));
    for (const char* name : {"broken", "cut"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(load_image_into_layer(*layer, name), -1);
        EXPECT_EQ(layer->width, 37);
        EXPECT_EQ(layer->height, 23);
        EXPECT_EQ(layer->has_alpha, 1);
        EXPECT_EQ(layer->pixels, block);
        EXPECT_EQ(0, std::memcmp(layer->pixels, before.data(), before.size()));
        EXPECT_EQ(layer->source_file, "good.png");
    }
    // Each failure appears once and in one place: the damaged QCG as a message, the cut PNG as a
    // report.
    EXPECT_EQ(boxes, std::vector<std::string>{"Uncompress Status Error 2."});
    EXPECT_EQ(reports(), std::vector<int>{kErrPngReader});
}

TEST_F(ImageLoadTest, WritersRoundTripThroughTheLoader) {
    ASSERT_EQ(allocate_surface(*layer, 3, 2), 0);
    for (int i = 0; i < 6; ++i) {
        // Alpha runs from 0 to 0x50 in steps of 0x10, never 255, so a writer that sets it can be
        // told from one that leaves it. Pixel 1, for example, is 0x10204060.
        const uint32_t p = 0x10000000u * uint32_t(i) + 0x00102030u * uint32_t(i + 1);
        std::memcpy(layer->pixels + i * 4, &p, 4);
    }
    layer->has_alpha = 0;
    // Copied now because write_png changes the alpha bytes of the layer itself.
    const std::vector<uint8_t> original(layer->pixels, layer->pixels + 24);

    ASSERT_EQ(write_bmp(*layer, "out/shot.bmp"), -1);  // the folder does not exist
    EXPECT_EQ(boxes, std::vector<std::string>{"File Create Error."});
    fs::create_directories(root / "out");
    ASSERT_EQ(write_bmp(*layer, "out/shot.bmp"), 0);
    // Writing PNG makes an opaque layer's alpha bytes 255.
    ASSERT_EQ(write_png(*layer, "out\\shot.png", 9), 0);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(layer->pixels[i * 4 + 3], 255);
    // JPEG loses detail, so only the result code is checked and the file is not compared.
    ASSERT_EQ(write_jpeg(*layer, "out/shot.jpg", 90), 0);
    // Names that would leave the game folder are refused.
    EXPECT_EQ(write_png(*layer, "../escape.png", 5), -1);
    EXPECT_FALSE(fs::exists(root.parent_path() / "escape.png"));

    Layer* back = create_layer("W0/b", 2);
    ASSERT_EQ(load_image_into_layer(*back, "out/shot.bmp"), 0);
    ASSERT_EQ(back->width, 3);
    for (int i = 0; i < 6; ++i) {
        // Only B, G, R are compared with the original; alpha is expected as 255 whatever the layer
        // held when the BMP was written.
        EXPECT_EQ(0, std::memcmp(back->pixels + i * 4, original.data() + i * 4, 3)) << i;
        EXPECT_EQ(back->pixels[i * 4 + 3], 255);
    }
    ASSERT_EQ(load_image_into_layer(*back, "out/shot.png"), 0);
    // All four bytes can be compared here, since write_png has already set the layer's own alpha
    // to 255.
    EXPECT_EQ(0, std::memcmp(back->pixels, layer->pixels, 24));
}

}  // namespace
}  // namespace qz
