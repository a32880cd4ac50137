// Text and messages in whole runs: scripts that name the Windows Japanese
// faces, measure and style text, and play messages that wait for a click
// answered from an --input file.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "runner.h"

namespace qz::e2e {
namespace {

using nlohmann::json;

constexpr const char* kDecls =
    "int a = 0\nint b = 0\nint c = 0\nint d = 0\n"
    "float f = 0\nfloat g = 0\ntext t = \"\"\ntext u = \"\"\n";

struct TextRun {
    bool assembled = false;
    std::string assembler_errors;
    int status = -1;
    std::string err;
    json dump;
};

// Assembles main.qzs and plays it headless for `frames` frames, with an
// input file when one is given.
TextRun play(Game& game, const std::string& script, int frames, const std::string& input = {}) {
    game.write("project.qzp", std::string("script \"main.qzs\"\nhighest_variable 1999\n") + kDecls);
    game.write("main.qzs", script);
    TextRun r;
    const std::string dir = game.dir();
    const int rc = spawn_and_wait({kQzasm, dir + "/src/project.qzp", "-o", dir + "/game"}, dir + "/asm.out",
                                  dir + "/asm.err");
    r.assembler_errors = read_text_file(dir + "/asm.err");
    if (rc != 0) return r;
    r.assembled = true;
    std::vector<std::string> args = {kQzrun, dir + "/game", "--headless", "--frames", std::to_string(frames),
                                     "--dump-state", dir + "/state.json"};
    if (!input.empty()) {
        std::ofstream(dir + "/input.txt") << input;
        args.push_back("--input");
        args.push_back(dir + "/input.txt");
    }
    r.status = spawn_and_wait(args, dir + "/run.out", dir + "/run.err", dir);
    r.err = read_text_file(dir + "/run.err");
    const std::string text = read_text_file(dir + "/state.json");
    if (!text.empty()) r.dump = json::parse(text, nullptr, false);
    return r;
}

json var(const TextRun& r, int number) { return values_of(r.dump, number); }

TEST(TextRuns, WindowsFaceNamesGiveJapaneseGlyphs) {
    Game game;
    TextRun r = play(game, R"(SYSTEM_START:
    TEXT_STYLE face="ＭＳ 明朝", size=24, height=28
    TEXT_STYLE_GET face=1, result=t
    TEXT_STYLE_GET advance_width=1, text="漢", result=a
    TEXT_STYLE_GET advance_height=1, text="A", result=b
    TEXT_STYLE size+=300
    TEXT_STYLE_GET size=1, result=c
    TEXT_STYLE face="MS PGothic"
    TEXT_STYLE_GET face=1, result=u
    TEXT_STYLE_GET font_count=1, result=d
    WAIT frames=100000
)", 3);
    ASSERT_TRUE(r.assembled) << r.assembler_errors;
    ASSERT_TRUE(r.dump.is_object()) << r.err;
    EXPECT_TRUE(r.dump["errors"].empty()) << r.dump["errors"].dump();
    EXPECT_EQ(var(r, 1006), json::array({"ＭＳ 明朝"}));
    EXPECT_EQ(var(r, 1000), json::array({24}));  // a fixed-pitch full-width character
    EXPECT_EQ(var(r, 1001), json::array({28}));
    EXPECT_EQ(var(r, 1002), json::array({256}));
    EXPECT_EQ(var(r, 1007), json::array({"ＭＳ Ｐゴシック"}));
    EXPECT_GT(var(r, 1003)[0].get<int>(), 8);
    // The faces behind the Windows names are Japanese ones.
    bool found = false;
    for (const json& f : r.dump["text"]["fonts"])
        if (f["name"] == "ＭＳ 明朝" && f["script"] == 0) {
            found = true;
            EXPECT_EQ(f["family"], "IPAMincho");
            EXPECT_EQ(f["alias"], true);
        }
    EXPECT_TRUE(found);
}

TEST(TextRuns, MessagePlaysAndReleasesItsTask) {
    Game game;
    TextRun r = play(game, R"(SYSTEM_START:
    MESSAGE_SETUP layer=":W0/", mode=1, delay=20
    "こんにちは、"
    MESSAGE_VALUE value=42
    t = @message_text
    u = @message_pending
    MESSAGE_END
    a = 1
    MESSAGE_GET pen_x=1, result=b
    WAIT frames=100000
)", 20);
    ASSERT_TRUE(r.assembled) << r.assembler_errors;
    ASSERT_TRUE(r.dump.is_object()) << r.err;
    EXPECT_TRUE(r.dump["errors"].empty()) << r.dump["errors"].dump();
    EXPECT_EQ(var(r, 1006), json::array({"こんにちは、42"}));
    EXPECT_EQ(var(r, 1007), json::array({"22222211"}));
    // Six full-width and two half-width characters of a fixed-pitch face
    // at size 20.
    EXPECT_EQ(var(r, 1000), json::array({1}));
    EXPECT_EQ(var(r, 1001), json::array({6 * 20 + 2 * 10}));
    EXPECT_EQ(r.dump["text"]["message"]["target"], "W0");
    EXPECT_EQ(r.dump["text"]["message"]["steps"], "");
}

TEST(TextRuns, MessageErrorsStopTheScript) {
    Game game;
    TextRun r = play(game, R"(SYSTEM_START:
    a = 1
    MESSAGE_SETUP layer="nowhere"
    a = 2
    WAIT frames=100000
)", 3);
    ASSERT_TRUE(r.assembled) << r.assembler_errors;
    ASSERT_FALSE(r.dump["errors"].empty());
    EXPECT_EQ(r.dump["errors"][0]["number"], 101250);
    EXPECT_EQ(r.dump["errors"][0]["line"], 3);
    EXPECT_EQ(var(r, 1000), json::array({1}));
    EXPECT_NE(r.status, 0);
}

// Whether clicks and keys of an --input file reach the key counters.
TEST(TextRuns, ClickFromInputFileAnswersTheWait) {
    const std::string script = R"(SYSTEM_START:
    MESSAGE_SETUP layer=":W0/", mode=1, delay=0, click_at_end=1, newline_after=1
    "クリックを待ちます。"
    MESSAGE_END
    a = 1
    WAIT frames=100000
)";
    // Without a click the task waits at the end of its message.
    {
        Game game;
        TextRun r = play(game, script, 20);
        ASSERT_TRUE(r.dump.is_object()) << r.err;
        EXPECT_EQ(var(r, 1000), json::array({0}));
        EXPECT_EQ(r.dump["text"]["message"]["waiting"], true);
    }
    // A click at frame 10 answers it; the task runs on.
    {
        Game game;
        TextRun r = play(game, script, 20, "10 click left 10 10\n");
        ASSERT_TRUE(r.dump.is_object()) << r.err;
        EXPECT_TRUE(r.dump["errors"].empty()) << r.dump["errors"].dump();
        EXPECT_EQ(var(r, 1000), json::array({1}));
        EXPECT_EQ(r.dump["text"]["message"]["waiting"], false);
        EXPECT_EQ(r.dump["text"]["message"]["pen_y"], 20);  // the newline after the message
    }
}

}  // namespace
}  // namespace qz::e2e
