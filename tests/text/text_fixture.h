// Shared set-up of the text tests: the installed font list (built once per
// process, as start-up does), fresh style slots and message state, a layer
// tree with layers of known pixels, a clock and key counters the test
// drives.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/named_tree.h"
#include "base/report.h"
#include "base/runtime_state.h"
#include "base/sjis.h"
#include "graphics/layer.h"
#include "script/scheduler.h"
#include "text/font_list.h"
#include "text/glyph_rasteriser.h"
#include "text/message.h"
#include "text/text_runtime.h"
#include "text/text_style.h"

namespace qz::texttest {

// Shift-JIS from UTF-8 source text.
inline std::string sj(const char* utf8) { return utf8_to_cp932(utf8); }

inline void build_fonts_once() {
    static const bool built = [] {
        build_font_list();
        return true;
    }();
    (void)built;
}

class TextTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_error_reporter(nullptr);
        clear_default_reports();
        runtime_state().quit_requested.store(false);
        build_fonts_once();
        layer_hooks() = {};
        w0 = create_layer_tree(640, 480);
        ASSERT_NE(w0, nullptr);
        install_text_system();
        reset_text_styles();
        reset_message_system();
        clear_glyph_cache();
        keys.fill(0);
        text_input_hooks().key_counter = [this](int32_t k) { return keys[size_t(k)]; };
        now = 1000;
        scheduler_hooks().clock_ms = [this] { return now; };
    }
    void TearDown() override {
        reset_message_system();
        layer_hooks() = {};
        destroy_layer_tree();
        text_input_hooks().key_counter = nullptr;
        scheduler_hooks().clock_ms = nullptr;
        scheduler_hooks().text_wait = nullptr;
        runtime_state().quit_requested.store(false);
    }

    // A plain layer under W0 with a w x h surface filled with `fill`
    // (0xAARRGGBB).
    NamedNode* add_layer(const std::string& name, int w, int h, uint32_t fill = 0) {
        Layer* l = create_layer("W0/" + name, 1);
        EXPECT_NE(l, nullptr);
        EXPECT_EQ(allocate_surface(*l, w, h), 0);
        uint32_t* p = reinterpret_cast<uint32_t*>(l->pixels);
        for (int i = 0; i < w * h; ++i) p[i] = fill;
        return find_node(layer_root(), "W0/" + name, kFindLeaf);
    }
    static uint32_t pixel(NamedNode* n, int x, int y) {
        const Layer* l = layer_of(n);
        return reinterpret_cast<const uint32_t*>(l->pixels)[size_t(y) * size_t(l->width) + size_t(x)];
    }
    std::vector<int> reports() {
        std::vector<int> v;
        for (const auto& r : default_reports()) v.push_back(r.number);
        clear_default_reports();
        return v;
    }
    // Sets slot `slot`'s font by name; false when the list lacks it.
    static bool use_face(const char* utf8_name, int slot = 0) {
        const int32_t i = find_font_by_name(sj(utf8_name));
        if (i < 0) return false;
        text_style_slot(slot).font = i;
        return true;
    }

    // One frame of play-out for `task`: the frame counter moves on and the
    // clock by `ms`.
    void frame(Task& task, uint32_t ms = 16) {
        ++runtime_state().frame_counter;
        now += ms;
        play_message(task);
    }

    NamedNode* w0 = nullptr;
    std::array<int64_t, 1056> keys{};
    uint32_t now = 0;
};

}  // namespace qz::texttest
