/*
 * Builds pack archives, damages some of them at chosen offsets, indexes them and compares what is
 * read back. A read goes through probe_pack, which fills a FileRequest from the index, and
 * load_request, which returns a copy, inflated and repaired where needed; failures show as a
 * result code and a report number. The index is shared state that keeps its archives open, so a
 * test that rewrites an archive must build the index again, and it clears the reports between
 * cases. The last tests append an archive to a program file, where a trailer at the end of the
 * file leads to it and the archives in the folder are left out.
 */
#include <atomic>
#include <thread>

#include "base/byte_reader.h"
#include "base/hash.h"
#include "storage/pack_writer.h"
#include "storage_test_util.h"

using namespace qz;
using namespace qz::test;

namespace {

class PackTest : public StorageTest {
protected:
    void put_raw(const std::string& rel, const RawArchive& a) { write_file(root / rel, a.bytes); }
    void put_pack(const std::string& rel, const std::vector<std::pair<std::string, std::string>>& entries) {
        std::vector<RawEntry> raw;
        // The flags after the bytes are compress and repair: these entries are stored as they are,
        // with repair data and kind 0.
        for (const auto& [n, t] : entries) raw.push_back({n, bytes_of(t), false, true, 0});
        put_raw(rel, build_raw_archive(raw));
    }
    // Gives 0 when the index is ready and -1 when the build was refused.
    int index() { return load_pack_index(root.string(), ""); }
};

TEST_F(PackTest, ReadsArchivesOfBothWriters) {
    // Covers the edges: empty entries stored and compressed, a name whose double-byte character
    // ends in a backslash byte, and a name of 255 bytes, the most a one-byte length can say.
    // Repair data is present on some entries and absent on others.
    std::vector<RawEntry> raw = {
        {"a.txt", bytes_of("hello"), false, true, 0},
        {"cg\\bg01.png", sample_bytes(5000, 2), true, true, KIND_PNG},
        {"empty.dat", {}, false, true, 0},
        {"empty.z", {}, true, false, 0},
        {"se\\\x95\x5C.wav", sample_bytes(3000, 3), false, false, KIND_WAV},
        {std::string(255, 'n'), bytes_of("long name"), true, true, 0},
    };
    put_raw("indep.qpf", build_raw_archive(raw));

    std::vector<PackInput> ours;
    for (const RawEntry& e : raw) {
        PackInput p;
        // The prefix keeps these names apart from those of indep.qpf, as duplicates would be
        // refused. It adds 5 bytes, so the 255-byte name would grow to 260; cut at 200 it becomes
        // 205.
        p.name = "ours\\" + e.name.substr(0, 200);
        p.bytes = e.data;
        p.compression = e.compress ? 1 : 0;
        ours.push_back(std::move(p));
    }
    std::string error;
    ASSERT_TRUE(write_pack_archive((root / "ours.qpf").string(), ours, PackWriteOptions{}, error)) << error;
    ASSERT_EQ(index(), 0) << ::testing::PrintToString(report_numbers());
    // Six entries from each archive and no name in common: 12.
    EXPECT_EQ(pack_index_size(), 2 * raw.size());

    for (const RawEntry& e : raw) {
        for (const std::string& name : {e.name, "ours\\" + e.name.substr(0, 200)}) {
            FileRequest r;
            ASSERT_EQ(probe_pack(r, name), SOURCE_PACK) << name;
            if (name == e.name) {
                EXPECT_EQ(r.kind, e.kind);
            }
            ASSERT_EQ(load_request(r, name), 0) << name;
            EXPECT_EQ(std::vector<uint8_t>(r.data, r.data + r.size), e.data) << name;
            release_request_data(r);
        }
    }
    // The runtime's writer derives the kind from the name.
    FileRequest r;
    ASSERT_EQ(probe_pack(r, "ours\\cg\\bg01.png"), SOURCE_PACK);
    EXPECT_EQ(r.kind, KIND_PNG);
    EXPECT_TRUE(report_numbers().empty());
}

TEST_F(PackTest, LookupUsesExactBytesThenComparesIgnoringCase) {
    put_pack("data.qpf", {{"QZBIN\\QZC.QBN", "upper"}, {"cg\\a.png", "lower"}});
    ASSERT_EQ(index(), 0);
    FileRequest r;
    EXPECT_EQ(probe_pack(r, "qzbin\\qzc.qbn"), 0);  // different bytes, different hash
    EXPECT_EQ(probe_pack(r, "QZBIN\\QZC.QBN"), SOURCE_PACK);
    EXPECT_EQ(probe_pack(r, "cg\\a.png"), SOURCE_PACK);
    EXPECT_EQ(probe_pack(r, "CG\\A.PNG"), 0);
    // QZBIN\QZC.QBN does not mark a packed installation; the entry in the next test does.
    EXPECT_FALSE(packed_installation());
}

TEST_F(PackTest, ConfigurationEntryMarksPackedInstallation) {
    put_pack("data.qpf", {{"qzbin\\qzcfg.qbn", "cfg"}});
    ASSERT_EQ(index(), 0);
    EXPECT_TRUE(packed_installation());
    // The two flags are separate: a pack in the folder can mark the installation as packed while
    // the program file carries no data.
    EXPECT_FALSE(runtime_state().data_in_program_file);
}

TEST_F(PackTest, VersionsMagicAndDiscovery) {
    put_raw("v234.qpf", build_raw_archive({{"a", bytes_of("234"), false, true, 0}}, 234));
    put_raw("v300.QPF", build_raw_archive({{"b", bytes_of("300"), false, true, 0}}, 300));
    put_raw("PAC/v481.qpf", build_raw_archive({{"c", bytes_of("481"), false, true, 0}}, 481));
    // Files with the right extension that do not begin like an archive are passed over without a
    // report, even one of 2 bytes. An archive that is cut short after its start is refused
    // instead, as the header test further down shows.
    write_file(root / "notapack.qpf", "this is not an archive at all, just text");
    write_file(root / "short.qpf", "QP");
    // These three must stay out: a folder other than pac is not searched, nor is a folder below
    // pac, and data.qpf.bak does not end in .qpf.
    put_pack("other/x.qpf", {{"x", "x"}});
    put_pack("pac/sub/y.qpf", {{"y", "y"}});
    put_pack("data.qpf.bak", {{"z", "z"}});
    ASSERT_EQ(index(), 0);
    EXPECT_TRUE(report_numbers().empty());
    EXPECT_EQ(load_text("a"), "234");
    EXPECT_EQ(load_text("b"), "300");
    EXPECT_EQ(load_text("c"), "481");
    FileRequest r;
    EXPECT_EQ(probe_pack(r, "x"), 0);
    EXPECT_EQ(probe_pack(r, "y"), 0);
    EXPECT_EQ(probe_pack(r, "z"), 0);
    ASSERT_EQ(pack_archive_count(), 3u);
    std::vector<std::string> paths;
    for (size_t i = 0; i < pack_archive_count(); ++i) paths.push_back(pack_archive(i)->display_path);
    EXPECT_EQ(paths, (std::vector<std::string>{".\\v234.qpf", ".\\v300.qpf", ".\\pac\\v481.qpf"}));
}

TEST_F(PackTest, Version233StopsTheStartUp) {
    put_raw("old.qpf", build_raw_archive({{"a", bytes_of("x"), false, true, 0}}, 233));
    // Version 234 is read in the test above, but 233 fails the whole build with a fatal report;
    // the archive is not just skipped.
    EXPECT_EQ(index(), -1);
    ASSERT_EQ(report_numbers(), std::vector<int>{104120});
    EXPECT_EQ(default_reports()[0].args[0].s, ".\\old.qpf");
    EXPECT_TRUE(default_reports()[0].fatal);
}

TEST_F(PackTest, UpdatePacksReplaceEntries) {
    put_pack("data.qpf", {{"a.txt", "base a"}, {"b.txt", "base b"}});
    put_pack("update2.qpf", {{"a.txt", "update2 a"}, {"new.txt", "update2 new"}});
    put_pack("pac/Update1.QPF", {{"b.txt", "update1 b"}, {"a.txt", "update1 a"}});
    put_pack("update3.qpf", {{"b.txt", "update3 b"}});
    ASSERT_EQ(index(), 0) << ::testing::PrintToString(report_numbers());
    // Updates apply in the order update1, update2, update3, although Update1.QPF lies in pac and
    // would come last by folder. So a.txt goes from base to update1 to update2, and b.txt from
    // base to update1 to update3.
    EXPECT_EQ(load_text("a.txt"), "update2 a");
    EXPECT_EQ(load_text("b.txt"), "update3 b");
    EXPECT_EQ(load_text("new.txt"), "update2 new");
    // Replaced entries leave the index.
    EXPECT_EQ(pack_index_size(), 3u);
}

TEST_F(PackTest, ArchiveCutShortAfterIndexBuildReportsDamage) {
    // The index keeps the archive open and mapped; a file cut short in place
    // fails the read (a partial last page reads as zeros, later pages are
    // gone), which is damage, never stale or missing bytes handed out and
    // never the end of the process.
    struct Case {
        const char* what;
        uint8_t compression;
        uint64_t keep;  // bytes left of the archive (0: all but the last 30)
        int result;     // of open_data_file
        int report;
    };
    // Cut to nothing, the entry's stored name is gone too: not found.
    const Case cases[] = {
        {"stored, cut inside the last page", 0, 0, -2, 104100},
        {"stored, cut several pages short", 0, 9000, -2, 104100},
        {"stored, cut to nothing", 0, 1, -1, 104060},
        {"compressed, cut inside the last page", 1, 0, -2, 104100},
        {"compressed, cut several pages short", 1, 9000, -2, 104100},
        {"compressed, cut to nothing", 1, 1, -1, 104060},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PackWriteOptions o;
        // Repair data follows an entry's bytes, so with it a cut of 30 bytes could miss the entry.
        // Without it the cut hits the entry and nothing can be rebuilt.
        o.repair_blocks = false;
        PackInput a;
        a.name = "a.bin";
        a.bytes = sample_bytes(40000, 5);
        a.compression = c.compression;
        std::string error;
        ASSERT_TRUE(write_pack_archive((root / "data.qpf").string(), {a}, o, error)) << error;
        // The index must be built before the cut, because the test is about bytes that vanish
        // under an open mapping.
        ASSERT_EQ(index(), 0);
        clear_default_reports();
        uint64_t size = fs::file_size(root / "data.qpf");
        // keep is one more than the new size, so that 0 is free to mean "all but 30": 1 leaves 0
        // bytes and 9000 leaves 8999.
        fs::resize_file(root / "data.qpf", c.keep == 0 ? size - 30 : c.keep - 1);
        EXPECT_EQ(load_text("a.bin"), "<fail " + std::to_string(c.result) + ">");
        EXPECT_EQ(report_numbers(), std::vector<int>{c.report});
        // Lets go of the shortened file before the next case writes data.qpf anew.
        reset_pack_index();
    }
}

TEST_F(PackTest, ScriptAndSoundThreadsLoadEntriesAtOnce) {
    // Both threads read the same mapping and each inflates with its own
    // state; every copy handed out must be the entry's bytes.
    std::vector<PackInput> in;
    for (int i = 0; i < 6; ++i) {
        PackInput p;
        p.name = "e" + std::to_string(i);
        // The sizes run from 5000 to 40000 and no two are equal, so a mixed-up entry shows in
        // r.size already.
        p.bytes = sample_bytes(5000 + size_t(i) * 7000, uint32_t(i + 1));
        p.compression = i % 2;
        in.push_back(std::move(p));
    }
    std::string error;
    ASSERT_TRUE(write_pack_archive((root / "data.qpf").string(), in, PackWriteOptions{}, error)) << error;
    ASSERT_EQ(index(), 0);
    std::atomic<int> wrong{0};
    auto load_all = [&](int start) {
        for (int round = 0; round < 50; ++round) {
            for (int k = 0; k < 6; ++k) {
                // The sound thread starts at e3 and this one at e0. At equal pace one of them
                // inflates (odd numbers are compressed) while the other copies a stored entry.
                const PackInput& p = in[size_t((k + start) % 6)];
                FileRequest r;
                if (probe_sources(r, p.name, false) != SOURCE_PACK || load_request(r, p.name) != 0) {
                    ++wrong;
                    continue;
                }
                if (size_t(r.size) != p.bytes.size() || std::memcmp(r.data, p.bytes.data(), p.bytes.size()) != 0)
                    ++wrong;
                release_request_data(r);
            }
        }
    };
    std::thread sound(load_all, 3);
    load_all(0);
    sound.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(report_numbers().empty());
}

// Descriptors this process has open.
size_t open_descriptors() {
    size_t n = 0;
    // The iterator's own descriptor is counted as well. Callers compare two counts, so it cancels
    // out.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST_F(PackTest, ArchivesStayOpenUntilTheIndexIsResetOrRebuilt) {
    put_pack("data.qpf", {{"a.txt", "a"}});
    put_pack("pac/more.qpf", {{"b.txt", "b"}});
    put_pack("update1.qpf", {{"a.txt", "new a"}});
    const size_t before = open_descriptors();
    ASSERT_EQ(index(), 0);
    // One descriptor for each of the three archives, the update and the one in pac included.
    // Loading entries must not open more.
    EXPECT_EQ(open_descriptors(), before + 3);
    EXPECT_EQ(load_text("a.txt"), "new a");
    EXPECT_EQ(load_text("b.txt"), "b");
    EXPECT_EQ(open_descriptors(), before + 3);
    // Building again closes the old ones; a failed build leaves none open.
    ASSERT_EQ(index(), 0);
    EXPECT_EQ(open_descriptors(), before + 3);
    put_pack("dup.qpf", {{"b.txt", "again"}});
    // b.txt is also in pac/more.qpf, so the build is refused. The count falls back to "before",
    // which shows that the previous index was given up too and not kept as a fallback.
    EXPECT_EQ(index(), -1);
    EXPECT_EQ(open_descriptors(), before);
    fs::remove(root / "dup.qpf");
    ASSERT_EQ(index(), 0);
    reset_pack_index();
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(PackTest, DuplicatesOutsideUpdatePacksAreRefused) {
    put_pack("data.qpf", {{"a.txt", "1"}, {"b.txt", "2"}, {"A.TXT", "3"}});
    EXPECT_EQ(index(), 0);  // different bytes: different names to the index

    fs::remove(root / "data.qpf");
    put_pack("data.qpf", {{"a.txt", "1"}, {"b.txt", "2"}, {"a.txt", "3"}});
    clear_default_reports();
    EXPECT_EQ(index(), -1);
    ASSERT_EQ(report_numbers(), std::vector<int>{104150});
    EXPECT_EQ(default_reports()[0].args[0].s, "a.txt");

    fs::remove(root / "data.qpf");
    // The rule holds across archives as well as inside one. In an update pack the same name would
    // replace the first entry instead.
    put_pack("data1.qpf", {{"x\\same.png", "1"}});
    put_pack("data2.qpf", {{"x\\same.png", "2"}});
    clear_default_reports();
    EXPECT_EQ(index(), -1);
    EXPECT_EQ(report_numbers(), std::vector<int>{104150});
}

TEST_F(PackTest, LimitsOnArchivesAndEntries) {
    // One archive more than the 100 allowed; the report carries the limit, not the count found.
    for (int i = 0; i < 101; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "p%03d.qpf", i);
        put_pack(name, {{"n" + std::to_string(i), "x"}});
    }
    EXPECT_EQ(index(), -1);
    ASSERT_EQ(report_numbers(), std::vector<int>{104130});
    EXPECT_EQ(default_reports()[0].args[0].i, 100);
    // The small packs must go, or the limit on archives could stop the next build before the limit
    // on entries is reached.
    for (int i = 0; i < 101; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "p%03d.qpf", i);
        fs::remove(root / name);
    }

    // 100001 entries over two archives.
    for (int part = 0; part < 2; ++part) {
        std::vector<PackInput> in;
        // Each archive alone stays below 100000 entries, so the refusal proves that the limit
        // applies to the sum, 60000 + 40001.
        int count = part == 0 ? 60000 : 40001;
        for (int i = 0; i < count; ++i) {
            PackInput p;
            p.name = "f" + std::to_string(part) + "_" + std::to_string(i);
            p.compression = 0;
            in.push_back(std::move(p));
        }
        PackWriteOptions o;
        o.repair_blocks = false;
        std::string error;
        ASSERT_TRUE(write_pack_archive((root / ("big" + std::to_string(part) + ".qpf")).string(), in, o, error));
    }
    clear_default_reports();
    EXPECT_EQ(index(), -1);
    ASSERT_EQ(report_numbers(), std::vector<int>{104140});
    EXPECT_EQ(default_reports()[0].args[0].i, 100000);
}

// ---- check and repair -------------------------------------------------------

class RepairTest : public PackTest {
protected:
    // One entry "e" of `data`; returns the archive for patching.
    RawArchive make(const std::vector<uint8_t>& data, bool compress, bool repair = true) {
        RawArchive a = build_raw_archive({{"e", data, compress, repair, 0}});
        return a;
    }
    // Writes the archive, indexes it and loads "e". The result is the entry's bytes or a marker
    // naming the step that failed. Reports are cleared first, so those left afterwards belong to
    // this load alone.
    std::string load_e(const RawArchive& a) {
        put_raw("data.qpf", a);
        clear_default_reports();
        if (index() != 0) return "<index failed>";
        FileRequest r;
        if (probe_pack(r, "e") != SOURCE_PACK) return "<not found>";
        int rc = load_request(r, "e");
        if (rc != 0) return "<fail " + std::to_string(rc) + ">";
        std::string s(reinterpret_cast<char*>(r.data), size_t(r.size));
        release_request_data(r);
        return s;
    }
    static std::string text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }
};

TEST_F(RepairTest, StoredEntryWithOneDamagedBlockIsRepaired) {
    auto data = sample_bytes(3500);
    RawArchive a = make(data, false);
    // Blocks are 1024 bytes long, so offsets 1500 and 2000 both lie in block 1 (1024 to 2047).
    // However many bytes of it are wrong, one block can be rebuilt.
    a.bytes[a.data_offsets[0] + 1500] ^= 0x5A;
    a.bytes[a.data_offsets[0] + 2000] ^= 0x01;  // same block
    EXPECT_EQ(load_e(a), text(data));
    EXPECT_TRUE(report_numbers().empty());
    // The archive itself is not rewritten.
    EXPECT_NE(read_file(root / "data.qpf")[a.data_offsets[0] + 1500], data[1500]);
}

TEST_F(RepairTest, LastShortBlockIsRepaired) {
    auto data = sample_bytes(2100);
    RawArchive a = make(data, false);
    // 2100 bytes are two full blocks and a third of 52 bytes; offset 2099 is the very last byte of
    // that short one.
    a.bytes[a.data_offsets[0] + 2099] ^= 0xFF;
    EXPECT_EQ(load_e(a), text(data));
}

TEST_F(RepairTest, UnrepairableStoredEntriesGive104100) {
    auto data = sample_bytes(3500);
    struct Case {
        const char* what;
        std::function<void(RawArchive&)> damage;
    };
    const Case cases[] = {
        {"two damaged blocks",
         [](RawArchive& a) {
             // Offsets 10 and 1030 lie in blocks 0 and 1, and the parity can give back one block
             // only.
             a.bytes[a.data_offsets[0] + 10] ^= 1;
             a.bytes[a.data_offsets[0] + 1030] ^= 1;
         }},
        {"parity length 512",
         [](RawArchive& a) {
             a.bytes[a.data_offsets[0] + 10] ^= 1;
             // Repair data begins right behind the 3500 bytes of the entry, with the parity length
             // at 3500 and the block count at 3504. A length other than the block size makes it
             // unusable.
             store_le32(&a.bytes[a.data_offsets[0] + 3500], 512);
         }},
        {"wrong block count",
         [](RawArchive& a) {
             a.bytes[a.data_offsets[0] + 10] ^= 1;
             // 3500 bytes make 4 blocks, three of 1024 and one of 428, so a count of 3 contradicts
             // the entry's size.
             store_le32(&a.bytes[a.data_offsets[0] + 3504], 3);
         }},
        {"damaged parity",
         [](RawArchive& a) {
             // Wrong parity cannot give back the right bytes, so the load must fail and not hand
             // out a block that was rebuilt wrongly.
             a.bytes[a.data_offsets[0] + 10] ^= 1;
             a.bytes[a.data_offsets[0] + 3500 + 8 + 8 + 10] ^= 2;
         }},
    };
    for (const Case& c : cases) {
        RawArchive a = make(data, false);
        c.damage(a);
        EXPECT_EQ(load_e(a), "<fail -2>") << c.what;
        ASSERT_EQ(report_numbers(), std::vector<int>{104100}) << c.what;
        EXPECT_EQ(default_reports()[0].args[0].s, ".\\data.qpf");
        EXPECT_EQ(default_reports()[0].args[1].s, "e");
    }
    // Without repair data a single wrong byte is still noticed, but there is nothing to mend it
    // with.
    RawArchive none = make(data, false, false);
    none.bytes[none.data_offsets[0] + 10] ^= 1;
    EXPECT_EQ(load_e(none), "<fail -2>");
    EXPECT_EQ(report_numbers(), std::vector<int>{104100});
}

TEST_F(RepairTest, DamagedZlibStreamIsRepairedAndInflatedAgain) {
    auto data = sample_bytes(20000);
    RawArchive a = make(data, true);
    // A descriptor holds the compression byte at 0, the unpacked size at 1, the packed size at 5
    // and the data offset at 9. The fields are not aligned, so they are read and written through
    // the little-endian helpers.
    uint32_t packed = load_le32(&a.bytes[a.descriptor_at[0] + 5]);
    // The offsets used below, up to 1500, must lie inside the stream, and the entry must span more
    // than one block.
    ASSERT_GT(packed, 2000u);
    // packed - 3 falls into the last four bytes, the Adler-32 value of the zlib stream: the
    // compressed data is whole there, yet the stream must still be repaired.
    for (uint32_t at : {100u, packed / 2, packed - 3}) {
        RawArchive b = a;
        b.bytes[b.data_offsets[0] + at] ^= 0x10;
        EXPECT_EQ(load_e(b), text(data)) << at;
        EXPECT_TRUE(report_numbers().empty());
    }
    RawArchive two = a;
    // 100 and 1500 are in blocks 0 and 1, one block too many for the parity.
    two.bytes[two.data_offsets[0] + 100] ^= 0x10;
    two.bytes[two.data_offsets[0] + 1500] ^= 0x10;
    EXPECT_EQ(load_e(two), "<fail -2>");
    EXPECT_EQ(report_numbers(), std::vector<int>{104100});
}

TEST_F(RepairTest, InflateSizeErrors) {
    auto data = sample_bytes(5000);
    // The stream holds more than the recorded size: 900040.
    RawArchive small = make(data, true);
    // The stream inflates to 5000 bytes but only 4990 are recorded. Output that does not fit has a
    // report number of its own.
    store_le32(&small.bytes[small.descriptor_at[0] + 1], 4990);
    EXPECT_EQ(load_e(small), "<fail -2>");
    ASSERT_EQ(report_numbers(), std::vector<int>{900040});
    EXPECT_EQ(default_reports()[0].args[0].s, "e");
    // The stream holds less than the recorded size: the size is wrong, so
    // the entry is damaged rather than handed out with stale bytes.
    RawArchive large = make(data, true);
    store_le32(&large.bytes[large.descriptor_at[0] + 1], 5010);
    EXPECT_EQ(load_e(large), "<fail -2>");
    EXPECT_EQ(report_numbers(), std::vector<int>{104100});
}

TEST_F(RepairTest, BoundsOfEveryStoredFieldAreChecked) {
    auto data = sample_bytes(3000);
    struct Case {
        const char* what;
        bool compress;
        std::function<void(RawArchive&)> damage;
        const char* expect;
        int report;
    };
    // The first case leaves room for 10 of the 3000 bytes. The huge offset is 2^64 - 6: adding
    // 3000 wraps round to 2994, which lies inside the file, so comparing the plain sum with the
    // file size would let it pass. Deflate yields at most about 1032 bytes for each byte of input,
    // so an unpacked size of 0xFFFFFFF0 would need a stream of some 4 MB. An unknown compression
    // is not counted as damage and has its own result and report.
    const Case cases[] = {
        {"data offset past the end", false,
         [](RawArchive& a) { store_le64(&a.bytes[a.descriptor_at[0] + 9], a.bytes.size() - 10); }, "<fail -2>",
         104100},
        {"huge data offset", false,
         [](RawArchive& a) { store_le64(&a.bytes[a.descriptor_at[0] + 9], ~uint64_t(0) - 5); }, "<fail -2>", 104100},
        {"stored sizes differ", false,
         [](RawArchive& a) { store_le32(&a.bytes[a.descriptor_at[0] + 5], 2000); }, "<fail -2>", 104100},
        {"packed size past the end", true,
         [](RawArchive& a) { store_le32(&a.bytes[a.descriptor_at[0] + 5], 0xFFFFFFF0u); }, "<fail -2>", 104100},
        {"unpacked size beyond deflate's ratio", true,
         [](RawArchive& a) { store_le32(&a.bytes[a.descriptor_at[0] + 1], 0xFFFFFFF0u); }, "<fail -2>", 104100},
        {"unknown compression", false, [](RawArchive& a) { a.bytes[a.descriptor_at[0]] = 7; }, "<fail -3>", 901040},
    };
    for (const Case& c : cases) {
        RawArchive a = make(data, c.compress);
        c.damage(a);
        EXPECT_EQ(load_e(a), c.expect) << c.what;
        EXPECT_EQ(report_numbers(), std::vector<int>{c.report}) << c.what;
    }
}

TEST_F(RepairTest, DamagedHeadersAndTablesStopTheIndexWithoutCrashing) {
    auto good = build_raw_archive({{"a", bytes_of("aaa"), false, true, 0}, {"b", bytes_of("bbb"), true, true, 0}});
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
    };
    // The header takes 32 bytes, with the entry count at 8 and the table size at 12, and the table
    // follows it. Cutting at 20 therefore splits the header and cutting at 40 the table. Byte 32 +
    // 4 is the length of the first name, here made far longer than the table.
    const Case cases[] = {
        {"table size past the end", [](std::vector<uint8_t>& b) { store_le32(&b[12], 0x7FFFFFFF); }},
        {"count too large for the table", [](std::vector<uint8_t>& b) { store_le32(&b[8], 1000); }},
        {"name runs past the table", [](std::vector<uint8_t>& b) { b[32 + 4] = pack::encode_name_length(250); }},
        {"truncated header", [](std::vector<uint8_t>& b) { b.resize(20); }},
        {"truncated table", [](std::vector<uint8_t>& b) { b.resize(40); }},
    };
    for (const Case& c : cases) {
        auto bytes = good.bytes;
        c.damage(bytes);
        write_file(root / "data.qpf", bytes);
        clear_default_reports();
        EXPECT_EQ(index(), -1) << c.what;
        EXPECT_EQ(report_numbers(), std::vector<int>{104120}) << c.what;
    }
}

TEST_F(RepairTest, CheckAndRepairDirectly) {
    auto data = sample_bytes(4096 + 17);
    std::vector<uint8_t> stored = data;
    RawArchive a = make(data, false);
    // The archive has a single entry, so everything behind its data up to the end is repair data.
    std::span<const uint8_t> repair(a.bytes.data() + a.data_offsets[0] + data.size(),
                                    a.bytes.size() - a.data_offsets[0] - data.size());
    uint32_t sum = murmur_hash2(data.data(), data.size());
    // 0 means the bytes were intact, 1 that they were repaired in place, and -1 that they are
    // damaged beyond repair.
    EXPECT_EQ(check_and_repair(stored.data(), stored.size(), sum, repair), 0);
    // The edges of the blocks: first byte of all, last byte of block 0, first byte of block 1, and
    // the last byte of the final block, which has 17 bytes.
    for (size_t at : {size_t(0), size_t(1023), size_t(1024), size_t(4096 + 16)}) {
        stored = data;
        stored[at] ^= 0x80;
        EXPECT_EQ(check_and_repair(stored.data(), stored.size(), sum, repair), 1) << at;
        EXPECT_EQ(stored, data) << at;
    }
    stored = data;
    stored[5] ^= 1;
    // 100 bytes cannot hold a parity block of 1024, so cut-off repair data counts as none, like
    // the empty span below.
    EXPECT_EQ(check_and_repair(stored.data(), stored.size(), sum, repair.subspan(0, 100)), -1);
    EXPECT_EQ(check_and_repair(stored.data(), stored.size(), sum, {}), -1);
}

TEST(Inflate, BothImplementationsKeepZlibsMeaning) {
    auto data = sample_bytes(70000);
    // compressBound gives the worst case. compress2 then sets len to the real length, and the
    // buffer is cut to it so that no stray bytes follow the stream.
    uLongf len = compressBound(uLong(data.size()));
    std::vector<uint8_t> z(len);
    compress2(z.data(), &len, data.data(), uLong(data.size()), 9);
    z.resize(len);
    auto corrupt = z;
    corrupt[len / 2] ^= 0xFF;
    auto truncated = std::vector<uint8_t>(z.begin(), z.begin() + long(len / 2));
    auto bad_adler = z;
    bad_adler.back() ^= 1;
    struct Case {
        const char* what;
        const std::vector<uint8_t>* in;
        size_t out;
        InflateResult expect;
    };
    // The output size must match exactly: 69999 for 70000 bytes is buffer_too_small, while 70001
    // is data_error because the stream ends with room left over. In "bad adler" all the data
    // inflates properly and only the checksum at the end is wrong, which must be refused as well.
    const Case cases[] = {
        {"intact", &z, data.size(), InflateResult::ok},
        {"destination too small", &z, data.size() - 1, InflateResult::buffer_too_small},
        {"destination larger", &z, data.size() + 1, InflateResult::data_error},
        {"truncated", &truncated, data.size(), InflateResult::data_error},
        {"bad adler", &bad_adler, data.size(), InflateResult::data_error},
    };
    using Fn = InflateResult (*)(const uint8_t*, size_t, uint8_t*, size_t);
    std::vector<std::pair<const char*, Fn>> fns = {{"zlib", inflate_exact_zlib}};
#ifdef QZ_HAVE_LIBDEFLATE
    // Both libraries run through the same table, since callers must get the same answer from
    // either.
    fns.push_back({"libdeflate", inflate_exact_libdeflate});
#endif
    for (const auto& [lib, fn] : fns) {
        for (const Case& c : cases) {
            std::vector<uint8_t> out(c.out);
            EXPECT_EQ(fn(c.in->data(), c.in->size(), out.data(), out.size()), c.expect) << lib << ": " << c.what;
            if (c.expect == InflateResult::ok) {
                EXPECT_EQ(out, data);
            }
        }
        // A corrupted stream is never accepted as intact.
        std::vector<uint8_t> out(data.size());
        // Which error a flipped byte in the middle causes depends on where decoding trips over it,
        // so only "not ok" is required.
        EXPECT_NE(fn(corrupt.data(), corrupt.size(), out.data(), out.size()), InflateResult::ok) << lib;
    }
}

// ---- the archive appended to the program file ---------------------------------

class EmbeddedTest : public PackTest {
protected:
    std::string program() { return (root / "game").string(); }
    // Builds root/game from a pretend runtime, an archive and, if given, a preview picture.
    // inner.qpf is removed at the end, so its entries can come only from the program file.
    void make_game(const std::string& preview = "") {
        write_file(root / "runtime", "\x7f" "ELF runtime bytes");
        put_pack("inner.qpf", {{"a.txt", "embedded a"}});
        std::string preview_path;
        if (!preview.empty()) {
            write_file(root / "preview.bmp", preview);
            preview_path = (root / "preview.bmp").string();
        }
        std::string error;
        ASSERT_TRUE(append_pack_to_program((root / "runtime").string(), (root / "inner.qpf").string(), preview_path,
                                           program(), error))
            << error;
        fs::remove(root / "inner.qpf");
    }
};

TEST_F(EmbeddedTest, PlainRuntimeIsAnOrdinaryInstallation) {
    write_file(root / "runtime", "\x7f" "ELF runtime bytes without anything appended");
    put_pack("data.qpf", {{"a.txt", "from data"}});
    ASSERT_EQ(load_pack_index(root.string(), (root / "runtime").string()), 0);
    EXPECT_FALSE(runtime_state().data_in_program_file);
    EXPECT_FALSE(embedded_pack_info().present);
    EXPECT_EQ(load_text("a.txt"), "from data");
}

TEST_F(EmbeddedTest, AppendedArchiveIsTheOnlyArchive) {
    make_game();
    put_pack("data.qpf", {{"b.txt", "from data"}});
    // Update packs are left out too once the program file carries an archive: a.txt keeps its
    // embedded text and the archive count stays 1.
    put_pack("update1.qpf", {{"a.txt", "from update"}});
    ASSERT_EQ(load_pack_index(root.string(), program()), 0);
    EXPECT_TRUE(runtime_state().data_in_program_file);
    EXPECT_TRUE(packed_installation());
    EXPECT_FALSE(screen_saver_mode());
    EXPECT_EQ(pack_archive_count(), 1u);
    EXPECT_EQ(load_text("a.txt"), "embedded a");
    FileRequest r;
    EXPECT_EQ(probe_pack(r, "b.txt"), 0);
}

TEST_F(EmbeddedTest, PreviewPictureSetsScreenSaverMode) {
    // The picture alone makes the difference: without one, the test above finds the mode off.
    make_game("BM fake preview");
    ASSERT_EQ(load_pack_index(root.string(), program()), 0);
    EXPECT_TRUE(screen_saver_mode());
    std::vector<uint8_t> preview;
    ASSERT_TRUE(read_screen_saver_preview(preview));
    EXPECT_EQ(preview, bytes_of("BM fake preview"));
    EXPECT_EQ(load_text("a.txt"), "embedded a");
}

TEST_F(EmbeddedTest, AppendingAgainReplacesTheOldArchive) {
    make_game();
    put_pack("second.qpf", {{"a.txt", "second"}});
    const auto second_size = fs::file_size(root / "second.qpf");
    std::string error;
    ASSERT_TRUE(append_pack_to_program(program(), (root / "second.qpf").string(), "", (root / "game2").string(),
                                       error));
    fs::remove(root / "second.qpf");
    // The new block is 16 bytes, the archive and a trailer of 16 bytes. Had the first archive
    // stayed, its size and another 32 bytes would be added. The block offset checked below is
    // likewise the end of the bare runtime.
    EXPECT_EQ(fs::file_size(root / "game2"), fs::file_size(root / "runtime") + 16 + second_size + 16);
    ASSERT_EQ(load_pack_index(root.string(), (root / "game2").string()), 0);
    EXPECT_EQ(load_text("a.txt"), "second");
    EXPECT_EQ(embedded_pack_info().block_offset, fs::file_size(root / "runtime"));
}

TEST_F(EmbeddedTest, DamagedTrailer) {
    make_game();
    auto bytes = read_file(program());
    const size_t n = bytes.size();
    struct Case {
        const char* what;
        uint64_t R;
        int expect;
    };
    // An R inside the file that does not lead to a block means that nothing was appended, and the
    // start goes on as an ordinary installation. An R beyond the end is an error. The huge one is
    // 2^64 - 4, where adding the 16 bytes in front of the archive would wrap round to 12 and look
    // like a place inside the file.
    const Case cases[] = {
        {"R names the trailer itself", n - 16, 0},
        {"R is 4", 4, 0},
        {"R at a place without the marker", 2, 0},
        {"R past the end", n + 100, -1},
        {"R huge", ~uint64_t(0) - 3, -1},
    };
    for (const Case& c : cases) {
        auto b = bytes;
        // The trailer is the last 16 bytes of the file and begins with R, the 64-bit offset of the
        // appended block.
        store_le64(&b[n - 16], c.R);
        write_file(program(), b);
        clear_default_reports();
        EXPECT_EQ(load_pack_index(root.string(), program()), c.expect) << c.what;
        if (c.expect == 0) {
            EXPECT_FALSE(runtime_state().data_in_program_file) << c.what;
        }
    }
    // A block whose archive start points past the end.
    auto b = bytes;
    uint64_t R = load_le64(&b[n - 16]);
    // R is left correct, so the block is recognised and its bad archive start, kept 4 bytes into
    // the block, stops the start-up; there is no return to the ordinary installation.
    store_le32(&b[R + 4], 0x7FFFFFFF);
    write_file(program(), b);
    clear_default_reports();
    EXPECT_EQ(load_pack_index(root.string(), program()), -1);
    EXPECT_EQ(report_numbers(), std::vector<int>{901040});
}

}  // namespace
