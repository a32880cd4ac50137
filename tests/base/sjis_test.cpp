#include <gtest/gtest.h>

#include "base/byte_reader.h"
#include "base/report.h"
#include "base/sjis.h"

using namespace qz;

TEST(Sjis, LeadByteTable) {
    int leads = 0;
    for (int b = 0; b < 256; ++b) leads += is_sjis_lead(static_cast<uint8_t>(b));
    EXPECT_EQ(leads, (0x9F - 0x81 + 1) + (0xFC - 0xE0 + 1));
    EXPECT_FALSE(is_sjis_lead(uint8_t(0x80)));
    EXPECT_TRUE(is_sjis_lead(uint8_t(0x81)));
    EXPECT_TRUE(is_sjis_lead(uint8_t(0x9F)));
    EXPECT_FALSE(is_sjis_lead(uint8_t(0xA0)));
    EXPECT_FALSE(is_sjis_lead(uint8_t(0xDF)));
    EXPECT_TRUE(is_sjis_lead(uint8_t(0xFC)));
    EXPECT_FALSE(is_sjis_lead(uint8_t(0xFD)));
}

TEST(Sjis, TrailBytesAreNeverAltered) {
    // "表" is 0x95 0x5C: its trail byte equals '\'. "ソ" is 0x83 0x5C.
    // "ア" is 0x83 0x41: its trail byte equals 'A'.
    std::string s = "DIR\\\x95\x5C\\\x83\x41.PNG";
    std::string lower = s;
    to_lower_ascii(lower);
    EXPECT_EQ(lower, "dir\\\x95\x5C\\\x83\x41.png");
    std::string slashed = s;
    backslash_to_slash(slashed);
    EXPECT_EQ(slashed, "DIR/\x95\x5C/\x83\x41.PNG");
    EXPECT_EQ(find_last_sjis("a\\\x95\x5C", '\\'), 1u);
    // A lead byte at the very end is left as it is.
    std::string tail = "A\x95";
    to_lower_ascii(tail);
    EXPECT_EQ(tail, "a\x95");
}

TEST(Cp932, RoundTripsIncludingExtensionRows) {
    struct Case { const char* sjis; const char* utf8; };
    const Case cases[] = {
        {"abc\\", "abc\\"},                          // 0x5C stays a backslash, not a yen sign
        {"\x82\xa0\x82\xa2", "\xe3\x81\x82\xe3\x81\x84"},  // あい
        {"\x95\x5c", "\xe8\xa1\xa8"},                // 表 (trail byte 0x5C)
        {"\x87\x40", "\xe2\x91\xa0"},                // ① (NEC row 13)
        {"\xfa\x40", "\xe2\x85\xb0"},                // ⅰ (IBM extension)
        {"\xb1", "\xef\xbd\xb1"},                    // half-width katakana ｱ
        {"\x81\x60", "\xef\xbd\x9e"},                // ～ (code page 932 mapping)
    };
    for (const auto& c : cases) {
        std::string u;
        ASSERT_TRUE(cp932_to_utf8_strict(c.sjis, u)) << c.utf8;
        EXPECT_EQ(u, c.utf8);
        std::string back;
        ASSERT_TRUE(utf8_to_cp932_strict(u, back)) << c.utf8;
        EXPECT_EQ(back, c.sjis);
    }
}

TEST(Cp932, InvalidInputIsReplacedNotLost) {
    // A lone trail-less lead byte in the middle and an unmappable character.
    EXPECT_EQ(cp932_to_utf8("a\x85\x40z").substr(0, 1), "a");
    EXPECT_EQ(cp932_to_utf8("a\x85\x40z").back(), 'z');
    std::string out;
    EXPECT_FALSE(utf8_to_cp932_strict("\xf0\x9f\x98\x80", out));  // emoji
    EXPECT_EQ(utf8_to_cp932("x\xf0\x9f\x98\x80y").front(), 'x');
    EXPECT_EQ(utf8_to_cp932("x\xf0\x9f\x98\x80y").back(), 'y');
}

TEST(ByteReader, ReadsPastTheEndFailWithoutMoving) {
    const uint8_t data[] = {1, 0, 0, 0, 0xFF, 0xFF};
    ByteReader r(data, sizeof data);
    uint32_t v = 0;
    ASSERT_TRUE(r.u32(v));
    EXPECT_EQ(v, 1u);
    EXPECT_FALSE(r.u32(v));
    EXPECT_TRUE(r.failed());
    EXPECT_EQ(r.position(), 4u);
    uint16_t w = 0;
    ASSERT_TRUE(r.u16(w));
    EXPECT_EQ(w, 0xFFFF);
    std::span<const uint8_t> s;
    EXPECT_FALSE(r.bytes(1, s));
    EXPECT_TRUE(r.bytes(0, s));
    EXPECT_FALSE(r.seek(7));
}

TEST(FormatMessage, ConversionsMustMatchArguments) {
    struct Case { const char* format; std::vector<ReportArg> args; const char* expected; };
    const std::vector<Case> cases = {
        {"[%s] line %d", {ReportArg("a.txt"), ReportArg(12)}, "[a.txt] line 12"},
        {"%05d|%-3s|%x|%%", {ReportArg(42), ReportArg("ab"), ReportArg(255)}, "00042|ab |ff|%"},
        {"value %d", {ReportArg(int64_t(-9000000000LL))}, "value -9000000000"},
        // Fewer arguments than conversions: shown as it stands.
        {"%s and %s", {ReportArg("one")}, "%s and %s"},
        // Wrong kind: a number for %s, a text for %d.
        {"%s", {ReportArg(5)}, "%s"},
        {"%d", {ReportArg("x")}, "%d"},
        // Conversions printf would misuse are never passed on.
        {"%n%p", {ReportArg(1), ReportArg(2)}, "%n%p"},
        // A trail byte equal to '%' is not a conversion ("ｻ%" never occurs
        // in code page 932, but 0x81 0x25 must be skipped as a pair).
        {"\x81\x25%d", {ReportArg(3)}, "\x81\x25" "3"},
        // Extra arguments are ignored, as printf does.
        {"plain", {ReportArg(1)}, "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_message(c.format, c.args), c.expected) << c.format;
}
