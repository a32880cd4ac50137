/*
 * Finds the program for a file in steps, each feeding the next: the file's name gives a MIME type,
 * the type gives a list of application ids, an id gives a desktop file, and its Exec line gives a
 * program looked up as find_program does. A step that finds nothing returns an empty result rather
 * than an error, and associated_program then tries the next id. Nothing is cached: every call
 * reads the environment and the files again, so changed settings count at once. Folders and ids
 * are kept in order of preference throughout, and the first usable one wins.
 */
#include "platform/desktop_apps.h"

#include <fnmatch.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/services.h"

namespace qz {

namespace {

// Files read here are small text files; anything larger is not used.
constexpr size_t kMaxDesktopFile = 4 * 1024 * 1024;

// Keeps empty fields, so positions hold and callers must skip the empty ones: "a;b;" gives "a",
// "b" and "", and an empty string gives one empty field.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find(sep, start);
        if (end == std::string::npos) end = s.size();
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    // The XDG rules ignore relative folders.
    return v && *v == '/' ? std::string(v) : fallback;
}

// Drops empty and relative entries but keeps the order, which is the order of preference.
std::vector<std::string> absolute_list(const std::string& list) {
    std::vector<std::string> out;
    for (std::string& s : split(list, ':'))
        if (!s.empty() && s[0] == '/') out.push_back(s);
    return out;
}

std::string home() {
    const char* h = std::getenv("HOME");
    return h && *h ? std::string(h) : std::string();
}

// $XDG_DATA_HOME then $XDG_DATA_DIRS, most important first.
std::vector<std::string> data_folders() {
    std::vector<std::string> out{env_or("XDG_DATA_HOME", home() + "/.local/share")};
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    for (std::string& d : absolute_list(dirs && *dirs ? dirs : "/usr/local/share:/usr/share")) out.push_back(d);
    return out;
}

// $XDG_CONFIG_HOME then $XDG_CONFIG_DIRS, most important first; an unset or empty list falls back
// to /etc/xdg.
std::vector<std::string> config_folders() {
    std::vector<std::string> out{env_or("XDG_CONFIG_HOME", home() + "/.config")};
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    for (std::string& d : absolute_list(dirs && *dirs ? dirs : "/etc/xdg")) out.push_back(d);
    return out;
}

// A file that cannot be read gives no lines, so callers treat a missing database like an empty
// one. A trailing carriage return is cut, as it would spoil the exact comparisons of section names
// and values.
std::vector<std::string> lines_of(const std::string& path) {
    std::string text;
    if (!read_small_file(path, text, kMaxDesktopFile)) return {};
    std::vector<std::string> lines = split(text, '\n');
    for (std::string& l : lines)
        if (!l.empty() && l.back() == '\r') l.pop_back();
    return lines;
}

// Folds ASCII letters only and leaves the bytes of UTF-8 sequences alone, whatever the locale.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return s;
}

// The values of `key` in section `section` of a key file, in file order.
std::vector<std::string> key_file_values(const std::string& path, const std::string& section, const std::string& key) {
    std::vector<std::string> out;
    bool in_section = false;
    for (const std::string& line : lines_of(path)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // The whole line must match, so any other header, such as that of an additional action
            // in a desktop file, ends the section.
            in_section = line == "[" + section + "]";
            continue;
        }
        if (!in_section) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string k = line.substr(0, eq);
        while (!k.empty() && k.back() == ' ') k.pop_back();
        if (k != key) continue;
        std::string v = line.substr(eq + 1);
        while (!v.empty() && v.front() == ' ') v.erase(v.begin());
        // A repeated key adds another value instead of replacing the first; exec_program takes the
        // first, default_applications uses them all.
        out.push_back(v);
    }
    return out;
}

// The desktop file of an application id: applications/<id>, where a '-' in
// the id may also stand for a subfolder.
std::string desktop_file(const std::string& id) {
    // The id comes from a file and becomes part of a path: one with ".." or a leading '/' is
    // refused to keep the lookup below the applications folders.
    if (id.empty() || id.find("..") != std::string::npos || id[0] == '/') return {};
    for (const std::string& d : data_folders()) {
        std::string candidate = d + "/applications/" + id;
        std::ifstream f(candidate);
        if (f) return candidate;
        for (size_t p = id.find('-'); p != std::string::npos; p = id.find('-', p + 1)) {
            // Each try starts from the id as written and changes a single '-': "a-b-c.desktop" is
            // looked for as "a/b-c.desktop", then as "a-b/c.desktop".
            std::string sub = id;
            sub[p] = '/';
            std::ifstream g(d + "/applications/" + sub);
            if (g) return d + "/applications/" + sub;
        }
    }
    return {};
}

// The program of a desktop file's Exec line: its first word, unquoted.
std::string exec_program(const std::string& desktop_path) {
    std::vector<std::string> exec = key_file_values(desktop_path, "Desktop Entry", "Exec");
    if (exec.empty()) return {};
    const std::string& line = exec.front();
    std::string word;
    size_t i = 0;
    while (i < line.size() && line[i] == ' ') ++i;
    // A quoted word may hold spaces: "/opt/my app/run" %U gives /opt/my app/run, and the arguments
    // after it are dropped. Inside the quotes a backslash is skipped and the character after it is
    // taken literally.
    if (i < line.size() && line[i] == '"') {
        for (++i; i < line.size() && line[i] != '"'; ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            word.push_back(line[i]);
        }
    } else {
        while (i < line.size() && line[i] != ' ') word.push_back(line[i++]);
    }
    return find_program(word);
}

// The default application ids of a MIME type, most preferred first.
std::vector<std::string> default_applications(const std::string& type) {
    std::vector<std::string> files;
    for (const std::string& c : config_folders()) files.push_back(c + "/mimeapps.list");
    for (const std::string& d : data_folders()) files.push_back(d + "/applications/mimeapps.list");
    std::vector<std::string> ids;
    // The section is the outer loop, so a default from the least important file still comes before
    // an added association from the most important one. The same id may be listed more than once;
    // that only costs a repeated lookup.
    for (const char* section : {"Default Applications", "Added Associations"})
        for (const std::string& f : files)
            for (const std::string& v : key_file_values(f, section, type))
                for (std::string& id : split(v, ';'))
                    if (!id.empty()) ids.push_back(id);
    // The cache lists the applications that declare the type, without a choice by the user, so it
    // comes last.
    for (const std::string& d : data_folders())
        for (const std::string& v : key_file_values(d + "/applications/mimeinfo.cache", "MIME Cache", type))
            for (std::string& id : split(v, ';'))
                if (!id.empty()) ids.push_back(id);
    return ids;
}

std::string base_name(const std::string& path) {
    size_t p = path.rfind('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}

}  // namespace

std::string mime_type_of_name(const std::string& file_name) {
    // Globs are matched against the last path component only, so folder names have no influence.
    const std::string name = base_name(file_name);
    const std::string folded = lower(name);
    std::string best;
    // Below any weight of zero or more, so that a glob of weight 0 can still match.
    int best_weight = -1;
    size_t best_length = 0;
    for (const std::string& d : data_folders()) {
        for (const std::string& line : lines_of(d + "/mime/globs2")) {
            if (line.empty() || line[0] == '#') continue;
            std::vector<std::string> f = split(line, ':');
            // The fields are weight, type, glob and optional flags; a line without a glob is of no
            // use.
            if (f.size() < 3) continue;
            const int weight = std::atoi(f[0].c_str());
            // With the "cs" flag name and glob are compared as written; otherwise both are folded
            // to lower case.
            const bool case_sensitive = f.size() > 3 && f[3].find("cs") != std::string::npos;
            const std::string& glob = f[2];
            const std::string& subject = case_sensitive ? name : folded;
            const std::string pattern = case_sensitive ? glob : lower(glob);
            if (::fnmatch(pattern.c_str(), subject.c_str(), 0) != 0) continue;
            // The higher weight wins, then the longer glob: for "x.tar.gz" at equal weights,
            // "*.tar.gz" (8 characters) beats "*.gz" (4). On a full tie the earlier line stays.
            if (weight > best_weight || (weight == best_weight && glob.size() > best_length)) {
                best = f[1];
                best_weight = weight;
                best_length = glob.size();
            }
        }
        // The most important folder's database decides when it matched.
        if (!best.empty()) break;
    }
    return best;
}

std::string associated_program(const std::string& path) {
    if (is_executable_file(path)) return path;
    const std::string type = mime_type_of_name(path);
    if (type.empty()) return {};
    for (const std::string& id : default_applications(type)) {
        std::string file = desktop_file(id);
        // An id may outlive its application: when its desktop file or its program is gone, the
        // next id gets its turn.
        if (file.empty()) continue;
        std::string program = exec_program(file);
        if (!program.empty()) return program;
    }
    return {};
}

bool open_with_desktop(const std::string& target, ChildProcess& child) {
    // A target that looked like an option would be taken as one.
    if (target.empty() || target[0] == '-') return false;
    // The target is passed as a single argument, so spaces and shell characters in it need no
    // quoting. Success means only that xdg-open was started; its exit status is left to the caller
    // through child.
    return child.start("xdg-open", {target});
}

}  // namespace qz
