// The layer model as the rest of the runtime sees it: system variable 121
// and the "layers" section of the state dump.
#include "graphics/layer_runtime.h"

#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "base/report.h"
#include "graphics/layer.h"
#include "script/system_variables.h"

namespace qz {
namespace {

class LayerRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_error_reporter(nullptr);
        clear_default_reports();
        ASSERT_NE(create_layer_tree(320, 200), nullptr);
        install_layer_system_variables();
    }
    void TearDown() override {
        destroy_layer_tree();
        set_current_layer_folder("W0");
    }
};

TEST_F(LayerRuntimeTest, CurrentLayerFolderIsSystemVariable121) {
    std::string text;
    ASSERT_TRUE(read_system_text(121, 0, text));
    EXPECT_EQ(text, "W0");
    ASSERT_EQ(create_layer_set("W0/menu", 10, 10, 5) != nullptr, true);
    Layer* l = create_layer("W0/menu/item", 1);
    ASSERT_NE(l, nullptr);

    // Assigning the folder changes how relative names resolve.
    ASSERT_EQ(assign_system_text(121, "W0/menu"), 0);
    EXPECT_EQ(current_layer_folder(), "W0/menu");
    EXPECT_EQ(layer_of(find_layer("item")), l);
    ASSERT_TRUE(read_system_text(121, 0, text));
    EXPECT_EQ(text, "W0/menu");

    // At most 255 bytes are kept, never half a double-byte character.
    std::string long_folder(254, 'a');
    long_folder += "\x83\x41";
    ASSERT_EQ(assign_system_text(121, long_folder), 0);
    EXPECT_EQ(current_layer_folder(), std::string(254, 'a'));
    EXPECT_TRUE(default_reports().empty());
}

TEST_F(LayerRuntimeTest, DumpListsEveryLayerParentsFirst) {
    Layer* set = create_layer_set("W0/s", 10, 20, 3);
    set->x = 4;
    Layer* leaf = create_layer("W0/s/pic", 2);
    leaf->opacity = 128;
    set_layer_name_field(leaf->source_file, "cg\\a.png");
    create_layer("W0/b", 1)->visible = 0;

    JsonWriter w(0);
    write_layer_tree_json(w);
    const std::string json = w.str();
    const size_t w0 = json.find("\"path\":\"W0\"");
    const size_t b = json.find("\"path\":\"W0/b\"");
    const size_t s = json.find("\"path\":\"W0/s\"");
    const size_t pic = json.find("\"path\":\"W0/s/pic\"");
    ASSERT_NE(w0, std::string::npos);
    ASSERT_NE(pic, std::string::npos);
    EXPECT_LT(w0, b);   // draw number 1 before 3
    EXPECT_LT(b, s);
    EXPECT_LT(s, pic);  // parents before children
    EXPECT_NE(json.find("\"opacity\":128", pic), std::string::npos);
    EXPECT_NE(json.find("\"source_file\":\"cg\\\\a.png\"", pic), std::string::npos);
    EXPECT_NE(json.find("\"width\":10,\"height\":20", s), std::string::npos);
}

}  // namespace
}  // namespace qz
