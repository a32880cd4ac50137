// A compiled set written by a second, minimal writer made straight from the
// file tables (its own byte packing, CRC-32, key scrambling and label
// hash; nothing shared with the writer library) loads correctly.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "script/loader.h"
#include "format/qbn_constants.h"
#include "support/test_support.h"

namespace qz {
namespace {

// Every method appends at the end and returns the object, so a chain of calls lists the fields in
// file order. The wider numbers are all split down to u8, which makes the output little-endian on
// any host: u16(0x1234) appends 0x34, then 0x12.
struct Bytes {
    std::vector<uint8_t> v;
    Bytes& u8(unsigned x) {
        v.push_back(uint8_t(x));
        return *this;
    }
    Bytes& u16(unsigned x) { return u8(x & 0xFF).u8(x >> 8 & 0xFF); }
    Bytes& u32(uint32_t x) { return u16(x & 0xFFFF).u16(x >> 16); }
    // The value becomes unsigned before it is shifted, so a negative number is stored in two's
    // complement. For -9 the first byte is 0xF7 and the other seven are 0xFF.
    Bytes& i64(int64_t x) { return u32(uint32_t(uint64_t(x))).u32(uint32_t(uint64_t(x) >> 32)); }
    Bytes& str(const std::string& s) {
        v.insert(v.end(), s.begin(), s.end());
        return *this;
    }
    Bytes& cstr(const std::string& s) { return str(s).u8(0); }
    Bytes& zeros(size_t n) {
        v.insert(v.end(), n, 0);
        return *this;
    }
    Bytes& add(const Bytes& b) {
        v.insert(v.end(), b.v.begin(), b.v.end());
        return *this;
    }
};

uint32_t crc32_bitwise(const std::string& s) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char ch : s) {
        c ^= ch;
        // The term 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

uint32_t murmur2(const std::string& s) {
    const uint32_t m = 0x5bd1e995u;
    uint32_t h = 0 ^ uint32_t(s.size());
    size_t i = 0, n = s.size();
    for (; n - i >= 4; i += 4) {
        // The casts to uint8_t stop characters above 0x7F from spreading sign bits over the whole
        // word. The top byte is widened to uint32_t first, because shifting it by 24 as an int
        // could overflow.
        uint32_t k = uint8_t(s[i]) | uint8_t(s[i + 1]) << 8 | uint8_t(s[i + 2]) << 16 | uint32_t(uint8_t(s[i + 3])) << 24;
        k *= m;
        k ^= k >> 24;
        k *= m;
        h = h * m ^ k;
    }
    // The cases fall through so that one to three leftover bytes are mixed in and multiplied once.
    // "there" has one block and one leftover byte; "SYSTEM_START" has three blocks and none, so it
    // skips the switch.
    switch (n - i) {
    case 3: h ^= uint32_t(uint8_t(s[i + 2])) << 16; [[fallthrough]];
    case 2: h ^= uint32_t(uint8_t(s[i + 1])) << 8; [[fallthrough]];
    case 1: h ^= uint8_t(s[i]); h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

void scramble(std::vector<uint8_t>& sec) {
    const uint32_t crc = crc32_bitwise(std::string(kScriptKeyText));
    const uint8_t key[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    // The key position is the index within the section, so each section must be passed on its own;
    // joined sections would get the wrong key bytes wherever a length is not a multiple of four.
    for (size_t i = 0; i < sec.size(); ++i) sec[i] ^= key[i % 4];
}

std::map<std::string, std::vector<uint8_t>> independent_set() {
    std::map<std::string, std::vector<uint8_t>> f;
    // The file names contain backslashes because the test's file reader looks up the loader's
    // request by exact match. Most of the nine numbers before the title differ, so a field read
    // from a wrong offset shows up; the 7 must arrive in stored_values[2].
    f["qzbin\\qzcfg.qbn"] = Bytes()
                                .zeros(16)
                                .u32(640).u32(480).u32(1)
                                .u8(2).u8(1).u8(0).u8(0).u8(0).zeros(3)
                                .u8(2).u8(1).zeros(2)
                                .u32(1).u32(1).u32(0).u32(3).u32(4).u32(5).u32(6).u32(7).u32(0)
                                .u16(4).str("Demo")
                                .v;
    f["qzbin\\qze.qbn"] = Bytes().zeros(8).u32(2).u32(0).u32(5).cstr("five").u32(6).cstr("six").v;
    Bytes qzc;
    qzc.zeros(8).u32(44).u32(0);
    // These 43 fillers without arguments push JUMP to index 43, the opcode that the script body
    // uses below.
    for (int i = 0; i < 43; ++i) qzc.cstr("C" + std::to_string(i)).u8(0);
    qzc.cstr("JUMP").u8(1).cstr("to").u8(1).u8(0);
    for (int i = 0; i < 37; ++i) qzc.cstr("E" + std::to_string(i));
    // The key table maps every value to itself, so entry 200 must read back as 200.
    for (int i = 0; i < 256; ++i) qzc.u8(i);
    f["qzbin\\qzc.qbn"] = qzc.v;
    f["qzbin\\qzt.qbn"] = Bytes().u32(0).u32(481).u32(1003).u32(9).v;
    // The name length of 6 counts the zero byte after "a.qzs", and the loaded name keeps that
    // byte.
    f["qzbin\\qzt_list.qbn"] = Bytes().zeros(8).u32(1).u32(0).u32(6).str("a.qzs").u8(0).zeros(16).u32(99).v;
    // The byte before the optional 32-bit sizes gives their number: 0 in the first record, 2 in
    // the second, where 3 and 4 follow. The 64-bit value comes after them.
    f["qzbin\\qzv.qbn"] = Bytes()
                              .zeros(8)
                              .u16(2)
                              .u8(1).u8(1).u16(0).u16(1000).u8(1).u8(0).i64(-9)
                              .u8(2).u8(1).u16(0).u16(1001).u8(1).u8(2).u32(3).u32(4).i64(5)
                              .v;
    // Labels: two names, bucketed by the top byte of their hash.
    std::vector<std::pair<std::string, uint32_t>> labels = {{"SYSTEM_START", 0}, {"there", 1}};
    std::sort(labels.begin(), labels.end(),
              [](const auto& a, const auto& b) { return (murmur2(a.first) >> 24) < (murmur2(b.first) >> 24); });
    Bytes qzl;
    qzl.zeros(8).u32(2);
    for (uint32_t b = 0; b < 256; ++b) {
        // A bucket starts at the first label whose top byte is not below it. An empty bucket
        // therefore points to the next label in order, or to the label count when none is left.
        uint32_t start = 0;
        while (start < labels.size() && (murmur2(labels[start].first) >> 24) < b) ++start;
        qzl.u32(b == 0 ? 0 : start);
    }
    for (const auto& [name, ins] : labels)
        qzl.u8(uint8_t(name.size())).str(name).u32(murmur2(name)).u32(ins).u16(0).u8(0).u8(0);
    f["qzbin\\qzl.qbn"] = qzl.v;

    // Body: NOP (opcode 0), JUMP "there" (text record 'M'), NOP.
    Bytes expr;
    // The length 7 covers the five letters and both quotation marks, so the whole record takes 10
    // bytes.
    expr.u8('M').u16(7).u8('"').str("there").u8('"');
    Bytes s1, s2, s4;
    // Each instruction takes four bytes: opcode, number of argument records, parameter count and a
    // zero. Only the JUMP in the middle has an argument record.
    s1.u8(0).u8(0).u8(0).u8(0).u8(43).u8(1).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0);
    // The record holds the expression's length, 10, before its offset, 0.
    s2.u8(0).u8(0).u8(3).u8(0).u32(uint32_t(expr.v.size())).u32(0);
    s4.u32(100).u32(101).u32(102);
    std::vector<uint8_t> a = s1.v, b = s2.v, c = expr.v, d = s4.v;
    scramble(a), scramble(b), scramble(c), scramble(d);
    Bytes body;
    body.zeros(8).u32(3).u32(uint32_t(a.size())).u32(uint32_t(b.size())).u32(uint32_t(c.size()))
        .u32(uint32_t(d.size())).u32(0);
    body.v.insert(body.v.end(), a.begin(), a.end());
    body.v.insert(body.v.end(), b.begin(), b.end());
    body.v.insert(body.v.end(), c.begin(), c.end());
    body.v.insert(body.v.end(), d.begin(), d.end());
    f["qzbin\\qzt00000.qbn"] = body.v;
    return f;
}

TEST(IndependentWriter, SetLoads) {
    auto files = independent_set();
    // The reader refers to the local map instead of copying it, so it must be removed before the
    // test returns. A name that is not in the map yields an error number, as a missing file would.
    set_script_file_reader([&files](std::string_view name, std::vector<uint8_t>& out) -> FileReadResult {
        auto it = files.find(std::string(name));
        if (it == files.end()) return {104060, ""};
        out = it->second;
        return {};
    });
    // The script set and the configuration are global, so values left by earlier tests are cleared
    // before loading.
    reset_script_set();
    compiled_config() = CompiledConfig{};
    test::ReportCapture cap;
    ASSERT_EQ(load_compiled_config(), 0);
    ASSERT_EQ(load_script_set(), 0);
    EXPECT_TRUE(cap.reports.empty());

    const CompiledConfig& c = compiled_config();
    EXPECT_EQ(c.screen_width, 640);
    EXPECT_EQ(c.title, "Demo");
    EXPECT_EQ(c.image_ext_order[0], 2);
    EXPECT_EQ(c.sound_ext_order[0], 2);
    EXPECT_EQ(c.frame_thread_mode, 1);
    EXPECT_EQ(c.stored_values[2], 7);
    const ScriptSet& s = script_set();
    ASSERT_EQ(s.messages.size(), 2u);
    EXPECT_EQ(s.messages[1].second, "six");
    ASSERT_EQ(s.commands.size(), 44u);
    EXPECT_EQ(s.commands[43].name, "JUMP");
    EXPECT_EQ(s.commands[43].args[0].kind, 1);
    EXPECT_EQ(s.errno_texts[36], "E36");
    EXPECT_EQ(s.key_table[200], 200);
    EXPECT_EQ(s.highest_variable, 1003);
    ASSERT_EQ(s.scripts.size(), 1u);
    EXPECT_EQ(s.scripts[0].name, std::string("a.qzs\0", 6));
    EXPECT_EQ(s.scripts[0].value, 99u);
    EXPECT_EQ(find_label("there") >= 0, true);
    EXPECT_EQ(find_label("SYSTEM_START") >= 0, true);
    ScriptBody* b = loaded_script_body(0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->instruction_count, 3u);
    EXPECT_EQ(b->opcodes[1], 43);
    EXPECT_EQ(b->lines[2], 102);
    // Loading replaces the length of the jump's argument with a flag plus the label's index. That
    // index depends on the hash order, so it is looked up here and not written as a number.
    EXPECT_EQ(b->args_of(1)[0].length, kResolvedJumpFlag + uint32_t(find_label("there")));
    set_script_file_reader(nullptr);
    reset_script_set();
}

}  // namespace
}  // namespace qz
