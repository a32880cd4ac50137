// The save-file format: numbered save blocks (DNO 1..1024) holding a
// variable, a group of variables or a layer, each compressed with zlib,
// behind a fixed header and a slot table. This file builds blocks from the
// running game, composes whole save files from an old file and the pending
// blocks, and reads and checks blocks back. Every field read from a file is
// checked before anything is allocated, copied or replaced.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/report.h"
#include "format/records.h"

namespace qz {

struct Layer;
struct NamedNode;

inline constexpr uint8_t kSaveMagic[4] = {'Q', 'Z', 'S', 'D'};
inline constexpr uint32_t kSaveVersion = 481;
inline constexpr int kSaveSlots = 1024;
inline constexpr size_t kSaveHeaderSize = 16 + 4 * kSaveSlots;  // 4112
inline constexpr size_t kBlockHeaderSize = 16;                   // DNO, kind, format, number, S, U
inline constexpr uint32_t kLayerRecordSize = 1600;
inline constexpr uint32_t kMaxSavedDataSize = 40000000;
// Where the writer puts width and height in its layer record.
inline constexpr size_t kLayerRecordWidthOffset = 120;
inline constexpr size_t kLayerRecordHeightOffset = 124;

enum : uint8_t { kBlockVariable = 0, kBlockLayer = 1, kBlockGroup = 2 };

// Error numbers of the save data.
inline constexpr int kErrLoadOpen = 102100;
inline constexpr int kErrNoBlock = 102110;
inline constexpr int kErrSavedType = 102120;
inline constexpr int kErrSaveCreate = 102140;
inline constexpr int kErrSaveNameSlash = 102150;
inline constexpr int kErrSaveNameLength = 102160;
inline constexpr int kErrPendingTwice = 102170;
// Of our own numbering: a required argument was not given.
inline constexpr int kErrArgumentMissing = 102180;
inline constexpr int kErrSaveMagic = 108030;
inline constexpr int kErrSaveVersion = 108040;
inline constexpr int kErrLayerBlockNoLayer = 108050;
inline constexpr int kErrSavedTooLarge = 108070;
inline constexpr int kErrSavedDimCount = 108080;
inline constexpr int kErrSavedDims = 108090;
inline constexpr int kErrVariableBlockWithLayer = 108100;
inline constexpr int kErrLayerRecordSize = 108110;
// Damaged saved data: a field that cannot be right, a block that leaves the
// file, a stream that does not inflate to its stated size.
inline constexpr int kErrSaveDamaged = 900000;
inline constexpr int kErrSaveMemory = 100010;

// Opcodes of the array declarations, named by error 102120.
inline constexpr int kOpDeclareIntArray = 51;
inline constexpr int kOpDeclareFloatArray = 26;
inline constexpr int kOpDeclareTextArray = 90;

// A numbered error found while reading or writing save data, with the
// arguments of its message (the caller adds what it alone knows).
struct SaveError {
    int number = 0;
    std::vector<ReportArg> args;
    explicit operator bool() const { return number != 0; }
};

// ---- building blocks ------------------------------------------------------

// The payload of a whole variable (type, dimensions, data). False when the
// variable does not exist or its data is larger than a save may hold.
bool serialise_whole_variable(int32_t number, std::vector<uint8_t>& out);
// The payload of one element (type, 0, data size, value).
bool serialise_element(int32_t number, int64_t element, std::vector<uint8_t>& out);
// The payload of a layer: record size, pixel size, record, pixels.
bool serialise_layer(const Layer& layer, std::vector<uint8_t>& out);

// A pending block: the block as it stands in the file after its DNO field
// (kind, format, number, stored size, unpacked size, data). Empty = none.
using PendingBlock = std::vector<uint8_t>;

// Compresses `payload` (zlib level 1) into a block of `kind`. False when
// the payload is too large or zlib fails.
bool build_block(uint8_t kind, uint16_t number, const std::vector<uint8_t>& payload, PendingBlock& block);
// The group block of every script variable of `type` and `sub_kind`, in
// number order. False (with `error` set) when a variable is too large.
bool build_group_block(VarType type, int sub_kind, PendingBlock& block, SaveError& error);

// ---- whole files ----------------------------------------------------------

// The pending blocks by DNO (index 0 unused).
using PendingBlocks = std::array<PendingBlock, kSaveSlots + 1>;

// Composes the new file: a fresh one when `old` is null, else the old file
// with the pending blocks appended, or rewritten with the blocks of pending
// DNOs replaced in place when the old file holds any of them. On failure
// returns false with `error` (108030, 108040, 900000) or, for a block whose
// DNO lies outside 1..1024, `bad_dno` set (and error 0).
bool compose_save_file(const std::vector<uint8_t>* old, const PendingBlocks& pending, std::vector<uint8_t>& out,
                       SaveError& error, int64_t& bad_dno);

// Checks the 16-byte header of a save file: magic (108030) and version
// (108040). `size` is the whole file's.
SaveError check_save_header(const uint8_t* header, uint64_t size);

// ---- reading blocks back ----------------------------------------------------

// Reads `size` bytes at `offset` of the file into `out`; false when they
// cannot be read.
using SaveFileReader = std::function<bool(uint64_t offset, void* out, size_t size)>;

struct LoadedBlock {
    uint8_t kind = 0;
    uint16_t number = 0;
    uint32_t unpacked = 0;
    std::vector<uint8_t> data;  // the stored bytes
};

// Reads the block of `dno` from a file of `file_size` bytes: header checks,
// slot, block header, stored bytes. Error 102110 when the slot is empty.
SaveError read_save_block(const SaveFileReader& read, uint64_t file_size, int dno, LoadedBlock& block);

// What a LOAD restores into.
struct LoadTarget {
    bool has_variable = false;
    int32_t variable = 0;
    bool whole = true;  // a bare variable reference
    int64_t element = 0;
    NamedNode* layer = nullptr;  // the existing layer leaf when a layer was named
};

// Restores a loaded block. Everything is checked first; on an error nothing
// has changed. The error's arguments hold what the messages of the Part
// need except the command name, which the caller puts first where the
// message starts with it (102120).
SaveError restore_block(const LoadedBlock& block, const LoadTarget& target);

// Inflates exactly `unpacked` bytes from a zlib stream into `out`. False
// when the stream is damaged or gives another size.
bool inflate_block(const uint8_t* data, size_t size, uint8_t* out, size_t unpacked);

// The most bytes a zlib stream of `stored` bytes can inflate to: a bound
// that lets a damaged size be refused before any memory is taken.
uint64_t inflate_limit(uint64_t stored);

}  // namespace qz
