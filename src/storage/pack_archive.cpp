#include "storage/pack_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#ifdef QZ_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/byte_reader.h"
#include "base/hash.h"
#include "base/report.h"
#include "base/runtime_state.h"
#include "base/sjis.h"
#include "platform/game_fs.h"
#include "platform/mapped_file.h"
#include "storage/pack_constants.h"

namespace qz {

namespace {

constexpr int kErrOutOfMemory = 100010;
constexpr int kErrNoMemory = 104030;
constexpr int kErrDamaged = 104100;
constexpr int kErrTooManyFolders = 104110;
constexpr int kErrTooDeep = 104111;
constexpr int kErrVersion = 104120;
constexpr int kErrTooManyArchives = 104130;
constexpr int kErrTooManyEntries = 104140;
constexpr int kErrDuplicate = 104150;
constexpr int kErrInflateOther = 106010;
constexpr int kErrBufferTooSmall = 900040;
constexpr int kErrCannotOpen = 901040;

struct IndexElement {
    uint32_t hash;
    uint32_t archive;
    uint64_t position;  // of the entry's length byte, relative to the archive start
};

// An archive file, either opened for one operation (the pack tool, the
// program file's preview) or lent by the index, which keeps every
// registered archive open and mapped. Every read is checked against the
// archive's extent before it is made. Reads of a mapped archive are copies
// from the mapping made under the mapping guard, so a file cut short in
// place fails them just as it fails a read from the descriptor.
class ArchiveFile {
public:
    ArchiveFile() = default;
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;
    ~ArchiveFile() {
        if (fd_ >= 0 && owned_) ::close(fd_);
    }

    // Uses a descriptor (and mapping, when there is one) the index keeps;
    // neither is closed here.
    bool attach(int fd, const MappedFile* map, uint64_t base, uint64_t tail, uint64_t size) {
        if (fd < 0) return false;
        fd_ = fd;
        owned_ = false;
        map_ = (map && map->mapped() && map->size() == size) ? map : nullptr;
        set_extent(size, base, tail);
        return true;
    }
    // Hands the opened descriptor over to the caller.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Opens the file; `known_size` is the size found when the archive was
    // registered (0 = find out now). A file that shrank since then fails
    // its reads, as every read must return all the bytes asked for.
    bool open(const std::string& path, uint64_t base, uint64_t tail, uint64_t known_size = 0) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return false;
        uint64_t size = known_size;
        if (size == 0) {
            struct stat st;
            if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
                ::close(fd_);
                fd_ = -1;
                return false;
            }
            size = static_cast<uint64_t>(st.st_size);
        }
        owned_ = true;
        set_extent(size, base, tail);
        return true;
    }
    uint64_t extent() const { return extent_; }
    uint64_t file_size() const { return size_; }
    bool fits(uint64_t offset, uint64_t n) const { return offset <= extent_ && n <= extent_ - offset; }

    bool mapped() const { return map_ != nullptr; }

    // Calls fn(p) with p pointing at n mapped bytes at an archive-relative
    // offset, under the mapping guard. False when the archive is not
    // mapped, the range does not fit, or the file no longer holds it.
    template <class F>
    bool with_mapped(uint64_t offset, size_t n, F&& fn) const {
        if (!map_ || !fits(offset, n)) return false;
        const uint8_t* p = map_->data() + base_ + offset;
        return with_mapping_guard(*map_, [&] { fn(p); });
    }

    // Reads exactly n bytes at an archive-relative offset.
    bool read(uint64_t offset, void* dst, size_t n) const {
        if (!fits(offset, n)) return false;
        if (map_) return n == 0 || with_mapped(offset, n, [&](const uint8_t* p) { std::memcpy(dst, p, n); });
        uint8_t* p = static_cast<uint8_t*>(dst);
        uint64_t at = base_ + offset;
        while (n > 0) {
            ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(at));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            p += got;
            at += static_cast<uint64_t>(got);
            n -= static_cast<size_t>(got);
        }
        return true;
    }

private:
    void set_extent(uint64_t size, uint64_t base, uint64_t tail) {
        size_ = size;
        base_ = base;
        extent_ = (size >= tail && size - tail >= base) ? size - tail - base : 0;
    }

    int fd_ = -1;
    bool owned_ = true;
    const MappedFile* map_ = nullptr;
    uint64_t size_ = 0;
    uint64_t base_ = 0;
    uint64_t extent_ = 0;
};

// A descriptor that closes itself.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

struct PackState {
    std::vector<PackArchive> archives;
    // One read-only descriptor per registered archive, same order as
    // `archives`, open from registration until the index is reset or built
    // again. This departs on purpose from opening and closing a file within
    // one operation: opening the archive for the probe and again for the
    // load was most of the fixed cost of a load. An archive deleted or
    // replaced on disk while the game runs keeps being read as it was when
    // the index was built (the descriptor holds the old file); the new file
    // is seen when the index is built again. A file cut short in place fails
    // its reads, which are reported as damage.
    std::vector<UniqueFd> files;
    // Each archive is also mapped whole, so that a probe and a load make no
    // system call: the name check reads the mapping and a compressed entry
    // is inflated straight out of it. An archive the system will not map
    // (an empty mapping, a file system without mappings, no address space
    // left) is read through its descriptor instead.
    std::vector<MappedFile> maps;
    std::vector<IndexElement> index;
    uint64_t total_entries = 0;
    bool packed_installation = false;
    EmbeddedPackInfo embedded;
    std::string program_path;
    std::vector<SkippedArchive> skipped;
};

PackState g_pack;

void clear_archives() {
    g_pack.archives.clear();
    g_pack.maps.clear();
    g_pack.files.clear();
}

bool open_archive(size_t i, ArchiveFile& f) {
    if (i >= g_pack.archives.size() || i >= g_pack.files.size()) return false;
    const PackArchive& a = g_pack.archives[i];
    const MappedFile* map = i < g_pack.maps.size() ? &g_pack.maps[i] : nullptr;
    return f.attach(g_pack.files[i].get(), map, a.base, a.tail, a.file_size);
}

struct MallocBlock {
    uint8_t* p = nullptr;
    ~MallocBlock() { std::free(p); }
    uint8_t* release() {
        uint8_t* r = p;
        p = nullptr;
        return r;
    }
};

// Reads the repair block that follows `length` stored bytes at `offset`.
bool read_repair_block(const ArchiveFile& f, uint64_t offset, size_t length, std::vector<uint8_t>& out) {
    uint8_t head[8];
    if (!f.read(offset, head, 8)) return false;
    size_t n = repair_block_size(head, length);
    if (n == 0) return false;
    out.resize(n);
    return f.read(offset, out.data(), n);
}

struct Descriptor {
    uint8_t compression = 0;
    uint32_t unpacked = 0;
    uint32_t packed = 0;
    uint64_t offset = 0;
    uint32_t checksum = 0;
};

// Checks the stored bytes and, when their checksum is wrong, repairs them
// in place from the repair block that follows them in the archive.
int check_stored(const ArchiveFile& f, const Descriptor& d, uint8_t* bytes) {
    if (murmur_hash2(bytes, d.packed) == d.checksum) return 0;
    std::vector<uint8_t> repair;
    if (!read_repair_block(f, d.offset + d.packed, d.packed, repair)) return -1;
    return check_and_repair(bytes, d.packed, d.checksum, repair);
}

// The common part of every entry load: bounds, read, check, repair and
// inflate. On intact or repaired, *out is a std::malloc block of exactly
// d.unpacked bytes (at least one byte is allocated).
EntryLoadResult load_entry(const ArchiveFile& f, const Descriptor& d, uint8_t** out) {
    *out = nullptr;
    if (d.compression != pack::kCompressionStored && d.compression != pack::kCompressionZlib)
        return EntryLoadResult::bad_compression;
    if (!f.fits(d.offset, d.packed)) return EntryLoadResult::damaged;
    if (d.compression == pack::kCompressionStored && d.packed != d.unpacked) return EntryLoadResult::damaged;
    if (d.compression == pack::kCompressionZlib &&
        uint64_t(d.unpacked) > uint64_t(d.packed) * pack::kMaxInflateRatio + pack::kInflateSlack)
        return EntryLoadResult::damaged;
    if (d.unpacked > uint32_t(INT32_MAX)) return EntryLoadResult::no_memory;

    MallocBlock result;
    result.p = static_cast<uint8_t*>(std::malloc(d.unpacked ? d.unpacked : 1));
    if (!result.p) return EntryLoadResult::no_memory;

    if (d.compression == pack::kCompressionStored) {
        if (!f.read(d.offset, result.p, d.packed)) return EntryLoadResult::damaged;
        int c = check_stored(f, d, result.p);
        if (c < 0) return EntryLoadResult::damaged;
        *out = result.release();
        return c == 0 ? EntryLoadResult::intact : EntryLoadResult::repaired;
    }

    // A mapped archive is inflated in place; otherwise the stored bytes are
    // read into a block of their own first.
    MallocBlock packed;
    auto copy_stored = [&]() {
        packed.p = static_cast<uint8_t*>(std::malloc(d.packed ? d.packed : 1));
        if (!packed.p) return EntryLoadResult::no_memory;
        if (!f.read(d.offset, packed.p, d.packed)) return EntryLoadResult::damaged;
        return EntryLoadResult::intact;
    };
    InflateResult r = InflateResult::other_error;
    if (f.mapped()) {
        uint8_t* dst = result.p;
        if (!f.with_mapped(d.offset, d.packed,
                           [&](const uint8_t* src) { r = inflate_exact(src, d.packed, dst, d.unpacked); }))
            return EntryLoadResult::damaged;
    } else {
        if (EntryLoadResult c = copy_stored(); c != EntryLoadResult::intact) return c;
        r = inflate_exact(packed.p, d.packed, result.p, d.unpacked);
    }
    bool repaired = false;
    if (r == InflateResult::data_error || r == InflateResult::buffer_too_small) {
        // The stream may be damaged; when its checksum says so, repair it and
        // try once more. A stream whose checksum is right keeps its error.
        if (!packed.p)
            if (EntryLoadResult c = copy_stored(); c != EntryLoadResult::intact) return c;
        int c = check_stored(f, d, packed.p);
        if (c < 0) return EntryLoadResult::damaged;
        if (c == 1) {
            repaired = true;
            r = inflate_exact(packed.p, d.packed, result.p, d.unpacked);
        }
    }
    switch (r) {
        case InflateResult::ok:
            *out = result.release();
            return repaired ? EntryLoadResult::repaired : EntryLoadResult::intact;
        case InflateResult::data_error: return EntryLoadResult::damaged;
        case InflateResult::buffer_too_small: return EntryLoadResult::buffer_too_small;
        default: return EntryLoadResult::inflate_failed;
    }
}

void parse_descriptor(const uint8_t* b, Descriptor& d) {
    d.compression = b[0];
    d.unpacked = load_le32(b + 1);
    d.packed = load_le32(b + 5);
    d.offset = load_le64(b + 9);
    d.checksum = load_le32(b + 17);
}

bool read_descriptor(const ArchiveFile& f, uint64_t position, Descriptor& d) {
    uint8_t b[pack::kDescriptorSize];
    if (!f.read(position, b, sizeof b)) return false;
    parse_descriptor(b, d);
    return true;
}

// Reads the stored name at a length-byte position; also returns the kind
// byte that follows it and, when the archive holds them, the descriptor
// bytes after that (`descriptor_read` says whether it did).
bool read_stored_name(const ArchiveFile& f, uint64_t position, std::string& name, uint8_t& kind,
                      uint8_t* descriptor, bool& descriptor_read) {
    // One read covers the longest possible name and a descriptor; the length
    // byte then says how much of it belongs to this entry.
    uint8_t buf[1 + pack::kMaxNameLength + 1 + pack::kDescriptorSize];
    if (position >= f.extent()) return false;
    size_t avail = size_t(std::min<uint64_t>(sizeof buf, f.extent() - position));
    if (!f.read(position, buf, avail)) return false;
    size_t n = pack::decode_name_length(buf[0]);
    if (avail < n + 2) return false;
    name.resize(n);
    for (size_t i = 0; i < n; ++i) name[i] = static_cast<char>(buf[1 + i] ^ pack::kNameMask);
    kind = buf[1 + n];
    descriptor_read = avail >= n + 2 + pack::kDescriptorSize;
    if (descriptor_read) std::memcpy(descriptor, buf + n + 2, pack::kDescriptorSize);
    return true;
}

struct HeaderInfo {
    uint32_t version = 0;
    uint32_t count = 0;
    uint32_t table_size = 0;
};

PackTableResult read_header(const ArchiveFile& f, HeaderInfo& h) {
    uint8_t b[pack::kHeaderSize];
    if (!f.read(0, b, 4) || std::memcmp(b, pack::kMagic, 4) != 0) return PackTableResult::not_an_archive;
    if (!f.read(0, b, sizeof b)) return PackTableResult::damaged;
    h.version = load_le32(b + 4);
    h.count = load_le32(b + 8);
    h.table_size = load_le32(b + 12);
    if (h.version < pack::kOldestVersion) return PackTableResult::old_version;
    return PackTableResult::ok;
}

// Reads and walks the entry table; every entry must lie inside the table
// and the table inside the archive.
PackTableResult read_table(const ArchiveFile& f, const HeaderInfo& h, std::vector<uint8_t>& table,
                           std::vector<uint32_t>& entry_starts) {
    if (!f.fits(pack::kHeaderSize, h.table_size)) return PackTableResult::damaged;
    if (uint64_t(h.count) * pack::kEntryFixedSize > h.table_size) return PackTableResult::damaged;
    table.resize(h.table_size);
    if (!f.read(pack::kHeaderSize, table.data(), table.size())) return PackTableResult::damaged;
    entry_starts.clear();
    entry_starts.reserve(h.count);
    size_t pos = 0;
    for (uint32_t i = 0; i < h.count; ++i) {
        if (table.size() - pos < pack::kEntryFixedSize) return PackTableResult::damaged;
        size_t n = pack::decode_name_length(table[pos + 4]);
        if (table.size() - pos < pack::kEntryFixedSize + n) return PackTableResult::damaged;
        entry_starts.push_back(static_cast<uint32_t>(pos));
        pos += pack::kEntryFixedSize + n;
    }
    return PackTableResult::ok;
}

std::string decode_table_name(const std::vector<uint8_t>& table, size_t entry_start) {
    size_t n = pack::decode_name_length(table[entry_start + 4]);
    std::string name(n, '\0');
    for (size_t i = 0; i < n; ++i) name[i] = static_cast<char>(table[entry_start + 5 + i] ^ pack::kNameMask);
    return name;
}

// update1.qpf ... update9.qpf ignoring case: the slot number, else 0.
int update_slot(std::string_view file_name) {
    if (file_name.size() != 11) return 0;
    std::string lower = to_lower_ascii_copy(file_name);
    if (lower.compare(0, 6, "update") != 0 || lower.compare(7, 4, ".qpf") != 0) return 0;
    char d = lower[6];
    return (d >= '1' && d <= '9') ? d - '0' : 0;
}

bool ends_with_qpf(std::string_view name) {
    if (name.size() < 4) return false;
    return utf8_equals_ignoring_ascii_case(name.substr(name.size() - 4), ".qpf");
}

std::string join_host(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder == ".") return folder.empty() ? name : "./" + name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

void note_skipped_archive(const std::string& host, const char* why) {
    g_pack.skipped.push_back(SkippedArchive{host, why});
}

// Registers one archive: 0 registered or skipped, -1 after a report.
int register_archive(const std::string& display, const std::string& host, uint64_t base, uint64_t tail,
                     bool is_update) {
    ArchiveFile f;
    if (!f.open(host, base, tail)) {
        report_error(kErrCannotOpen, true, {display});
        return -1;
    }
    HeaderInfo h;
    PackTableResult r = read_header(f, h);
    if (r == PackTableResult::not_an_archive) {
        // Skipped as the format asks, but noted: a game that then misses its
        // files should be able to say which archive was passed over.
        note_skipped_archive(host, f.file_size() == 0 ? "the file is empty" : "it does not begin with an archive header");
        return 0;
    }
    if (r != PackTableResult::ok) {
        report_error(kErrVersion, true, {display});
        return -1;
    }
    g_pack.total_entries += h.count;
    if (g_pack.total_entries > pack::kMaxEntries) {
        report_error(kErrTooManyEntries, true, {static_cast<int>(pack::kMaxEntries)});
        return -1;
    }
    if (g_pack.archives.size() >= pack::kMaxArchives) {
        report_error(kErrTooManyArchives, true, {static_cast<int>(pack::kMaxArchives)});
        return -1;
    }
    g_pack.archives.push_back(PackArchive{display, host, base, tail, f.file_size(), is_update});
    g_pack.files.emplace_back(f.release());
    MappedFile map;
    map.map(g_pack.files.back().get(), f.file_size());
    g_pack.maps.push_back(std::move(map));
    return 0;
}

struct ScanFolder {
    std::string host;
    std::string display;
    int depth;
};

// Finds the archives of the game folder and of its "pac" subfolder.
int scan_archives() {
    std::vector<ScanFolder> folders;
    folders.push_back({game_folder(), ".", 1});
    std::array<std::pair<std::string, std::string>, 10> updates;  // display, host
    for (size_t fi = 0; fi < folders.size(); ++fi) {
        ScanFolder folder = folders[fi];
        std::vector<std::string> names;
        if (DIR* dir = opendir(folder.host.c_str())) {
            while (dirent* e = readdir(dir)) {
                std::string_view n(e->d_name);
                if (n != "." && n != "..") names.emplace_back(n);
            }
            closedir(dir);
        }
        // Listing order is not defined on this platform; byte order keeps
        // registration (and so the index numbers) the same from run to run.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            std::string host = join_host(folder.host, name);
            struct stat st;
            if (::stat(host.c_str(), &st) != 0) continue;
            std::string display = folder.display + "\\" + utf8_to_cp932(name);
            if (S_ISDIR(st.st_mode)) {
                if (folder.depth > 1 || !utf8_equals_ignoring_ascii_case(name, "pac")) {
                    if (ends_with_qpf(name)) note_skipped_archive(host, "it is a folder, not a file");
                    continue;
                }
                if (folders.size() >= pack::kMaxScanFolders) {
                    report_error(kErrTooManyFolders, true);
                    return -1;
                }
                if (folder.depth >= pack::kMaxScanDepth) {
                    report_error(kErrTooDeep, true);
                    return -1;
                }
                folders.push_back({host, display, folder.depth + 1});
                continue;
            }
            if (!ends_with_qpf(name)) continue;
            if (!S_ISREG(st.st_mode)) {
                note_skipped_archive(host, "it is not a regular file");
                continue;
            }
            to_lower_ascii(display);
            if (int slot = update_slot(name)) {
                updates[static_cast<size_t>(slot)] = {display, host};
                continue;
            }
            if (register_archive(display, host, 0, 0, false) < 0) return -1;
        }
    }
    for (int slot = 1; slot <= 9; ++slot) {
        const auto& u = updates[static_cast<size_t>(slot)];
        if (u.second.empty()) continue;
        if (register_archive(u.first, u.second, 0, 0, true) < 0) return -1;
    }
    return 0;
}

}  // namespace

// --- repair -------------------------------------------------------------------

size_t repair_block_size(const uint8_t head[8], size_t length) {
    uint32_t parity = load_le32(head);
    uint32_t blocks = load_le32(head + 4);
    if (parity != pack::kRepairBlockSize) return 0;
    uint64_t expected = (uint64_t(length) + pack::kRepairBlockSize - 1) / pack::kRepairBlockSize;
    if (blocks != expected) return 0;
    return 8 + 2 * size_t(blocks) + parity;
}

int check_and_repair(uint8_t* data, size_t length, uint32_t checksum, std::span<const uint8_t> repair) {
    if (murmur_hash2(data, length) == checksum) return 0;
    if (repair.size() < 8) return -1;
    size_t block_size = repair_block_size(repair.data(), length);
    if (block_size == 0 || repair.size() < block_size) return -1;
    const size_t B = load_le32(repair.data() + 4);
    const uint8_t* halves = repair.data() + 8;
    const uint8_t* parity = halves + 2 * B;
    constexpr size_t K = pack::kRepairBlockSize;

    // Parity of the bytes as they are now; `current` follows every change so
    // that a rebuilt byte is the parity XOR all other blocks' current bytes.
    uint8_t before[K] = {};
    for (size_t i = 0; i < length; ++i) before[i % K] ^= data[i];
    uint8_t current[K];
    std::memcpy(current, before, K);

    for (size_t j = 0; j < B; ++j) {
        size_t start = j * K;
        size_t n = std::min(K, length - start);
        uint16_t want = load_le16(halves + 2 * j);
        if (uint16_t(crc32(data + start, n) & 0xFFFF) == want) continue;
        for (size_t k = 0; k < n; ++k) {
            if (parity[k] == before[k]) continue;
            uint8_t old = data[start + k];
            uint8_t rebuilt = static_cast<uint8_t>(parity[k] ^ current[k] ^ old);
            data[start + k] = rebuilt;
            current[k] = static_cast<uint8_t>(current[k] ^ old ^ rebuilt);
        }
    }
    if (murmur_hash2(data, length) == checksum) return 1;
    return -1;
}

// --- inflate ------------------------------------------------------------------

InflateResult inflate_exact_zlib(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size) {
    uLongf dest_len = out_size;
    uLong src_len = in_size;
    // zlib writes nothing for an empty destination but still wants a pointer.
    uint8_t dummy = 0;
    int r = uncompress2(out_size ? out : &dummy, &dest_len, in, &src_len);
    if (r == Z_OK) return dest_len == out_size ? InflateResult::ok : InflateResult::data_error;
    if (r == Z_DATA_ERROR) return InflateResult::data_error;
    if (r == Z_BUF_ERROR) return InflateResult::buffer_too_small;
    return InflateResult::other_error;
}

#ifdef QZ_HAVE_LIBDEFLATE
namespace {
struct Decompressor {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Decompressor() {
        if (d) libdeflate_free_decompressor(d);
    }
};
}  // namespace

InflateResult inflate_exact_libdeflate(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size) {
    static thread_local Decompressor dec;
    if (!dec.d) return InflateResult::other_error;
    size_t actual = 0;
    uint8_t dummy = 0;
    switch (libdeflate_zlib_decompress(dec.d, in, in_size, out_size ? out : &dummy, out_size, &actual)) {
        case LIBDEFLATE_SUCCESS: return actual == out_size ? InflateResult::ok : InflateResult::data_error;
        case LIBDEFLATE_BAD_DATA: return InflateResult::data_error;
        case LIBDEFLATE_INSUFFICIENT_SPACE: return InflateResult::buffer_too_small;
        default: return InflateResult::other_error;
    }
}
#endif

InflateResult inflate_exact(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size) {
#ifdef QZ_HAVE_LIBDEFLATE
    return inflate_exact_libdeflate(in, in_size, out, out_size);
#else
    return inflate_exact_zlib(in, in_size, out, out_size);
#endif
}

// --- single-archive reading (pack tool) ----------------------------------------

PackTableResult read_pack_table(const std::string& host_path, uint64_t base, uint64_t tail, uint32_t& version,
                                std::vector<PackEntryInfo>& entries) try {
    entries.clear();
    ArchiveFile f;
    if (!f.open(host_path, base, tail)) return PackTableResult::cannot_open;
    HeaderInfo h;
    PackTableResult r = read_header(f, h);
    version = h.version;
    if (r != PackTableResult::ok) return r;
    std::vector<uint8_t> table;
    std::vector<uint32_t> starts;
    r = read_table(f, h, table, starts);
    if (r != PackTableResult::ok) return r;
    entries.reserve(starts.size());
    for (uint32_t s : starts) {
        PackEntryInfo e;
        e.hash = load_le32(&table[s]);
        e.name = decode_table_name(table, s);
        size_t d = s + 5 + e.name.size();
        e.kind = table[d];
        e.compression = table[d + 1];
        e.unpacked_size = load_le32(&table[d + 2]);
        e.packed_size = load_le32(&table[d + 6]);
        e.data_offset = load_le64(&table[d + 10]);
        e.checksum = load_le32(&table[d + 18]);
        e.length_byte_position = pack::kHeaderSize + s + 4;
        entries.push_back(std::move(e));
    }
    return PackTableResult::ok;
} catch (const std::bad_alloc&) {
    entries.clear();
    return PackTableResult::damaged;
}

EntryLoadResult read_pack_entry(const std::string& host_path, uint64_t base, uint64_t tail,
                                const PackEntryInfo& entry, std::vector<uint8_t>& out) try {
    out.clear();
    ArchiveFile f;
    if (!f.open(host_path, base, tail)) return EntryLoadResult::cannot_open;
    Descriptor d{entry.compression, entry.unpacked_size, entry.packed_size, entry.data_offset, entry.checksum};
    uint8_t* block = nullptr;
    EntryLoadResult r = load_entry(f, d, &block);
    if (block) {
        MallocBlock owned{block};
        out.assign(block, block + d.unpacked);
    }
    return r;
} catch (const std::bad_alloc&) {
    out.clear();
    return EntryLoadResult::no_memory;
}

bool repair_block_inside(const std::string& host_path, uint64_t base, uint64_t tail, const PackEntryInfo& entry) {
    ArchiveFile f;
    if (!f.open(host_path, base, tail)) return false;
    uint64_t at = entry.data_offset + entry.packed_size;
    if (entry.data_offset > UINT64_MAX - entry.packed_size) return false;
    uint8_t head[8];
    // The parity length alone when there is no repair data.
    if (!f.read(at, head, 4)) return false;
    if (load_le32(head) == 0) return true;
    if (!f.read(at, head, 8)) return false;
    size_t n = repair_block_size(head, entry.packed_size);
    return n != 0 && f.fits(at, n);
}

const char* pack_entry_state(const std::string& host_path, uint64_t base, uint64_t tail, const PackEntryInfo& entry,
                             std::vector<uint8_t>& out, bool& usable) {
    EntryLoadResult r = read_pack_entry(host_path, base, tail, entry, out);
    usable = false;
    switch (r) {
        case EntryLoadResult::intact:
        case EntryLoadResult::repaired: break;
        case EntryLoadResult::buffer_too_small: return "damaged (inflates to more than its size)";
        case EntryLoadResult::inflate_failed: return "damaged (inflate failed)";
        case EntryLoadResult::no_memory: return "damaged (size too large)";
        case EntryLoadResult::bad_compression: return "damaged (unknown compression)";
        case EntryLoadResult::cannot_open: return "damaged (cannot open)";
        default: return "damaged";
    }
    // An entry whose recorded hash is not its name's can never be found by
    // the runtime, and its name itself is suspect.
    if (murmur_hash2(entry.name) != entry.hash) return "damaged (name hash)";
    // A repair block that runs past the end of the archive means the file
    // was cut short: the entry can no longer be repaired.
    if (!repair_block_inside(host_path, base, tail, entry)) return "damaged (repair block cut short)";
    usable = true;
    return r == EntryLoadResult::intact ? "intact" : "repaired";
}

// --- the runtime's index ---------------------------------------------------------

void reset_pack_index() {
    g_pack = PackState{};
    runtime_state().data_in_program_file = false;
}

bool packed_installation() { return g_pack.packed_installation; }
const std::vector<SkippedArchive>& skipped_archives() { return g_pack.skipped; }
bool screen_saver_mode() { return g_pack.embedded.present && g_pack.embedded.preview_size != 0; }
const EmbeddedPackInfo& embedded_pack_info() { return g_pack.embedded; }
size_t pack_index_size() { return g_pack.index.size(); }
size_t pack_archive_count() { return g_pack.archives.size(); }
const PackArchive* pack_archive(size_t i) { return i < g_pack.archives.size() ? &g_pack.archives[i] : nullptr; }

int read_embedded_pack_info(const std::string& program_path, EmbeddedPackInfo& out) {
    out = EmbeddedPackInfo{};
    if (program_path.empty()) return 0;
    ArchiveFile f;
    if (!f.open(program_path, 0, 0)) return 0;
    uint64_t size = f.extent();
    uint8_t trailer[pack::kTrailerSize];
    if (size < pack::kTrailerSize || !f.read(size - pack::kTrailerSize, trailer, sizeof trailer)) return 0;
    // A program file without the trailer is the runtime as built: an
    // ordinary installation.
    if (std::memcmp(trailer + 8, pack::kTrailerMarker, 8) != 0) return 0;
    uint64_t R = load_le64(trailer);
    uint64_t end = size - pack::kTrailerSize;
    if (R == 4 || R == end) return 0;
    uint8_t block[pack::kEmbeddedBlockSize];
    if (!f.fits(R, sizeof block) || R + sizeof block > end) return -1;
    if (!f.read(R, block, sizeof block) || std::memcmp(block, pack::kEmbeddedMarker, 4) != 0) return 0;
    uint64_t start = R + load_le32(block + 4);
    uint32_t preview = load_le32(block + 8);
    if (start > end || end - start < pack::kHeaderSize || R + pack::kEmbeddedBlockSize + preview > end) return -1;
    out.present = true;
    out.block_offset = R;
    out.archive_start = start;
    out.preview_size = preview;
    out.preview_offset = R + pack::kEmbeddedBlockSize;
    return 1;
}

int detect_embedded_pack(const std::string& program_path) {
    g_pack.program_path = program_path;
    int r = read_embedded_pack_info(program_path, g_pack.embedded);
    if (r < 0) {
        report_error(kErrCannotOpen, true, {utf8_to_cp932(program_path)});
        return -1;
    }
    if (r == 0) return 0;
    runtime_state().data_in_program_file = true;
    g_pack.packed_installation = true;
    return 1;
}

bool read_screen_saver_preview(std::vector<uint8_t>& out) {
    out.clear();
    const EmbeddedPackInfo& e = g_pack.embedded;
    if (!e.present || e.preview_size == 0) return false;
    ArchiveFile f;
    if (!f.open(g_pack.program_path, 0, pack::kTrailerSize)) return false;
    out.resize(e.preview_size);
    if (!f.read(e.preview_offset, out.data(), out.size())) {
        out.clear();
        return false;
    }
    return true;
}

namespace {
int build_pack_index_unguarded() {
    clear_archives();
    g_pack.index.clear();
    g_pack.skipped.clear();
    g_pack.total_entries = 0;
    if (runtime_state().data_in_program_file && g_pack.embedded.present) {
        std::string display = utf8_to_cp932(g_pack.program_path);
        to_lower_ascii(display);
        if (register_archive(display, g_pack.program_path, g_pack.embedded.archive_start, pack::kTrailerSize,
                             false) < 0)
            return -1;
    } else if (scan_archives() < 0) {
        return -1;
    }

    // Every table stays in memory only while the index is built, so that
    // duplicates are compared without opening archives again.
    std::vector<std::vector<uint8_t>> tables(g_pack.archives.size());
    std::vector<IndexElement> elements;
    elements.reserve(static_cast<size_t>(g_pack.total_entries));
    for (uint32_t a = 0; a < g_pack.archives.size(); ++a) {
        const PackArchive& arc = g_pack.archives[a];
        ArchiveFile f;
        if (!open_archive(a, f)) {
            report_error(kErrCannotOpen, true, {arc.display_path});
            return -1;
        }
        HeaderInfo h;
        std::vector<uint32_t> starts;
        if (read_header(f, h) != PackTableResult::ok || read_table(f, h, tables[a], starts) != PackTableResult::ok) {
            // The header was read at registration; a table that does not fit
            // the archive means the file is not in the layout we read.
            report_error(kErrVersion, true, {arc.display_path});
            return -1;
        }
        for (uint32_t s : starts) {
            uint32_t hash = load_le32(&tables[a][s]);
            elements.push_back({hash, a, uint64_t(pack::kHeaderSize) + s + 4});
            std::string name = decode_table_name(tables[a], s);
            if (sjis_equals_ignoring_case(name, "qzbin\\qzcfg.qbn")) g_pack.packed_installation = true;
        }
    }

    // Entries with equal hashes are compared by name in registration order:
    // a later entry of an update pack replaces an earlier one of the same
    // name, any other repeat is an error.
    std::vector<uint32_t> order(elements.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t x, uint32_t y) { return elements[x].hash < elements[y].hash; });
    std::vector<bool> dead(elements.size(), false);
    uint32_t first_duplicate = UINT32_MAX;
    std::string duplicate_name;
    auto name_of = [&](uint32_t e) {
        return decode_table_name(tables[elements[e].archive], size_t(elements[e].position - pack::kHeaderSize - 4));
    };
    for (size_t i = 0; i < order.size();) {
        size_t j = i + 1;
        while (j < order.size() && elements[order[j]].hash == elements[order[i]].hash) ++j;
        for (size_t x = i + 1; x < j; ++x) {
            uint32_t later = order[x];
            std::string later_name = name_of(later);
            for (size_t y = i; y < x; ++y) {
                uint32_t earlier = order[y];
                if (dead[earlier] || !sjis_equals_ignoring_case(name_of(earlier), later_name)) continue;
                if (g_pack.archives[elements[later].archive].is_update) {
                    dead[earlier] = true;
                } else if (later < first_duplicate) {
                    first_duplicate = later;
                    duplicate_name = later_name;
                }
            }
        }
        i = j;
    }
    if (first_duplicate != UINT32_MAX) {
        report_error(kErrDuplicate, true, {duplicate_name});
        clear_archives();
        return -1;
    }
    g_pack.index.reserve(elements.size());
    for (uint32_t e : order)
        if (!dead[e]) g_pack.index.push_back(elements[e]);
    return 0;
}
}  // namespace

int build_pack_index() {
    try {
        return build_pack_index_unguarded();
    } catch (const std::bad_alloc&) {
        clear_archives();
        g_pack.index.clear();
        report_error(kErrOutOfMemory, true);
        return -1;
    }
}

int load_pack_index(const std::string& game_folder_utf8, const std::string& program_path_utf8) {
    reset_pack_index();
    set_game_folder(game_folder_utf8);
    if (detect_embedded_pack(program_path_utf8) < 0) return -1;
    return build_pack_index();
}

static_assert(sizeof(FileRequest::pack_descriptor) == pack::kDescriptorSize);

int probe_pack(FileRequest& request, std::string_view name) {
    request.pack_descriptor_read = false;
    if (g_pack.index.empty()) return 0;
    uint32_t h = murmur_hash2(name.data(), name.size());
    auto lo = std::lower_bound(g_pack.index.begin(), g_pack.index.end(), h,
                               [](const IndexElement& e, uint32_t v) { return e.hash < v; });
    for (auto it = lo; it != g_pack.index.end() && it->hash == h; ++it) {
        request.archive = static_cast<int32_t>(it->archive);
        ArchiveFile f;
        if (!open_archive(it->archive, f)) return -2;
        std::string stored;
        uint8_t kind = 0;
        bool descriptor_read = false;
        if (!read_stored_name(f, it->position, stored, kind, request.pack_descriptor, descriptor_read)) continue;
        if (!sjis_equals_ignoring_case(stored, name)) continue;
        request.kind = static_cast<int8_t>(kind);
        request.descriptor_position = static_cast<int64_t>(it->position + 1 + stored.size() + 1);
        request.pack_entry = static_cast<int32_t>(it - g_pack.index.begin());
        request.pack_descriptor_read = descriptor_read;
        request.source = SOURCE_PACK;
        return SOURCE_PACK;
    }
    return 0;
}

namespace {
int load_pack_entry_unguarded(FileRequest& request, std::string_view name) {
    if (request.archive < 0 || size_t(request.archive) >= g_pack.archives.size()) {
        report_error(kErrCannotOpen, false, {name});
        return -3;
    }
    const PackArchive& arc = g_pack.archives[size_t(request.archive)];
    ArchiveFile f;
    Descriptor d;
    if (!open_archive(size_t(request.archive), f)) {
        report_error(kErrCannotOpen, false, {arc.display_path});
        return -3;
    }
    if (request.pack_descriptor_read) {
        // The probe read the descriptor together with the name.
        parse_descriptor(request.pack_descriptor, d);
    } else if (request.descriptor_position < 0 || !read_descriptor(f, uint64_t(request.descriptor_position), d)) {
        report_error(kErrDamaged, false, {arc.display_path, name});
        return -2;
    }
    uint8_t* block = nullptr;
    switch (load_entry(f, d, &block)) {
        case EntryLoadResult::intact:
        case EntryLoadResult::repaired:
            request.data = block;
            request.size = static_cast<int32_t>(d.unpacked);
            return 0;
        case EntryLoadResult::no_memory: report_error(kErrNoMemory, false, {name}); return -3;
        case EntryLoadResult::bad_compression:
        case EntryLoadResult::cannot_open: report_error(kErrCannotOpen, false, {arc.display_path}); return -3;
        case EntryLoadResult::buffer_too_small: report_error(kErrBufferTooSmall, false, {name}); return -2;
        case EntryLoadResult::inflate_failed: report_error(kErrInflateOther, false, {name}); return -2;
        case EntryLoadResult::damaged:
        default: report_error(kErrDamaged, false, {arc.display_path, name}); return -2;
    }
}

}  // namespace

int load_pack_entry(FileRequest& request, std::string_view name) {
    try {
        return load_pack_entry_unguarded(request, name);
    } catch (const std::bad_alloc&) {
        report_error(kErrNoMemory, false, {name});
        return -3;
    }
}

}  // namespace qz
