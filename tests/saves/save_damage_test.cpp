// Damaged and hostile save files: every field a LOAD reads is checked before
// it is used, a damaged file gives a numbered error, and the variables and
// layers it would have changed stay exactly as they were.
#include <zlib.h>

#include <cstring>
#include <functional>

#include "graphics/layer.h"
#include "saves/save_format.h"
#include "saves_fixture.h"

namespace qz::test {
namespace {

// 1000 a, 1001 arr[4], 1002 t[2], 1003 g1 (kind 2), 1004 g2 (kind 2).
constexpr const char* kDecls = "int a = 11\nint arr[4] = 3\ntext t[2] = \"keep\"\nint g1 = 5 kind 2\nint g2 = 6 kind 2\n";

// Overwrites four bytes in place and never grows the buffer, so at + 4 must not exceed its size.
// It copies in host byte order, while append32 spells out little-endian; get32 undoes put32 on the
// same host.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
void append32(std::vector<uint8_t>& b, uint32_t v) {
    for (int k = 0; k < 4; ++k) b.push_back(uint8_t(v >> (8 * k)));
}

// A file holding one block of `kind` made from `payload`.
std::vector<uint8_t> file_with(uint8_t kind, const std::vector<uint8_t>& payload, int dno = 1) {
    // The index into PendingBlocks is the DNO. The default of 1 matches the dno=1 that load() asks
    // for, and the null old file below makes the result hold this block alone.
    PendingBlocks pending;
    EXPECT_TRUE(build_block(kind, 1000, payload, pending[size_t(dno)]));
    std::vector<uint8_t> out;
    SaveError e;
    int64_t bad = 0;
    EXPECT_TRUE(compose_save_file(nullptr, pending, out, e, bad));
    return out;
}

// A whole-variable payload of integers with the given shape fields.
std::vector<uint8_t> int_payload(uint32_t type, std::vector<uint32_t> dims, uint32_t data_size,
                                 const std::vector<uint64_t>& values) {
    // The fields go in as given and are not checked against each other, so a case can make one of
    // them lie. A consistent example is type 1, dims {4}, data_size 32 and four values: 16 bytes
    // of shape fields, then 4 * 8 bytes of data, each value low word first.
    std::vector<uint8_t> p;
    append32(p, type);
    append32(p, uint32_t(dims.size()));
    for (uint32_t d : dims) append32(p, d);
    append32(p, data_size);
    for (uint64_t v : values) {
        append32(p, uint32_t(v));
        append32(p, uint32_t(v >> 32));
    }
    return p;
}

std::vector<uint8_t> layer_payload(uint32_t record, uint32_t pixel_size, int32_t w, int32_t h, size_t pixels) {
    // `record` and `pixel_size` are only claims written into the first 8 bytes. The record area
    // itself is kLayerRecordSize bytes whatever `record` says, and `pixels` is the number of pixel
    // bytes really present, so the claims and the content can disagree.
    std::vector<uint8_t> p;
    append32(p, record);
    append32(p, pixel_size);
    p.resize(8 + kLayerRecordSize, 0);
    put32(p, 8 + kLayerRecordWidthOffset, uint32_t(w));
    put32(p, 8 + kLayerRecordHeightOffset, uint32_t(h));
    p.resize(p.size() + pixels, 0x5a);
    return p;
}

class SaveDamage : public SavesTest {
protected:
    // Writes `file` as d.sd and loads DNO 1 with `target`; returns the
    // errors, and checks that nothing the load could touch has changed.
    std::vector<int> load(const std::vector<uint8_t>& file, const std::string& target = "var=arr") {
        // Each call rebuilds the project, which puts the variables back to their kDecls values;
        // that is why the checks below can use fixed numbers even after good_file() has assigned
        // others.
        write_bytes(save_folder() / "d.sd", file);
        reset_error_reporter_state();
        // frames() runs nothing while this flag is set, so one left over from an earlier case's
        // error would keep the LOAD from running at all.
        runtime_state().quit_requested = false;
        // An empty target leaves the clause out, as a group block carries the numbers of its own
        // variables.
        EXPECT_TRUE(build(kDecls, "SYSTEM_START:\n    LOAD file=\"d\", dno=1" + (target.empty() ? "" : ", " + target)));
        frames(1);
        EXPECT_EQ(vars().read_int(1000, 0), 11);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(vars().read_int(1001, k), 3);
        EXPECT_EQ(vars().read_text(1002, 1), "keep");
        EXPECT_EQ(vars().read_int(1003, 0), 5);
        EXPECT_EQ(vars().read_int(1004, 0), 6);
        EXPECT_EQ(read_bytes(save_folder() / "d.sd"), file) << "a load never writes";
        return errors();
    }
    // A good file with DNO 1 = arr (values 1..4) and DNO 2 = the kind-2 group.
    std::vector<uint8_t> good_file() {
        // Only the ends of arr are assigned, so it is stored as 1, 3, 3, 4. The first SAVE names
        // no file; its block waits in memory until the second one writes both to good.sd.
        EXPECT_TRUE(build(kDecls, "SYSTEM_START:\n    arr[0] = 1\n    arr[3] = 4\n    g1 = 50\n"
                                  "    SAVE dno=1, var=arr\n    SAVE dno=2, int2=1, file=\"good\""));
        frames(1);
        EXPECT_TRUE(errors().empty()) << error_text();
        return read_bytes(save_folder() / "good.sd");
    }
};

// The counterpart of the damage cases: without it they could pass because no file loads at all. It
// cannot use load(), which expects unchanged variables. The values checked, 4 and 50, differ from
// the declared 3 and 5, so they can only come from the file.
TEST_F(SaveDamage, TheGoodFileLoads) {
    std::vector<uint8_t> f = good_file();
    write_bytes(save_folder() / "d.sd", f);
    ASSERT_TRUE(build(kDecls, "SYSTEM_START:\n    LOAD file=\"d\", dno=1, var=arr\n    LOAD file=\"d\", dno=2"));
    frames(1);
    EXPECT_TRUE(errors().empty()) << error_text();
    EXPECT_EQ(vars().read_int(1001, 3), 4);
    EXPECT_EQ(vars().read_int(1003, 0), 50);
}

TEST_F(SaveDamage, DamagedStructureIsRefused) {
    const std::vector<uint8_t> good = good_file();
    // The slot table starts at byte 12 with four bytes for each DNO, so DNO 1 is at 12 + 4 = 16
    // and DNO 2 at 20. Each slot holds the block's offset in the file.
    const uint32_t block1 = get32(good, 16), block2 = get32(good, 20);
    // Within a block, byte 0 holds its DNO, 4 its kind, 8 the stored size, 12 the unpacked size,
    // and the data starts at 16. Cases with an empty target move slot 1 to the group block, since
    // load() reads only DNO 1.
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        int error;
        const char* target;
    } cases[] = {
        {"Empty", [](auto& f) { f.clear(); }, kErrSaveMagic, "var=arr"},
        {"ThreeBytes", [](auto& f) { f.resize(3); }, kErrSaveMagic, "var=arr"},
        {"Magic", [](auto& f) { f[3] = 'X'; }, kErrSaveMagic, "var=arr"},
        {"Version", [](auto& f) { put32(f, 4, 480); }, kErrSaveVersion, "var=arr"},
        {"ShortSlotTable", [](auto& f) { f.resize(100); }, kErrSaveDamaged, "var=arr"},
        {"SlotPastTheEnd", [](auto& f) { put32(f, 16, 0xFFFFFFF0u); }, kErrSaveDamaged, "var=arr"},
        {"SlotIntoTheHeader", [](auto& f) { put32(f, 16, 16); }, kErrSaveDamaged, "var=arr"},
        {"SlotOffByOne", [&](auto& f) { put32(f, 16, block1 + 1); }, kErrSaveDamaged, "var=arr"},
        {"SlotToAnotherBlock", [&](auto& f) { put32(f, 16, block2); }, kErrSaveDamaged, "var=arr"},
        {"KindSeven", [&](auto& f) { f[block1 + 4] = 7; }, kErrSaveDamaged, "var=arr"},
        {"StoredSizeHuge", [&](auto& f) { put32(f, block1 + 8, 0x7FFFFFF0u); }, kErrSaveDamaged, "var=arr"},
        {"UnpackedSizeHuge", [&](auto& f) { put32(f, block1 + 12, 0xFFFFFFF0u); }, kErrSaveDamaged, "var=arr"},
        {"UnpackedSizeOff", [&](auto& f) { put32(f, block1 + 12, get32(f, block1 + 12) + 1); }, kErrSaveDamaged,
         "var=arr"},
        {"StreamDamaged", [&](auto& f) { f[block1 + 20] ^= 0x55; }, kErrSaveDamaged, "var=arr"},
        {"Truncated", [&](auto& f) { f.resize(block1 + 20); }, kErrSaveDamaged, "var=arr"},
        {"GroupSizesOff", [&](auto& f) { put32(f, 16, block2); put32(f, block2, 1); put32(f, block2 + 12, 1); },
         kErrSaveDamaged, ""},
        {"GroupRecordPastTheBlock",
         [&](auto& f) { put32(f, 16, block2); put32(f, block2, 1); put32(f, block2 + 16 + 4, 0x10000); },
         kErrSaveDamaged, ""},
        {"GroupNamesASystemVariable",
         [&](auto& f) {
             put32(f, 16, block2);
             // The block's own DNO has to follow the slot. Left at 2, the block would be refused
             // for that mismatch with the same error number, as in SlotToAnotherBlock, and the
             // case would prove nothing about the record.
             put32(f, block2, 1);
             // The first record's variable number is the little-endian pair at its bytes 2 and 3:
             // 0x03E7 is 999, one below the first script variable, 1000.
             f[block2 + 16 + 2] = 0xE7;  // 999
             f[block2 + 16 + 3] = 0x03;
         },
         kErrSaveDamaged, ""},
        {"GroupNamesAVariableBeyondTheTable",
         [&](auto& f) { put32(f, 16, block2); put32(f, block2, 1); f[block2 + 16 + 3] = 0xF0; }, kErrSaveDamaged,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps damage from adding up, and keeps block1 and block2
        // valid as offsets.
        std::vector<uint8_t> f = good;
        c.damage(f);
        std::vector<int> e = load(f, c.target);
        ASSERT_FALSE(e.empty());
        EXPECT_EQ(e[0], c.error) << error_text();
    }
}

TEST_F(SaveDamage, ForgedPayloadsAreRefused) {
    const std::string text_payload_tail = "abc";
    std::vector<uint8_t> long_text;  // one element whose length runs past the data
    append32(long_text, 3);
    append32(long_text, 1);
    append32(long_text, 2);
    // The data size of 7 is true: a 4-byte length and three characters. Only the length of 1000
    // lies, so the refusal has to come from checking the element against the data that is left.
    append32(long_text, 4 + 3);
    append32(long_text, 1000);
    long_text.insert(long_text.end(), text_payload_tail.begin(), text_payload_tail.end());
    // file_with packs these payloads into a sound block, so the checks on the payload itself are
    // what refuses them. Type 3 is a real type that does not fit arr and gets its own error, while
    // type 9 is simply damage. The 24-byte case agrees with its payload but is short of the 4 * 8
    // = 32 bytes its shape needs.
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        int error;
        const char* target;
    } cases[] = {
        {"TypeNine", int_payload(9, {4}, 32, {1, 2, 3, 4}), kErrSaveDamaged, "var=arr"},
        {"TypeText", int_payload(3, {4}, 32, {1, 2, 3, 4}), kErrSavedType, "var=arr"},
        {"NineDimensions", int_payload(1, {1, 1, 1, 1, 1, 1, 1, 1, 4}, 32, {1, 2, 3, 4}), kErrSaveDamaged, "var=arr"},
        {"DataSizeAboveTheLimit", int_payload(1, {4}, 40000001, {1, 2, 3, 4}), kErrSavedTooLarge, "var=arr"},
        {"DataSizeShort", int_payload(1, {4}, 24, {1, 2, 3}), kErrSaveDamaged, "var=arr"},
        {"DataSizeBeyondThePayload", int_payload(1, {4}, 40, {1, 2, 3, 4}), kErrSaveDamaged, "var=arr"},
        {"ShapeFieldsCut", std::vector<uint8_t>{1, 0, 0, 0, 1, 0}, kErrSaveDamaged, "var=arr"},
        {"ElementWithDimensions", int_payload(1, {4}, 32, {1, 2, 3, 4}), kErrSavedDimCount, "var=arr[1]"},
        {"TextPastItsData", long_text, kErrSaveDamaged, "var=t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> e = load(file_with(kBlockVariable, c.payload), c.target);
        ASSERT_FALSE(e.empty());
        EXPECT_EQ(e[0], c.error) << error_text();
    }
}

TEST_F(SaveDamage, ForgedLayersAreRefusedAndTheLayerStays) {
    // A 2 by 2 layer needs 2 * 2 * 4 = 16 pixel bytes. The negative case is built so that -2 * -2
    // * 4 is also 16: the product alone looks right, and only a check of the signs can refuse it.
    // TooWide is consistent in every size, 9000 * 1 * 4, and fails on its width.
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        int error;
    } cases[] = {
        {"RecordSize", layer_payload(1599, 16, 2, 2, 16), kErrLayerRecordSize},
        {"PixelSizeNotWidthTimesHeight", layer_payload(1600, 12, 2, 2, 12), kErrSaveDamaged},
        {"PixelsMissing", layer_payload(1600, 16, 2, 2, 8), kErrSaveDamaged},
        {"NegativeWidth", layer_payload(1600, 16, -2, -2, 16), kErrSaveDamaged},
        {"HugeClaimSmallFile", layer_payload(1600, 8192u * 4096u * 4u, 8192, 4096, 0), kErrSaveDamaged},
        {"TooWide", layer_payload(1600, 9000 * 4, 9000, 1, 9000 * 4), 100010},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        destroy_layer_tree();
        create_layer_tree(64, 48);
        Layer* l = create_layer("W0/bg", 3);
        ASSERT_EQ(allocate_surface(*l, 3, 1), 0);
        // The 3 by 1 surface has 3 * 1 * 4 = 12 bytes. The fill 0x11 differs from the 0x5a of the
        // forged pixels, so a partial overwrite would show.
        std::memset(l->pixels, 0x11, 12);
        std::vector<uint8_t> file = file_with(kBlockLayer, c.payload);
        // The block starts at 4112 in a file from file_with, and its unpacked size is 12 bytes in.
        // Raising that to match the pixel claim, 8 + 1600 + 134217728, makes the two sizes agree,
        // so the refusal must come from the data really present.
        if (std::string(c.name) == "HugeClaimSmallFile") put32(file, 4112 + 12, 8 + 1600 + 8192u * 4096u * 4u);
        std::vector<int> e = load(file, "layer=\"bg\"");
        ASSERT_FALSE(e.empty());
        EXPECT_EQ(e[0], c.error) << error_text();
        // The layer is looked up again rather than read through l, which would dangle if the load
        // had replaced the node.
        NamedNode* node = find_node(layer_root(), "W0/bg", kFindLeaf);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(layer_of(node)->width, 3);
        EXPECT_EQ(layer_of(node)->pixels[5], 0x11);
        EXPECT_EQ(node->order_key, 3);
    }
}

// The format code alone: a rewrite keeps the blocks it does not replace
// byte for byte, and an old file with trailing bytes is appended to as it is.
TEST(SaveFormat, ComposeKeepsWhatItDoesNotReplace) {
    PendingBlocks first;
    // The array indexes are DNOs, 1 and 7, with the slots between them left empty.
    ASSERT_TRUE(build_block(kBlockVariable, 1000, {1, 2, 3}, first[1]));
    ASSERT_TRUE(build_block(kBlockVariable, 1001, {4, 5, 6, 7}, first[7]));
    std::vector<uint8_t> file;
    SaveError e;
    int64_t bad = 0;
    ASSERT_TRUE(compose_save_file(nullptr, first, file, e, bad));
    PendingBlocks second;
    ASSERT_TRUE(build_block(kBlockVariable, 1000, {9, 9, 9, 9, 9, 9}, second[1]));
    std::vector<uint8_t> rewritten;
    ASSERT_TRUE(compose_save_file(&file, second, rewritten, e, bad));
    // The word at 8 counts the blocks: DNO 1 was replaced, not added, so it stays at 2.
    EXPECT_EQ(get32(rewritten, 8), 2u);
    // The slot of DNO 7 is at 12 + 4 * 7 = 40. The block is the last one in both files but may
    // start elsewhere, because the new DNO 1 has another size.
    const uint32_t b7 = get32(rewritten, 12 + 28);
    const uint32_t old7 = get32(file, 12 + 28);
    EXPECT_TRUE(std::equal(file.begin() + old7, file.end(), rewritten.begin() + b7));
    EXPECT_EQ(rewritten.size() - b7, file.size() - old7);

    std::vector<uint8_t> trailing = file;
    trailing.push_back(0xEE);
    PendingBlocks third;
    ASSERT_TRUE(build_block(kBlockVariable, 1000, {1}, third[3]));
    std::vector<uint8_t> appended;
    ASSERT_TRUE(compose_save_file(&trailing, third, appended, e, bad));
    // The new block begins after the stray byte, at the old file's full length, so no earlier
    // offset had to move. DNO 3 has its slot at 12 + 4 * 3.
    EXPECT_EQ(get32(appended, 12 + 12), trailing.size());
    EXPECT_EQ(get32(appended, 8), 3u);
}

}  // namespace
}  // namespace qz::test
