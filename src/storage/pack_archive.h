// Pack archives: discovery, registration, the hash index over every entry,
// lookup and loading with check and repair, update packs, and the archive
// appended to the program file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/file_source.h"

namespace qz {

// One registered archive.
struct PackArchive {
    std::string display_path;  // Shift-JIS, '\' separators, lower case (".\pac\data.qpf")
    std::string host_path;     // the file actually opened (UTF-8)
    uint64_t base = 0;         // archive start within the file
    uint64_t tail = 0;         // bytes at the end of the file that are not the archive's
    uint64_t file_size = 0;    // size of the file when it was registered
    bool is_update = false;    // update1.qpf ... update9.qpf
};

// The block in front of an archive appended to the program file.
struct EmbeddedPackInfo {
    bool present = false;
    uint64_t block_offset = 0;    // R
    uint64_t archive_start = 0;   // absolute offset of the archive in the program file
    uint32_t preview_size = 0;    // screen-saver preview byte count
    uint64_t preview_offset = 0;  // absolute offset of the preview picture
};

// The start-up's "load pack index" step: sets the game folder, looks for an
// archive appended to the program file, then finds and registers archives
// and builds the index. Returns 0, or -1 after reporting (start-up stops).
int load_pack_index(const std::string& game_folder_utf8, const std::string& program_path_utf8);

// Reads the block of an archive appended to a program file, without side
// effects: 1 when one is there (out filled), 0 when the file is not a
// single-file game, -1 when its trailer or block is damaged (the runtime
// refuses such a file with error 901040; the tools refuse it too).
int read_embedded_pack_info(const std::string& program_path, EmbeddedPackInfo& out);

// The two halves of load_pack_index. detect_embedded_pack returns 1 (sets
// data_in_program_file and the packed-installation flag), 0 or -1.
int detect_embedded_pack(const std::string& program_path_utf8);
int build_pack_index();

// Forgets every archive and the index and clears both installation flags
// (tests, and a start-up that runs the step again).
void reset_pack_index();

// Lookup and load used by the file source chain.
int probe_pack(FileRequest& request, std::string_view name);
int load_pack_entry(FileRequest& request, std::string_view name);

bool packed_installation();
bool screen_saver_mode();
const EmbeddedPackInfo& embedded_pack_info();
size_t pack_index_size();
size_t pack_archive_count();
const PackArchive* pack_archive(size_t i);
// Archive files that discovery passed over (not an archive, empty, a
// folder named like one), with the reason, in the order met.
struct SkippedArchive {
    std::string host_path;
    std::string reason;
};
const std::vector<SkippedArchive>& skipped_archives();

// Reads the screen-saver preview picture of the appended block.
bool read_screen_saver_preview(std::vector<uint8_t>& out);

// Check and repair of stored bytes (also used by the pack tool). `repair`
// holds the bytes that follow the stored bytes in the archive (at least the
// repair block; more is ignored). Returns 0 intact, 1 repaired, -1 damaged.
int check_and_repair(uint8_t* data, size_t length, uint32_t checksum, std::span<const uint8_t> repair);
// Size of the repair block that starts with `head` (its first 8 bytes), or
// 0 when it is not a usable block for `length` stored bytes.
size_t repair_block_size(const uint8_t head[8], size_t length);

// One-shot zlib inflate into a block of the exact final size. Uses
// libdeflate when the build has it; the results keep zlib's meaning.
enum class InflateResult {
    ok,
    data_error,       // the stream is damaged (or ends early, or yields fewer bytes)
    buffer_too_small, // the stream holds more than the destination
    other_error,
};
InflateResult inflate_exact(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size);
// The two implementations behind inflate_exact, for tests and benchmarks.
InflateResult inflate_exact_zlib(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size);
#ifdef QZ_HAVE_LIBDEFLATE
InflateResult inflate_exact_libdeflate(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size);
#endif

// --- reading one archive file without the index (pack tool, tests) ----------

struct PackEntryInfo {
    std::string name;  // plain (decoded) name
    uint32_t hash = 0;
    uint8_t kind = 0;
    uint8_t compression = 0;
    uint32_t unpacked_size = 0;
    uint32_t packed_size = 0;
    uint64_t data_offset = 0;
    uint32_t checksum = 0;
    uint64_t length_byte_position = 0;  // entry start + 4
};

enum class PackTableResult { ok, cannot_open, not_an_archive, old_version, damaged };
PackTableResult read_pack_table(const std::string& host_path, uint64_t base, uint64_t tail, uint32_t& version,
                                std::vector<PackEntryInfo>& entries);

enum class EntryLoadResult {
    intact,
    repaired,
    damaged,           // checksum wrong after repair, stream still damaged, or bounds broken
    buffer_too_small,  // the stream inflates to more than the unpacked size
    inflate_failed,    // any other inflate error
    no_memory,
    bad_compression,
    cannot_open,
};
// Reads, checks and (when compressed) inflates one entry into `out`.
EntryLoadResult read_pack_entry(const std::string& host_path, uint64_t base, uint64_t tail,
                                const PackEntryInfo& entry, std::vector<uint8_t>& out);
// Whether the entry's repair block (or its "no repair data" word) lies
// inside the archive.
bool repair_block_inside(const std::string& host_path, uint64_t base, uint64_t tail, const PackEntryInfo& entry);
// The whole check the pack tool makes of one entry: its bytes load (intact
// or repaired), its recorded hash is its name's, and its repair block lies
// inside the archive. Returns "intact", "repaired" or "damaged (why)";
// `usable` is true for the first two, when `out` holds the entry's bytes.
const char* pack_entry_state(const std::string& host_path, uint64_t base, uint64_t tail, const PackEntryInfo& entry,
                             std::vector<uint8_t>& out, bool& usable);

}  // namespace qz
