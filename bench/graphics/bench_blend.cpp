// Blend kernels against pixman on the same 1280 x 720 buffers. Our kernels
// run the way composition calls them, one call per row; pixman composites
// the whole picture in one call. Each benchmark counts pixels, so the
// items_per_second columns compare directly.
//
// Two sources: "random" has every byte random (alpha evenly spread, no
// block is wholly transparent or opaque), "sprite" looks like a character
// picture (transparent surroundings, an opaque body, soft edges), where both
// libraries skip transparent and copy opaque blocks. pixman works on
// premultiplied colour, so the sprite's transparent pixels are all zero and
// its colours do not exceed alpha; the timings do not depend on colour.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "graphics/kernels/kernels.h"

namespace {

// Times blend kernels, called row by row, against a single pixman call per picture. One shared
// Pictures object supplies the pixels; each run copies the destination and blends into that copy
// over and over. register_all turns a table of matched pairs, and then every mode, into named
// benchmarks whose lambdas call run_ours or run_pixman. main has to register them before the
// library runs what the command line selects.
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr size_t kPixels = size_t(kWidth) * kHeight;
// Rows are packed without padding, 1280 * 4 = 5120 bytes. The kernels take this as the length of
// one call, pixman as the stride.
constexpr size_t kRowBytes = size_t(kWidth) * 4;

// One generator with a fixed seed fills the buffers in turn, so each program start blends the same
// pixels. Adding or reordering a draw changes all the data after it.
struct Pictures {
    std::vector<uint32_t> dst, random_src, sprite_src, rule;
    Pictures() : dst(kPixels), random_src(kPixels), sprite_src(kPixels), rule(kPixels) {
        std::mt19937 rng(42);
        for (uint32_t& p : dst) p = rng() | 0xFF000000u;
        for (uint32_t& p : random_src) p = rng();
        // One 32-bit entry per pixel, holding 0 to 255, so a rule row is as many bytes long as a
        // picture row.
        for (uint32_t& p : rule) p = rng() & 0xFF;
        // A sprite: per row an opaque span in the middle, 12-pixel ramps on
        // either side, nothing elsewhere.
        for (int y = 0; y < kHeight; ++y) {
            // half runs from 200 to 419, so the widest span with its ramps covers x = 209 to 1070
            // and stays inside the row. Neighbouring rows differ: y = 5 gives 385, y = 6 gives
            // 202.
            const int half = 200 + (y * 37) % 220;
            const int left = kWidth / 2 - half, right = kWidth / 2 + half;
            for (int x = 0; x < kWidth; ++x) {
                int a = 0;
                // The left ramp climbs from 0 at left - 12 to 231 at left - 1; the right one falls
                // from 252 at right to 21 at right + 11. Twelve steps of 21 stay below 255.
                if (x >= left && x < right) a = 255;
                else if (x >= left - 12 && x < left) a = (x - (left - 12)) * 21;
                else if (x >= right && x < right + 12) a = (right + 12 - x) * 21;
                uint32_t c = rng();
                uint32_t px = 0;
                if (a > 0) {
                    // Premultiplies and drops the fraction: colour 200 at alpha 128 gives 25600 /
                    // 255 = 100. The result cannot exceed a, so each channel fits its byte.
                    const uint32_t b = (c & 0xFF) * a / 255, g = ((c >> 8) & 0xFF) * a / 255,
                                   r = ((c >> 16) & 0xFF) * a / 255;
                    px = uint32_t(a) << 24 | r << 16 | g << 8 | b;
                }
                sprite_src[size_t(y) * kWidth + x] = px;
            }
        }
    }
    const std::vector<uint32_t>& source(bool sprite) const { return sprite ? sprite_src : random_src; }
};

Pictures& pictures() {
    static Pictures p;
    return p;
}

// ---- Our kernels ------------------------------------------------------------

enum class Table { opaque, alpha, opaque_rule };

void run_ours(benchmark::State& state, qz::KernelSet set, Table table, int mode, int opacity, bool sprite) {
    qz::Kernels k;
    if (!qz::get_kernel_set(set, k)) {
        state.SkipWithError("kernel set not available");
        return;
    }
    Pictures& p = pictures();
    // A private copy keeps the shared destination as generated for the next run. It is not
    // restored between iterations: each one blends onto the result of the one before.
    std::vector<uint32_t> dst = p.dst;
    const std::vector<uint32_t>& src = p.source(sprite);
    // Filled outside the timed loop. The 128 and 64 must match those in the rule kernel's call
    // below, and opacity goes in here because that call takes none.
    qz::build_rule_factor_table(qz::rule_factor_table, 128, 64, opacity);
    const int e = qz::kernel_index(mode, opacity);
    for (auto _ : state) {
        for (int y = 0; y < kHeight; ++y) {
            uint8_t* d = reinterpret_cast<uint8_t*>(dst.data() + size_t(y) * kWidth);
            const uint8_t* s = reinterpret_cast<const uint8_t*>(src.data() + size_t(y) * kWidth);
            switch (table) {
                case Table::opaque: k.opaque_source[e](d, s, opacity, kRowBytes); break;
                case Table::alpha: k.alpha_source[e](d, s, opacity, kRowBytes); break;
                case Table::opaque_rule: {
                    const uint8_t* r = reinterpret_cast<const uint8_t*>(p.rule.data() + size_t(y) * kWidth);
                    k.opaque_source_rule[e](d, s, r, 128, 64, kRowBytes);
                    break;
                }
            }
        }
        // Makes the compiler treat the pixels as read and memory as changed, so it cannot drop the
        // blending as unused work.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kPixels));
}

// ---- pixman -----------------------------------------------------------------

void run_pixman(benchmark::State& state, pixman_op_t op, pixman_format_code_t src_format, int mask_alpha,
                bool sprite) {
    Pictures& p = pictures();
    std::vector<uint32_t> dst = p.dst;
    std::vector<uint32_t> src = p.source(sprite);
    // The images work directly on these vectors' memory without owning it, so the vectors must
    // outlive the unref calls at the end.
    pixman_image_t* d = pixman_image_create_bits(PIXMAN_a8r8g8b8, kWidth, kHeight, dst.data(), int(kRowBytes));
    pixman_image_t* s = pixman_image_create_bits(src_format, kWidth, kHeight, src.data(), int(kRowBytes));
    pixman_image_t* m = nullptr;
    if (mask_alpha >= 0) {
        // Widens 8 bits to pixman's 16: 255 becomes 65535 and 128 becomes 32896, or 0x8080. A
        // value above 255 would not fit.
        const uint16_t a = uint16_t(mask_alpha * 257);
        pixman_color_t c = {a, a, a, a};
        m = pixman_image_create_solid_fill(&c);
    }
    for (auto _ : state) {
        pixman_image_composite32(op, s, m, d, 0, 0, 0, 0, 0, 0, kWidth, kHeight);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kPixels));
    if (m) pixman_image_unref(m);
    pixman_image_unref(s);
    pixman_image_unref(d);
}

// ---- Registration -------------------------------------------------------------

struct Pair {
    const char* name;
    Table table;
    int mode;
    int opacity;
    pixman_op_t op;
    pixman_format_code_t src_format;
    int mask_alpha;  // -1: no mask
};

// Opacity 256 goes with no mask, 128 with a mask alpha of 128. The x8r8g8b8 format makes pixman
// ignore the source's random top byte.
const Pair kPairs[] = {
    {"normal_alpha_256", Table::alpha, qz::kBlendNormal, 256, PIXMAN_OP_OVER, PIXMAN_a8r8g8b8, -1},
    {"normal_alpha_128", Table::alpha, qz::kBlendNormal, 128, PIXMAN_OP_OVER, PIXMAN_a8r8g8b8, 128},
    {"normal_opaque_128", Table::opaque, qz::kBlendNormal, 128, PIXMAN_OP_OVER, PIXMAN_x8r8g8b8, 128},
    {"add_opaque_256", Table::opaque, qz::kBlendAdd, 256, PIXMAN_OP_ADD, PIXMAN_a8r8g8b8, -1},
    {"multiply_opaque_256", Table::opaque, qz::kBlendMultiply, 256, PIXMAN_OP_MULTIPLY, PIXMAN_a8r8g8b8, -1},
    {"screen_opaque_256", Table::opaque, qz::kBlendScreen, 256, PIXMAN_OP_SCREEN, PIXMAN_a8r8g8b8, -1},
    {"overlay_opaque_256", Table::opaque, qz::kBlendOverlay, 256, PIXMAN_OP_OVERLAY, PIXMAN_a8r8g8b8, -1},
};

void register_all() {
    const qz::KernelSet sets[] = {qz::KernelSet::scalar, qz::KernelSet::sse2, qz::KernelSet::avx2};
    for (const Pair& pair : kPairs) {
        for (bool sprite : {false, true}) {
            // The sprite only matters where the alpha can be skipped.
            if (sprite && pair.table != Table::alpha) continue;
            const std::string data = sprite ? "/sprite" : "/random";
            benchmark::RegisterBenchmark(("pixman/" + std::string(pair.name) + data).c_str(),
                                         [pair, sprite](benchmark::State& st) {
                                             // The lambda runs long after this loop has ended, so
                                             // it holds pair and sprite by value; references to
                                             // them would dangle.
                                             run_pixman(st, pair.op, pair.src_format, pair.mask_alpha, sprite);
                                         })
                ->Unit(benchmark::kMillisecond);
            for (qz::KernelSet set : sets) {
                if (!qz::kernel_set_available(set)) continue;
                benchmark::RegisterBenchmark(
                    (std::string(qz::kernel_set_name(set)) + "/" + pair.name + data).c_str(),
                    [pair, set, sprite](benchmark::State& st) {
                        run_ours(st, set, pair.table, pair.mode, pair.opacity, sprite);
                    })
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    // Every mode of ours at 256 and 128, opaque and alpha, and through a
    // rule (no pixman counterpart): the table-driven modes among them.
    for (qz::KernelSet set : sets) {
        if (!qz::kernel_set_available(set)) continue;
        for (int mode = 0; mode < qz::kBlendModeCount; ++mode) {
            for (Table table : {Table::opaque, Table::alpha, Table::opaque_rule}) {
                for (int opacity : {256, 128}) {
                    // The rule is timed at full opacity only, which leaves five variants per mode:
                    // two opaque, two alpha, one rule.
                    if (table == Table::opaque_rule && opacity == 128) continue;
                    const char* t = table == Table::opaque ? "opaque" : table == Table::alpha ? "alpha" : "rule";
                    benchmark::RegisterBenchmark((std::string(qz::kernel_set_name(set)) + "/mode" +
                                                  std::to_string(mode) + "_" + t + "_" + std::to_string(opacity))
                                                     .c_str(),
                                                 [set, table, mode, opacity](benchmark::State& st) {
                                                     run_ours(st, set, table, mode, opacity, false);
                                                 })
                        ->Unit(benchmark::kMillisecond);
                }
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Generates the pictures up front instead of inside whichever benchmark happens to run first.
    pictures();
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
