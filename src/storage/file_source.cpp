/*
 * Finds a game file by name and reads it into a malloc block owned by the caller. A lookup has two
 * steps joined by a FileRequest: a probe records the source and where in it the file lies, then
 * load_request uses that record to copy the bytes. Script names first pass through
 * resolve_media_name, which normalises them and tries extensions, and the name it hands back must
 * be the one given to the load. The preload cache is shared between threads under one mutex, while
 * the extension orders and the hand-off table have no lock of their own.
 */
#include "storage/file_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/report.h"
#include "base/runtime_state.h"
#include "base/sjis.h"
#include "platform/game_fs.h"
#include "storage/pack_archive.h"

namespace qz {

namespace {

constexpr int kErrNotFound = 104060;
constexpr int kErrCannotRead = 104010;
constexpr int kErrNoMemory = 104030;
constexpr int kErrCannotOpenPack = 901040;

std::array<uint8_t, 5> g_image_order = {1, 2, 3, 4, 5};
std::array<uint8_t, 2> g_sound_order = {1, 2};
std::vector<HandoffEntry> g_handoff;

struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};

// The entry owns its block, so erasing it from a group frees the bytes. Loads therefore hand out
// copies and not this pointer.
struct CacheEntry {
    std::string name;
    std::unique_ptr<uint8_t, FreeDeleter> data;
    int32_t size = 0;
    int8_t kind = KIND_UNKNOWN;
};

// The preload cache is changed by script commands while the sound thread
// may probe and copy from it, so every access holds this lock. A probe's
// slot number can be stale by the time the copy is made; the copy checks
// the name at that slot and searches again when it moved.
std::mutex g_cache_mutex;
std::array<std::vector<CacheEntry>, kCacheGroups> g_cache;

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Compares byte by byte without regard to Shift-JIS. That works for suffixes beginning with '.',
// because 0x2E cannot be the second byte of a double-byte character, so a match cannot start
// inside one.
bool ends_with_ignoring_case(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    std::string_view tail = s.substr(s.size() - suffix.size());
    for (size_t i = 0; i < tail.size(); ++i)
        if (fold(tail[i]) != fold(suffix[i])) return false;
    return true;
}

// Allocates at least one byte, so a null result means that memory ran out and not that the source
// was empty. With n of 0 the source pointer is not read and may be null.
uint8_t* copy_block(const uint8_t* src, size_t n) {
    uint8_t* p = static_cast<uint8_t*>(std::malloc(n ? n : 1));
    if (p && n) std::memcpy(p, src, n);
    return p;
}

int load_cache_entry(FileRequest& request, std::string_view name) {
    // Held until the copy is finished: `entry` points into the group's vector, and an add or touch
    // by another thread would move or free it.
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    const CacheEntry* entry = nullptr;
    if (request.cache_group >= 0 && request.cache_group < kCacheGroups) {
        auto& group = g_cache[size_t(request.cache_group)];
        if (request.cache_slot >= 0 && size_t(request.cache_slot) < group.size() &&
            sjis_equals_ignoring_case(group[size_t(request.cache_slot)].name, name))
            entry = &group[size_t(request.cache_slot)];
        // Only the probed group is searched again. An eviction or a touch shifts later entries
        // down by one, so a file probed at slot 7 may now be at slot 6.
        for (size_t i = 0; !entry && i < group.size(); ++i)
            if (sjis_equals_ignoring_case(group[i].name, name)) entry = &group[i];
    }
    if (!entry) {
        // The entry was dropped after the probe.
        report_error(kErrCannotRead, false, {name});
        return -3;
    }
    uint8_t* p = copy_block(entry->data.get(), size_t(entry->size));
    if (!p) {
        report_error(kErrNoMemory, false, {name});
        return -3;
    }
    request.data = p;
    request.size = entry->size;
    return 0;
}

int load_handoff_entry(FileRequest& request, std::string_view name) {
    if (request.handoff_slot < 0 || size_t(request.handoff_slot) >= g_handoff.size()) {
        report_error(kErrCannotRead, false, {name});
        return -3;
    }
    const HandoffEntry& e = g_handoff[size_t(request.handoff_slot)];
    // The request keeps its size as a signed 32-bit number, so a larger entry is refused before
    // the cast further down could change its value.
    if (e.bytes.size() > size_t(INT32_MAX)) {
        report_error(kErrNoMemory, false, {name});
        return -3;
    }
    uint8_t* p = copy_block(e.bytes.data(), e.bytes.size());
    if (!p) {
        report_error(kErrNoMemory, false, {name});
        return -3;
    }
    request.data = p;
    request.size = static_cast<int32_t>(e.bytes.size());
    return 0;
}

const char* image_extension(uint8_t code) {
    switch (code) {
        case 1: return ".png";
        case 2: return ".bmp";
        case 3: return ".jpg";
        case 4: return ".gif";
        case 5: return ".psb";
        default: return nullptr;
    }
}

const char* sound_extension(uint8_t code) {
    switch (code) {
        case 1: return ".ogg";
        case 2: return ".wav";
        default: return nullptr;
    }
}

}  // namespace

// Works after a failed load and may be called twice, since std::free accepts null and the pointer
// is cleared here. The source and slot fields stay as they were, so the same request can be loaded
// again.
void release_request_data(FileRequest& request) {
    std::free(request.data);
    request.data = nullptr;
    request.size = 0;
}

void set_image_extension_order(const std::array<uint8_t, 5>& order) { g_image_order = order; }
std::array<uint8_t, 5> image_extension_order() { return g_image_order; }
void set_sound_extension_order(const std::array<uint8_t, 2>& order) { g_sound_order = order; }
std::array<uint8_t, 2> sound_extension_order() { return g_sound_order; }

void set_handoff_table(std::vector<HandoffEntry> entries) { g_handoff = std::move(entries); }
size_t handoff_table_size() { return g_handoff.size(); }

// Folding the second byte of a double-byte character would make different characters equal: 0x83
// 0x41 and 0x83 0x61 differ only in what looks like 'A' and 'a'. The walk over `a` also keeps `b`
// in step, because each lead byte must match exactly before its pair is skipped.
bool sjis_equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (is_sjis_lead(a[i]) && i + 1 < a.size()) {
            // A double-byte character compares exactly, both bytes.
            if (a[i] != b[i] || a[i + 1] != b[i + 1]) return false;
            ++i;
            continue;
        }
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// --- preload cache -------------------------------------------------------------

bool preload_cache_add(int group, std::string_view name, uint8_t* data, int32_t size, int8_t kind) {
    // Takes ownership before any check, so each early return frees the block and the caller must
    // not touch it after the call, whatever the result.
    std::unique_ptr<uint8_t, FreeDeleter> owned(data);
    if (group < 0 || group >= kCacheGroups || size < 0) return false;
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    auto& g = g_cache[size_t(group)];
    // Entry 0 is the oldest, as adds and touches both put entries at the end. With 512 entries
    // present, the next add drops entry 0 and every other slot number falls by one.
    if (g.size() >= kCacheGroupCapacity) g.erase(g.begin());
    g.push_back(CacheEntry{std::string(name), std::move(owned), size, kind});
    return true;
}

// Protects an entry from early eviction: touching a in a, b, c gives b, c, a, so b is now dropped
// first. Loading from the cache does not change the order.
bool preload_cache_touch(int group, std::string_view name) {
    if (group < 0 || group >= kCacheGroups) return false;
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    auto& g = g_cache[size_t(group)];
    for (size_t i = 0; i < g.size(); ++i) {
        if (!sjis_equals_ignoring_case(g[i].name, name)) continue;
        // The entry is moved out before the erase, which shifts the later entries over its slot
        // and would otherwise free its block.
        CacheEntry e = std::move(g[i]);
        g.erase(g.begin() + static_cast<ptrdiff_t>(i));
        g.push_back(std::move(e));
        return true;
    }
    return false;
}

size_t preload_cache_count(int group) {
    if (group < 0 || group >= kCacheGroups) return 0;
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    return g_cache[size_t(group)].size();
}

void preload_cache_clear() {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    for (auto& g : g_cache) g.clear();
}

// The cache lock must not be held by the caller, since the probe, load, touch and add each take it
// for themselves and std::mutex cannot be locked twice by one thread.
bool preload_into_cache(int group, std::string_view name, int mode) {
    if (group < 0 || group >= kCacheGroups) return false;
    FileRequest request;
    std::string found;
    if (resolve_media_name(request, found, name, mode) != 0) return false;
    // A hit in another group does not count as held here: the load below then copies the bytes out
    // of that group and the add gives this group its own entry.
    if (request.source == SOURCE_CACHE && request.cache_group == group) return preload_cache_touch(group, found);
    if (load_request(request, found) != 0) return false;
    // The block passes to the cache here, which is why the request is not released on either
    // result.
    return preload_cache_add(group, found, request.data, request.size, request.kind);
}

// --- probes ----------------------------------------------------------------------

int probe_cache(FileRequest& request, std::string_view name) {
    // Only group and slot numbers leave the lock, not a pointer, because the entry may move or
    // vanish before the load.
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    for (int g = 0; g < kCacheGroups; ++g) {
        const auto& group = g_cache[size_t(g)];
        for (size_t i = 0; i < group.size(); ++i) {
            if (!sjis_equals_ignoring_case(group[i].name, name)) continue;
            request.source = SOURCE_CACHE;
            request.cache_group = g;
            request.cache_slot = static_cast<int32_t>(i);
            request.kind = group[i].kind;
            return SOURCE_CACHE;
        }
    }
    return 0;
}

// Leaves the kind as the caller set it. After probe_sources a hand-off hit therefore has
// KIND_UNKNOWN, even when the name ends in a known extension.
int probe_handoff(FileRequest& request, std::string_view name) {
    for (size_t i = 0; i < g_handoff.size(); ++i) {
        if (!sjis_equals_ignoring_case(g_handoff[i].name, name)) continue;
        request.source = SOURCE_HANDOFF;
        request.handoff_slot = static_cast<int32_t>(i);
        return SOURCE_HANDOFF;
    }
    return 0;
}

int probe_loose_file(std::string_view name) {
    // Only regular files count: a folder of the same name is not a file, and
    // a device or pipe in the game folder is never read as game data.
    GameFileInfo info = stat_game_file(name);
    return (info.exists && info.is_regular) ? SOURCE_LOOSE : 0;
}

// Judges by the name alone and does not open the file: "BG01.PNG" gives KIND_PNG, while
// "bg01.jpeg" gives KIND_UNKNOWN.
int8_t file_kind_from_name(std::string_view name) {
    static constexpr std::pair<const char*, int8_t> kTable[] = {
        {".bmp", KIND_BMP}, {".png", KIND_PNG}, {".jpg", KIND_JPG}, {".gif", KIND_GIF}, {".psd", KIND_PSD},
        {".qcg", KIND_QCG}, {".psb", KIND_PSB}, {".wav", KIND_WAV}, {".ogg", KIND_OGG},
    };
    for (const auto& [ext, kind] : kTable)
        if (ends_with_ignoring_case(name, ext)) return kind;
    return KIND_UNKNOWN;
}

int probe_sources(FileRequest& request, std::string_view name, bool want_kind) {
    request.source = SOURCE_NONE;
    request.kind = KIND_UNKNOWN;
    // Any non-zero result ends the search, including the -2 of an archive that could not be
    // opened. In that case the source stays SOURCE_NONE, so a later load_request returns 254.
    if (int r = probe_cache(request, name)) return r;
    if (int r = probe_handoff(request, name)) return r;
    auto loose = [&]() {
        if (!probe_loose_file(name)) return 0;
        request.source = SOURCE_LOOSE;
        if (want_kind) request.kind = file_kind_from_name(name);
        return int(SOURCE_LOOSE);
    };
    // With the data inside the program file, the pack wins over a loose file of the same name. In
    // an ordinary installation the loose file wins, so it can stand in for a packed one.
    if (runtime_state().data_in_program_file) {
        if (int r = probe_pack(request, name)) return r;
        return loose();
    }
    if (int r = loose()) return r;
    return probe_pack(request, name);
}

// --- loading -----------------------------------------------------------------------

int load_loose_file(FileRequest& request, std::string_view name) {
    std::string path;
    int fd = -1;
    if (resolve_game_path(name, path) == GamePathResult::found) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    // Checks the opened descriptor and not the path, so the type and size belong to the very file
    // that is read, even if the path was replaced after the probe.
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        report_error(kErrCannotRead, false, {name});
        return -3;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // A file above INT32_MAX bytes gets no block and takes the same path as failed memory. An
    // empty file still gets one byte, so its data pointer is not null.
    uint8_t* data = size <= uint64_t(INT32_MAX) ? static_cast<uint8_t*>(std::malloc(size ? size : 1)) : nullptr;
    if (!data) {
        ::close(fd);
        report_error(kErrNoMemory, false, {name});
        return -3;
    }
    size_t done = 0;
    // A read may return fewer bytes than asked for, so it is repeated until the size from fstat is
    // reached. A signal only causes another try; an error or an early end of file leaves `done`
    // short.
    while (done < size) {
        ssize_t got = ::read(fd, data + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    ::close(fd);
    if (done != size) {
        std::free(data);
        return -3;
    }
    request.data = data;
    request.size = static_cast<int32_t>(size);
    return 0;
}

int load_request(FileRequest& request, std::string_view name) {
    switch (request.source) {
        case SOURCE_LOOSE: return load_loose_file(request, name);
        case SOURCE_PACK: return load_pack_entry(request, name);
        case SOURCE_HANDOFF: return load_handoff_entry(request, name);
        case SOURCE_CACHE: return load_cache_entry(request, name);
        default: return 254;
    }
}

// Without probe_first the request must already hold a probe result for this same name, as
// resolve_media_name leaves it. Returns 0 on success and -1 when the probe finds nothing or cannot
// open an archive; load failures keep their -2 or -3. `report` governs only the probe's messages,
// since the loaders report on their own.
int open_data_file(FileRequest& request, std::string_view name, bool probe_first, bool report) {
    if (probe_first) {
        int r = probe_sources(request, name, true);
        if (r == 0) {
            if (report) report_error(kErrNotFound, false, {name});
            return -1;
        }
        if (r < 0) {
            if (report) {
                // probe_pack stores the archive number before it tries to open it, so the message
                // can name the archive instead of the file sought.
                const PackArchive* a = request.archive >= 0 ? pack_archive(size_t(request.archive)) : nullptr;
                report_error(kErrCannotOpenPack, false, {a ? std::string_view(a->display_path) : name});
            }
            return -1;
        }
    }
    int r = load_request(request, name);
    return r == 254 ? -2 : r;
}

// --- media names --------------------------------------------------------------------

std::string normalise_media_name(std::string_view name) {
    std::string s(name);
    backslash_to_slash(s);
    bool special = false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (is_sjis_lead(s[i])) {
            ++i;
            continue;
        }
        if (s[i] == '.' || s[i] == '/' || s[i] == ':') special = true;
    }
    std::string out;
    // A name without '.', '/' or ':' has no components to resolve and only goes through the final
    // case and separator changes.
    if (!special) {
        out = s;
    } else {
        std::string_view work(s);
        if (!work.empty() && work[0] == ':') {
            work.remove_prefix(1);
            if (!work.empty() && work[0] == '/') work.remove_prefix(1);
        } else if (!work.empty() && work[0] == '/') {
            work.remove_prefix(1);
        }
        // Walk the components; a component runs up to and including the next
        // '/'. "./" is dropped, "../" removes the component written last.
        size_t i = 0;
        // For "a/b/../c.png" the components are "a/", "b/", "../" and "c.png". The output grows to
        // "a/b/", is cut back to "a/" and ends as "a/c.png", which the last step turns into
        // "a\c.png".
        while (i < work.size()) {
            size_t j = i;
            while (j < work.size() && work[j] != '/') j += sjis_char_length(work, j);
            if (j < work.size()) ++j;  // include the '/'
            std::string_view comp = work.substr(i, j - i);
            if (comp == "./") {
            } else if (comp == "../") {
                if (!out.empty()) {
                    // Drop the trailing '/' and everything back to the one before.
                    size_t cut = find_last_sjis(std::string_view(out).substr(0, out.size() - 1), '/');
                    out.resize(cut == std::string::npos ? 0 : cut + 1);
                }
            } else {
                out.append(comp);
            }
            i = j;
        }
        if (!out.empty() && out.back() == '/') {
            // Only strip it when it is a real separator, not a trail byte.
            if (find_last_sjis(out, '/') == out.size() - 1) out.pop_back();
        }
    }
    to_lower_ascii(out);
    // The pack probe looks names up by hash, so differently written forms of a path have to be
    // brought to one spelling before they reach it.
    slash_to_backslash(out);
    return out;
}

// On success both outputs belong together: the request describes the file under out_name, not
// under the script's spelling. After a miss out_name may hold the last candidate tried, so only
// the return value tells whether a file was found.
int resolve_media_name(FileRequest& request, std::string& out_name, std::string_view name, int mode) {
    std::string base = normalise_media_name(name);
    bool has_extension = false;
    if (mode == MEDIA_IMAGE) {
        for (const char* ext : {".bmp", ".png", ".jpg", ".gif", ".psb"})
            if (ends_with_ignoring_case(base, ext)) has_extension = true;
    } else if (mode == MEDIA_SOUND) {
        has_extension = ends_with_ignoring_case(base, ".wav") || ends_with_ignoring_case(base, ".ogg");
    } else {
        // Any mode other than image or sound takes the name as complete, so the extension search
        // below sees just those two modes.
        has_extension = true;
    }
    if (has_extension) {
        out_name = base;
        int r = probe_sources(request, out_name, true);
        return r < 0 ? -1 : (r > 0 ? 0 : 1);
    }
    std::vector<const char*> extensions;
    if (mode == MEDIA_IMAGE) {
        for (uint8_t code : g_image_order)
            if (const char* e = image_extension(code)) extensions.push_back(e);
    } else {
        for (uint8_t code : g_sound_order)
            if (const char* e = sound_extension(code)) extensions.push_back(e);
    }
    // The first candidate found in any source wins, so extension order outranks source order. With
    // the default order "bg" tries "bg.png" through the whole chain before "bg.bmp", and a loose
    // "bg.bmp" loses to a packed "bg.png".
    for (const char* ext : extensions) {
        out_name = base + ext;
        int r = probe_sources(request, out_name, true);
        if (r < 0) return -1;
        if (r > 0) return 0;
    }
    return 1;
}

}  // namespace qz
