/*
 * Computes the lookup tables and gradient corner colours used in drawing glyphs, and maps
 * Shift-JIS characters to Unicode. Each table is built on the first call of its function and kept
 * in a local static, which C++ initialises once even when threads race.
 */
#include "text/text_tables.h"

#include <iconv.h>

#include <memory>
#include <vector>

namespace qz {

// Byte 0x0F has four 0 bits in its high half and none in its low half, so its entry is 4 * 256 =
// 1024. Four rows of 0x00 add up to 4 * 1028 = 4112, or 16 * 256 + 16: a half reaches 16 at most
// and cannot carry into the other.
const std::array<uint16_t, 256>& nibble_ink_table() {
    static const std::array<uint16_t, 256> table = [] {
        std::array<uint16_t, 256> t{};
        for (int b = 0; b < 256; ++b) {
            int high = 0, low = 0;
            for (int bit = 7; bit >= 4; --bit) high += ((b >> bit) & 1) == 0;
            for (int bit = 3; bit >= 0; --bit) low += ((b >> bit) & 1) == 0;
            t[size_t(b)] = uint16_t(high * 256 + low);
        }
        return t;
    }();
    return table;
}

const std::array<uint8_t, 32>& coverage_alpha_table() {
    static const std::array<uint8_t, 32> table = [] {
        std::array<uint8_t, 32> t{};
        // 14 ink pixels give 252 and 15 would give 270, so counts from 15 up are fully opaque.
        for (int c = 0; c < 32; ++c) t[size_t(c)] = uint8_t(std::min(18 * c, 255));
        return t;
    }();
    return table;
}

namespace {

enum Corner : uint8_t { C1, C2, MID };

// Corners top-left, top-right, bottom-left, bottom-right of modes 0..8.
constexpr Corner kModeCorners[9][4] = {
    {C1, C1, C1, C1},   {C1, C1, C2, C2},   {C2, C2, C1, C1},   {C1, C2, C1, C2},   {C2, C1, C2, C1},
    {C1, MID, MID, C2}, {MID, C1, C2, MID}, {C2, MID, MID, C1}, {MID, C2, C1, MID},
};

// The mode used in place of modes 1..8 for directions 1, 2 and 3.
constexpr uint8_t kTurnedMode[3][8] = {
    {3, 4, 2, 1, 8, 5, 6, 7},
    {2, 1, 4, 3, 7, 8, 5, 6},
    {4, 3, 1, 2, 6, 7, 8, 5},
};

}  // namespace

CornerColours corner_colours(int32_t colour1, int32_t colour2, int32_t mode, int32_t direction) {
    const uint32_t c1 = uint32_t(colour1) & 0xFFFFFF;
    // The test for -1 has to look at the unmasked value, since masking would turn -1 into white.
    const uint32_t c2 = colour2 == -1 ? c1 : uint32_t(colour2) & 0xFFFFFF;
    // The middle colour, per channel c1 + (c2 - c1) / 2 with the division
    // truncated toward zero.
    uint32_t mid = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        // From 255 to 0 the middle is 255 - 127 = 128, but from 0 to 255 it is 127, so swapping
        // the colours can shift it by one.
        const int a = int((c1 >> shift) & 0xFF), b = int((c2 >> shift) & 0xFF);
        mid |= uint32_t(a + (b - a) / 2) << shift;
    }
    // Brought into range before it serves as an index into the corner table.
    if (mode < 0 || mode > 8) mode = 0;
    // Mode 0 has one colour and needs no turning. For direction 1, mode 1 (colour 1 above colour
    // 2) becomes mode 3 (colour 1 left of colour 2).
    if (direction >= 1 && direction <= 3 && mode >= 1) mode = kTurnedMode[direction - 1][mode - 1];
    auto pick = [&](Corner c) { return c == C1 ? c1 : c == C2 ? c2 : mid; };
    const Corner* k = kModeCorners[mode];
    return {pick(k[0]), pick(k[1]), pick(k[2]), pick(k[3])};
}

namespace {

// Code points of every one- and two-byte CP932 character, indexed by
// first * 256 + second (second 0 for one-byte characters). CP932 maps into
// the basic multilingual plane, so 16 bits hold every code point.
std::unique_ptr<std::vector<uint16_t>> build_cp932_map() {
    // Entries start as 0, which stands for bytes that name no character.
    auto map = std::make_unique<std::vector<uint16_t>>(65536, 0);
    // Naming the byte order keeps iconv from putting a byte order mark before the character.
    iconv_t cd = iconv_open("UTF-32LE", "CP932");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // Without the table, ASCII still works.
        for (int b = 0x20; b < 0x7F; ++b) (*map)[size_t(b) * 256] = uint16_t(b);
        return map;
    }
    auto convert = [&](const char* in, size_t len) -> uint32_t {
        // Resets the converter's state, so a failed conversion cannot affect the next one.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char* src = const_cast<char*>(in);
        size_t src_left = len;
        unsigned char out[8];
        char* dst = reinterpret_cast<char*>(out);
        size_t dst_left = sizeof out;
        // Accepts only input that was used up completely and gave exactly one 4-byte code point.
        if (iconv(cd, &src, &src_left, &dst, &dst_left) == size_t(-1) || src_left != 0 || dst_left != 4) return 0;
        return uint32_t(out[0]) | uint32_t(out[1]) << 8 | uint32_t(out[2]) << 16 | uint32_t(out[3]) << 24;
    };
    for (int b = 0; b < 256; ++b) {
        // A lead byte is no character by itself; its pairs are filled in by the loop below.
        if (is_sjis_lead(uint8_t(b))) continue;
        const char c = char(b);
        const uint32_t u = convert(&c, 1);
        if (u <= 0xFFFF) (*map)[size_t(b) * 256] = uint16_t(u);
    }
    for (int lead = 0x81; lead <= 0xFC; ++lead) {
        if (!is_sjis_lead(uint8_t(lead))) continue;
        for (int trail = 0x40; trail <= 0xFC; ++trail) {
            // 0x7F lies inside the range of trail bytes but is not one of them.
            if (trail == 0x7F) continue;
            const char pair[2] = {char(lead), char(trail)};
            const uint32_t u = convert(pair, 2);
            if (u <= 0xFFFF) (*map)[size_t(lead) * 256 + size_t(trail)] = uint16_t(u);
        }
    }
    iconv_close(cd);
    return map;
}

}  // namespace

uint32_t sjis_char_to_unicode(uint8_t first, uint8_t second) {
    static const std::unique_ptr<std::vector<uint16_t>> map = build_cp932_map();
    // For a one-byte character the second byte is ignored: 0x41 looks up index 0x4100 whatever
    // follows it, while the pair 0x82 0xA0 looks up 0x82A0.
    const size_t index = is_sjis_lead(first) ? size_t(first) * 256 + second : size_t(first) * 256;
    return (*map)[index];
}

}  // namespace qz
