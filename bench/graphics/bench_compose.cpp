// Frame composition and the presentation scalers, side by side with pixman
// doing the same work.
//
// The scene is a typical 1280 x 720 frame of a visual novel: an opaque
// background, three character sprites with alpha (transparent surroundings,
// an opaque body, soft edges), a message window drawn at 50 % and a text
// layer (glyph-like strokes on a transparent layer). "full" recomposes all
// of it, as after a scene change; pixman composites the same layers into
// the same frame (SRC for the background, OVER for the rest, premultiplied,
// the message window through a 50 % solid mask). "sprite_moved" moves one
// 64 x 64 sprite by a few pixels and recomposes only what that changed.
// The scalers take the 1280 x 720 frame to 1920 x 1080, as presentation
// does on a full-HD screen; pixman uses a scale transform with its NEAREST
// and BILINEAR filters.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "graphics/composition.h"
#include "graphics/kernels/kernels.h"
#include "graphics/layer.h"
#include "graphics/scalers.h"
#include "graphics/workers.h"

namespace {

// Draws one fixed scene through the runtime's layer tree and through pixman, and enlarges a
// separate random frame with both. Scene holds the layers with straight alpha; Tree copies them
// into runtime layers, while PixmanScene premultiplies them into images of its own. Runs of the
// runtime's code start the workers first and stop them after the loop, and those that compose
// build a Tree in between. main chooses the kernels before anything is composed or scaled.
constexpr int kW = 1280, kH = 720;

// The code below fills this by position inside braces, so the order of the fields matters. With
// alpha false, the pixels count as opaque whatever their top byte holds.
struct LayerPicture {
    int w = 0, h = 0, x = 0, y = 0;
    bool alpha = false;
    int opacity = 256;
    std::vector<uint32_t> px;  // 0xAARRGGBB, straight alpha
};

// A character: an opaque body shaped like a rounded column, 12-pixel soft
// edges, nothing around it.
LayerPicture sprite(int w, int h, int x, int y, uint32_t seed) {
    LayerPicture p{w, h, x, y, true, 256, std::vector<uint32_t>(size_t(w) * size_t(h))};
    std::mt19937 rng(seed);
    for (int j = 0; j < h; ++j) {
        // For w = 400 half runs from 100 to 179, so body and edge fit within the 200 pixels on
        // either side. For w = 64 it reaches 27 and the soft edge is cut off at the border. w must
        // be at least 5, as w / 5 is a divisor.
        const int half = w / 4 + (j * 37) % (w / 5);
        for (int i = 0; i < w; ++i) {
            const int dist = std::abs(i - w / 2);
            // The edge falls from 12 * 21 = 252 at dist = half to 21 at half + 11, then to 0.
            int a = dist < half ? 255 : (dist < half + 12 ? (half + 12 - dist) * 21 : 0);
            p.px[size_t(j) * size_t(w) + size_t(i)] = a ? (uint32_t(a) << 24 | (rng() & 0xFFFFFF)) : 0x00808080u;
        }
    }
    return p;
}

// The order of layers is the drawing order, bottom first, and the opaque background must stay at
// index 0: PixmanScene::compose treats that entry differently.
struct Scene {
    std::vector<LayerPicture> layers;
    Scene() {
        std::mt19937 rng(1);
        LayerPicture bg{kW, kH, 0, 0, false, 256, std::vector<uint32_t>(size_t(kW) * kH)};
        for (uint32_t& v : bg.px) v = rng() | 0xFF000000u;
        layers.push_back(std::move(bg));
        layers.push_back(sprite(400, 640, 80, 80, 2));
        layers.push_back(sprite(400, 640, 440, 60, 3));
        layers.push_back(sprite(400, 640, 800, 80, 4));
        LayerPicture box{1200, 200, 40, 500, false, 128, std::vector<uint32_t>(size_t(1200) * 200)};
        for (uint32_t& v : box.px) v = 0xFF102040u;
        layers.push_back(std::move(box));
        // Text: strokes of glyph size on a transparent layer.
        LayerPicture text{1120, 160, 80, 520, true, 256, std::vector<uint32_t>(size_t(1120) * 160, 0x00808080u)};
        for (int line = 0; line < 4; ++line)
            for (int g = 0; g < 40; ++g)
                for (int j = 4; j < 32; ++j)
                    for (int i = 4; i < 24; ++i)
                        if ((i + j + g) % 5 == 0 || i == 12)
                            text.px[size_t(line * 40 + j) * 1120 + size_t(g * 28 + i)] = 0xFFFFFFFFu;
        layers.push_back(std::move(text));
    }
};

Scene& scene() {
    static Scene s;
    return s;
}

// ---- ours ---------------------------------------------------------------------

struct Tree {
    qz::NamedNode* w0 = nullptr;
    qz::NamedNode* small = nullptr;  // a 64 x 64 sprite for the moved case
    Tree() {
        w0 = qz::create_layer_tree(kW, kH);
        int key = 1;
        for (const LayerPicture& p : scene().layers) {
            const std::string path = "W0/l" + std::to_string(key);
            // Keys count up in scene order: background 1, characters 2 to 4, message window 5,
            // text 6. The small sprite's key of 4 below relies on this.
            qz::Layer* l = qz::create_layer(path, key++);
            qz::allocate_surface(*l, p.w, p.h);
            std::memcpy(l->pixels, p.px.data(), p.px.size() * 4);
            l->x = p.x;
            l->y = p.y;
            l->has_alpha = p.alpha;
            l->opacity = int16_t(p.opacity);
        }
        // The small sprite sits among the characters, below the message
        // window and the text.
        LayerPicture s = sprite(64, 64, 300, 300, 9);
        qz::Layer* l = qz::create_layer("W0/small", 4);
        qz::allocate_surface(*l, 64, 64);
        std::memcpy(l->pixels, s.px.data(), s.px.size() * 4);
        l->x = 300;
        l->y = 300;
        l->has_alpha = 1;
        small = qz::find_node(qz::layer_root(), "W0/small", qz::kFindLeaf);
        qz::Layer& root = *qz::layer_of(w0);
        // Composes the whole frame once before any timing, so that sprite_moved starts from a
        // finished picture and measures only its changes.
        qz::mark_fully_dirty(root);
        qz::compose_layer_set(w0, false);
        qz::reset_frame_state_all();
    }
    ~Tree() { qz::destroy_layer_tree(); }
};

void compose_full(benchmark::State& state, int workers) {
    qz::start_workers(workers);
    Tree t;
    qz::Layer& root = *qz::layer_of(t.w0);
    for (auto _ : state) {
        // Each iteration ends by resetting the frame state, so the root has to be marked again or
        // the next pass would not stand for a full redraw.
        qz::mark_fully_dirty(root);
        root.changed = 1;
        qz::compose_layer_set(t.w0, false);
        qz::reset_frame_state_all();
        benchmark::DoNotOptimize(root.pixels);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
    qz::stop_workers();
}

void sprite_moved(benchmark::State& state, int workers) {
    qz::start_workers(workers);
    Tree t;
    qz::Layer& small = *qz::layer_of(t.small);
    int step = 0;
    for (auto _ : state) {
        // Called before the move for the area the sprite leaves and again after it for the area it
        // enters. Without this first call the old image could stay in the frame.
        qz::invalidate_in_parents(t.small);
        // Walks a grid of 16 by 8 positions and repeats after 128 steps. Step 17 gives x = 303 and
        // y = 302.
        small.x = 300 + (step & 15) * 3;
        small.y = 300 + ((step >> 4) & 7) * 2;
        ++step;
        qz::invalidate_in_parents(t.small);
        qz::compose_layer_set(t.w0, false);
        qz::reset_frame_state_all();
    }
    qz::stop_workers();
}

// ---- pixman -------------------------------------------------------------------

struct PixmanScene {
    std::vector<uint32_t> frame = std::vector<uint32_t>(size_t(kW) * kH);
    // The images point into these buffers, so they must neither be resized nor freed while an
    // image lives. The destructor's body releases the images before the members themselves go.
    std::vector<std::vector<uint32_t>> premultiplied;
    std::vector<pixman_image_t*> images;
    pixman_image_t* dst = nullptr;
    pixman_image_t* half = nullptr;
    PixmanScene() {
        for (const LayerPicture& p : scene().layers) {
            std::vector<uint32_t> pm(p.px.size());
            for (size_t i = 0; i < p.px.size(); ++i) {
                // Layers without alpha count as 255 and keep their colours. For the others the
                // division drops the fraction, and the grey of transparent pixels becomes 0.
                const uint32_t v = p.px[i], a = p.alpha ? v >> 24 : 255;
                auto ch = [&](int s) { return ((v >> s) & 0xFF) * a / 255; };
                pm[i] = a << 24 | ch(16) << 16 | ch(8) << 8 | ch(0);
            }
            premultiplied.push_back(std::move(pm));
        }
        for (size_t i = 0; i < scene().layers.size(); ++i) {
            const LayerPicture& p = scene().layers[i];
            images.push_back(pixman_image_create_bits(p.alpha ? PIXMAN_a8r8g8b8 : PIXMAN_x8r8g8b8, p.w, p.h,
                                                      premultiplied[i].data(), p.w * 4));
        }
        dst = pixman_image_create_bits(PIXMAN_x8r8g8b8, kW, kH, frame.data(), kW * 4);
        pixman_color_t c = {0x8080, 0x8080, 0x8080, 0x8080};
        half = pixman_image_create_solid_fill(&c);
    }
    ~PixmanScene() {
        for (pixman_image_t* i : images) pixman_image_unref(i);
        pixman_image_unref(dst);
        pixman_image_unref(half);
    }
    void compose() {
        for (size_t i = 0; i < images.size(); ++i) {
            const LayerPicture& p = scene().layers[i];
            // SRC overwrites the whole frame with the background, so nothing of the previous
            // iteration shows through the layers blended after it.
            const pixman_op_t op = i == 0 ? PIXMAN_OP_SRC : PIXMAN_OP_OVER;
            // Any opacity below 256 gets the same half mask, so a scene layer with a value other
            // than 128 would need a mask of its own.
            pixman_image_composite32(op, images[i], p.opacity < 256 ? half : nullptr, dst, 0, 0, 0, 0, p.x, p.y, p.w,
                                     p.h);
        }
    }
};

void pixman_full(benchmark::State& state) {
    PixmanScene s;
    for (auto _ : state) {
        s.compose();
        benchmark::DoNotOptimize(s.frame.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
}

// ---- scalers --------------------------------------------------------------------

constexpr int kOutW = 1920, kOutH = 1080;

std::vector<uint32_t>& frame_720() {
    static std::vector<uint32_t> f = [] {
        // One row and one pixel more than the picture, all filled, so a read just past its end
        // still finds initialised memory. The scalers are told only of 1280 x 720.
        std::vector<uint32_t> v(size_t(kW) * kH + kW + 1);
        std::mt19937 rng(3);
        for (uint32_t& p : v) p = rng() | 0xFF000000u;
        return v;
    }();
    return f;
}

void ours_scale(benchmark::State& state, bool bilinear, int workers) {
    qz::start_workers(workers);
    std::vector<uint32_t> out(size_t(kOutW) * kOutH);
    const qz::ScaleDestination d{reinterpret_cast<uint8_t*>(out.data()), kOutW, kOutH, size_t(kOutW) * 4};
    const qz::ScaleSource s{reinterpret_cast<const uint8_t*>(frame_720().data()), kW, kH, size_t(kW) * 4};
    for (auto _ : state) {
        if (bilinear)
            qz::scale_bilinear(d, s);
        else
            qz::scale_nearest(d, s);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kOutW * kOutH);
    qz::stop_workers();
}

void pixman_scale(benchmark::State& state, bool bilinear) {
    std::vector<uint32_t> out(size_t(kOutW) * kOutH);
    pixman_image_t* src = pixman_image_create_bits(PIXMAN_x8r8g8b8, kW, kH, frame_720().data(), kW * 4);
    pixman_image_t* dst = pixman_image_create_bits(PIXMAN_x8r8g8b8, kOutW, kOutH, out.data(), kOutW * 4);
    pixman_transform_t t;
    // pixman's transform maps destination to source, so enlarging takes a factor below one: 1280 /
    // 1920 = 0.667. In 16.16 fixed point that is 43690, rounded down.
    pixman_transform_init_scale(&t, pixman_double_to_fixed(double(kW) / kOutW),
                                pixman_double_to_fixed(double(kH) / kOutH));
    pixman_image_set_transform(src, &t);
    pixman_image_set_filter(src, bilinear ? PIXMAN_FILTER_BILINEAR : PIXMAN_FILTER_NEAREST, nullptr, 0);
    // Samples beyond the border repeat the edge pixel. Without a repeat mode pixman would blend
    // transparent black into the outer pixels of the bilinear result.
    pixman_image_set_repeat(src, PIXMAN_REPEAT_PAD);
    for (auto _ : state) {
        pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0, 0, kOutW, kOutH);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kOutW * kOutH);
    pixman_image_unref(src);
    pixman_image_unref(dst);
}

void register_all() {
    auto reg = [](const std::string& name, auto fn) {
        // Wall-clock time, because the library's CPU time by default covers only the main thread
        // and would miss work done by others. The pixman runs use it too, so the columns compare.
        benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMicrosecond)->UseRealTime();
    };
    reg("pixman/full", pixman_full);
    for (int w : {1, 2}) {
        const std::string suffix = "/" + std::to_string(w) + "_workers";
        reg("ours/full" + suffix, [w](benchmark::State& s) { compose_full(s, w); });
        reg("ours/sprite_moved" + suffix, [w](benchmark::State& s) { sprite_moved(s, w); });
        reg("ours/scale_nearest" + suffix, [w](benchmark::State& s) { ours_scale(s, false, w); });
        reg("ours/scale_bilinear" + suffix, [w](benchmark::State& s) { ours_scale(s, true, w); });
    }
    reg("pixman/scale_nearest", [](benchmark::State& s) { pixman_scale(s, false); });
    reg("pixman/scale_bilinear", [](benchmark::State& s) { pixman_scale(s, true); });
}

}  // namespace

int main(int argc, char** argv) {
    // The kernel set the processor supports, as start-up would choose it.
    qz::choose_kernels(qz::detect_processor_features(), qz::KernelSwitches{});
    scene();
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
