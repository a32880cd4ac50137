// Makes the pictures and sounds of the bundled demo at build time, so that
// the repository carries no binary art: two backgrounds, two characters with
// alpha, the message window, the choice buttons, the speaker's name plate,
// the click-wait mark, a black curtain for fades, clear canvases the message
// system writes text into, a music loop and a chime.
//
//   qz_demo_assets OUTPUT_FOLDER
//
// Pictures are drawn with 4 x 4 supersampled shapes into a float canvas and
// written with the runtime's own encoders (JPEG for the opaque backgrounds,
// which decode fastest, PNG with alpha for everything drawn over them).
// Sounds are synthesised and encoded with libvorbisenc.
#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "graphics/codecs/image_codecs.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Channels run from 0 to 1 and are not multiplied by alpha; a default Colour is opaque black.
struct Colour {
    float r = 0, g = 0, b = 0, a = 1;
};

// Colour channels are given as 0..255 but alpha is already 0..1: rgb(255, 236, 200, 0.35f) has r =
// 1.0 and a = 0.35.
Colour rgb(int r, int g, int b, float a = 1.0f) { return {r / 255.0f, g / 255.0f, b / 255.0f, a}; }

// Interpolates alpha along with the colour. t = 0 gives x and t = 1 gives y; t is not clamped, so
// callers must keep it in range.
Colour mix(const Colour& x, const Colour& y, float t) {
    return {x.r + (y.r - x.r) * t, x.g + (y.g - x.g) * t, x.b + (y.b - x.b) * t, x.a + (y.a - x.a) * t};
}

// A picture in straight (not premultiplied) float RGBA.
class Canvas {
public:
    // The default fill is fully clear, which is what the pictures with alpha start from. The sizes
    // are widened before the multiplication so that it cannot overflow an int.
    Canvas(int w, int h, Colour fill = {0, 0, 0, 0}) : w_(w), h_(h), px_(size_t(w) * size_t(h), fill) {}
    int width() const { return w_; }
    int height() const { return h_; }
    // Row-major and unchecked: callers must stay inside the picture. blend() tests the position
    // before it comes here.
    Colour& at(int x, int y) { return px_[size_t(y) * size_t(w_) + size_t(x)]; }

    // Source-over of `c` with coverage `k` (0..1).
    void blend(int x, int y, const Colour& c, float k) {
        if (x < 0 || y < 0 || x >= w_ || y >= h_ || k <= 0) return;
        Colour& d = at(x, y);
        const float sa = c.a * std::min(k, 1.0f);
        // Alpha of the result. An opaque colour at half coverage over a clear pixel gives sa = 0.5
        // and oa = 0.5, and the division by oa below restores the full colour, so soft edges on
        // clear canvases get no dark fringe.
        const float oa = sa + d.a * (1 - sa);
        // Clear over clear has no colour to compute, and going on would divide by zero.
        if (oa <= 0) return;
        d.r = (c.r * sa + d.r * d.a * (1 - sa)) / oa;
        d.g = (c.g * sa + d.g * d.a * (1 - sa)) / oa;
        d.b = (c.b * sa + d.b * d.a * (1 - sa)) / oa;
        d.a = oa;
    }

    // Fills every pixel whose samples satisfy `inside`, with 4 x 4 samples a
    // pixel for smooth edges; `paint` gives the colour at a point. Only the
    // box (x0, y0)-(x1, y1) is visited.
    void shape(double x0, double y0, double x1, double y1, const std::function<bool(double, double)>& inside,
               const std::function<Colour(double, double)>& paint) {
        // The box is widened to whole pixels and clipped to the canvas, so shapes may hang over an
        // edge. A box entirely outside leaves the loops with nothing to do.
        const int ix0 = std::max(0, int(std::floor(x0))), iy0 = std::max(0, int(std::floor(y0)));
        const int ix1 = std::min(w_ - 1, int(std::ceil(x1))), iy1 = std::min(h_ - 1, int(std::ceil(y1)));
        for (int y = iy0; y <= iy1; ++y)
            for (int x = ix0; x <= ix1; ++x) {
                // Samples sit at 0.125, 0.375, 0.625 and 0.875 of the pixel in both directions.
                // The hit count becomes the coverage: 8 hits of 16 blend at 0.5.
                int hits = 0;
                for (int sy = 0; sy < 4; ++sy)
                    for (int sx = 0; sx < 4; ++sx)
                        if (inside(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4)) ++hits;
                // The colour is taken once, at the pixel centre, even when the centre itself lies
                // outside the shape; a paint function must cope with points slightly beyond the
                // edge.
                if (hits) blend(x, y, paint(x + 0.5, y + 0.5), hits / 16.0f);
            }
    }
    void shape(double x0, double y0, double x1, double y1, const std::function<bool(double, double)>& inside,
               const Colour& c) {
        shape(x0, y0, x1, y1, inside, [&](double, double) { return c; });
    }

    void ellipse(double cx, double cy, double rx, double ry, const Colour& c) {
        // The box touches the ellipse on all four sides. Both radii must be above zero because the
        // test divides by their squares.
        shape(cx - rx, cy - ry, cx + rx, cy + ry,
              [=](double x, double y) { return (x - cx) * (x - cx) / (rx * rx) + (y - cy) * (y - cy) / (ry * ry) <= 1; },
              c);
    }
    void rounded_rect(double x0, double y0, double x1, double y1, double r, const Colour& c) {
        shape(x0, y0, x1, y1, [=](double x, double y) { return inside_rounded(x, y, x0, y0, x1, y1, r); }, c);
    }
    static bool inside_rounded(double x, double y, double x0, double y0, double x1, double y1, double r) {
        // Points outside the plain rectangle are rejected first; the corner test below only has to
        // trim the corners.
        if (x < x0 || x > x1 || y < y0 || y > y1) return false;
        // The nearest point of the rectangle shrunk by r on each side. Away from the corners the
        // distance to it is at most r; in a corner it is the arc's centre. For a 10 x 10 box with
        // r = 4, (1, 1) maps to (4, 4) at squared distance 18 > 16 and is out, while (2, 2) gives
        // 8 and is in. r must not exceed half the shorter side, or std::clamp gets its bounds
        // reversed, which is undefined.
        const double cx = std::clamp(x, x0 + r, x1 - r), cy = std::clamp(y, y0 + r, y1 - r);
        return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
    }
    // A closed polygon (even-odd rule).
    void polygon(const std::vector<std::array<double, 2>>& p, const Colour& c) {
        // The bounds start inside out so that the first point sets them. With no points they stay
        // that way and shape() visits no pixel.
        double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
        for (const auto& q : p) {
            x0 = std::min(x0, q[0]), y0 = std::min(y0, q[1]);
            x1 = std::max(x1, q[0]), y1 = std::max(y1, q[1]);
        }
        shape(x0, y0, x1, y1,
              [&](double x, double y) {
                  bool in = false;
                  // j trails i and starts at the last point, so the outline closes without
                  // repeating the first one. Each edge that crosses the sample's row to its right
                  // flips the answer. For the triangle (2, 3), (22, 3), (12, 17) and the sample
                  // (12, 10), the sides cross at x = 7 and x = 17; only the second is to the
                  // right, so the point is in.
                  for (size_t i = 0, j = p.size() - 1; i < p.size(); j = i++) {
                      // Comparing both ends with the same strict test counts a shared corner
                      // consistently and skips horizontal edges, so the division below never has a
                      // zero divisor.
                      if ((p[i][1] > y) != (p[j][1] > y) &&
                          x < (p[j][0] - p[i][0]) * (y - p[i][1]) / (p[j][1] - p[i][1]) + p[i][0])
                          in = !in;
                  }
                  return in;
              },
              c);
    }
    // A vertical gradient through colour stops (position 0..1, colour).
    void vertical_gradient(const std::vector<std::pair<float, Colour>>& stops) {
        for (int y = 0; y < h_; ++y) {
            // 0 on the top row and 1 on the bottom row; a picture one row high uses 0 instead of
            // dividing by zero.
            const float t = h_ > 1 ? float(y) / float(h_ - 1) : 0;
            // Used for rows past the last stop. The list must not be empty, and its positions must
            // ascend from 0, since the search takes the first stop at or beyond t.
            Colour c = stops.back().second;
            for (size_t i = 1; i < stops.size(); ++i)
                if (t <= stops[i].first) {
                    const float span = stops[i].first - stops[i - 1].first;
                    // With stops at 0.55 and 0.85, t = 0.7 mixes them half and half. Two stops at
                    // the same position would make the span zero, hence the test.
                    c = mix(stops[i - 1].second, stops[i].second, span > 0 ? (t - stops[i - 1].first) / span : 0);
                    break;
                }
            // Overwrites the row instead of blending, so a gradient has to come before anything
            // else drawn on the canvas.
            for (int x = 0; x < w_; ++x) at(x, y) = c;
        }
    }
    // A soft round glow that fades to nothing at `radius`.
    void glow(double cx, double cy, double radius, const Colour& c) {
        shape(cx - radius, cy - radius, cx + radius, cy + radius,
              [=](double x, double y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius; },
              [=](double x, double y) {
                  // Distance as a fraction of the radius. The fade is squared, so halfway out a
                  // quarter of the alpha remains. A pixel centre on the rim can lie just past the
                  // radius, where max() holds the fade at zero.
                  const double d = std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy)) / radius;
                  Colour k = c;
                  k.a = float(c.a * std::pow(std::max(0.0, 1 - d), 2.0));
                  return k;
              });
    }

    // B, G, R, A bytes as the runtime's surfaces hold them.
    std::vector<uint8_t> bgra() const {
        std::vector<uint8_t> out(px_.size() * 4);
        // Clamps before scaling because a value outside 0..1 would wrap in a byte; rounds to the
        // nearest step, so 0.5 becomes 128.
        auto byte = [](float v) { return uint8_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
        for (size_t i = 0; i < px_.size(); ++i) {
            const Colour& c = px_[i];
            out[i * 4 + 0] = byte(c.b);
            out[i * 4 + 1] = byte(c.g);
            out[i * 4 + 2] = byte(c.r);
            out[i * 4 + 3] = byte(c.a);
        }
        return out;
    }

private:
    int w_, h_;
    std::vector<Colour> px_;
};

bool save_png(const Canvas& c, const std::filesystem::path& path) {
    // The view only points into this buffer, so it must live until the encoder has returned.
    std::vector<uint8_t> px = c.bgra();
    qz::PixelView view{px.data(), c.width(), c.height()};
    return qz::write_png_file(view, path.string(), 9) == 0;
}

// JPEG stores no alpha, so this is for canvases that are opaque all over.
bool save_jpeg(const Canvas& c, const std::filesystem::path& path) {
    std::vector<uint8_t> px = c.bgra();
    qz::PixelView view{px.data(), c.width(), c.height()};
    return qz::write_jpeg_file(view, path.string(), 90) == 0;
}

// ---- pictures -------------------------------------------------------------------

constexpr int kScreenW = 1280, kScreenH = 720;

// A line of hills across the picture: the ground below a wavy skyline.
void hills(Canvas& c, double base, double amplitude, double phase, double wavelength, const Colour& colour) {
    auto skyline = [=](double x) {
        // The two weights add up to 1, so the skyline stays within base - amplitude and base +
        // amplitude: 520 to 600 for base 560 and amplitude 40. The shorter second wave keeps the
        // ridge from looking regular.
        return base - amplitude * (0.6 * std::sin(x / wavelength + phase) + 0.4 * std::sin(x / (wavelength * 0.43) + phase * 1.7));
    };
    // y grows downwards, so the ground is where y is at or past the skyline. The box starts at the
    // highest point the skyline can reach; a lower start would cut off peaks.
    c.shape(0, base - amplitude, c.width(), c.height(), [=](double x, double y) { return y >= skyline(x); }, colour);
}

// A round-topped tree: trunk and three overlapping crowns.
void tree(Canvas& c, double x, double ground, double size, const Colour& colour) {
    // All measures scale with size, and the top crown ends 1.5 sizes above the ground, 135 pixels
    // for size 90. The parts overlap, which stays invisible only with an opaque colour.
    c.rounded_rect(x - size * 0.07, ground - size * 0.9, x + size * 0.07, ground, size * 0.03, colour);
    c.ellipse(x, ground - size * 1.1, size * 0.45, size * 0.4, colour);
    c.ellipse(x - size * 0.28, ground - size * 0.85, size * 0.32, size * 0.28, colour);
    c.ellipse(x + size * 0.3, ground - size * 0.88, size * 0.33, size * 0.29, colour);
}

Canvas title_background() {
    // Painted from back to front: sky, stars, moon, then ranges of hills that get darker as they
    // come nearer. Moving a call changes what covers what.
    Canvas c(kScreenW, kScreenH);
    c.vertical_gradient({{0.0f, rgb(8, 10, 38)}, {0.55f, rgb(42, 30, 92)}, {0.85f, rgb(120, 62, 120)}, {1.0f, rgb(180, 96, 110)}});
    // A fixed seed keeps the stars in place from one run to the next. Each star takes its four
    // numbers in the same order, so an extra draw in the loop would move the stars after it.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> ux(0, kScreenW), uy(0, kScreenH * 0.6), us(0.4, 1.6), ua(0.3, 1.0);
    for (int i = 0; i < 260; ++i) {
        const double x = ux(rng), y = uy(rng), s = us(rng);
        // Stars grow fainter towards the horizon. The lowest can be at y = 432, where the factor
        // is 1 - 432 / 504, about 0.14, so alpha stays above zero.
        const float a = float(ua(rng) * (1.0 - y / (kScreenH * 0.7)));
        c.ellipse(x, y, s, s, rgb(255, 250, 235, a));
    }
    c.glow(1010, 150, 170, rgb(255, 236, 200, 0.35f));
    // A crescent: the disc without the part a second disc would cover.
    c.shape(958, 98, 1062, 202,
            [](double x, double y) {
                // a is measured from the moon's centre and b from a disc shifted right and up,
                // which leaves the lit part at the lower left. (970, 170) has a = 2000 and b =
                // 5000 and is drawn; (1030, 140) has b = 20 and stays sky.
                const double a = (x - 1010) * (x - 1010) + (y - 150) * (y - 150);
                const double b = (x - 1032) * (x - 1032) + (y - 136) * (y - 136);
                return a <= 52.0 * 52.0 && b > 46.0 * 46.0;
            },
            rgb(255, 246, 222));
    hills(c, 560, 40, 0.4, 160, rgb(54, 34, 78));
    // This skyline lies between 580 and 640, so the trees planted at 640 below never float above
    // it.
    hills(c, 610, 30, 2.1, 120, rgb(34, 22, 56));
    for (double x : {120.0, 190.0, 1180.0}) tree(c, x, 640, 90, rgb(22, 14, 38));
    hills(c, 665, 18, 4.0, 90, rgb(18, 12, 30));
    return c;
}

Canvas scene_background() {
    Canvas c(kScreenW, kScreenH);
    c.vertical_gradient({{0.0f, rgb(62, 86, 160)}, {0.35f, rgb(236, 150, 140)}, {0.6f, rgb(255, 196, 130)}, {1.0f, rgb(255, 214, 150)}});
    c.glow(640, 420, 320, rgb(255, 230, 170, 0.55f));
    c.ellipse(640, 430, 70, 70, rgb(255, 244, 214));
    // Clouds lit from below.
    for (auto [x, y, s] : std::vector<std::array<double, 3>>{{220, 150, 1.0}, {980, 110, 1.3}, {700, 220, 0.8}}) {
        // Slightly transparent, so overlapping puffs look denser: two layers of 0.85 cover 0.9775
        // of the sky.
        const Colour cloud = rgb(255, 214, 200, 0.85f);
        c.ellipse(x, y, 90 * s, 24 * s, cloud);
        c.ellipse(x - 40 * s, y - 14 * s, 46 * s, 26 * s, cloud);
        c.ellipse(x + 30 * s, y - 18 * s, 56 * s, 30 * s, cloud);
    }
    hills(c, 470, 36, 1.0, 150, rgb(150, 96, 120));
    hills(c, 520, 26, 3.2, 110, rgb(104, 70, 96));
    // A meadow and a path that leads into the picture.
    hills(c, 560, 10, 0.2, 200, rgb(92, 120, 76));
    // 160 pixels wide at the bottom edge and 42 at the far end, which gives the perspective. It
    // must follow the meadow, which would otherwise cover it.
    c.polygon({{560, 720}, {720, 720}, {662, 560}, {620, 560}}, rgb(206, 170, 120));
    // The feet at 600 are below the lowest point of the meadow's skyline, 570. The trees on the
    // left are a little larger.
    for (double x : {90.0, 260.0, 1040.0, 1200.0}) tree(c, x, 600, x < 640 ? 140 : 120, rgb(52, 72, 50));
    // A bench beside the path.
    const Colour wood = rgb(120, 78, 52);
    c.rounded_rect(820, 560, 960, 574, 4, wood);
    c.rounded_rect(820, 536, 960, 548, 4, wood);
    c.rounded_rect(830, 574, 840, 604, 2, wood);
    c.rounded_rect(940, 574, 950, 604, 2, wood);
    return c;
}

// main() fills this by position. Seven fields share one type, so reordering them would swap
// colours without a compile error.
struct CharacterLook {
    Colour hair, hair_shadow, skin, eyes, outfit, outfit_shadow, accent;
    bool long_hair;
};

// A standing figure in soft shapes, 360 x 620, feet at the bottom.
Canvas character(const CharacterLook& k) {
    Canvas c(360, 620);
    // The axis the figure is built around. Later calls cover earlier ones, so the order of the
    // calls is the order of depth.
    const double cx = 180;
    // Long hair falls behind the body.
    if (k.long_hair) c.rounded_rect(cx - 96, 110, cx + 96, 380, 60, k.hair_shadow);
    // Legs, body and arms.
    c.rounded_rect(cx - 44, 430, cx - 12, 612, 14, k.skin);
    c.rounded_rect(cx + 12, 430, cx + 44, 612, 14, k.skin);
    c.rounded_rect(cx - 50, 596, cx - 8, 618, 9, k.outfit_shadow);
    c.rounded_rect(cx + 8, 596, cx + 50, 618, 9, k.outfit_shadow);
    // The outfit widens from 124 pixels at the shoulders to 208 at the hem and hides the tops of
    // the legs, which start 40 pixels above the hem.
    c.polygon({{cx - 62, 250}, {cx + 62, 250}, {cx + 104, 470}, {cx - 104, 470}}, k.outfit);
    // Shares the outfit's left edge and is laid over it as a shaded side.
    c.polygon({{cx - 62, 250}, {cx - 20, 250}, {cx - 50, 470}, {cx - 104, 470}}, k.outfit_shadow);
    c.rounded_rect(cx - 92, 262, cx - 60, 420, 16, k.outfit);
    c.rounded_rect(cx + 60, 262, cx + 92, 420, 16, k.outfit);
    c.ellipse(cx - 76, 428, 16, 16, k.skin);
    c.ellipse(cx + 76, 428, 16, 16, k.skin);
    // A ribbon or tie.
    c.polygon({{cx - 22, 252}, {cx + 22, 252}, {cx, 290}}, k.accent);
    // Neck, face and hair.
    c.rounded_rect(cx - 18, 210, cx + 18, 262, 8, k.skin);
    // The face covers the top of the neck, and the hair drawn next covers the forehead.
    c.ellipse(cx, 170, 74, 84, k.skin);
    c.ellipse(cx, 112, 86, 62, k.hair);
    c.polygon({{cx - 84, 110}, {cx - 20, 120}, {cx - 60, 176}, {cx - 86, 168}}, k.hair);
    c.polygon({{cx + 84, 110}, {cx + 10, 118}, {cx + 56, 170}, {cx + 86, 166}}, k.hair);
    c.polygon({{cx - 30, 96}, {cx + 30, 96}, {cx + 4, 148}, {cx - 14, 140}}, k.hair);
    // Eyes with a highlight, cheeks and a small smile.
    for (double side : {-1.0, 1.0}) {
        // side mirrors the position about the axis. Drawn after the hair, so no lock can hide an
        // eye.
        c.ellipse(cx + side * 28, 180, 11, 15, k.eyes);
        // The shift of 3 is not multiplied by side: both highlights sit to the left, as from a
        // single light.
        c.ellipse(cx + side * 28 - 3, 175, 4, 5, rgb(255, 255, 255, 0.9f));
        c.ellipse(cx + side * 44, 204, 12, 6, rgb(240, 130, 130, 0.35f));
    }
    c.shape(cx - 14, 210, cx + 14, 222,
            [=](double x, double y) {
                const double t = (x - cx) / 14;
                return std::abs(y - (212 + 6 * (1 - t * t))) < 1.6;
            },
            rgb(150, 70, 70));
    return c;
}

Canvas message_window() {
    Canvas c(1200, 200);
    c.rounded_rect(0, 0, 1200, 200, 22, rgb(14, 18, 44, 0.82f));
    // A thin light frame inside the edge.
    c.shape(0, 0, 1200, 200,
            [](double x, double y) {
                // The frame is the area between two rounded rectangles 2 pixels apart. The inner
                // radius is smaller by the same 2, which keeps the line equally wide round the
                // corners.
                return Canvas::inside_rounded(x, y, 6, 6, 1194, 194, 18) &&
                       !Canvas::inside_rounded(x, y, 8, 8, 1192, 192, 16);
            },
            rgb(190, 200, 255, 0.7f));
    return c;
}

Canvas button(bool hover) {
    Canvas c(420, 64);
    // Only colours depend on hover. Size and outline are the same in both pictures, so exchanging
    // them does not make the button jump.
    const Colour top = hover ? rgb(255, 236, 190, 0.95f) : rgb(255, 255, 255, 0.78f);
    const Colour bottom = hover ? rgb(240, 180, 120, 0.95f) : rgb(200, 206, 240, 0.78f);
    c.shape(0, 0, 420, 64, [](double x, double y) { return Canvas::inside_rounded(x, y, 2, 2, 418, 62, 26); },
            [&](double, double y) { return mix(top, bottom, float(y / 64.0)); });
    // Drawn over the filled body: a 2 pixel rim along its edge, built like the frame of the
    // message window.
    c.shape(0, 0, 420, 64,
            [](double x, double y) {
                return Canvas::inside_rounded(x, y, 2, 2, 418, 62, 26) &&
                       !Canvas::inside_rounded(x, y, 4, 4, 416, 60, 24);
            },
            hover ? rgb(160, 80, 30, 0.9f) : rgb(60, 70, 130, 0.7f));
    return c;
}

// The plate under the speaker's name, at the message window's top-left corner.
Canvas name_plate() {
    Canvas c(260, 44);
    c.shape(0, 0, 260, 44, [](double x, double y) { return Canvas::inside_rounded(x, y, 1, 1, 259, 43, 14); },
            [](double x, double) { return mix(rgb(236, 120, 150, 0.95f), rgb(150, 90, 200, 0.9f), float(x / 260.0)); });
    return c;
}

// The mark that blinks while a message waits for a click: a small downward
// triangle with a soft edge.
Canvas wait_mark() {
    Canvas c(24, 20);
    c.polygon({{2, 3}, {22, 3}, {12, 17}}, rgb(255, 236, 200, 0.95f));
    return c;
}

// ---- sounds ---------------------------------------------------------------------

constexpr int kRate = 44100;

bool save_ogg(const std::vector<float>& left, const std::vector<float>& right, const std::filesystem::path& path,
              float quality) {
    // Both channels must have the same length: the loop below is bounded by left alone and reads
    // right at the same positions.
    vorbis_info vi;
    vorbis_info_init(&vi);
    if (vorbis_encode_init_vbr(&vi, 2, kRate, quality) != 0) return false;
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    vorbis_dsp_state vd;
    vorbis_analysis_init(&vd, &vi);
    vorbis_block vb;
    vorbis_block_init(&vd, &vb);
    ogg_stream_state os;
    // The serial number tells apart streams that share a file. There is one stream here, so a
    // constant will do.
    ogg_stream_init(&os, 1);
    std::FILE* f = std::fopen(path.string().c_str(), "wb");
    if (!f) return false;
    ogg_packet h, hc, hcode;
    // A decoder needs these three packets, in this order, before any audio. Flushing them below
    // ends their last page early, so that the audio begins on a page of its own, as Vorbis in Ogg
    // requires.
    vorbis_analysis_headerout(&vd, &vc, &h, &hc, &hcode);
    ogg_stream_packetin(&os, &h);
    ogg_stream_packetin(&os, &hc);
    ogg_stream_packetin(&os, &hcode);
    ogg_page og;
    bool ok = true;
    auto write_page = [&] {
        // Once a write has failed, ok stays false and later pages are skipped, while the encoding
        // still runs to its end.
        ok = ok && std::fwrite(og.header, 1, size_t(og.header_len), f) == size_t(og.header_len) &&
             std::fwrite(og.body, 1, size_t(og.body_len), f) == size_t(og.body_len);
    };
    while (ogg_stream_flush(&os, &og)) write_page();
    size_t pos = 0;
    bool eos = false;
    while (!eos) {
        // At most 4096 samples a round. Sixteen seconds are 705600 samples: 172 full rounds, one
        // of 1088, then a round with n = 0.
        const size_t n = std::min<size_t>(4096, left.size() - pos);
        if (n == 0) {
            // A count of zero tells the encoder that the input is over. It then marks the last
            // packet as the end of the stream, which is what finally stops the outer loop.
            vorbis_analysis_wrote(&vd, 0);
        } else {
            // The encoder owns this buffer, so it is requested anew for each chunk; the samples
            // count only once vorbis_analysis_wrote() reports them.
            float** buf = vorbis_analysis_buffer(&vd, int(n));
            for (size_t i = 0; i < n; ++i) {
                buf[0][i] = left[pos + i];
                buf[1][i] = right[pos + i];
            }
            vorbis_analysis_wrote(&vd, int(n));
            pos += n;
        }
        // The encoder looks ahead, so one chunk may yield no block or several; all that are ready
        // are drained before more input goes in.
        while (vorbis_analysis_blockout(&vd, &vb) == 1) {
            // No packet is taken here: the block goes through the bitrate manager, which hands out
            // the finished packets below.
            vorbis_analysis(&vb, nullptr);
            vorbis_bitrate_addblock(&vb);
            ogg_packet op;
            while (vorbis_bitrate_flushpacket(&vd, &op)) {
                ogg_stream_packetin(&os, &op);
                // Gives out a page only when enough data has gathered or the stream has ended, so
                // many packets pass without a write.
                while (ogg_stream_pageout(&os, &og)) {
                    write_page();
                    if (ogg_page_eos(&og)) eos = true;
                }
            }
        }
    }
    ogg_stream_clear(&os);
    vorbis_block_clear(&vb);
    vorbis_dsp_clear(&vd);
    vorbis_comment_clear(&vc);
    // The info goes last because the encoder state cleared above refers to it.
    vorbis_info_clear(&vi);
    // fclose() stands first so that the file is closed even after a failed write. Buffered data
    // may only reach the disk here, so its result counts too.
    return std::fclose(f) == 0 && ok;
}

// Equal temperament: 69 is 440 Hz and 12 steps double the pitch, so 81 is 880 Hz and 60 about
// 261.6 Hz.
double note_frequency(int midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12.0); }

// A soft plucked tone: a few harmonics under a quick attack and a long decay.
void pluck(std::vector<float>& l, std::vector<float>& r, double start, double length, int midi, float gain,
           float pan) {
    const double f = note_frequency(midi);
    const size_t s0 = size_t(start * kRate), n = size_t(length * kRate);
    // A note that runs past the end of the buffer is cut there; the buffer never grows.
    for (size_t i = 0; i < n && s0 + i < l.size(); ++i) {
        const double t = double(i) / kRate;
        // The 8 ms rise avoids a click at the start. The decay leaves about 2 % of the level after
        // 1.2 seconds.
        const double env = std::min(1.0, t / 0.008) * std::exp(-t * 3.2);
        const double v = (std::sin(2 * kPi * f * t) + 0.35 * std::sin(4 * kPi * f * t) + 0.12 * std::sin(6 * kPi * f * t)) *
                         env * gain;
        // Added to what is there, so notes can overlap. A pan of 0.25 scales the left channel by
        // 0.75 and the right by 1.25; -0.25 does the reverse.
        l[s0 + i] += float(v * (1 - pan));
        r[s0 + i] += float(v * (1 + pan));
    }
}

// A slow pad chord that swells in and out over its length.
void pad(std::vector<float>& l, std::vector<float>& r, double start, double length, const std::vector<int>& notes,
         float gain) {
    const size_t s0 = size_t(start * kRate), n = size_t(length * kRate);
    for (size_t i = 0; i < n && s0 + i < l.size(); ++i) {
        const double t = double(i) / kRate;
        // Half a sine wave: silent at both ends and loudest in the middle, so chords change
        // without a click and the loop point falls in silence.
        const double env = std::sin(kPi * t / length);
        double v = 0;
        for (int m : notes) {
            const double f = note_frequency(m);
            // The faint second tone is 0.3 % sharp and drifts against the first, about 0.8 beats a
            // second at middle C, which keeps the chord from sounding static.
            v += std::sin(2 * kPi * f * t) + 0.2 * std::sin(2 * kPi * f * 1.003 * t);
        }
        // Dividing by the number of notes keeps the level from rising with the size of the chord.
        // The list must not be empty.
        v *= env * gain / double(notes.size());
        l[s0 + i] += float(v);
        r[s0 + i] += float(v);
    }
}

// Sixteen seconds that loop seamlessly: C, A minor, F, G, each two bars of
// a gentle arpeggio over a pad. Every note ends before the loop point.
void music(std::vector<float>& l, std::vector<float>& r) {
    const double bar = 2.0;
    // Four chords of four seconds each; changing the bar length or the number of chords means
    // changing this 16 and the one in the loop.
    l.assign(size_t(16 * kRate), 0.0f);
    r.assign(l.size(), 0.0f);
    // Each chord needs four notes, because the pattern below uses the indices 0 to 3.
    const std::vector<std::vector<int>> chords = {{60, 64, 67, 72}, {57, 60, 64, 69}, {53, 57, 60, 65}, {55, 59, 62, 67}};
    const int pattern[8] = {0, 1, 2, 3, 2, 1, 2, 3};
    for (size_t ci = 0; ci < chords.size(); ++ci) {
        const double at = double(ci) * 2 * bar;
        // The pad takes the first three notes, with the lowest moved down an octave to serve as a
        // bass.
        pad(l, r, at, 2 * bar, {chords[ci][0] - 12, chords[ci][1], chords[ci][2]}, 0.16f);
        for (int step = 0; step < 16; ++step) {
            // The second half of each chord repeats the pattern an octave higher: step 10 of the
            // first chord takes index 2, so 67 + 12 = 79.
            const int midi = chords[ci][size_t(pattern[step % 8])] + (step >= 8 ? 12 : 0);
            // Steps are 0.25 seconds apart, so notes ring over each other. Near the end they are
            // shortened: the last starts at 15.75 and gets 0.25 seconds instead of 1.2.
            const double len = std::min(1.2, 16.0 - (at + step * 0.25));
            pluck(l, r, at + step * 0.25, len, midi, 0.18f, (step % 2 ? 0.25f : -0.25f));
        }
    }
}

// A short two-note chime for the choices.
void chime(std::vector<float>& l, std::vector<float>& r) {
    l.assign(size_t(0.8 * kRate), 0.0f);
    r.assign(l.size(), 0.0f);
    pluck(l, r, 0.0, 0.8, 84, 0.35f, 0.0f);
    // Seven semitones higher and slightly later; it ends at 0.79 seconds, inside the buffer.
    pluck(l, r, 0.09, 0.7, 91, 0.3f, 0.0f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qz_demo_assets OUTPUT_FOLDER\n");
        // 2 means wrong usage; a failed save ends with 1.
        return 2;
    }
    const std::filesystem::path out = argv[1];
    // With an error code these calls report failure without throwing. A folder that could not be
    // made shows up as a failed save further down.
    std::error_code ec;
    std::filesystem::create_directories(out / "cg", ec);
    std::filesystem::create_directories(out / "sound", ec);
    bool ok = true;
    // &= still evaluates its right side when ok is false, so one failure does not stop the
    // remaining files from being attempted.
    ok &= save_jpeg(title_background(), out / "cg" / "title.jpg");
    ok &= save_jpeg(scene_background(), out / "cg" / "park.jpg");
    ok &= save_png(character({rgb(92, 58, 40), rgb(70, 42, 30), rgb(255, 224, 200), rgb(70, 110, 60), rgb(80, 120, 200),
                              rgb(60, 92, 160), rgb(230, 70, 90), true}),
                   out / "cg" / "aoi.png");
    ok &= save_png(character({rgb(40, 40, 52), rgb(28, 28, 40), rgb(250, 216, 190), rgb(60, 60, 120), rgb(90, 90, 96),
                              rgb(66, 66, 72), rgb(70, 130, 200), false}),
                   out / "cg" / "ren.png");
    ok &= save_png(message_window(), out / "cg" / "window.png");
    ok &= save_png(button(false), out / "cg" / "button.png");
    ok &= save_png(button(true), out / "cg" / "button_on.png");
    ok &= save_png(name_plate(), out / "cg" / "nameplate.png");
    ok &= save_png(wait_mark(), out / "cg" / "waitmark.png");
    ok &= save_jpeg(Canvas(kScreenW, kScreenH, rgb(0, 0, 0)), out / "cg" / "black.jpg");
    // Clear canvases the message system draws text into: the game's name,
    // a choice's label, the speaker's name, the message text and notices.
    for (auto [name, w, h] : std::vector<std::tuple<const char*, int, int>>{{"canvas_title", 1000, 96},
                                                                            {"canvas_label", 400, 40},
                                                                            {"canvas_name", 240, 32},
                                                                            {"canvas_text", 1120, 132},
                                                                            {"canvas_note", 600, 40}})
        ok &= save_png(Canvas(w, h), out / "cg" / (std::string(name) + ".png"));
    std::vector<float> l, r;
    music(l, r);
    ok &= save_ogg(l, r, out / "sound" / "theme.ogg", 0.1f);
    // The vectors are reused: chime() sets their length and clears them first, so nothing of the
    // music is left in them.
    chime(l, r);
    ok &= save_ogg(l, r, out / "sound" / "chime.ogg", 0.2f);
    if (!ok) {
        std::fprintf(stderr, "qz_demo_assets: cannot write into %s\n", out.string().c_str());
        return 1;
    }
    return 0;
}
