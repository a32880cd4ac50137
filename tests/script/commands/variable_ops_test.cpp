// The variable utility command: convert, mid, cut, width and case
// conversions, array size, insert, delete and selective re-initialisation.
#include <gtest/gtest.h>

#include "base/sjis.h"
#include "harness.h"
#include "platform/headless/headless_platform.h"
#include "platform/platform.h"
#include "script/commands/variable_commands.h"
#include "script/commands/variable_text.h"

namespace qz::test {
namespace {

constexpr uint8_t kOps = 100;

std::string sj(const char* utf8) { return utf8_to_cp932(utf8); }

// Runs VARIABLE_OPS with a source, an optional destination and flags.
int ops(Harness& h, std::vector<uint8_t> src, std::vector<uint8_t> dst, std::vector<Arg> more) {
    // The source is always argument 0. An empty dst leaves argument 1 out altogether, which is how
    // a test asks for the behaviour without a destination.
    std::vector<Arg> args{Arg{0, std::move(src)}};
    if (!dst.empty()) args.push_back(Arg{1, std::move(dst)});
    for (Arg& a : more) args.push_back(std::move(a));
    return h.run(kOps, args, VARIABLE_OPS);
}

// The id picks the operation and the value 1 switches it on.
Arg flag(uint8_t id) { return Arg{id, num(1)}; }
// op is the assignment operator stored with the argument: 0 sets the value, 1 is '+=', 2 is '-='
// and 4 is '/='. The array size operation uses it.
Arg value(uint8_t id, int64_t v, uint8_t op = 0) { return Arg{id, num(v), 1, op}; }

// Numbers become text and text becomes numbers through the same flag; the types of source and
// destination decide the direction. A float is written with six decimals, so 1.5 gives "1.500000".
TEST(VariableOps, ConvertNumbersToTextAndBack) {
    Harness h;
    make_int(1000, {}, -42);
    make_float(1001, {}, 1.5);
    make_text(1002);
    ops(h, var(1000), target(1002), {flag(6)});
    EXPECT_EQ(variable_store().read_text(1002, 0), "-42");
    ops(h, var(1001), target(1002), {flag(6)});
    EXPECT_EQ(variable_store().read_text(1002, 0), "1.500000");

    // Fractions are cut toward zero for an integer, so "-2.75" gives -2. Empty text counts as 0,
    // and sixteen hex digits F fill all 64 bits, which reads as -1 for both types.
    struct Case {
        const char* text;
        int64_t as_int;
        double as_float;
    } cases[] = {{"0x1F", 31, 31.0}, {"1.5", 1, 1.5}, {"-2.75", -2, -2.75}, {"123", 123, 123.0}, {"", 0, 0.0},
                 {"0xFFFFFFFFFFFFFFFF", -1, -1.0}};
    for (const Case& c : cases) {
        variable_store().store_text(1002, 0, c.text);
        ops(h, var(1002), target(1000), {flag(6)});
        EXPECT_EQ(variable_store().read_int(1000, 0), c.as_int) << c.text;
        ops(h, var(1002), target(1001), {flag(6)});
        EXPECT_DOUBLE_EQ(variable_store().read_float(1001, 0), c.as_float) << c.text;
    }
    EXPECT_TRUE(h.errors().empty());
}

// Source and destination of the same kind give 108200, even where the text "12a" could not be read
// as a number anyway. Text that is no number gives 108210.
TEST(VariableOps, ConvertErrors) {
    Harness h;
    make_int(1000);
    make_int(1001);
    make_text(1002, {}, "12a");
    make_text(1003);
    EXPECT_EQ(ops(h, var(1000), target(1001), {flag(6)}), -1);
    EXPECT_EQ(ops(h, var(1002), target(1003), {flag(6)}), -1);
    EXPECT_EQ(h.errors(), (std::vector<int>{108200, 108200}));
    // The list covers trailing letters, a hex prefix without digits, a wrong hex digit, seventeen
    // hex digits, which exceed 64 bits, and a space between digits.
    for (const char* bad : {"12a", "0x", "0xG1", "0x12345678901234567", "1 2"}) {
        variable_store().store_text(1002, 0, bad);
        EXPECT_EQ(ops(h, var(1002), target(1000), {flag(6)}), -1) << bad;
        EXPECT_EQ(h.errors(), std::vector<int>{108210}) << bad;
    }
}

TEST(VariableOps, MidCountsDoubleByteCharactersAsOne) {
    Harness h;
    // Three characters are six bytes in CP932. Position 2 with length 1 must therefore return
    // bytes 2 and 3 counted from 0, not a single byte.
    const std::string three = sj("あいう");
    make_text(1000, {}, three);
    make_text(1001);
    ops(h, var(1000), target(1001), {flag(3), value(4, 2), value(5, 1)});
    EXPECT_EQ(variable_store().read_text(1001, 0), sj("い"));
    // Position 0 and 1 both mean the first character; no length gives "".
    ops(h, var(1000), target(1001), {flag(3), value(4, 0), value(5, 2)});
    EXPECT_EQ(variable_store().read_text(1001, 0), sj("あい"));
    ops(h, var(1000), target(1001), {flag(3), value(4, 2)});
    EXPECT_EQ(variable_store().read_text(1001, 0), "");
    // Without a destination the result goes back into the source.
    ops(h, var(1000), {}, {flag(3), value(4, 3), value(5, 1)});
    EXPECT_EQ(variable_store().read_text(1000, 0), sj("う"));
    EXPECT_TRUE(h.errors().empty());
}

// For "abc" a mid may start at 4, just behind the last character, but not at 5, and a start of 3
// leaves room for one character, so a length of 2 fails. A cut removes the range instead: start 2
// and length 1 leave "ac".
TEST(VariableOps, MidAndCutBounds) {
    Harness h;
    make_text(1000, {}, "abc");
    make_text(1001);
    make_int(1002);
    struct Case {
        bool mid;
        int64_t start, length;
        int error;
        const char* result;
    } cases[] = {
        {true, 4, 0, 0, ""},       {true, 5, 0, 120010, ""}, {true, 3, 2, 120020, ""}, {true, 1, 3, 0, "abc"},
        {false, 2, 1, 0, "ac"},    {false, 5, 1, 120110, ""}, {false, 2, 3, 120120, ""}, {false, 1, 0, 0, "abc"},
    };
    for (const Case& c : cases) {
        // The destination is emptied first so that the result of the case before cannot pass for
        // this one.
        variable_store().store_text(1001, 0, "");
        int rc = ops(h, var(1000), target(1001), {flag(c.mid ? 3 : 2), value(4, c.start), value(5, c.length)});
        // An error of 0 marks a case that must succeed; the result text is compared only then.
        if (c.error) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(h.errors(), std::vector<int>{c.error});
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(variable_store().read_text(1001, 0), c.result) << c.mid << c.start << c.length;
        }
    }
    // Mid and cut need text on both sides: an integer source and an integer destination are each
    // refused with 108220.
    EXPECT_EQ(ops(h, var(1002), target(1001), {flag(3), value(4, 1), value(5, 1)}), -1);
    EXPECT_EQ(ops(h, var(1000), target(1002), {flag(2), value(4, 1), value(5, 1)}), -1);
    EXPECT_EQ(h.errors(), (std::vector<int>{108220, 108220}));
}

TEST(VariableOps, WidthAndCaseConversions) {
    Harness h;
    make_text(1000);
    make_text(1001);
    // Ids 11 and 12 change the width, 7 and 8 make upper case, 9 and 10 lower case; 7 and 9 leave
    // full-width letters alone. Widening turns the half-width voicing mark into a character of its
    // own. Narrowing keeps ガ and 漢 as they are.
    struct Case {
        uint8_t id;
        std::string in, out;
    } cases[] = {
        {11, "Ab1 " + std::string("\xB1\xDE"), sj("Ａｂ１　ア゛")},
        {12, sj("Ａｂ１　アガ漢"), "Ab1 \xB1" + sj("ガ漢")},
        {7, "ab" + sj("ａ") + "z", "AB" + sj("ａ") + "Z"},
        {8, "ab" + sj("ａ"), "AB" + sj("Ａ")},
        {9, "AB" + sj("Ａ"), "ab" + sj("Ａ")},
        {10, "AB" + sj("Ａ"), "ab" + sj("ａ")},
        // A trail byte that looks like a letter is never changed.
        {9, sj("ア"), sj("ア")},
    };
    for (const Case& c : cases) {
        variable_store().store_text(1000, 0, c.in);
        EXPECT_EQ(ops(h, var(1000), target(1001), {flag(c.id)}), 0);
        EXPECT_EQ(variable_store().read_text(1001, 0), c.out) << int(c.id);
    }
    // Without a destination these write to variable 0, which is no text.
    EXPECT_EQ(ops(h, var(1000), {}, {flag(7)}), -1);
    EXPECT_EQ(h.errors(), std::vector<int>{108220});
}

TEST(VariableOps, ArraySizeInsertDelete) {
    // Some refusals below appear as message boxes and not as error reports, so the box texts are
    // read back from this platform.
    HeadlessPlatform box;
    set_platform(&box);
    Harness h;
    make_int(1000, {3});
    auto set123 = [] {
        for (int k = 0; k < 3; ++k) variable_store().store_int(1000, k, k + 1);
    };
    // The values are read up to the current element count, so comparing them checks the size of
    // the array too.
    auto values = [] {
        std::vector<int64_t> v;
        for (int64_t k = 0; k < variable_store().element_count(1000); ++k) v.push_back(variable_store().read_int(1000, k));
        return v;
    };
    set123();
    // Inserting keeps the size at 3: the values move up by one, the last is lost and the new place
    // is 0. Deleting with id 15 moves them down and puts the 0 at the end.
    ops(h, var(1000), {}, {value(14, 0)});
    EXPECT_EQ(values(), (std::vector<int64_t>{0, 1, 2}));
    set123();
    ops(h, var(1000), {}, {value(15, 0)});
    EXPECT_EQ(values(), (std::vector<int64_t>{2, 3, 0}));
    set123();
    // A position beyond the end acts on the last element, so 3 is replaced by 0, while -1 changes
    // nothing.
    ops(h, var(1000), {}, {value(14, 7)});
    EXPECT_EQ(values(), (std::vector<int64_t>{1, 2, 0}));
    set123();
    ops(h, var(1000), {}, {value(14, -1)});
    EXPECT_EQ(values(), (std::vector<int64_t>{1, 2, 3}));

    set123();
    EXPECT_EQ(ops(h, var(1000), {}, {value(13, 2, 1)}), 0);  // += 2
    EXPECT_EQ(values(), (std::vector<int64_t>{1, 2, 3, 0, 0}));
    // 5 / 2 is cut to 2, so the array keeps its first two values. The sizes work on the current
    // count, which is why these steps depend on their order.
    EXPECT_EQ(ops(h, var(1000), {}, {value(13, 2, 4)}), 0);  // /= 2
    EXPECT_EQ(values(), (std::vector<int64_t>{1, 2}));
    // '-=' 5 leaves no element: a plain box, the task stops, nothing changes.
    EXPECT_EQ(ops(h, var(1000), {}, {value(13, 5, 2)}), -1);
    EXPECT_EQ(values(), (std::vector<int64_t>{1, 2}));
    ASSERT_FALSE(box.message_boxes().empty());
    EXPECT_EQ(box.message_boxes().back().text, sj("変更後の配列サイズが不正です。"));
    // A size beyond the limit is refused like a declaration of that size.
    EXPECT_EQ(ops(h, var(1000), {}, {value(13, 4000001)}), -1);
    // Only the oversized request is in the list, so the '-=' case above was shown in a box without
    // reporting an error number.
    EXPECT_EQ(h.errors(), std::vector<int>{101100});

    make_int(1001, {2, 2});
    EXPECT_EQ(ops(h, var(1001), {}, {value(15, 0)}), -1);
    EXPECT_EQ(box.message_boxes().back().text,
              sj("配列削除処理をしようとしましたが、この変数は１次元配列ではありません。"));
    // The start text fills each element, and the insert at 1 leaves "" between the two that
    // remain.
    make_text(1002, {3}, "t");
    ops(h, var(1002), {}, {value(14, 1)});
    EXPECT_EQ(variable_store().read_text(1002, 0), "t");
    EXPECT_EQ(variable_store().read_text(1002, 1), "");
    EXPECT_EQ(variable_store().read_text(1002, 2), "t");
    set_platform(nullptr);
}

TEST(VariableOps, TextHelpers) {
    size_t off = 0;
    EXPECT_EQ(count_sjis_chars(sj("aあb")), 3u);
    // Skipping a and あ passes one byte and two bytes, so the offset is 3. With two characters in
    // the text, skipping three fails.
    EXPECT_TRUE(skip_sjis_chars(sj("aあb"), 2, off));
    EXPECT_EQ(off, 3u);
    EXPECT_FALSE(skip_sjis_chars("ab", 3, off));
    // The full-width result is bounded like every expression text.
    EXPECT_EQ(to_full_width(std::string(3000, 'a')).size(), 4094u);
}

}  // namespace
}  // namespace qz::test
