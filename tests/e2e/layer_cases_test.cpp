// The layer commands in assembled games played by `qzrun --headless`: the
// errors they raise (with the script line), what LAYER_GET reads back, and
// the layer tree in the state dump.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "runner.h"
#include "support/image_files.h"

namespace qz::e2e {
namespace {

using nlohmann::json;

// Each test wraps a few layer commands in a one-script game, plays it for two frames and judges it
// by the state dump. play() writes the project, the script and a small picture, then has Game
// assemble and run them. The error table feeds a parameterised test that expects a given error,
// while the last test runs one longer script that must finish without errors. Variables are
// numbered from 1000 in declaration order, so a is 1000 and t is 1004.
constexpr const char* kProject =
    "screen 160, 120\nscript \"main.qzs\"\nint a = 0\nint b = 0\nint c = 0\nint d = 0\ntext t = \"\"\n";

// A 12 x 8 picture "img.bmp": B = x, G = y, R = 200, opaque.
void write_picture(const Game& game) {
    // The picture goes straight into the folder qzasm will assemble into, which does not exist yet
    // at this point.
    std::filesystem::create_directories(game.dir() + "/game");
    test::Picture p(12, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 12; ++x) p.set(x, y, uint8_t(x), uint8_t(y), 200);
    // A fatal assertion leaves only this helper, so play() would still go on and run the game
    // without its picture.
    ASSERT_TRUE(test::write_bmp_file(game.dir() + "/game/img.bmp", p, false));
}

RunResult play(const std::string& script, int frames = 2) {
    Game game;
    game.write("project.qzp", kProject);
    game.write("main.qzs", "SYSTEM_START:\n" + script + "    WAIT frames=100000\n");
    write_picture(game);
    return game.run(frames);
}

struct ErrorCase {
    const char* name;
    const char* script;
    int error;
    int line;
};

class LayerErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(LayerErrors, StopTheScriptAtTheirLine) {
    const ErrorCase& c = GetParam();
    RunResult r = play(c.script);
    ASSERT_TRUE(r.assembled) << r.assembler_errors;
    ASSERT_TRUE(r.dump.is_object()) << r.err;
    const json& errors = r.dump["errors"];
    // This has to stop the test before errors[0] is read, since indexing a constant empty array is
    // undefined.
    ASSERT_FALSE(errors.empty()) << r.err;
    EXPECT_EQ(errors[0]["number"], c.error) << errors.dump();
    // Composition reports without a script line.
    if (c.line > 0) {
        EXPECT_EQ(errors[0]["line"], c.line) << errors.dump();
    }
    EXPECT_NE(r.status, 0);
    // What ran before the failing line stays done.
    EXPECT_EQ(values_of(r.dump, 1000), json::array({1})) << c.name;
}

const ErrorCase kErrorCases[] = {
    {"MissingLayerWithoutFile", "    a = 1\n    LAYER_SET name=\"ghost\", x=5\n", 101230, 3},
    {"NoDrawNumber", "    a = 1\n    LAYER_SET name=\"p\", file=\"img\"\n", 100240, 3},
    {"OneSizeOnly", "    a = 1\n    LAYER_SET name=\"p\", order=1, file=\"img\", width=20\n", 100243, 3},
    {"SizeWithoutFile",
     "    a = 1\n    LAYER_SET name=\"p\", order=1, file=\"img\"\n    LAYER_SET name=\"p\", width=20, height=20\n",
     100244, 4},
    {"UnknownSharedRecord", "    a = 1\n    LAYER_SET name=\"p\", order=1, share=\"nobody\"\n", 101250, 3},
    {"FileForALayerSet", "    a = 1\n    LAYER_SET name=\"s/\", order=1, width=4, height=4, file=\"img\"\n", 101280, 3},
    {"PixelWithoutBothCoordinates",
     "    a = 1\n    LAYER_SET name=\"p\", order=1, file=\"img\"\n    LAYER_GET name=\"p\", color_at=1, px=2, result=b\n",
     101295, 4},
    {"MissingFolder", "    a = 1\n    LAYER_SET name=\"no/p\", order=1, file=\"img\"\n", 100230, 3},
    {"SpaceInAPath", "    a = 1\n    LAYER_SET name=\"a b/p\", order=1, file=\"img\"\n", 100242, 3},
    {"RuleLayerOfAnotherSize",
     "    a = 1\n    LAYER_SET name=\"p\", order=1, file=\"img\", rule_layer=\"q\", rule_progress=100\n"
     "    LAYER_SET name=\"q\", order=2, file=\"img\", width=5, height=5, visible=0\n",
     100310, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, LayerErrors, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LayerCommands, QueriesOptionByteAndDeletion) {
    // With op1=0 the LAYER_SET on the missing ghost passes quietly; in the error table the same
    // command raises 101230.
    RunResult r = play(R"(    SET_COMMAND_OPTIONS op1=0
    LAYER_SET name="ghost", x=5
    LAYER_SET name="p", number=3, file="img", x=10, y=20, opacity=100, blend=3
    LAYER_SET name="s/", order=5, width=40, height=30
    LAYER_SET name="s/q", order=1, share="p.3"
    LAYER_GET name="p", number=3, result=a, width=1
    LAYER_GET name="p.3", result=b, order=1
    LAYER_GET name="p.3", result=c, color_at=1, px=4, py=5
    LAYER_GET name="ghost", result=d, exists=1
    LAYER_GET name="s/q", result=t, rule_layer=1
    LAYER_DELETE name="s/"
    LAYER_DELETE name="s/"
)");
    ASSERT_TRUE(r.assembled) << r.assembler_errors;
    ASSERT_TRUE(r.dump.is_object()) << r.err;
    EXPECT_TRUE(r.dump["errors"].empty()) << r.dump["errors"].dump();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(values_of(r.dump, 1000), json::array({12}));
    EXPECT_EQ(values_of(r.dump, 1001), json::array({3}));
    // The pixel at 4, 5 has R = 200, G = 5 and B = 4, which packs to 0xC8, 0x05, 0x04.
    EXPECT_EQ(values_of(r.dump, 1002), json::array({0xC80504}));
    EXPECT_EQ(values_of(r.dump, 1003), json::array({0}));
    EXPECT_EQ(values_of(r.dump, 1004), json::array({""}));
    // The tree: W0 and the one layer left, with geometry, drawing
    // properties and the frame's dirty state.
    const json& layers = r.dump["layers"];
    // Deleting s/ took s/q with it, and deleting it a second time raised nothing.
    ASSERT_EQ(layers.size(), 2u) << layers.dump();
    EXPECT_EQ(layers[0]["path"], "W0");
    const json& p = layers[1];
    EXPECT_EQ(p["path"], "W0/p.3");
    EXPECT_EQ(p["draw_number"], 3);
    EXPECT_EQ(p["x"], 10);
    EXPECT_EQ(p["y"], 20);
    EXPECT_EQ(p["width"], 12);
    EXPECT_EQ(p["opacity"], 100);
    EXPECT_EQ(p["blend_mode"], 3);
    EXPECT_EQ(p["source_file"], "img.bmp");
    ASSERT_TRUE(p["dirty"].is_object());
    EXPECT_EQ(p["dirty"]["changed"], false);
}

}  // namespace
}  // namespace qz::e2e
