// Golden frames: small games that build a scene with the layer commands
// are played by `qzrun --headless`, and the screenshot is compared with a
// picture this test computes on its own from the blend and composition
// formulas — one pixel at a time, with none of the runtime's kernels,
// tables or scalers. On a mismatch the actual and expected pictures and a
// picture of the differences are written to build/golden-failures/.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "e2e/runner.h"
#include "graphics/kernels/model.h"
#include "support/image_files.h"

namespace qz::golden {
namespace {

namespace fs = std::filesystem;
using test::Picture;

// ---- the model ------------------------------------------------------------------

// One layer or layer set of a scene, with what the script sets.
struct Node {
    std::string name;  // path below its set, "" for the root
    int key = 1;
    int x = 0, y = 0;
    Picture pic;        // plain layers: the file's picture
    bool alpha = false;  // the file carries alpha (RGBA PNG)
    int opacity = 256, mode = 0;
    bool visible = true;
    std::string rule;  // rule layer (absolute, without the ':'), "" none
    int progress = 256, softness = 0;
    bool is_set = false;
    int w = 0, h = 0;  // layer sets
    std::vector<Node> children;
};

// What a picture looks like once loaded: every pixel whose alpha is 0
// becomes B = G = R = 128, A = 0.
Picture loaded(const Node& n) {
    Picture p = n.pic;
    for (size_t i = 0; i < p.bgra.size(); i += 4) {
        if (!n.alpha) p.bgra[i + 3] = 255;
        if (p.bgra[i + 3] == 0) p.bgra[i] = p.bgra[i + 1] = p.bgra[i + 2] = 128;
    }
    return p;
}

// The rule factor of rule value m (Part of composition: hard edge at
// softness 256, else min(t, 255) + 1, then times the opacity >> 8).
int rule_factor(int m, int p, int s, int o) {
    long f;
    if (s == 256) {
        f = m >= 256 - p ? 256 : 0;
    } else {
        const long t = long(p) * (s >> 1) - 128L * s + p + ((long(m) * s) >> 1);
        f = std::min(t, 255L) + 1;
    }
    return int(kmodel::floordiv(f * o, 256));
}

struct Model {
    bool block_normal = false;  // the SIMD sets' form of NORMAL with alpha
    std::function<const Picture*(const std::string&)> find_rule;

    // One destination pixel d (B, G, R, A) under source pixel s.
    void blend(uint8_t* d, const uint8_t* s, bool alpha, int mode, int opacity, const uint8_t* rule, const Node& n) const {
        using kmodel::F;
        using kmodel::floordiv;
        const bool full = opacity >= 256;
        if (rule) {
            int w = rule_factor(rule[0], n.progress, n.softness, opacity);
            if (w <= 1) return;
            w = std::min(w, 256);
            for (int c = 0; c < 3; ++c) {
                const int dv = d[c], sv = s[c];
                if (alpha) {
                    const long k = long(w) * (mode == 0 ? s[3] : s[3] + 1);
                    d[c] = uint8_t(dv + floordiv((F(mode, dv, sv) - dv) * k, 65536));
                } else if (mode == 0 && full) {
                    d[c] = uint8_t(dv - floordiv((dv - sv) * w, 256));
                } else {
                    d[c] = uint8_t(dv + floordiv((F(mode, dv, sv) - dv) * w, 256));
                }
            }
            return;
        }
        if (!alpha) {
            for (int c = 0; c < 4; ++c) {
                const int dv = d[c], sv = s[c];
                int v;
                if (full)
                    v = F(mode, dv, sv);
                else if (mode == 1)
                    v = std::min(255, dv + floordiv(opacity * sv, 256));
                else if (mode == 8)
                    v = dv + kmodel::truncdiv((F(mode, dv, sv) - dv) * opacity, 256);
                else
                    v = dv + floordiv((F(mode, dv, sv) - dv) * opacity, 256);
                d[c] = uint8_t(v);
            }
            return;
        }
        const int A = s[3];
        for (int c = 0; c < 3; ++c) {
            const int dv = d[c], sv = s[c];
            if (mode == 0 && block_normal) {
                const int f = full ? A : floordiv(opacity * A, 256);
                d[c] = uint8_t(floordiv(dv * (256 - f) + sv * (f + 1), 256));
            } else {
                const int w = full ? A + 1 : floordiv(opacity * (A + 1), 256);
                d[c] = uint8_t(dv + floordiv((F(mode, dv, sv) - dv) * w, 256));
            }
        }
    }

    // A layer set's picture: its children drawn in order on transparent
    // black.
    Picture compose(const Node& set) const {
        Picture out(set.w, set.h);
        for (const Node& c : set.children) {
            if (!c.visible || c.opacity == 0 || (!c.rule.empty() && c.progress == 0)) continue;
            // A layer set is drawn as an opaque picture.
            const Picture pic = c.is_set ? compose(c) : loaded(c);
            const bool alpha = !c.is_set && c.alpha;
            const Picture* rule = nullptr;
            if (!c.rule.empty() && c.progress < 256) rule = find_rule(c.rule);
            for (int y = 0; y < pic.height; ++y)
                for (int x = 0; x < pic.width; ++x) {
                    const int dx = c.x + x, dy = c.y + y;
                    if (dx < 0 || dy < 0 || dx >= set.w || dy >= set.h) continue;
                    blend(out.at(dx, dy), pic.at(x, y), alpha, c.mode, c.opacity, rule ? rule->at(x, y) : nullptr, c);
                }
        }
        return out;
    }
};

// Sharpened bilinear with the corners aligned, rounded down.
Picture bilinear(const Picture& s, int W, int H) {
    auto sharpen = [](int f) {
        const double v = std::trunc((f - 128) * 1.25 + 128);
        return v < 0 ? 0 : (v > 255 ? 255 : int(v));
    };
    auto pos = [](int i, int src, int dst) { return long(i) * 256 * (src - 1) / (dst > 1 ? dst - 1 : 1); };
    Picture out(W, H);
    for (int y = 0; y < H; ++y) {
        const long py = pos(y, s.height, H);
        const int y0 = int(py >> 8), y1 = std::min(y0 + 1, s.height - 1), fy = sharpen(int(py & 255));
        for (int x = 0; x < W; ++x) {
            const long px = pos(x, s.width, W);
            const int x0 = int(px >> 8), x1 = std::min(x0 + 1, s.width - 1), fx = sharpen(int(px & 255));
            for (int c = 0; c < 4; ++c) {
                const long top = s.at(x0, y0)[c] * (256 - fx) + s.at(x1, y0)[c] * fx;
                const long bottom = s.at(x0, y1)[c] * (256 - fx) + s.at(x1, y1)[c] * fx;
                out.at(x, y)[c] = uint8_t((top * (256 - fy) + bottom * fy) / 65536);
            }
        }
    }
    return out;
}

// ---- the game ---------------------------------------------------------------------

struct Scene {
    std::string name;
    int width = 160, height = 120;  // the game's screen
    Node root;                       // "W0": its children are the scene
    // Extra script lines after the scene is built.
    std::string extra;
    // The scene opens sub window 1: its last frame is captured too.
    bool sub_window = false;
};

void script_for(const Node& n, const std::string& folder, std::string& out, Scene& scene, const fs::path& dir) {
    const std::string path = folder + n.name;
    auto flat = [](std::string s) {
        for (char& c : s)
            if (c == '/') c = '_';
        return s;
    };
    out += "    LAYER_SET name=\"" + path + (n.is_set ? "/" : "") + "\", order=" + std::to_string(n.key);
    if (n.is_set) {
        out += ", width=" + std::to_string(n.w) + ", height=" + std::to_string(n.h);
    } else {
        const std::string file = flat(path);
        EXPECT_TRUE(test::write_png_file((dir / (file + ".png")).string(), n.pic, n.alpha));
        out += ", file=\"" + file + "\"";
    }
    out += ", x=" + std::to_string(n.x) + ", y=" + std::to_string(n.y);
    if (n.opacity != 256) out += ", opacity=" + std::to_string(n.opacity);
    if (n.mode != 0) out += ", blend=" + std::to_string(n.mode);
    if (!n.visible) out += ", visible=0";
    if (!n.rule.empty())
        out += ", rule_layer=\":" + n.rule + "\", rule_progress=" + std::to_string(n.progress) +
               ", rule_softness=" + std::to_string(n.softness);
    out += "\n";
    for (const Node& c : n.children) script_for(c, path + "/", out, scene, dir);
}

struct Played {
    Picture shot;
    Picture sub_shot;  // window 1, when the scene opens it
    std::string kernel_set;
    std::string err;
};

Played play(Scene& scene, const e2e::Game& game, int frames = 2) {
    Played r;
    const fs::path dir = game.dir();
    fs::create_directories(dir / "game");
    std::string body = "SYSTEM_START:\n";
    for (const Node& c : scene.root.children) script_for(c, "", body, scene, dir / "game");
    body += scene.extra;
    body += "    WAIT frames=100000\n";
    game.write("project.qzp", "screen " + std::to_string(scene.width) + ", " + std::to_string(scene.height) +
                                  "\nscript \"main.qzs\"\n");
    game.write("main.qzs", body);
    const std::string out = (dir / "game").string();
    int rc = e2e::spawn_and_wait({e2e::kQzasm, (dir / "src" / "project.qzp").string(), "-o", out},
                                 (dir / "asm.out").string(), (dir / "asm.err").string());
    EXPECT_EQ(rc, 0) << e2e::read_text_file((dir / "asm.err").string());
    const std::string shot = (dir / "shot.png").string(), dump = (dir / "state.json").string();
    const std::string sub_shot = (dir / "sub.png").string();
    std::vector<std::string> args = {e2e::kQzrun, out, "--headless", "--frames", std::to_string(frames),
                                     "--screenshot", shot, "--dump-state", dump};
    if (scene.sub_window) args.insert(args.end(), {"--screenshot-window", "1", sub_shot});
    rc = e2e::spawn_and_wait(args, (dir / "run.out").string(), (dir / "run.err").string(), dir.string());
    r.err = e2e::read_text_file((dir / "run.err").string());
    EXPECT_EQ(rc, 0) << r.err;
    EXPECT_TRUE(test::read_png_file(shot, r.shot)) << r.err;
    if (scene.sub_window) {
        EXPECT_TRUE(test::read_png_file(sub_shot, r.sub_shot)) << r.err;
    }
    const auto j = nlohmann::json::parse(e2e::read_text_file(dump), nullptr, false);
    if (j.is_object() && j.contains("kernels")) r.kernel_set = j["kernels"].value("set", "");
    EXPECT_TRUE(j.is_object() && j["errors"].empty()) << r.err;
    return r;
}

// Compares B, G, R; on a difference writes the three pictures.
void expect_same(const std::string& scene, const Picture& actual, const Picture& expected) {
    ASSERT_EQ(actual.width, expected.width) << scene;
    ASSERT_EQ(actual.height, expected.height) << scene;
    Picture diff(actual.width, actual.height);
    int wrong = 0, first_x = -1, first_y = -1;
    for (int y = 0; y < actual.height; ++y)
        for (int x = 0; x < actual.width; ++x) {
            const uint8_t* a = actual.at(x, y);
            const uint8_t* e = expected.at(x, y);
            const bool same = a[0] == e[0] && a[1] == e[1] && a[2] == e[2];
            if (!same && wrong++ == 0) {
                first_x = x;
                first_y = y;
            }
            if (same)
                diff.set(x, y, uint8_t(a[0] / 4), uint8_t(a[1] / 4), uint8_t(a[2] / 4));
            else
                diff.set(x, y, 0, 0, 255);
        }
    if (wrong == 0) return;
    const fs::path out = fs::path(QZ_BIN_DIR) / ".." / "golden-failures";
    fs::create_directories(out);
    test::write_png_file((out / (scene + "-actual.png")).string(), actual, false);
    test::write_png_file((out / (scene + "-expected.png")).string(), expected, false);
    test::write_png_file((out / (scene + "-diff.png")).string(), diff, false);
    const uint8_t* a = actual.at(first_x, first_y);
    const uint8_t* e = expected.at(first_x, first_y);
    ADD_FAILURE() << scene << ": " << wrong << " pixels differ; first at (" << first_x << ", " << first_y
                  << ") actual BGR " << int(a[0]) << "," << int(a[1]) << "," << int(a[2]) << " expected "
                  << int(e[0]) << "," << int(e[1]) << "," << int(e[2]) << "; pictures in " << out.string();
}

// ---- pictures of the scenes -----------------------------------------------------

Picture gradient(int w, int h, uint32_t seed) {
    Picture p(w, h);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            p.set(x, y, uint8_t(x * 255 / std::max(1, w - 1)), uint8_t(y * 255 / std::max(1, h - 1)),
                  uint8_t((x + y) * 3 + rng() % 16));
    return p;
}

// A character-like sprite: alpha 0 outside an ellipse, a soft rim of
// partial alpha, opaque inside; colours noisy.
Picture sprite(int w, int h, uint32_t seed) {
    Picture p(w, h);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double dx = (x - w / 2.0) / (w / 2.0), dy = (y - h / 2.0) / (h / 2.0);
            const double r = std::sqrt(dx * dx + dy * dy);
            const int a = r < 0.7 ? 255 : (r < 1.0 ? int((1.0 - r) / 0.3 * 255) : 0);
            p.set(x, y, uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(a));
        }
    return p;
}

Picture noise(int w, int h, uint32_t seed, bool with_alpha) {
    Picture p(w, h);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p.set(x, y, uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), with_alpha ? uint8_t(rng()) : 255);
    return p;
}

Node plain(const std::string& name, int key, int x, int y, Picture pic, bool alpha) {
    Node n;
    n.name = name;
    n.key = key;
    n.x = x;
    n.y = y;
    n.pic = std::move(pic);
    n.alpha = alpha;
    return n;
}

Node set_node(const std::string& name, int key, int x, int y, int w, int h) {
    Node n;
    n.name = name;
    n.key = key;
    n.x = x;
    n.y = y;
    n.is_set = true;
    n.w = w;
    n.h = h;
    return n;
}

// Plays the scene and compares it with the model's picture of the root.
void check(Scene& scene, const std::function<Picture(const Model&)>& expected_of = {}) {
    e2e::Game game;
    Played p = play(scene, game);
    ASSERT_FALSE(p.kernel_set.empty()) << p.err;
    Model m;
    m.block_normal = p.kernel_set != "scalar";
    scene.root.is_set = true;
    scene.root.w = scene.width;
    scene.root.h = scene.height;
    m.find_rule = [&scene](const std::string& path) -> const Picture* {
        static Picture holder;
        for (const Node& c : scene.root.children)
            if ("W0/" + c.name == path) {
                holder = loaded(c);
                return &holder;
            }
        return nullptr;
    };
    const Picture expected = expected_of ? expected_of(m) : m.compose(scene.root);
    expect_same(scene.name, p.shot, expected);
}

TEST(GoldenFrames, OpaqueBackgroundAlphaSpritesAndOpacity) {
    Scene s;
    s.name = "sprites";
    s.root.children.push_back(plain("bg", 1, 0, 0, gradient(160, 120, 1), false));
    s.root.children.push_back(plain("a", 2, -20, 10, sprite(70, 90, 2), true));
    Node b = plain("b", 3, 50, 30, sprite(64, 64, 3), true);
    b.opacity = 160;
    s.root.children.push_back(b);
    s.root.children.push_back(plain("c", 3, 120, 80, sprite(60, 60, 4), true));  // over the edges
    Node d = plain("d", 5, 30, 70, noise(40, 20, 5, false), false);
    d.opacity = 100;
    s.root.children.push_back(d);
    Node hidden = plain("e", 6, 0, 0, noise(30, 30, 6, false), false);
    hidden.visible = false;
    s.root.children.push_back(hidden);
    check(s);
}

TEST(GoldenFrames, EveryBlendModeOpaqueAndWithAlpha) {
    Scene s;
    s.name = "modes";
    s.width = 19 * 8;
    s.height = 80;
    s.root.children.push_back(plain("bg", 1, 0, 0, gradient(s.width, s.height, 7), false));
    for (int mode = 0; mode < 19; ++mode) {
        // Opaque at 256 (top), opaque at 128, alpha at 256, alpha at 128.
        for (int row = 0; row < 4; ++row) {
            Node n = plain("m" + std::to_string(mode) + "_" + std::to_string(row), 2 + row, mode * 8, row * 20,
                           noise(8, 20, uint32_t(100 + mode * 4 + row), row >= 2), row >= 2);
            n.mode = mode;
            n.opacity = row % 2 == 0 ? 256 : 128;
            s.root.children.push_back(n);
        }
    }
    check(s);
}

TEST(GoldenFrames, RuleDrivenDrawsAtSeveralProgressValuesAndSoftness) {
    Scene s;
    s.name = "rules";
    s.width = 200;
    s.height = 100;
    s.root.children.push_back(plain("bg", 1, 0, 0, gradient(200, 100, 8), false));
    // The rule picture: a diagonal ramp with noise in its blue byte.
    Picture rule(40, 40);
    std::mt19937 rng(9);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) rule.set(x, y, uint8_t(std::min(255, (x + y) * 3 + int(rng() % 20))), 0, 0);
    Node r = plain("rule", 0, 0, 0, rule, false);
    r.visible = false;
    s.root.children.push_back(r);
    const int progress[] = {0, 64, 128, 200, 255};
    const int softness[] = {0, 100, 256};
    int key = 2;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 3; ++j) {
            const bool alpha = (i + j) % 2 == 1;
            const int k = key++;
            Node n = plain("r" + std::to_string(i) + std::to_string(j), k, i * 40, j * 33,
                           alpha ? sprite(40, 40, uint32_t(k)) : noise(40, 40, uint32_t(k), false), alpha);
            n.rule = "W0/rule";
            n.progress = progress[i];
            n.softness = softness[j];
            if (i == 3) n.opacity = 180;
            if (j == 1) n.mode = i == 4 ? 3 : 0;
            s.root.children.push_back(n);
        }
    check(s);
}

TEST(GoldenFrames, NestedLayerSetsWithTheirOwnOpacity) {
    Scene s;
    s.name = "nested";
    s.root.children.push_back(plain("bg", 1, 0, 0, gradient(160, 120, 10), false));
    Node outer = set_node("outer", 2, 20, 15, 100, 80);
    outer.opacity = 200;
    outer.children.push_back(plain("photo", 1, -10, 5, noise(60, 50, 11, false), false));
    outer.children.push_back(plain("face", 2, 40, 20, sprite(50, 50, 12), true));
    Node inner = set_node("inner", 3, 55, 45, 60, 50);  // sticks out of outer
    inner.opacity = 128;
    inner.mode = 5;
    inner.children.push_back(plain("dot", 1, 10, 10, sprite(30, 30, 13), true));
    outer.children.push_back(inner);
    s.root.children.push_back(outer);
    s.root.children.push_back(plain("top", 3, 100, 70, sprite(50, 40, 14), true));
    check(s);
}

TEST(GoldenFrames, LayerSetShownInASubWindow) {
    // A layer set of the scene is also shown in sub window 1, whose client
    // area has the set's size: the window shows the set's own picture.
    Scene s;
    s.name = "subwindow";
    s.sub_window = true;
    s.root.children.push_back(plain("bg", 1, 0, 0, gradient(160, 120, 17), false));
    Node panel = set_node("panel", 2, 0, 0, 90, 70);
    panel.children.push_back(plain("photo", 1, -5, 4, noise(60, 50, 18, false), false));
    panel.children.push_back(plain("face", 2, 30, 20, sprite(50, 50, 19), true));
    s.root.children.push_back(panel);
    s.extra = "    WINDOW window=1, title=\"panel\", width=90, height=70, layer_set=\":W0/panel\"\n";
    check(s);  // the main window shows the whole scene as before
    e2e::Game game;
    Played p = play(s, game);
    ASSERT_FALSE(p.kernel_set.empty()) << p.err;
    Model m;
    m.block_normal = p.kernel_set != "scalar";
    Node alone = s.root.children[1];
    alone.x = alone.y = 0;
    expect_same("subwindow-1", p.sub_shot, m.compose(alone));
}

TEST(GoldenFrames, ScaledPresentation) {
    // The root layer set is made half the screen's size, so presentation
    // scales it up with the sharpened bilinear filter (the default drawing
    // method).
    Scene s;
    s.name = "scaled";
    s.width = 320;
    s.height = 240;
    s.root.children.push_back(plain("bg", 1, 0, 0, gradient(160, 120, 15), false));
    s.root.children.push_back(plain("a", 2, 30, 20, sprite(80, 80, 16), true));
    s.extra = "    LAYER_SET name=\":W0/\", width=160, height=120\n";
    check(s, [&s](const Model& m) {
        Node small = s.root;
        small.w = 160;
        small.h = 120;
        return bilinear(m.compose(small), 320, 240);
    });
}

}  // namespace
}  // namespace qz::golden
