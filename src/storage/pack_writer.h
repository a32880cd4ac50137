// Writing pack archives: the pack tool's side of the archive layout, and
// appending an archive to a copy of the runtime for a single-file game.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

struct PackInput {
    std::string name;               // Shift-JIS name as stored (see normalise_archive_name)
    std::string host_path;          // bytes are read from this file when set
    std::vector<uint8_t> bytes;     // otherwise these bytes are stored
    int compression = -1;           // -1 choose, 0 stored, 1 zlib
    int kind = -1;                  // -1 from the name's extension
};

struct PackWriteOptions {
    uint32_t version = 481;
    bool repair_blocks = true;
    int level = 9;  // zlib level for compressed entries
    // With compression -1 an entry is compressed when that saves at least
    // this share of its size (in percent).
    int min_saving_percent = 3;
};

// What was written for one entry.
struct PackWrittenEntry {
    std::string name;
    uint8_t compression = 0;
    uint32_t unpacked_size = 0;
    uint32_t packed_size = 0;
};

// Writes an archive. Names must be unique ignoring ASCII case, at most 255
// bytes; entries at most 2 GiB - 1. Returns false with a message in `error`.
bool write_pack_archive(const std::string& out_path, const std::vector<PackInput>& inputs,
                        const PackWriteOptions& options, std::string& error,
                        std::vector<PackWrittenEntry>* written = nullptr);

// The name an archive writer stores for a path relative to the packed
// folder (UTF-8, '/' or '\' separators): code page 932, ASCII lower case,
// '\' separators, no "." or ".." components. False when the name cannot be
// written in code page 932 or is too long.
bool normalise_archive_name(std::string_view relative_utf8, std::string& out_sjis);

// Copies `runtime_path` to `out_path` and appends the block, the optional
// screen-saver preview and the archive, followed by the trailer. A runtime
// that already carries an archive is copied without it.
bool append_pack_to_program(const std::string& runtime_path, const std::string& archive_path,
                            const std::string& preview_path, const std::string& out_path, std::string& error);

// Finds the archive inside a single-file game: base and tail of the
// archive within `path`. 1 found; 0 when the file carries none (base and
// tail 0: read it as a plain archive); -1 when it is a single-file game
// whose appended block is damaged (the runtime refuses it as well).
int find_appended_archive(const std::string& path, uint64_t& base, uint64_t& tail);

}  // namespace qz
