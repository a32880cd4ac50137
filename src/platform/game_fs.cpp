#include "platform/game_fs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "base/sjis.h"

namespace qz {

namespace {

std::mutex g_folder_mutex;
std::string g_game_folder = ".";

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string join(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::string lower_ascii(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = fold(c);
    return r;
}

// Listings of folders, kept so that a name missed as written (every probe
// of an extension that is not there) does not list the folder again. A
// listing is used only while the folder's identity and times are those it
// was made with, and it is kept only once the folder has been unchanged for
// a while: file times have a coarse grain, so a folder changed in the same
// tick as it was listed could otherwise keep a stale listing.
struct Listing {
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{}, ctime{};
    std::vector<std::pair<std::string, std::string>> names;  // (lower case, as on disk), sorted
};
std::mutex g_listing_mutex;
std::unordered_map<std::string, Listing> g_listings;
constexpr size_t kMaxListings = 256;
constexpr time_t kQuietSeconds = 2;

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool listing_matches(const Listing& l, const struct stat& st) {
    return l.dev == st.st_dev && l.ino == st.st_ino && same_time(l.mtime, st.st_mtim) && same_time(l.ctime, st.st_ctim);
}

// Looks `component` up in a kept listing of `folder`. The name as written
// wins when the folder holds it, as a lookup of it on disk would find it;
// otherwise the smallest name equal ignoring case.
bool search_listing(const Listing& l, const std::string& component, std::string& found) {
    const std::string key = lower_ascii(component);
    auto it = std::lower_bound(l.names.begin(), l.names.end(), std::make_pair(key, std::string()));
    if (it == l.names.end() || it->first != key) return false;
    for (auto e = it; e != l.names.end() && e->first == key; ++e) {
        if (e->second == component) {
            found = component;
            return true;
        }
    }
    found = it->second;
    return true;
}

enum class KeptAnswer { found, missing, unknown };

// Answers a lookup from a kept listing of `folder` when one exists and the
// folder is unchanged since it was made: one stat of the folder instead of
// a failed stat of the name followed by one of the folder, which is what
// every probe of an extension that is not there used to cost. A folder that
// changed since (a file created, removed or renamed in it changes its
// times) gives `unknown`, and the caller looks on disk.
KeptAnswer find_in_kept_listing(const std::string& folder, const std::string& component, std::string& found) {
    {
        std::lock_guard<std::mutex> lock(g_listing_mutex);
        if (g_listings.find(folder) == g_listings.end()) return KeptAnswer::unknown;
    }
    struct stat st;
    if (::stat(folder.empty() ? "." : folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return KeptAnswer::unknown;
    std::lock_guard<std::mutex> lock(g_listing_mutex);
    auto it = g_listings.find(folder);
    if (it == g_listings.end()) return KeptAnswer::unknown;
    if (!listing_matches(it->second, st)) {
        g_listings.erase(it);
        return KeptAnswer::unknown;
    }
    return search_listing(it->second, component, found) ? KeptAnswer::found : KeptAnswer::missing;
}

bool list_folder(const std::string& folder, Listing& out) {
    DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return false;
    while (dirent* e = readdir(dir)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        out.names.emplace_back(lower_ascii(name), std::string(name));
    }
    closedir(dir);
    std::sort(out.names.begin(), out.names.end());
    return true;
}

// Finds `component` in `folder` ignoring ASCII case. Among several names
// that differ only in case the smallest in byte order wins, so the answer
// does not depend on the order the folder happens to list them in.
bool find_ignoring_case(const std::string& folder, const std::string& component, std::string& found) {
    struct stat st;
    if (::stat(folder.empty() ? "." : folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    const std::string key = lower_ascii(component);
    auto search = [&](const Listing& l) {
        auto it = std::lower_bound(l.names.begin(), l.names.end(), std::make_pair(key, std::string()));
        if (it == l.names.end() || it->first != key) return false;
        found = it->second;
        return true;
    };
    {
        std::lock_guard<std::mutex> lock(g_listing_mutex);
        auto it = g_listings.find(folder);
        if (it != g_listings.end()) {
            const Listing& l = it->second;
            if (listing_matches(l, st)) return search(l);
            g_listings.erase(it);
        }
    }
    Listing l;
    l.dev = st.st_dev;
    l.ino = st.st_ino;
    l.mtime = st.st_mtim;
    l.ctime = st.st_ctim;
    if (!list_folder(folder, l)) return false;
    bool hit = search(l);
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec - std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec) >= kQuietSeconds) {
        std::lock_guard<std::mutex> lock(g_listing_mutex);
        if (g_listings.size() >= kMaxListings) g_listings.clear();
        g_listings[folder] = std::move(l);
    }
    return hit;
}

}  // namespace

void set_game_folder(const std::string& folder_utf8) {
    std::lock_guard<std::mutex> lock(g_folder_mutex);
    g_game_folder = folder_utf8.empty() ? std::string(".") : folder_utf8;
}

std::string game_folder() {
    std::lock_guard<std::mutex> lock(g_folder_mutex);
    return g_game_folder;
}

bool utf8_equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

bool split_game_name(std::string_view name, std::vector<std::string>& out) {
    out.clear();
    if (name.empty()) return true;
    // A leading separator names the root of a drive on the system the games
    // were written for; it is outside the game folder.
    if (name[0] == '\\' || name[0] == '/') return false;
    std::vector<std::string_view> raw;
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && is_sjis_lead(name[i])) {
            if (i + 1 < name.size() && name[i + 1] == '\0') return false;
            ++i;
            continue;
        }
        if (i < name.size()) {
            char c = name[i];
            // ':' makes a drive-relative or stream name; NUL would cut the
            // name short at the system call.
            if (c == ':' || c == '\0') return false;
            if (c != '\\' && c != '/') continue;
        }
        raw.push_back(name.substr(start, i - start));
        start = i + 1;
    }
    for (std::string_view part : raw) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (out.empty()) return false;
            out.pop_back();
            continue;
        }
        std::string utf8;
        if (!cp932_to_utf8_strict(part, utf8)) return false;
        if (utf8.find('/') != std::string::npos || utf8.find('\\') != std::string::npos) return false;
        out.push_back(std::move(utf8));
    }
    return true;
}

bool game_name_to_relative_utf8(std::string_view sjis_name, std::string& relative_utf8) {
    std::vector<std::string> parts;
    if (!split_game_name(sjis_name, parts)) return false;
    relative_utf8.clear();
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) relative_utf8.push_back('/');
        relative_utf8 += parts[i];
    }
    return true;
}

GamePathResult resolve_game_path(std::string_view sjis_name, std::string& host_path, const std::string& base_utf8) {
    std::vector<std::string> parts;
    if (!split_game_name(sjis_name, parts)) {
        host_path.clear();
        return GamePathResult::refused;
    }
    std::string path = base_utf8.empty() ? game_folder() : base_utf8;
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string actual;
        KeptAnswer kept = find_in_kept_listing(path, parts[i], actual);
        if (kept == KeptAnswer::found) {
            path = join(path, actual);
            continue;
        }
        if (kept == KeptAnswer::unknown) {
            std::string candidate = join(path, parts[i]);
            struct stat st;
            if (::stat(candidate.c_str(), &st) == 0) {
                path = std::move(candidate);
                continue;
            }
        }
        if (kept == KeptAnswer::unknown && find_ignoring_case(path, parts[i], actual)) {
            path = join(path, actual);
            continue;
        }
        // Missing: keep the rest as written so a caller creating the object
        // gets a sensible path.
        for (size_t j = i; j < parts.size(); ++j) path = join(path, parts[j]);
        host_path = std::move(path);
        return GamePathResult::not_found;
    }
    host_path = std::move(path);
    return GamePathResult::found;
}

GameFileInfo stat_game_file(std::string_view sjis_name, const std::string& base_utf8) {
    GameFileInfo info;
    std::string path;
    if (resolve_game_path(sjis_name, path, base_utf8) != GamePathResult::found) return info;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return info;
    info.exists = true;
    info.is_folder = S_ISDIR(st.st_mode);
    info.is_regular = S_ISREG(st.st_mode);
    info.size = static_cast<uint64_t>(st.st_size);
    return info;
}

}  // namespace qz
