// The presentation scalers against a model written from their definitions
// (one pixel at a time, no tables), with the portable and the AVX2 row
// loops, on the workers and off them.
#include "graphics/scalers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "graphics/kernels/kernels.h"
#include "graphics/workers.h"

namespace qz {
namespace {

// Runs both scalers on random pictures and compares every byte with slow models that compute each
// pixel on its own. Pictures hold four bytes per pixel plus a zeroed spare row and four bytes,
// which the comparison leaves out. The tests repeat for each kernel set with three workers and a
// split threshold of zero, so even tiny pictures are shared out. A last test checks partial
// rescaling: only the rows reported as reached are redone, and the result must equal a full scale.
struct Image {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    Image(int w_, int h_) : w(w_), h(h_), px(size_t(w_) * size_t(h_) * 4 + size_t(w_) * 4 + 4, 0) {}
    const uint8_t* at(int x, int y) const { return &px[(size_t(y) * size_t(w) + size_t(x)) * 4]; }
};

// The same seed gives the same picture, so a failing size can be reproduced.
Image random_image(int w, int h, uint32_t seed) {
    Image img(w, h);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < size_t(w) * size_t(h) * 4; ++i) img.px[i] = uint8_t(rng());
    return img;
}

// Nearest: source column (x * ((w << 16) / W)) >> 16 from the area's left.
Image model_nearest(const Image& s, int ax, int ay, int aw, int ah, int W, int H) {
    Image out(W, H);
    // The steps are 16.16 fixed point, rounded down, so the last index stays inside the area. From
    // 13 to 40 columns the step is 21299, and column 39 reads 39 * 21299 >> 16 = 12, the last
    // source column.
    const int64_t cs = (int64_t(aw) << 16) / W, rs = (int64_t(ah) << 16) / H;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const int sx = ax + int((x * cs) >> 16), sy = ay + int((y * rs) >> 16);
            uint8_t* o = &out.px[(size_t(y) * size_t(W) + size_t(x)) * 4];
            // Pixels outside the surface keep the zero the constructor gave them.
            if (sx < 0 || sy < 0 || sx >= s.w || sy >= s.h) continue;
            std::memcpy(o, s.at(sx, sy), 4);
        }
    return out;
}

// Steepens the blend around the middle and clamps the ends: 64 becomes 48 and 192 becomes 208.
int sharpen(int f) {
    const double v = std::trunc((f - 128) * 1.25 + 128);
    return v < 0 ? 0 : (v > 255 ? 255 : int(v));
}

// Bilinear with the corners aligned, sharpened fractions, rounded down.
Image model_bilinear(const Image& s, int W, int H) {
    Image out(W, H);
    // Positions are in 1/256 of a source pixel, and the last output pixel lands exactly on the
    // last source pixel: from 13 to 40, index 39 gives 39 * 256 * 12 / 39 = 3072, which is 12 *
    // 256. A single output pixel would divide by zero, so it divides by 1 and reads position 0.
    auto pos = [](int i, int src, int dst) { return int64_t(i) * 256 * (src - 1) / (dst > 1 ? dst - 1 : 1); };
    for (int y = 0; y < H; ++y) {
        const int64_t py = pos(y, s.h, H);
        // At the last source row there is no next one, so y1 stays on it.
        const int y0 = int(py >> 8), y1 = std::min(y0 + 1, s.h - 1), fy = sharpen(int(py & 255));
        for (int x = 0; x < W; ++x) {
            const int64_t px = pos(x, s.w, W);
            const int x0 = int(px >> 8), x1 = std::min(x0 + 1, s.w - 1), fx = sharpen(int(px & 255));
            for (int c = 0; c < 4; ++c) {
                const int top = s.at(x0, y0)[c] * (256 - fx) + s.at(x1, y0)[c] * fx;
                const int bottom = s.at(x0, y1)[c] * (256 - fx) + s.at(x1, y1)[c] * fx;
                // Both weight pairs add up to 256, hence the division by 65536. It is done once at
                // the end; rounding after the horizontal step as well would give other bytes.
                out.px[(size_t(y) * size_t(W) + size_t(x)) * 4 + size_t(c)] =
                    uint8_t((int64_t(top) * (256 - fy) + int64_t(bottom) * fy) / 65536);
            }
        }
    }
    return out;
}

// Only a's size is used, so both pictures must have the same dimensions.
bool same_picture(const Image& a, const Image& b) {
    return std::memcmp(a.px.data(), b.px.data(), size_t(a.w) * size_t(a.h) * 4) == 0;
}

class ScalersTest : public ::testing::TestWithParam<KernelSet> {
protected:
    void SetUp() override {
        // The skip leaves SetUp and the test body does not run, but TearDown still does, with no
        // workers started.
        if (!install_kernel_set(GetParam())) GTEST_SKIP() << "kernel set not available here";
        start_workers(3);
        set_split_threshold(0);
    }
    void TearDown() override {
        stop_workers();
        set_split_threshold(16384);
        kernel_detail::install_default();
    }
};

// Each entry is source width and height, then output width and height. They cover enlarging,
// reducing, a single source pixel, a single output pixel, equal sizes and uneven ratios.
const int kSizes[][4] = {
    {13, 7, 40, 23}, {40, 23, 13, 7}, {1, 1, 5, 3}, {5, 3, 1, 1}, {64, 64, 64, 64}, {37, 19, 96, 54}, {16, 9, 17, 100},
};

TEST_P(ScalersTest, NearestMatchesItsDefinition) {
    for (const auto& z : kSizes) {
        const Image src = random_image(z[0], z[1], uint32_t(z[0] * 7 + z[1]));
        Image out(z[2], z[3]);
        scale_nearest({out.px.data(), z[2], z[3], size_t(z[2]) * 4}, {src.px.data(), z[0], z[1], size_t(z[0]) * 4});
        EXPECT_TRUE(same_picture(out, model_nearest(src, 0, 0, z[0], z[1], z[2], z[3])))
            << z[0] << "x" << z[1] << " -> " << z[2] << "x" << z[3];
    }
    // An area that hangs over the surface's edges reads zero there.
    const Image src = random_image(20, 10, 3);
    Image out(30, 25);
    // The area starts at (-4, 3) and is 30 x 12 on a 20 x 10 surface, so output columns 0 to 3 and
    // 24 to 29 and rows 15 to 24 fall outside.
    scale_nearest({out.px.data(), 30, 25, 120}, {src.px.data(), 20, 10, 80, -4, 3, 30, 12});
    EXPECT_TRUE(same_picture(out, model_nearest(src, -4, 3, 30, 12, 30, 25)));
}

TEST_P(ScalersTest, BilinearMatchesItsDefinition) {
    for (const auto& z : kSizes) {
        const Image src = random_image(z[0], z[1], uint32_t(z[0] * 5 + z[1]));
        Image out(z[2], z[3]);
        scale_bilinear({out.px.data(), z[2], z[3], size_t(z[2]) * 4}, {src.px.data(), z[0], z[1], size_t(z[0]) * 4});
        EXPECT_TRUE(same_picture(out, model_bilinear(src, z[2], z[3])))
            << z[0] << "x" << z[1] << " -> " << z[2] << "x" << z[3];
    }
}

TEST_P(ScalersTest, RowsReachedByAChangeAreAllThatChange) {
    Image src = random_image(64, 36, 11);
    for (bool bilinear : {false, true}) {
        Image whole(150, 85), part(150, 85);
        auto scale = [&](Image& out, int first, int end) {
            const ScaleDestination d{out.px.data(), 150, 85, 600};
            const ScaleSource s{src.px.data(), 64, 36, 256};
            if (bilinear)
                scale_bilinear(d, s, first, end);
            else
                scale_nearest(d, s, first, end);
        };
        scale(part, 0, -1);
        // XOR with a non-zero value changes every byte of the row, so any output row that reads it
        // can be noticed.
        for (int i = 0; i < 64 * 4; ++i) src.px[size_t(20 * 64 * 4 + i)] ^= 0x5A;  // source row 20 changes
        int first = 0, end = 0;
        // By the models, source row 20 feeds output rows 46 to 50 for bilinear, which also blends
        // it in from row 19, and rows 48 and 49 for nearest.
        if (bilinear)
            bilinear_rows_reached(36, 85, 20, 20, first, end);
        else
            nearest_rows_reached(36, 85, 20, 20, first, end);
        EXPECT_LT(first, end);
        // Without an upper bound, reporting all 85 rows would pass too.
        EXPECT_LT(end - first, 10);
        // part still holds the old picture elsewhere, so a row missing from the range would differ
        // from whole.
        scale(part, first, end);
        scale(whole, 0, -1);
        EXPECT_TRUE(same_picture(part, whole)) << (bilinear ? "bilinear" : "nearest");
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, ScalersTest, ::testing::Values(KernelSet::scalar, KernelSet::sse2, KernelSet::avx2),
                         [](const auto& info) { return std::string(kernel_set_name(info.param)); });

// The values are fixed numbers, independent of the model: 26 gives 0.5 and drops to 0, 27 gives
// 1.75 and drops to 1, and 230 gives 255.5 and drops to 255.
TEST(SharpenedFraction, FollowsTheFormula) {
    const int cases[][2] = {{0, 0}, {25, 0}, {26, 0}, {27, 1}, {128, 128}, {200, 218}, {230, 255}, {255, 255}};
    for (const auto& c : cases) EXPECT_EQ(sharpened_fraction(c[0]), c[1]) << c[0];
}

}  // namespace
}  // namespace qz
