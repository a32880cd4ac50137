// The file source chain: every data file the runtime reads after start-up
// is found and read through four sources - the preload cache, the hand-off
// table of the script compiler, pack archives and loose files in the game
// folder. Names are game-relative Shift-JIS text with '\' separators.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

// Where a request was found.
enum : int8_t {
    SOURCE_NONE = 0,
    SOURCE_LOOSE = 1,
    SOURCE_PACK = 2,
    SOURCE_HANDOFF = 3,
    SOURCE_CACHE = 4,
};

// File kinds; the same numbers are stored in pack entries and cache entries.
enum : int8_t {
    KIND_UNKNOWN = 0,
    KIND_BMP = 1,
    KIND_PNG = 2,
    KIND_JPG = 3,
    KIND_GIF = 4,
    KIND_WAV = 5,
    KIND_OGG = 6,
    KIND_PSD = 7,
    KIND_QCG = 8,
    KIND_PSB = 9,
};

// Modes of resolve_media_name.
enum : int {
    MEDIA_IMAGE = 0,
    MEDIA_SOUND = 1,
    MEDIA_EXACT = 9,
};

// Longest name the chain accepts, in bytes.
inline constexpr size_t kMaxFileNameLength = 259;

// One lookup and its result. Callers keep it as a local record. After a
// successful load `data` is a block from std::malloc that the caller owns
// and releases with std::free (or release_request_data).
struct FileRequest {
    int32_t size = 0;
    uint8_t* data = nullptr;
    int8_t source = SOURCE_NONE;
    int8_t kind = KIND_UNKNOWN;
    int32_t pack_entry = -1;
    int32_t archive = -1;
    int64_t descriptor_position = 0;
    // The pack entry's descriptor, read by the probe together with the name
    // so that the load reads only the entry's bytes.
    bool pack_descriptor_read = false;
    uint8_t pack_descriptor[21] = {};
    int32_t handoff_slot = -1;
    int32_t cache_group = -1;
    int32_t cache_slot = -1;
};

void release_request_data(FileRequest& request);

// --- settings fixed after start-up -----------------------------------------

// Image extension order: five codes, 1 .png, 2 .bmp, 3 .jpg, 4 .gif, 5 .psb,
// any other value skips the slot. Default 1, 2, 3, 4, 5.
void set_image_extension_order(const std::array<uint8_t, 5>& order);
std::array<uint8_t, 5> image_extension_order();
// Sound extension order: two codes, 1 .ogg, 2 .wav. Default 1, 2.
void set_sound_extension_order(const std::array<uint8_t, 2>& order);
std::array<uint8_t, 2> sound_extension_order();

// --- hand-off table (filled once by the compiler link) ----------------------

struct HandoffEntry {
    std::string name;
    std::vector<uint8_t> bytes;
};
// Replaces the whole table. Call during start-up only, before any thread
// reads files.
void set_handoff_table(std::vector<HandoffEntry> entries);
size_t handoff_table_size();

// --- preload cache -----------------------------------------------------------

inline constexpr int kCacheGroups = 4;
inline constexpr size_t kCacheGroupCapacity = 512;

// Adds a preloaded file at the end of group 0-3, taking the block (from
// std::malloc) over; when the group is full its oldest entry is dropped
// first. Returns false (and frees the block) for a bad group.
bool preload_cache_add(int group, std::string_view name, uint8_t* data, int32_t size, int8_t kind);
// Moves the entry of `group` named `name` (ASCII case ignored) to the end of
// the group; false when the group does not hold it.
bool preload_cache_touch(int group, std::string_view name);
size_t preload_cache_count(int group);
// Empties every group (tests, shutdown).
void preload_cache_clear();
// The whole preload step of the file command: find `name` as an image
// (mode MEDIA_IMAGE) or sound (MEDIA_SOUND); when the group already holds
// it, move it to the end; otherwise load it and add it. Returns true when
// the group now holds the file.
bool preload_into_cache(int group, std::string_view name, int mode);

// --- the chain ---------------------------------------------------------------

int probe_cache(FileRequest& request, std::string_view name);
int probe_handoff(FileRequest& request, std::string_view name);
int probe_loose_file(std::string_view name);
int8_t file_kind_from_name(std::string_view name);

// Asks the sources in chain order; returns 4, 3, 2, 1, 0 or -2 (an archive
// could not be opened; request.archive names it).
int probe_sources(FileRequest& request, std::string_view name, bool want_kind);

// Loads the probed file: 0, -3 or -2 on failure (reported), 254 when the
// request's source is none of 1-4.
int load_request(FileRequest& request, std::string_view name);

// Probes (when probe_first) and loads, with the standard reports when
// `report` is set: 104060 for a missing file, 901040 for an archive that
// could not be opened.
int open_data_file(FileRequest& request, std::string_view name, bool probe_first, bool report);

// Normalises a script's media name and completes it with the configured
// extensions. 0 found (out_name holds the name found, the request is
// probed), 1 not found, -1 an archive could not be opened.
int resolve_media_name(FileRequest& request, std::string& out_name, std::string_view name, int mode);

// The normalisation of resolve_media_name alone: '\' to '/', "." and ".."
// resolved (".." at the top is dropped), ASCII lower case, '/' to '\'.
std::string normalise_media_name(std::string_view name);

// Byte-wise comparison ignoring ASCII case that leaves the second byte of a
// Shift-JIS character alone.
bool sjis_equals_ignoring_case(std::string_view a, std::string_view b);

// Loose files.
int load_loose_file(FileRequest& request, std::string_view name);

}  // namespace qz
