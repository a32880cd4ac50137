// Decoding a 1280 x 720 picture: our PNG, JPEG and QCG decoders side by side
// with bare libpng and libjpeg-turbo decoding the same files into a buffer,
// as a program without this runtime would. Ours write B, G, R, A straight
// into the picture block (as into a layer surface) and include the
// transparent-pixel pass where the format can carry transparency.
//
// Ratios to read: png_ours / png_bare and jpeg_ours / jpeg_bare (goal: at
// most 1.1), qcg_zlib_* / png_ours_rgba (goal: below 1, the same picture).
#include <benchmark/benchmark.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>
#include <vector>

#include "graphics/codecs/image_codecs.h"
#include "graphics/image_load.h"
#include "graphics/layer.h"
#include "storage/file_source.h"

namespace {

using namespace qz;

constexpr int kW = 1280, kH = 720;

// A picture with the structure of game art: smooth gradients, edges and a
// little grain, with an alpha channel that is mostly opaque.
std::vector<uint8_t> make_picture(bool with_alpha) {
    std::vector<uint8_t> p(size_t(kW) * kH * 4);
    uint32_t seed = 12345;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            seed = seed * 1103515245u + 12345u;
            const int grain = int((seed >> 16) & 7) - 3;
            const double d = std::hypot(x - 640.0, y - 360.0);
            uint8_t* q = &p[(size_t(y) * kW + x) * 4];
            auto clamp = [](int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
            q[0] = clamp(int(128 + 100 * std::sin(x / 90.0)) + grain);
            q[1] = clamp(int(y * 255 / kH) + grain);
            q[2] = clamp(int(255 - d / 3) + ((x / 160 + y / 120) % 2 ? 30 : 0) + grain);
            q[3] = with_alpha ? (d < 300 ? 255 : clamp(255 - int(d - 300))) : 255;
        }
    return p;
}

struct Files {
    std::vector<uint8_t> png_rgb, png_rgba, jpeg, qcg_zlib, qcg_raw;
    Files() {
        const auto opaque = make_picture(false);
        const auto alpha = make_picture(true);
        // The RGB file: our writer makes RGBA only, so strip the alpha with
        // libpng's simplified writer.
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = kW;
        image.height = kH;
        image.format = PNG_FORMAT_BGR;
        std::vector<uint8_t> bgr(size_t(kW) * kH * 3);
        for (size_t i = 0; i < size_t(kW) * kH; ++i) std::memcpy(&bgr[i * 3], &opaque[i * 4], 3);
        png_alloc_size_t size = 0;
        png_image_write_to_memory(&image, nullptr, &size, 0, bgr.data(), 0, nullptr);
        png_rgb.resize(size);
        png_image_write_to_memory(&image, png_rgb.data(), &size, 0, bgr.data(), 0, nullptr);
        png_rgb.resize(size);
        encode_png({alpha.data(), kW, kH}, 6, png_rgba);
        encode_jpeg({opaque.data(), kW, kH}, 90, jpeg);
        qcg_zlib = encode_qcg(alpha.data(), kW, kH, kQcgZlibTwoParts, 6);
        qcg_raw = encode_qcg(alpha.data(), kW, kH, kQcgRaw);
    }
};

const Files& files() {
    static Files f;
    return f;
}

// A target that hands out the same block every time, as a layer surface of
// the right size would be reused.
class ReusedTarget : public DecodeTarget {
public:
    uint8_t* allocate(int32_t w, int32_t h) override {
        width = w;
        height = h;
        block.resize(surface_block_size(w, h));
        return block.data();
    }
    int32_t width = 0, height = 0;
    std::vector<uint8_t> block;
};

void run_ours(benchmark::State& state, const std::vector<uint8_t>& file,
              int (*decode)(const uint8_t*, size_t, DecodeTarget&, std::string_view)) {
    ReusedTarget t;
    for (auto _ : state) {
        if (decode(file.data(), file.size(), t, "bench") != 0) state.SkipWithError("decode failed");
        if (!t.all_opaque) normalise_transparent_pixels(t.block.data(), size_t(t.width) * t.height);
        benchmark::DoNotOptimize(t.block.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
}

// ---- PNG ---------------------------------------------------------------------------

struct PngReader {
    const uint8_t* data;
    size_t size, pos;
};

// The usual libpng program: read from memory, expand to 8-bit RGBA, read the
// whole image through row pointers into one buffer.
void png_bare(const std::vector<uint8_t>& file, std::vector<uint8_t>& out) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return;
    }
    PngReader r{file.data(), file.size(), 0};
    png_set_read_fn(png, &r, [](png_structp p, png_bytep d, size_t n) {
        auto* rr = static_cast<PngReader*>(png_get_io_ptr(p));
        if (n > rr->size - rr->pos) png_error(p, "eof");
        std::memcpy(d, rr->data + rr->pos, n);
        rr->pos += n;
    });
    png_read_info(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_read_update_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    out.resize(size_t(w) * h * 4);
    std::vector<png_bytep> rows(h);
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = out.data() + size_t(y) * w * 4;
    png_read_image(png, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
}

void BM_png_ours_rgb(benchmark::State& s) { run_ours(s, files().png_rgb, decode_png_bytes); }
void BM_png_bare_rgb(benchmark::State& s) {
    std::vector<uint8_t> out;
    for (auto _ : s) {
        png_bare(files().png_rgb, out);
        benchmark::DoNotOptimize(out.data());
    }
    s.SetBytesProcessed(int64_t(s.iterations()) * kW * kH * 4);
}
void BM_png_ours_rgba(benchmark::State& s) { run_ours(s, files().png_rgba, decode_png_bytes); }
void BM_png_bare_rgba(benchmark::State& s) {
    std::vector<uint8_t> out;
    for (auto _ : s) {
        png_bare(files().png_rgba, out);
        benchmark::DoNotOptimize(out.data());
    }
    s.SetBytesProcessed(int64_t(s.iterations()) * kW * kH * 4);
}

// ---- JPEG --------------------------------------------------------------------------

// The usual libjpeg program: memory source, default output (RGB), one
// scanline at a time into one buffer.
void jpeg_bare(const std::vector<uint8_t>& file, std::vector<uint8_t>& out) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, file.data(), file.size());
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    const size_t stride = size_t(cinfo.output_width) * cinfo.output_components;
    out.resize(stride * cinfo.output_height);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.data() + stride * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
}

void BM_jpeg_ours(benchmark::State& s) { run_ours(s, files().jpeg, decode_jpeg_bytes); }
void BM_jpeg_bare(benchmark::State& s) {
    std::vector<uint8_t> out;
    for (auto _ : s) {
        jpeg_bare(files().jpeg, out);
        benchmark::DoNotOptimize(out.data());
    }
    s.SetBytesProcessed(int64_t(s.iterations()) * kW * kH * 4);
}

// ---- QCG ---------------------------------------------------------------------------

int qcg_one(const uint8_t* d, size_t n, DecodeTarget& t, std::string_view name) {
    return decode_qcg_bytes(d, n, t, name, 1);
}
int qcg_two(const uint8_t* d, size_t n, DecodeTarget& t, std::string_view name) {
    return decode_qcg_bytes(d, n, t, name, 2);
}
void BM_qcg_zlib_one_worker(benchmark::State& s) { run_ours(s, files().qcg_zlib, qcg_one); }
void BM_qcg_zlib_two_workers(benchmark::State& s) { run_ours(s, files().qcg_zlib, qcg_two); }
void BM_qcg_raw(benchmark::State& s) { run_ours(s, files().qcg_raw, qcg_one); }

// ---- the whole load into a layer (file chain, fresh block, alpha pass) ------------

void BM_layer_load(benchmark::State& s, int8_t kind, const std::vector<uint8_t>* file) {
    preload_cache_clear();
    auto* block = static_cast<uint8_t*>(std::malloc(file->size()));
    std::memcpy(block, file->data(), file->size());
    preload_cache_add(0, "bench.png", block, int32_t(file->size()), kind);
    create_layer_tree(kW, kH);
    Layer* layer = create_layer("W0/bench", 1);
    for (auto _ : s) {
        if (load_image_into_layer(*layer, "bench") != 0) s.SkipWithError("load failed");
        benchmark::DoNotOptimize(layer->pixels);
    }
    destroy_layer_tree();
    preload_cache_clear();
    s.SetBytesProcessed(int64_t(s.iterations()) * kW * kH * 4);
}

}  // namespace

BENCHMARK(BM_png_ours_rgb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_png_bare_rgb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_png_ours_rgba)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_png_bare_rgba)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_jpeg_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_jpeg_bare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qcg_zlib_one_worker)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qcg_zlib_two_workers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_qcg_raw)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_layer_load, png_rgba, KIND_PNG, &files().png_rgba)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_layer_load, jpeg, KIND_JPG, &files().jpeg)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_layer_load, qcg_zlib, KIND_QCG, &files().qcg_zlib)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
