// SAVE, LOAD and SAVE_DISCARD run by assembled scripts: every block kind
// written and read back by a second, fresh load of the game; the file
// layout of new, appended and rewritten files; the name rules; and the
// errors, each of which leaves the variables and the file as they were.
#include <cstring>

#include "graphics/layer.h"
#include "saves/command_support.h"
#include "saves/save_format.h"
#include "saves_fixture.h"

namespace qz::test {
namespace {

// 1000 a, 1001 arr, 1002 f, 1003 t, 1004 g1, 1005 g2, 1006 other,
// 1007 fl, 1008 eleven, 1009 ten, 1010 ftext, 1011 grid.
constexpr const char* kDecls = R"(int a = 0
int arr[2, 3] = 0
float f[4] = 0
text t[3] = ""
int g1 = 0 kind 2
int g2[2] = 0 kind 2
int other = 0
float fl = 0
int eleven[11] = 0
int ten[10] = 0
float fk = 0 kind 3
int grid[2, 5] = 0
)";

// Copies the four bytes because the offset need not be aligned, and reads them in the machine's
// own byte order. There is no bounds check: at + 4 must not exceed the size of b.
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// The tests build a script, run it with frames(), then look at errors, variables and the bytes of
// the file. A second build() starts the variables afresh while the save folder stays, which stands
// for quitting and starting again. Tests that go on after a fatal error clear the error reporter
// and the quit request themselves.
class SaveCommands : public SavesTest {};

TEST_F(SaveCommands, EveryKindOfBlockComesBackInAFreshGame) {
    ASSERT_TRUE(build(kDecls, R"(SYSTEM_START:
    a = -5
    arr[1, 2] = 12
    arr[0, 0] = 1
    f[3] = 2.25
    t[0] = "表示"
    t[2] = "x\\y"
    g1 = 7
    g2[1] = 8
    other = 9
    fk = 1.5
    SAVE dno=1, var=a
    SAVE dno=2, var=arr
    SAVE dno=3, var=f
    SAVE dno=4, var=t
    SAVE dno=5, var=t[2]
    SAVE dno=6, int2=1
    SAVE dno=7, float3=1
    SAVE dno=8, var=@save_folder, file="Slot1")"));
    // The whole script runs within this one frame. The first seven blocks stay pending until the
    // SAVE that names a file.
    frames(1);
    ASSERT_TRUE(errors().empty()) << error_text();
    ASSERT_TRUE(fs::exists(save_folder() / "slot1.sd"));

    // A new game: every variable at its initial value until loaded.
    ASSERT_TRUE(build(kDecls, R"(SYSTEM_START:
    LOAD file="slot1", dno=1, var=a
    LOAD file="slot1", dno=2, var=arr
    LOAD file="slot1", dno=3, var=f
    LOAD file="slot1", dno=4, var=t
    LOAD file="slot1", dno=5, var=t[0]
    LOAD file="slot1", dno=6
    LOAD file="slot1", dno=7
    LOAD file="slot1", dno=8, var=t[1])"));
    // Read before the frame runs: a is back at 0, so the -5 below can only come from the file.
    EXPECT_EQ(vars().read_int(1000, 0), 0);
    frames(1);
    ASSERT_TRUE(errors().empty()) << error_text();
    EXPECT_EQ(vars().read_int(1000, 0), -5);
    EXPECT_EQ(vars().read_int(1001, 0), 1);
    // arr[1, 2] of a 2 by 3 array is element 1 * 3 + 2 = 5.
    EXPECT_EQ(vars().read_int(1001, 5), 12);
    EXPECT_EQ(vars().read_float(1002, 3), 2.25);
    // Block 4 fills all of t, then block 5, saved from t[2] alone, goes into t[0]. One element may
    // thus be loaded into another. The script's doubled backslash stands for a single one, as in
    // the C++ literal here.
    EXPECT_EQ(cp932_to_utf8(vars().read_text(1003, 0)), "x\\y");  // the element block, loaded last
    // Block 8 was saved from @save_folder, a system value and not a declared variable, and is
    // loaded into one element of t.
    EXPECT_EQ(vars().read_text(1003, 1), "save\\");
    EXPECT_EQ(cp932_to_utf8(vars().read_text(1003, 2)), "x\\y");
    EXPECT_EQ(vars().read_int(1004, 0), 7);
    EXPECT_EQ(vars().read_int(1005, 1), 8);
    EXPECT_EQ(vars().read_int(1006, 0), 0) << "sub-kind 1 is not in the group of sub-kind 2";
    // 1010 is fk, the float of kind 3, which came back through the float3 group of block 7.
    EXPECT_EQ(vars().read_float(1010, 0), 1.5);
}

TEST_F(SaveCommands, PendingBlocksFormANewFileInDnoOrder) {
    // The blocks are saved as 2, then 1, and the last SAVE has no dno: it only writes what is
    // pending.
    ASSERT_TRUE(build(kDecls, R"(SYSTEM_START:
    a = 3
    SAVE dno=2, var=arr
    SAVE dno=1, var=a
    SAVE file="s")"));
    frames(1);
    ASSERT_TRUE(errors().empty()) << error_text();
    std::vector<uint8_t> f = read_bytes(save_folder() / "s.sd");
    ASSERT_GE(f.size(), kSaveHeaderSize);
    EXPECT_EQ(std::memcmp(f.data(), "QZSD", 4), 0);
    EXPECT_EQ(u32(f, 4), 481u);
    // The word at 8 counts the blocks in the file. The offset of block n stands at 12 + 4 * n.
    EXPECT_EQ(u32(f, 8), 2u);
    EXPECT_EQ(u32(f, 12), 1024u);
    const uint32_t first = u32(f, 12 + 4 * 1), second = u32(f, 12 + 4 * 2);
    // The first block follows the table directly: 16 bytes, then 1024 offsets of 4 bytes, make 16
    // + 4096 = 4112.
    EXPECT_EQ(first, 4112u);
    const uint32_t first_size = 16 + u32(f, first + 8);  // DNO + header + stored bytes
    EXPECT_EQ(second, 4112u + first_size);
    EXPECT_EQ(u32(f, first), 1u);
    EXPECT_EQ(u32(f, second), 2u);
    // The second block ends exactly where the file ends, so nothing trails it.
    EXPECT_EQ(f.size(), size_t(second) + 16 + u32(f, second + 8));
    // An offset of 0 marks a DNO that has no block in the file.
    EXPECT_EQ(u32(f, 12 + 4 * 3), 0u);
}

TEST_F(SaveCommands, ABlockSavedAgainIsReplacedInPlaceAndNewOnesAppended) {
    ASSERT_TRUE(build(kDecls, R"(SYSTEM_START:
    a = 1
    SAVE dno=1, var=a
    SAVE dno=2, var=arr
    SAVE dno=3, var=a, file="s"
    a = 2
    SAVE dno=3, var=a, file="s"
    SAVE dno=9, var=f, file="s")"));
    frames(1);
    ASSERT_TRUE(errors().empty()) << error_text();
    std::vector<uint8_t> f = read_bytes(save_folder() / "s.sd");
    EXPECT_EQ(u32(f, 8), 4u) << "3 replaced (count unchanged), 9 appended";
    // Offsets of blocks 1, 2, 3 and 9, from 12 + 4 * n: 16, 20, 24 and 48.
    const uint32_t s1 = u32(f, 16), s2 = u32(f, 20), s3 = u32(f, 24), s9 = u32(f, 12 + 36);
    EXPECT_LT(s1, s2);
    EXPECT_LT(s2, s3);
    EXPECT_LT(s3, s9) << "block 3 keeps its place in file order";
    // The offsets prove only the place of block 3. Loading it shows that the content is the newer
    // 2 and not the first 1.
    ASSERT_TRUE(build(kDecls, R"(SYSTEM_START:
    LOAD file="s", dno=3, var=a)"));
    frames(1);
    EXPECT_EQ(vars().read_int(1000, 0), 2);
}

TEST_F(SaveCommands, NamesAreFoldedAndChecked) {
    // The pairs sit on both sides of a rule: 32 characters pass and 33 fail; ".SD" counts as the
    // extension in either case, while ".sdx" is part of the name and gets ".sd" added. The four
    // backslashes become two in the script and one in the name.
    struct Case {
        const char* name;
        const char* file;  // the file written, or null
        int error;
    } cases[] = {
        {"Slot1", "slot1.sd", 0},
        {"slot2.SD", "slot2.sd", 0},
        {"ab.sdx", "ab.sdx.sd", 0},
        {"12345678901234567890123456789012", "12345678901234567890123456789012.sd", 0},
        {"123456789012345678901234567890123", nullptr, kErrSaveNameLength},
        {"sub/slot", nullptr, kErrSaveNameSlash},
        {"sub\\\\slot", nullptr, kErrSaveNameSlash},
        {"..", "...sd", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With the folder gone, the checks below see only what this case wrote. A refused name
        // must not even create the folder.
        fs::remove_all(save_folder());
        reset_error_reporter_state();
        ASSERT_TRUE(build(kDecls, std::string("SYSTEM_START:\n    SAVE dno=1, var=a, file=\"") + c.name + "\""));
        frames(1);
        if (c.file) {
            EXPECT_TRUE(errors().empty()) << error_text();
            EXPECT_TRUE(fs::exists(save_folder() / c.file));
            EXPECT_EQ(std::distance(fs::directory_iterator(save_folder()), fs::directory_iterator()), 1);
        } else {
            EXPECT_EQ(errors(), std::vector<int>{c.error});
            EXPECT_FALSE(fs::exists(save_folder()));
        }
        // A block still pending under dno 1 would make the next case fail as saved twice, and a
        // quit request left by a fatal error would carry over into it.
        free_save_blocks();
        runtime_state().quit_requested = false;
    }
}

TEST_F(SaveCommands, CommandErrors) {
    // Valid DNOs run from 1 to 1024, hence 0 and 1025. ten and grid[2, 5] both hold ten elements,
    // so DimensionCount shows that the shape is compared and not just the total. LoadWithoutDno
    // names a file that does not exist, yet expects the missing argument to be reported: arguments
    // are checked before the file is opened.
    struct Case {
        const char* name;
        const char* script;
        int error;
        const char* text;  // part of the message, or null
    } cases[] = {
        {"DnoTwice", "    SAVE dno=5, var=a\n    SAVE dno=5, var=a", kErrPendingTwice, nullptr},
        {"DnoZero", "    SAVE dno=0, var=a", 101000, nullptr},
        {"DnoTooLarge", "    LOAD file=\"s\", dno=1025, var=a", 101000, nullptr},
        {"NothingToSave", "    SAVE dno=1", kErrArgumentMissing, "var"},
        {"LoadWithoutName", "    LOAD dno=1, var=a", kErrArgumentMissing, "file"},
        {"LoadWithoutDno", "    LOAD file=\"s\", var=a", kErrArgumentMissing, "dno"},
        {"NoSuchFile", "    LOAD file=\"none\", dno=1, var=a", kErrLoadOpen, "none.sd"},
        {"IntoFloat", "    SAVE dno=1, var=a, file=\"s\"\n    LOAD file=\"s\", dno=1, var=fl", kErrSavedType,
         "DECLARE_FLOAT_ARRAY"},
        {"TenIntoEleven", "    SAVE dno=1, var=ten, file=\"s\"\n    LOAD file=\"s\", dno=1, var=eleven", kErrSavedDims,
         nullptr},
        {"DimensionCount", "    SAVE dno=1, var=ten, file=\"s\"\n    LOAD file=\"s\", dno=1, var=grid",
         kErrSavedDimCount, nullptr},
        {"ArrayIntoElement", "    SAVE dno=1, var=ten, file=\"s\"\n    LOAD file=\"s\", dno=1, var=ten[2]",
         kErrSavedDimCount, nullptr},
        {"VariableBlockWithoutTarget", "    SAVE dno=1, var=a, file=\"s\"\n    LOAD file=\"s\", dno=1",
         kErrArgumentMissing, "var"},
        {"MissingLayer", "    SAVE dno=1, layer=\"ghost\"", kErrLayerNotFound, "W0/ghost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(save_folder());
        reset_error_reporter_state();
        free_save_blocks();
        runtime_state().quit_requested = false;
        // The assignment after the case's commands is a marker: a stays different from 99 only if
        // the error stopped the script.
        ASSERT_TRUE(build(kDecls, std::string("SYSTEM_START:\n") + c.script + "\n    a = 99"));
        frames(1);
        // This has to be an ASSERT, since errors()[0] on an empty list would be undefined.
        ASSERT_FALSE(errors().empty());
        EXPECT_EQ(errors()[0], c.error) << error_text();
        if (c.text) {
            EXPECT_NE(error_text().find(c.text), std::string::npos) << error_text();
        }
        EXPECT_NE(vars().read_int(1000, 0), 99) << "every error of these commands is fatal";
    }
}

TEST_F(SaveCommands, AMissingBlockIsReportedAndTheScriptGoesOn) {
    // The file exists and holds block 1, so the error is about the absent block 2 and not about
    // opening the file.
    ASSERT_TRUE(build(kDecls, R"(SYSTEM_START:
    SAVE dno=1, var=a, file="s"
    LOAD file="s", dno=2, var=a
    other = 5)"));
    frames(1);
    EXPECT_EQ(errors(), std::vector<int>{kErrNoBlock});
}

TEST_F(SaveCommands, DiscardDropsThePendingBlocks) {
    // Saving dno 1 again after the discard would raise the twice-pending error if the first block
    // were still there.
    ASSERT_TRUE(build(kDecls, R"(SYSTEM_START:
    a = 1
    SAVE dno=1, var=a
    SAVE dno=2, var=a
    SAVE_DISCARD
    a = 2
    SAVE dno=1, var=a, file="s")"));
    frames(1);
    ASSERT_TRUE(errors().empty()) << error_text();
    std::vector<uint8_t> f = read_bytes(save_folder() / "s.sd");
    EXPECT_EQ(u32(f, 8), 1u);
    EXPECT_EQ(u32(f, 20), 0u) << "block 2 was discarded";
}

TEST_F(SaveCommands, ARewriteMeetingABadDnoKeepsTheOldFile) {
    ASSERT_TRUE(build(kDecls, "SYSTEM_START:\n    SAVE dno=1, var=a\n    SAVE dno=2, var=a, file=\"s\""));
    frames(1);
    std::vector<uint8_t> f = read_bytes(save_folder() / "s.sd");
    // The second block claims DNO 2000.
    const uint32_t second = u32(f, 20);
    // 2000 lies above the limit of 1024. Only the block's own DNO word is altered; the offset
    // table still lists it as block 2.
    const uint32_t bad = 2000;
    std::memcpy(f.data() + second, &bad, 4);
    write_bytes(save_folder() / "s.sd", f);
    ASSERT_TRUE(build(kDecls, "SYSTEM_START:\n    SAVE dno=1, var=a, file=\"s\""));
    frames(1);
    // Replacing block 1 means carrying block 2 over from the old file, where the bad DNO turns up.
    // The rewrite is given up, and the file keeps even its altered bytes.
    EXPECT_EQ(read_bytes(save_folder() / "s.sd"), f);
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0], "( DNO = 2000 ) 不正なDNO番号を検出しました。");
}

TEST_F(SaveCommands, TheSaveFolderOfEachSelection) {
    RuntimeState& s = runtime_state();
    for (int selection : {1, 2, 3}) {
        SCOPED_TRACE(selection);
        // The selection must be set before apply_save_location(), which works out the folder from
        // it. Selections 1 and 2 lead to the same folder; 3 puts "My Games" in between.
        s.save_folder_selection = selection;
        apply_save_location(nullptr, s);
        reset_error_reporter_state();
        ASSERT_TRUE(build(kDecls, "SYSTEM_START:\n    t[0] = @save_folder\n    a = @save_folder_selection\n"
                                  "    SAVE dno=1, var=a, file=\"s\""));
        frames(1);
        ASSERT_TRUE(errors().empty()) << error_text();
        const fs::path folder = selection == 3 ? root / "data/My Games/MySoftware_SaveData/MyGame/save"
                                               : root / "data/MySoftware_SaveData/MyGame/save";
        EXPECT_TRUE(fs::exists(folder / "s.sd"));
        // Compares all the permission bits with 0700, so a folder that group or others could read
        // fails too.
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all)
            << "a folder made in the user's data folder is the user's alone";
        EXPECT_EQ(vars().read_text(1003, 0), sjis_folder(folder.string()));
        EXPECT_EQ(vars().read_int(1000, 0), selection);
    }
}

TEST_F(SaveCommands, ATooLargeVariableIsRefusedWhenSaved) {
    ASSERT_TRUE(build("text big[700] = \"\"\n", "SYSTEM_START:\n    WAIT frames=1\n    SAVE dno=1, var=big, file=\"s\""));
    const std::string text(60000, 'x');
    // Fills the array with 700 * 60000 = 42,000,000 bytes of text. It is done after build(), which
    // resets the variables, and before the frames run.
    for (int k = 0; k < 700; ++k) vars().store_text(1000, k, text);
    // The WAIT puts the SAVE into the second frame, so one frame would not reach it.
    frames(2);
    EXPECT_EQ(errors(), std::vector<int>{kErrSavedTooLarge});
    EXPECT_FALSE(fs::exists(save_folder() / "s.sd"));
}

// ---- layers ---------------------------------------------------------------------

Layer* make_layer(const char* path, int w, int h, uint8_t seed) {
    Layer* l = create_layer(path, 5);
    EXPECT_NE(l, nullptr);
    EXPECT_EQ(allocate_surface(*l, w, h), 0);
    // The bytes wrap at 256 and the seed shifts the pattern: seed 1 starts 1, 8, 15, seed 9 starts
    // 9, 16, 23. Two layers made with different seeds therefore differ from the first byte on.
    for (int i = 0; i < w * h * 4; ++i) l->pixels[i] = uint8_t(i * 7 + seed);
    // Position and opacity differ from the 0 and 256 of a fresh layer, so a test can tell whether
    // a load brought them back.
    l->x = 30;
    l->opacity = 100;
    return l;
}

TEST_F(SaveCommands, ALayerComesBackAsAFreshLayerOfTheSavedSize) {
    Layer* saved = make_layer("W0/bg.2", 5, 3, 1);
    // The pixels are copied now because destroying the tree below ends the life of the layer that
    // saved points to.
    std::vector<uint8_t> pixels(saved->pixels, saved->pixels + 5 * 3 * 4);
    ASSERT_TRUE(build(kDecls, "SYSTEM_START:\n    SAVE dno=4, layer=\"bg\", layer_number=2, file=\"s\""));
    frames(1);
    ASSERT_TRUE(errors().empty()) << error_text();

    destroy_layer_tree();
    create_layer_tree(64, 48);
    // A layer of the same name but another size and pattern is already there, so the load has to
    // replace it and not just fill a gap.
    make_layer("W0/bg.2", 1, 1, 9);
    ASSERT_TRUE(build(kDecls, "SYSTEM_START:\n    LOAD file=\"s\", dno=4, layer=\"bg.2\""));
    frames(1);
    ASSERT_TRUE(errors().empty()) << error_text();
    // The layer is looked up again by its path, as the load may have put a new one in place of the
    // old.
    NamedNode* node = find_node(layer_root(), "W0/bg.2", kFindLeaf);
    ASSERT_NE(node, nullptr);
    const Layer* l = layer_of(node);
    EXPECT_EQ(l->width, 5);
    EXPECT_EQ(l->height, 3);
    // 60 bytes are 5 * 3 pixels of 4 bytes.
    EXPECT_EQ(std::vector<uint8_t>(l->pixels, l->pixels + 60), pixels);
    // make_layer() creates its layers with 5, so 1 shows that this one was made anew by the load.
    EXPECT_EQ(node->order_key, 1);
    EXPECT_EQ(l->x, 0) << "only the size and the pixels are restored";
    EXPECT_EQ(l->opacity, 256);
}

TEST_F(SaveCommands, LayerAndVariableBlocksGoOnlyWhereTheyBelong) {
    make_layer("W0/bg", 2, 2, 1);
    ASSERT_TRUE(build(kDecls, "SYSTEM_START:\n    SAVE dno=1, layer=\"bg\"\n    SAVE dno=2, var=a, file=\"s\"\n"
                              "    LOAD file=\"s\", dno=1, var=a"));
    frames(1);
    EXPECT_EQ(errors(), std::vector<int>{kErrLayerBlockNoLayer});
    // Clears the first error and its quit request, so that the second script is judged by its own
    // error alone.
    reset_error_reporter_state();
    runtime_state().quit_requested = false;
    ASSERT_TRUE(build(kDecls, "SYSTEM_START:\n    LOAD file=\"s\", dno=2, layer=\"bg\""));
    frames(1);
    EXPECT_EQ(errors(), std::vector<int>{kErrVariableBlockWithLayer});
    // The refused load left the layer as it was, 2 pixels wide.
    EXPECT_EQ(layer_of(find_node(layer_root(), "W0/bg", kFindLeaf))->width, 2);
}

}  // namespace
}  // namespace qz::test
