/*
 * Implements the shared services on POSIX calls and Linux's /proc. The FileSystem methods keep no
 * state: each call asks the system afresh, and the plain queries show failure as an empty string
 * or false. The folder lookups build on one another: home_folder() is the base for the data and
 * documents folders, and the latter reads its configuration through read_small_file(). launch()
 * spawns a program directly and leaves its exit status to a detached thread.
 */
#include "platform/services.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

extern char** environ;

namespace qz {

// Reads in chunks of up to 4096 bytes and checks the limit before appending, so `out` never grows
// past max_bytes; a file of exactly max_bytes passes. After a failed read or an oversized file
// `out` still holds the earlier chunks, so test the result before using it.
bool read_small_file(const std::string& path, std::string& out, size_t max_bytes) {
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        if (out.size() + static_cast<size_t>(n) > max_bytes) {
            ok = false;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

std::string FileSystem::executable_path() const {
    char buf[PATH_MAX + 1];
    // readlink() writes no terminating null, so one byte of the buffer is held back for it.
    ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return {};
    buf[n] = 0;
    return buf;
}

std::string FileSystem::canonical_path(const std::string& path) const {
    if (path.empty()) return {};
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r) return {};
    std::string s(r);
    ::free(r);
    return s;
}

bool FileSystem::is_directory(const std::string& path) const {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileSystem::is_regular_file(const std::string& path) const {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FileSystem::set_current_folder(const std::string& path) const { return ::chdir(path.c_str()) == 0; }

std::string FileSystem::current_folder() const {
    char buf[PATH_MAX + 1];
    if (!::getcwd(buf, sizeof buf)) return {};
    return buf;
}

bool FileSystem::can_create_temporary_file(const std::string& folder) const {
    std::string pattern = folder;
    if (pattern.empty()) pattern = ".";
    if (pattern.back() != '/') pattern.push_back('/');
    pattern += ".qzrun-write-test-XXXXXX";
    // mkostemp() replaces the six X characters in place, so it needs a writable, null-terminated
    // copy; the same buffer then names the file to unlink.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return ::unlink(name.data()) == 0;
}

std::string FileSystem::home_folder() const {
    const char* h = ::getenv("HOME");
    // Only an absolute HOME counts; otherwise the user database decides, with /tmp as the last
    // resort.
    if (h && *h == '/') return h;
    struct passwd* pw = ::getpwuid(::getuid());
    if (pw && pw->pw_dir) return pw->pw_dir;
    return "/tmp";
}

// Stops at one character, so "/" stays "/" while "/data//" becomes "/data".
static std::string strip_slash(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string FileSystem::user_data_folder() const {
    const char* d = ::getenv("XDG_DATA_HOME");
    // Relative values are invalid by the XDG rules and are ignored.
    if (d && *d == '/') return strip_slash(d);
    return home_folder() + "/.local/share";
}

std::string FileSystem::documents_folder() const {
    std::string home = home_folder();
    std::string config_home;
    const char* c = ::getenv("XDG_CONFIG_HOME");
    config_home = (c && *c == '/') ? std::string(c) : home + "/.config";
    std::string text;
    if (read_small_file(config_home + "/user-dirs.dirs", text, 64 * 1024)) {
        // Lines look like: XDG_DOCUMENTS_DIR="$HOME/Documents"
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            const std::string key = "XDG_DOCUMENTS_DIR=";
            if (line.compare(0, key.size(), key) != 0) continue;
            std::string v = line.substr(key.size());
            // With home "/home/u", the quoted value "$HOME/Docs/" loses its quotes, expands to
            // /home/u/Docs/ and is returned as /home/u/Docs. A value that is still not absolute is
            // passed over and the search goes on with the next line.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            if (v.compare(0, 5, "$HOME") == 0) v = home + v.substr(5);
            if (!v.empty() && v[0] == '/') return strip_slash(v);
        }
    }
    std::string docs = home + "/Documents";
    if (is_directory(docs)) return docs;
    return strip_slash(home);
}

int ProcessLauncher::launch(const std::string& program, const std::vector<std::string>& args,
                            const std::string& working_folder) const {
    std::vector<char*> argv;
    // argv only borrows the strings' buffers, so `program` and `args` must stay unchanged until
    // posix_spawn() returns.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The folder change happens in the child, leaving the runtime's own current folder alone.
    if (!working_folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child gets default signal handling and an empty signal mask.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    // Reap the child when it ends so it never lingers as a zombie.
    std::thread([pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return static_cast<int>(pid);
}

}  // namespace qz
