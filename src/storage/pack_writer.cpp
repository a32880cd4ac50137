/*
 * Builds a pack archive on disk and can join one to the end of a program file. Names are brought
 * into the stored form by one function; the writer then checks the whole set, writes each entry's
 * bytes with a repair block behind them, and collects the entry table in memory until every offset
 * and size is known. Joining reads the program, the finished archive and an optional preview into
 * memory and writes them out around a block and a trailer, which the lookup function later uses to
 * find the archive again. Functions share no state: each reports through its return value, and the
 * two writing functions also fill an error text.
 */
#include "storage/pack_writer.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "base/byte_reader.h"
#include "storage/pack_archive.h"
#include "base/hash.h"
#include "base/sjis.h"
#include "storage/file_source.h"
#include "storage/pack_constants.h"

namespace qz {

namespace {

// Closes the file on every early return. Paths that must know whether the last buffered bytes
// reached the disk call release() and check fclose themselves.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool read_whole_file(const std::string& path, std::vector<uint8_t>& out) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) return false;
    out.clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.insert(out.end(), buf, buf + n);
    // fread returns 0 both at the end of the file and on a read error, so only ferror tells a
    // complete read from a cut one.
    return !std::ferror(f.get());
}

// A zero-length write counts as success without calling fwrite, since an empty vector may hand
// over a null pointer.
bool write_all(std::FILE* f, const void* p, size_t n) { return n == 0 || std::fwrite(p, 1, n, f) == n; }

// The repair block for `data`: parity length, block count, the low 16 bits
// of each block's CRC-32 and the XOR of all blocks.
std::vector<uint8_t> make_repair_block(const std::vector<uint8_t>& data, bool with_parity) {
    std::vector<uint8_t> out;
    if (!with_parity) {
        // Four zero bytes stand for "no repair data", so a stored entry is followed by at least
        // this word.
        out.assign(4, 0);
        return out;
    }
    const size_t K = pack::kRepairBlockSize;
    // Rounds up: 2 * K + 1 bytes give 3 blocks, the last holding a single byte. Empty data gives 0
    // blocks, leaving the two counts and an all-zero parity.
    size_t blocks = (data.size() + K - 1) / K;
    out.resize(8 + 2 * blocks + K);
    store_le32(out.data(), uint32_t(K));
    store_le32(out.data() + 4, uint32_t(blocks));
    uint8_t* parity = out.data() + 8 + 2 * blocks;
    for (size_t j = 0; j < blocks; ++j) {
        size_t n = std::min(K, data.size() - j * K);
        store_le16(out.data() + 8 + 2 * j, uint16_t(crc32(data.data() + j * K, n) & 0xFFFF));
    }
    // Relies on resize having zeroed the parity. Because it is the XOR of all blocks, one bad
    // block can be rebuilt by XORing the parity with the remaining blocks; a short last block
    // counts as padded with zeros.
    for (size_t i = 0; i < data.size(); ++i) parity[i % K] ^= data[i];
    return out;
}

}  // namespace

bool normalise_archive_name(std::string_view relative_utf8, std::string& out) {
    std::string sjis;
    if (!utf8_to_cp932_strict(relative_utf8, sjis)) return false;
    slash_to_backslash(sjis);
    // Drop empty and "." components; ".." is not a name an archive can hold.
    out.clear();
    size_t i = 0;
    // Splits at separators, stepping by whole characters because the second byte of a Shift-JIS
    // character can equal a backslash. For example "Data/./A.TXT" yields "Data", "." and "A.TXT",
    // and ends up as "data\a.txt". At the end of the string i becomes size + 1, which stops the
    // loop.
    while (i <= sjis.size()) {
        size_t j = i;
        while (j < sjis.size() && sjis[j] != '\\') j += sjis_char_length(sjis, j);
        std::string_view comp = std::string_view(sjis).substr(i, j - i);
        if (comp == "..") return false;
        if (!comp.empty() && comp != ".") {
            if (!out.empty()) out.push_back('\\');
            out.append(comp);
        }
        i = j + 1;
    }
    to_lower_ascii(out);
    return !out.empty() && out.size() <= pack::kMaxNameLength;
}

bool write_pack_archive(const std::string& out_path, const std::vector<PackInput>& inputs,
                        const PackWriteOptions& options, std::string& error,
                        std::vector<PackWrittenEntry>* written) {
    if (inputs.size() > pack::kMaxEntries) {
        error = "too many files for one archive (at most 100000)";
        return false;
    }
    if (options.version < pack::kOldestVersion) {
        error = "format versions below 234 cannot be written";
        return false;
    }
    // Table size and name checks first, so that nothing is written for a
    // set of names the runtime would refuse.
    uint64_t table_size = 0;
    std::vector<std::pair<uint32_t, size_t>> hashes;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::string& n = inputs[i].name;
        if (n.size() > pack::kMaxNameLength) {
            error = "name longer than 255 bytes: " + cp932_to_utf8(n);
            return false;
        }
        table_size += pack::kEntryFixedSize + n.size();
        hashes.push_back({murmur_hash2(to_lower_ascii_copy(n)), i});
    }
    // Sorting puts equal hashes side by side, so names are compared only within a run of the same
    // hash. A hash collision between different names is therefore no error.
    std::sort(hashes.begin(), hashes.end());
    for (size_t i = 1; i < hashes.size(); ++i) {
        for (size_t j = i; j-- > 0 && hashes[j].first == hashes[i].first;) {
            if (sjis_equals_ignoring_case(inputs[hashes[i].second].name, inputs[hashes[j].second].name)) {
                error = "the same name twice: " + cp932_to_utf8(inputs[hashes[i].second].name);
                return false;
            }
        }
    }
    if (table_size > UINT32_MAX) {
        error = "entry table too large";
        return false;
    }

    // Opening truncates an existing file, which is why the checks on the set of names come before
    // it.
    File f(std::fopen(out_path.c_str(), "wb"));
    if (!f) {
        error = "cannot create " + out_path;
        return false;
    }
    std::vector<uint8_t> table;
    table.reserve(size_t(table_size));
    // Data offsets count from the start of the archive, not of the file that may contain it. They
    // are right only if the table built below comes to exactly table_size bytes.
    uint64_t offset = pack::kHeaderSize + table_size;
    // Zeros hold the place of the header and table, which can be filled in only after all entries
    // are written.
    std::vector<uint8_t> zero(size_t(offset), 0);
    if (!write_all(f.get(), zero.data(), zero.size())) {
        error = "cannot write " + out_path;
        return false;
    }
    if (written) written->clear();
    for (const PackInput& in : inputs) {
        std::vector<uint8_t> loaded;
        const std::vector<uint8_t>* plain = &in.bytes;
        if (!in.host_path.empty()) {
            if (!read_whole_file(in.host_path, loaded)) {
                error = "cannot read " + in.host_path;
                return false;
            }
            plain = &loaded;
        }
        if (plain->size() > size_t(INT32_MAX)) {
            error = "file too large for an archive: " + cp932_to_utf8(in.name);
            return false;
        }
        std::vector<uint8_t> packed;
        uint8_t compression = pack::kCompressionStored;
        if (in.compression != 0) {
            // compressBound gives a size that is enough for any input of this length; compress2
            // then replaces it with the real size.
            uLongf bound = compressBound(uLong(plain->size()));
            packed.resize(bound);
            if (compress2(packed.data(), &bound, plain->data(), uLong(plain->size()), options.level) != Z_OK) {
                error = "zlib failed on " + cp932_to_utf8(in.name);
                return false;
            }
            packed.resize(bound);
            // With a minimum saving of 3 percent, 1000 bytes must shrink to 970 or fewer. An empty
            // file is stored in this mode, because its zlib stream is longer than nothing.
            // Compression 1 skips the test.
            bool worth = in.compression == 1 ||
                         packed.size() * 100 <= plain->size() * size_t(100 - options.min_saving_percent);
            if (worth) compression = pack::kCompressionZlib;
        }
        // The repair block and the checksum cover the bytes as stored, so they can be checked
        // before anything is inflated.
        const std::vector<uint8_t>& stored = compression == pack::kCompressionZlib ? packed : *plain;
        std::vector<uint8_t> repair = make_repair_block(stored, options.repair_blocks);
        if (!write_all(f.get(), stored.data(), stored.size()) || !write_all(f.get(), repair.data(), repair.size())) {
            error = "cannot write " + out_path;
            return false;
        }
        uint8_t kind = in.kind >= 0 ? uint8_t(in.kind) : uint8_t(file_kind_from_name(in.name));
        uint8_t e[4 + 1];
        // The hash is taken from the name exactly as given, before masking, while the duplicate
        // check above folds case.
        store_le32(e, murmur_hash2(in.name));
        e[4] = pack::encode_name_length(uint8_t(in.name.size()));
        table.insert(table.end(), e, e + 5);
        for (char c : in.name) table.push_back(uint8_t(uint8_t(c) ^ pack::kNameMask));
        uint8_t d[pack::kDescriptorSize + 1];
        d[0] = kind;
        d[1] = compression;
        store_le32(d + 2, uint32_t(plain->size()));
        store_le32(d + 6, uint32_t(stored.size()));
        store_le64(d + 10, offset);
        // The descriptor fields fill 22 bytes: 1 + 1 + 4 + 4 + 8 + 4.
        store_le32(d + 18, murmur_hash2(stored.data(), stored.size()));
        table.insert(table.end(), d, d + sizeof d);
        // The repair block counts towards the next entry's offset, though the recorded packed size
        // leaves it out.
        offset += stored.size() + repair.size();
        if (written) written->push_back({in.name, compression, uint32_t(plain->size()), uint32_t(stored.size())});
    }
    uint8_t header[pack::kHeaderSize] = {};
    std::memcpy(header, pack::kMagic, 4);
    store_le32(header + 4, options.version);
    store_le32(header + 8, uint32_t(inputs.size()));
    store_le32(header + 12, uint32_t(table.size()));
    // The magic goes in only now, after all entry data, over the zeros written at the start.
    if (std::fseek(f.get(), 0, SEEK_SET) != 0 || !write_all(f.get(), header, sizeof header) ||
        !write_all(f.get(), table.data(), table.size())) {
        error = "cannot write " + out_path;
        return false;
    }
    // Buffered bytes may fail to reach the disk only at this point, so success depends on the
    // result.
    if (std::fclose(f.release()) != 0) {
        error = "cannot write " + out_path;
        return false;
    }
    return true;
}

int find_appended_archive(const std::string& path, uint64_t& base, uint64_t& tail) {
    base = 0;
    tail = 0;
    EmbeddedPackInfo info;
    int r = read_embedded_pack_info(path, info);
    // Base and tail stay 0 for both other results, so the caller must look at the return value to
    // tell a plain file from a damaged one.
    if (r == 1) {
        base = info.archive_start;
        tail = pack::kTrailerSize;
    }
    return r;
}

bool append_pack_to_program(const std::string& runtime_path, const std::string& archive_path,
                            const std::string& preview_path, const std::string& out_path, std::string& error) {
    std::vector<uint8_t> program, archive, preview;
    if (!read_whole_file(runtime_path, program)) {
        error = "cannot read " + runtime_path;
        return false;
    }
    if (!read_whole_file(archive_path, archive)) {
        error = "cannot read " + archive_path;
        return false;
    }
    if (!preview_path.empty() && !read_whole_file(preview_path, preview)) {
        error = "cannot read " + preview_path;
        return false;
    }
    if (archive.size() < pack::kHeaderSize || std::memcmp(archive.data(), pack::kMagic, 4) != 0) {
        error = archive_path + " is not a pack archive";
        return false;
    }
    // Keeps the sum of block and preview sizes within the 32-bit field that records it.
    if (preview.size() > UINT32_MAX - pack::kEmbeddedBlockSize) {
        error = "preview picture too large";
        return false;
    }
    // A runtime that already carries an archive gives up the old one.
    if (program.size() >= pack::kTrailerSize &&
        std::memcmp(program.data() + program.size() - 8, pack::kTrailerMarker, 8) == 0) {
        uint64_t R = load_le64(program.data() + program.size() - pack::kTrailerSize);
        // Cutting at R drops the old block, preview, archive and trailer together. An offset
        // beyond the trailer's start is ignored, since resize would then not cut there.
        if (R <= program.size() - pack::kTrailerSize) program.resize(size_t(R));
    }
    uint64_t R = program.size();
    uint8_t block[pack::kEmbeddedBlockSize] = {};
    std::memcpy(block, pack::kEmbeddedMarker, 4);
    // This size covers the block and the preview, so the archive starts at R plus this value.
    store_le32(block + 4, uint32_t(pack::kEmbeddedBlockSize + preview.size()));
    store_le32(block + 8, uint32_t(preview.size()));
    uint8_t trailer[pack::kTrailerSize];
    store_le64(trailer, R);
    std::memcpy(trailer + 8, pack::kTrailerMarker, 8);

    // The order on disk is program, block, preview, archive, trailer; the trailer must come last
    // because it is looked for at the very end of the file. release() runs only when every write
    // succeeded, otherwise f closes the file itself.
    File f(std::fopen(out_path.c_str(), "wb"));
    if (!f || !write_all(f.get(), program.data(), program.size()) || !write_all(f.get(), block, sizeof block) ||
        !write_all(f.get(), preview.data(), preview.size()) ||
        !write_all(f.get(), archive.data(), archive.size()) || !write_all(f.get(), trailer, sizeof trailer) ||
        std::fclose(f.release()) != 0) {
        error = "cannot write " + out_path;
        return false;
    }
    struct stat st;
    // Carries over the runtime's permission bits, so that an executable program yields an
    // executable copy; failure here does not fail the call.
    if (::stat(runtime_path.c_str(), &st) == 0) ::chmod(out_path.c_str(), st.st_mode & 07777);
    return true;
}

}  // namespace qz
