// The writer library and the reader: every file reads back to the model it
// was written from, the byte layout is the one the runtime expects, and
// damaged files are refused with a numbered error instead of being read
// past their end.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/byte_reader.h"
#include "base/hash.h"
#include "support/sample_set.h"
#include "format/qbn_reader.h"

namespace qz {
namespace {

using test::sample_set;

// Each reader fills an empty model and must succeed before the comparison, so a refused file stops
// the test at the ASSERT and no half-filled model is compared.
TEST(QbnFormat, EveryFileReadsBackToItsModel) {
    const CompiledSetModel m = sample_set();
    ConfigModel c;
    ASSERT_TRUE(read_config(write_config(m.config), c));
    EXPECT_EQ(c, m.config);
    MessagesModel e;
    ASSERT_TRUE(read_messages(write_messages(m.messages), e));
    EXPECT_EQ(e, m.messages);
    CommandListModel q;
    ASSERT_TRUE(read_command_list(write_command_list(m.commands), q));
    EXPECT_EQ(q, m.commands);
    VarTableModel t;
    ASSERT_TRUE(read_var_table(write_var_table(m.var_table), t));
    EXPECT_EQ(t, m.var_table);
    ScriptListModel s;
    ASSERT_TRUE(read_script_list(write_script_list(m.scripts), s));
    EXPECT_EQ(s, m.scripts);
    VariableDefsModel v;
    // The variable reader takes the set's highest variable number as a limit. ValueErrorsOfTheSet
    // shows that a limit which is too low makes the same call fail.
    ASSERT_TRUE(read_variable_defs(write_variable_defs(m.variables), v, m.var_table.highest_variable));
    EXPECT_EQ(v, m.variables);
    LabelsModel l;
    ASSERT_TRUE(read_labels(write_labels(m.labels), l));
    EXPECT_EQ(l, m.labels);
    for (const auto& [n, body] : m.bodies) {
        ScriptBodyModel b;
        const auto bytes = write_script_body(body);
        ASSERT_TRUE(read_script_body(bytes, b)) << n;
        EXPECT_EQ(b, body);
        // Bodies are also written a second time from the model just read. Equal bytes show that
        // the reader keeps everything the writer needs, which comparing two models cannot show for
        // a field the model lacks.
        EXPECT_EQ(write_script_body(b), bytes);
    }
}

TEST(QbnFormat, WriteCompiledSetWritesTheQzbinFolder) {
    const auto dir = std::filesystem::temp_directory_path() / "qz_qbn_write_set";
    // Files left by an earlier run would satisfy the existence checks below, and a failed ASSERT
    // leaves the function before the clean-up at the end, so the folder is emptied first as well.
    std::filesystem::remove_all(dir);
    const CompiledSetModel m = sample_set();
    std::string error;
    ASSERT_TRUE(write_compiled_set(m, dir, &error)) << error;
    for (const char* f : {"qzcfg.qbn", "qze.qbn", "qzc.qbn", "qzt.qbn", "qzt_list.qbn", "qzv.qbn", "qzl.qbn",
                          "qzt00000.qbn", "qzt00001.qbn"})
        EXPECT_TRUE(std::filesystem::is_regular_file(dir / "qzbin" / f)) << f;
    std::ifstream in(dir / "qzbin" / "qzl.qbn", std::ios::binary);
    // The label file is read in binary mode, so no newline conversion alters it, and must equal
    // the in-memory writer's output. The other files are checked here only for their presence.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes, write_labels(m.labels));
    std::filesystem::remove_all(dir);
}

TEST(QbnFormat, ConfigLayout) {
    ConfigModel c;
    c.screen_width = 1280;
    c.screen_height = 720;
    c.frame_thread_mode = 1;
    // The last title byte is 0x5C, the value of a backslash. The title has to reach the file byte
    // for byte, with no escaping or conversion.
    c.title = "T\x83\x5C";
    const auto b = write_config(c);
    // The fixed part takes 78 bytes and the title follows with no terminator. Its length stands in
    // the 16-bit field at offset 76, so "T" and two more bytes give 81 in all.
    ASSERT_EQ(b.size(), 78u + 3);
    EXPECT_EQ(load_le32(&b[16]), 1280u);
    EXPECT_EQ(load_le32(&b[20]), 720u);
    EXPECT_EQ(b[28], 1);  // image order starts at 28
    EXPECT_EQ(b[36], 1);  // sound order at 36
    EXPECT_EQ(load_le32(&b[40]), 1u);
    EXPECT_EQ(load_le16(&b[76]), 3u);
    EXPECT_EQ(std::memcmp(&b[78], "T\x83\x5C", 3), 0);
}

TEST(QbnFormat, ConfigRules) {
    // The columns of a case are width, height, frame thread mode, title length and expected error.
    // The cases sit on the edges of the rules: 0 x 0 is accepted as a pair while 800 x 0 is not,
    // height 16 passes and 15 fails, side 8192 passes and 8193 fails, and a title of 128 bytes
    // passes while 129 gives its own error number.
    struct Case {
        int32_t w, h;
        uint32_t ftm;
        size_t title;
        int error;
    } cases[] = {
        {0, 0, 0, 5, 0},          {128, 16, 1, 5, 0},     {8192, 8192, 0, 128, 0}, {100, 600, 0, 5, 901020},
        {800, 0, 0, 5, 901020},   {800, 15, 0, 5, 901020}, {8193, 600, 0, 5, 901020}, {800, 600, 2, 5, 901020},
        {800, 600, 0, 129, 901000},
    };
    for (const auto& k : cases) {
        ConfigModel c;
        c.screen_width = k.w, c.screen_height = k.h, c.frame_thread_mode = k.ftm, c.title.assign(k.title, 'x');
        EXPECT_EQ(check_config(c).error, k.error) << k.w << 'x' << k.h << " ftm " << k.ftm << " title " << k.title;
    }
}

TEST(QbnFormat, LabelsAreBucketedByTheTopByteOfTheirHash) {
    LabelsModel l;
    // With 300 labels and 256 possible top bytes, at least one bucket must hold several labels.
    // The hashes are not computed here; finalize_labels has to fill them in and put the labels in
    // order.
    for (int i = 0; i < 300; ++i) l.labels.push_back({"label" + std::to_string(i), 0, uint32_t(i), 0, 0, 0});
    finalize_labels(l);
    // Only the top byte has to ascend. The order of labels inside one bucket is left open, so code
    // that searches a bucket must not count on sorted full hashes.
    for (size_t k = 1; k < l.labels.size(); ++k) EXPECT_LE(l.labels[k - 1].hash >> 24, l.labels[k].hash >> 24);
    for (size_t k = 0; k < l.labels.size(); ++k) {
        const uint32_t b = l.labels[k].hash >> 24;
        EXPECT_EQ(l.labels[k].hash, murmur_hash2(l.labels[k].name));
        EXPECT_LE(l.bucket_starts[b], k);
        // A bucket's start may not lie behind any of its labels, and the label just before the
        // start must belong to another bucket. A start of 0 has no label before it, so the guard
        // keeps the index from wrapping below zero.
        if (b > 0 && l.bucket_starts[b] > 0) {
            EXPECT_NE(l.labels[l.bucket_starts[b] - 1].hash >> 24, b);
        }
    }
    EXPECT_EQ(l.bucket_starts[0], 0u);
    // Each record is 13 bytes plus its name.
    const auto bytes = write_labels(l);
    size_t names = 0;
    for (const auto& x : l.labels) names += x.name.size();
    // The 12 bytes are the header with the label count at offset 8, and the 1024 bytes are 256
    // bucket starts of four bytes each.
    EXPECT_EQ(bytes.size(), 12 + 1024 + 13 * l.labels.size() + names);
}

TEST(QbnFormat, BodySectionsAreScrambledWithTheScriptKey) {
    const auto key = script_key();
    const uint32_t crc = crc32(kScriptKeyText.data(), kScriptKeyText.size());
    // The key is the CRC-32 of the key text with its highest byte first, the reverse of the
    // little-endian order used for numbers in these files.
    EXPECT_EQ(key[0], uint8_t(crc >> 24));
    EXPECT_EQ(key[3], uint8_t(crc));
    ScriptBodyModel b;
    InstructionModel ins;
    ins.opcode = 7;
    ins.param_count = 3;
    b.add_argument(ins, 5, 1, {'B', 1, 0, 9});
    // The instruction is copied into the body only after add_argument has attached its record.
    // Copied earlier, it would be written with no argument records.
    b.instructions = {ins};
    b.lines = {42};
    const auto bytes = write_script_body(b);
    // The sum follows the file order: a 32-byte header, one 4-byte instruction, one 12-byte
    // argument record, 4 bytes of expression data and one 4-byte line number. The header itself is
    // not scrambled, which is why its sizes can be read directly below.
    ASSERT_EQ(bytes.size(), 32u + 4 + 12 + 4 + 4);
    EXPECT_EQ(load_le32(&bytes[8]), 1u);
    EXPECT_EQ(load_le32(&bytes[12]), 4u);
    EXPECT_EQ(load_le32(&bytes[16]), 12u);
    EXPECT_EQ(load_le32(&bytes[20]), 4u);
    EXPECT_EQ(load_le32(&bytes[24]), 4u);
    // Each section is keyed from its own start.
    EXPECT_EQ(bytes[32] ^ key[0], 7);
    EXPECT_EQ(bytes[33] ^ key[1], 1);  // argument-record count
    EXPECT_EQ(bytes[34] ^ key[2], 3);
    EXPECT_EQ(bytes[36] ^ key[0], 5);       // argument id
    EXPECT_EQ(bytes[48] ^ key[0], 'B');     // expression data
    EXPECT_EQ(bytes[52] ^ key[0], 42);      // line table
}

// Every prefix of a valid file is refused as damaged (104010): no file of
// the set ends with optional bytes, so a cut always loses a needed field.
TEST(QbnFormat, TruncatedFilesAreRefused) {
    const auto files = test::set_files(sample_set());
    for (const auto& [name, bytes] : files) {
        // The loop starts at 0, so the empty file is tried too, and stops one byte short of the
        // full length, which would be valid.
        for (size_t n = 0; n < bytes.size(); ++n) {
            const Bytes cut(bytes.data(), n);
            ReadStatus st;
            if (name == kConfigFileName) {
                ConfigModel m;
                st = read_config(cut, m);
            } else if (name == kMessagesFileName) {
                MessagesModel m;
                st = read_messages(cut, m);
            } else if (name == kCommandsFileName) {
                CommandListModel m;
                st = read_command_list(cut, m);
            } else if (name == kVarTableFileName) {
                VarTableModel m;
                st = read_var_table(cut, m);
            } else if (name == kScriptListFileName) {
                ScriptListModel m;
                st = read_script_list(cut, m);
            } else if (name == kVariablesFileName) {
                VariableDefsModel m;
                st = read_variable_defs(cut, m);
            } else if (name == kLabelsFileName) {
                LabelsModel m;
                st = read_labels(cut, m);
            } else {
                // Names that match none of the constants belong to script bodies, whose file names
                // carry the script number.
                ScriptBodyModel m;
                st = read_script_body(cut, m);
            }
            EXPECT_EQ(st.error, 104010) << name << " cut to " << n;
        }
    }
}

TEST(QbnFormat, InconsistentCountsAndOffsetsAreRefused) {
    // The patch works on finished bytes, which suits the header because it is stored in plain
    // form. The sections are scrambled, so faults inside their records are put into the model
    // before it is written.
    auto body_status = [](const ScriptBodyModel& b, auto patch) {
        auto bytes = write_script_body(b);
        patch(bytes);
        ScriptBodyModel out;
        return read_script_body(bytes, out);
    };
    ScriptBodyModel b = sample_set().bodies[0];
    auto set32 = [](std::vector<uint8_t>& v, size_t at, uint32_t x) { store_le32(&v[at], x); };
    // Instruction count beyond its section; section sizes beyond the file,
    // including sizes that wrap a 32-bit sum.
    EXPECT_EQ(body_status(b, [&](auto& v) { set32(v, 8, 5); }).error, 104010);
    EXPECT_EQ(body_status(b, [&](auto& v) { set32(v, 8, 0xFFFFFFFF); }).error, 104010);
    // In 32 bits, 0xFFFFFFF0 plus the 32 header bytes gives 16, which would look like a position
    // inside the file.
    EXPECT_EQ(body_status(b, [&](auto& v) { set32(v, 20, 0xFFFFFFF0); }).error, 104010);
    EXPECT_EQ(body_status(b, [&](auto& v) {
                  // The two sizes add up to exactly 2^32, which is 0 in 32-bit arithmetic, so a
                  // wrapped total would seem to fit.
                  set32(v, 12, 0x80000000);
                  set32(v, 16, 0x80000000);
              }).error,
              104010);
    // An argument record past the argument section; an expression past
    // the expression data; a line table shorter than the instructions.
    ScriptBodyModel many = b;
    many.instructions[0].args.resize(3);
    {
        auto bytes = write_script_body(many);
        // Shrink S2 by one record and move nothing: the records of the last
        // instruction now run past the section.
        const uint32_t s2 = load_le32(&bytes[16]);
        store_le32(&bytes[16], s2 - 12);
        // The 12 bytes taken from the argument section are given to the expression section. The
        // sizes still add up to the file length, so only the check on argument records can refuse
        // this file.
        store_le32(&bytes[20], load_le32(&bytes[20]) + 12);
        ScriptBodyModel out;
        EXPECT_EQ(read_script_body(bytes, out).error, 104010);
    }
    ScriptBodyModel far = b;
    // This expression starts exactly where the data ends, so even one byte of length lies outside.
    far.instructions[3].args[0].offset = uint32_t(far.expr_data.size());
    ScriptBodyModel out;
    EXPECT_EQ(read_script_body(write_script_body(far), out).error, 104010);
    far = b;
    // A 32-bit sum of offset and length can wrap: 16 plus 0xFFFFFFF0 is 0.
    far.instructions[3].args[0].length = 0xFFFFFFF0u;
    EXPECT_EQ(read_script_body(write_script_body(far), out).error, 104010);
    ScriptBodyModel short_lines = b;
    short_lines.lines.pop_back();
    EXPECT_EQ(read_script_body(write_script_body(short_lines), out).error, 104010);

    // Counts that the file cannot hold.
    auto msgs = write_messages(sample_set().messages);
    store_le32(&msgs[8], 257);
    MessagesModel mm;
    EXPECT_EQ(read_messages(msgs, mm).error, 104010);
    auto labels = write_labels(sample_set().labels);
    // 0x40000000 times four is 2^32, so a size computed in 32 bits could shrink to nothing and
    // hide the excess.
    store_le32(&labels[8], 0x40000000);
    LabelsModel lm;
    EXPECT_EQ(read_labels(labels, lm).error, 104010);
    // A variable record with nine dimensions or an unknown type.
    VariableDefsModel vm = sample_set().variables;
    // Every dimension is 1, so the element count stays small and the number of dimensions is the
    // only thing wrong.
    vm.records[0].dims.assign(9, 1);
    VariableDefsModel vout;
    EXPECT_EQ(read_variable_defs(write_variable_defs(vm), vout).error, 104010);
    vm = sample_set().variables;
    vm.records[0].type = 4;
    EXPECT_EQ(read_variable_defs(write_variable_defs(vm), vout).error, 104010);
}

TEST(QbnFormat, ValueErrorsOfTheSet) {
    VarTableModel t;
    t.version = 480;
    VarTableModel tout;
    EXPECT_EQ(read_var_table(write_var_table(t), tout).error, 105000);
    ScriptListModel s;
    // Two scripts numbered 0 and 3: the second number exceeds the count of 2 and is refused.
    s.scripts = {{0, "a", {}, 0}, {3, "b", {}, 0}};
    ScriptListModel sout;
    EXPECT_EQ(read_script_list(write_script_list(s), sout).error, 901030);
    s.scripts[1].number = 2;  // equal to the count: accepted
    EXPECT_TRUE(read_script_list(write_script_list(s), sout));
    VariableDefsModel v = sample_set().variables;
    VariableDefsModel vout;
    // With the same bytes, a limit of 1001 is refused and 1002 is accepted, so the limit itself is
    // still allowed.
    EXPECT_EQ(read_variable_defs(write_variable_defs(v), vout, 1001).error, 900070);
    EXPECT_TRUE(read_variable_defs(write_variable_defs(v), vout, 1002));
}

TEST(QbnFormat, DecodeExpression) {
    ExprBuilder e;
    e.push_int(300).push_text("ab").op('+');
    std::vector<ExprRecord> recs;
    ASSERT_TRUE(decode_expression(e.bytes(), recs));
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].op, 'W');
    // The payload of a text record includes its two quotation marks, so "ab" takes four bytes.
    EXPECT_EQ(recs[1].payload.size(), 4u);
    auto cut = e.bytes();
    // A record is a letter, a 16-bit length and the payload. Dropping two bytes leaves the final
    // record incomplete, and the decoder must report that instead of returning the records before
    // it as a success.
    cut.pop_back();
    cut.pop_back();
    EXPECT_FALSE(decode_expression(cut, recs));
}

}  // namespace
}  // namespace qz
