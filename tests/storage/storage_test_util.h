// Helpers shared by the storage tests: a scratch game folder, file writing,
// and a second archive writer built straight from the documented layout
// (docs/pack-format.md) without the runtime's writer, so that the reader is
// checked against an independent producer.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/report.h"
#include "base/runtime_state.h"
#include "platform/game_fs.h"
#include "storage/file_source.h"
#include "storage/pack_archive.h"
#include "storage/pack_constants.h"

namespace qz::test {

namespace fs = std::filesystem;

inline std::vector<uint8_t> bytes_of(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Makes missing parent folders first, so tests can name nested paths directly. An existing file is
// replaced, which lets a damaged copy overwrite the original.
inline void write_file(const fs::path& p, const std::vector<uint8_t>& data) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}
inline void write_file(const fs::path& p, std::string_view text) { write_file(p, bytes_of(text)); }

// A file that cannot be opened gives an empty vector, the same as an empty file, so a test that
// must tell them apart has to check existence as well.
inline std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Text whose bytes compress well but are not all alike.
inline std::vector<uint8_t> sample_bytes(size_t n, uint32_t seed = 1) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Bits 16 to 19 pick the character, as the lowest bits of such a generator repeat quickly.
        // The literal has exactly 16 characters, so the index never meets its terminator. Equal n
        // and seed give equal bytes, which lets tests recompute the expected data.
        v[i] = static_cast<uint8_t>("abcdefgh ijklmn\n"[(x >> 16) & 15]);
    }
    return v;
}

// A scratch game folder; every test starts with empty storage state.
class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qz-storage-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        // The index, cache and settings belong to the process, not to the fixture, so what an
        // earlier test left would leak into this one.
        reset_pack_index();
        preload_cache_clear();
        set_handoff_table({});
        set_image_extension_order({1, 2, 3, 4, 5});
        set_sound_extension_order({1, 2});
        set_game_folder(root.string());
        clear_default_reports();
    }
    void TearDown() override {
        reset_pack_index();
        preload_cache_clear();
        set_game_folder(".");
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::vector<int> report_numbers() const {
        std::vector<int> v;
        for (const auto& r : default_reports()) v.push_back(r.number);
        return v;
    }
    // Loads `name` through the whole chain; returns the bytes as text, or
    // "<fail N>" with open_data_file's result.
    std::string load_text(std::string_view name) {
        FileRequest r;
        int rc = open_data_file(r, name, true, true);
        if (rc != 0) return "<fail " + std::to_string(rc) + ">";
        std::string s(reinterpret_cast<const char*>(r.data), size_t(r.size));
        release_request_data(r);
        return s;
    }
    fs::path root;
};

// ---- the independent writer ---------------------------------------------------

inline uint32_t ref_murmur2(const uint8_t* p, size_t n) {
    const uint32_t m = 0x5bd1e995u;
    // The state starts from the length alone, with a seed of 0, so empty input hashes to 0.
    uint32_t h = static_cast<uint32_t>(n);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint32_t k = p[i] | p[i + 1] << 8 | p[i + 2] << 16 | uint32_t(p[i + 3]) << 24;
        k *= m;
        k ^= k >> 24;
        k *= m;
        h *= m;
        h ^= k;
    }
    // Up to three bytes remain. The ifs run on from the highest byte to the lowest and the
    // multiply happens once. For n = 7, one word is mixed, then bytes 6, 5 and 4 follow.
    size_t t = n - i;
    if (t >= 3) h ^= uint32_t(p[i + 2]) << 16;
    if (t >= 2) h ^= uint32_t(p[i + 1]) << 8;
    if (t >= 1) {
        h ^= p[i];
        h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

struct RawEntry {
    std::string name;  // stored exactly as given
    std::vector<uint8_t> data;
    bool compress = false;
    bool repair = true;
    int kind = 0;
};

struct RawArchive {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> data_offsets;     // where each entry's stored bytes begin
    std::vector<uint64_t> descriptor_at;    // where each entry's compression byte is
};

inline void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// Lays the data out in reverse entry order with a few filler bytes between
// blocks, which the runtime's writer never does: the reader must follow the
// offsets, not assume an order.
inline RawArchive build_raw_archive(const std::vector<RawEntry>& entries, uint32_t version = 481) {
    using namespace qz::pack;
    // Searches kLengthTable for n: byte b stands for the length at index 255 - b. ADD_FAILURE
    // marks the test failed but lets the lambda still return a value.
    auto stored_length_byte = [](size_t n) -> uint8_t {
        for (int b = 0; b < 256; ++b)
            if (kLengthTable[size_t(255 - b)] == n) return uint8_t(b);
        ADD_FAILURE() << "no length byte for " << n;
        return 0;
    };
    std::vector<std::vector<uint8_t>> stored(entries.size());
    size_t table_size = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        // Fixed bytes per table entry: name hash 4, length 1, kind 1, compression 1, two sizes 8,
        // offset 8, data hash 4. The sum has to match what the last loop writes, or the table
        // would run into the data.
        table_size += 27 + entries[i].name.size();
        if (entries[i].compress) {
            uLongf len = compressBound(uLong(entries[i].data.size()));
            stored[i].resize(len);
            compress2(stored[i].data(), &len, entries[i].data.data(), uLong(entries[i].data.size()), 6);
            stored[i].resize(len);
        } else {
            stored[i] = entries[i].data;
        }
    }
    RawArchive out;
    std::vector<uint8_t>& a = out.bytes;
    a = {'Q', 'P', 'F', 0};
    put32(a, version);
    put32(a, uint32_t(entries.size()));
    put32(a, uint32_t(table_size));
    // The 16 header bytes written so far are followed by zeros up to 32, where the table starts.
    // The table is reserved now and filled last, because it needs the data offsets.
    a.resize(32 + table_size, 0);
    out.data_offsets.assign(entries.size(), 0);
    for (size_t r = entries.size(); r-- > 0;) {
        a.insert(a.end(), {0xEE, 0xEE, 0xEE});
        out.data_offsets[r] = a.size();
        a.insert(a.end(), stored[r].begin(), stored[r].end());
        if (!entries[r].repair) {
            // A zero where the block size would be marks an entry without repair data.
            put32(a, 0);
            continue;
        }
        // Rounds up: 3000 stored bytes make 3 blocks, the last of 952, and 0 bytes make none.
        size_t L = stored[r].size(), B = (L + 1023) / 1024;
        put32(a, 1024);
        put32(a, uint32_t(B));
        for (size_t j = 0; j < B; ++j) {
            // Only the low 16 bits of each CRC are kept. They tell which block is bad, so that the
            // parity can rebuild it.
            uint32_t c = uint32_t(::crc32(0, stored[r].data() + j * 1024, uInt(std::min<size_t>(1024, L - j * 1024))));
            a.push_back(uint8_t(c));
            a.push_back(uint8_t(c >> 8));
        }
        std::vector<uint8_t> parity(1024, 0);
        // XOR over the same position of every block, a short last one counting as zero-filled. One
        // lost block equals the parity XOR the others; two lost blocks cannot be recovered.
        for (size_t i = 0; i < L; ++i) parity[i % 1024] ^= stored[r][i];
        a.insert(a.end(), parity.begin(), parity.end());
    }
    size_t pos = 32;
    for (size_t i = 0; i < entries.size(); ++i) {
        const RawEntry& e = entries[i];
        std::vector<uint8_t> t;
        put32(t, ref_murmur2(reinterpret_cast<const uint8_t*>(e.name.data()), e.name.size()));
        t.push_back(stored_length_byte(e.name.size()));
        for (char c : e.name) t.push_back(uint8_t(c) ^ kNameMask);
        t.push_back(uint8_t(e.kind));
        out.descriptor_at.push_back(pos + t.size());
        t.push_back(e.compress ? 1 : 0);
        put32(t, uint32_t(e.data.size()));
        put32(t, uint32_t(stored[i].size()));
        put32(t, uint32_t(out.data_offsets[i]));
        put32(t, uint32_t(out.data_offsets[i] >> 32));
        // Covers the bytes as stored, so after any compression, while the name hash above covers
        // the unmasked name.
        put32(t, ref_murmur2(stored[i].data(), stored[i].size()));
        std::memcpy(&a[pos], t.data(), t.size());
        pos += t.size();
    }
    return out;
}

}  // namespace qz::test
