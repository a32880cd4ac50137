#include "saves/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace qz {

namespace {

std::atomic<uint64_t> g_counter{0};

std::string folder_of(const std::string& path) {
    size_t p = path.rfind('/');
    if (p == std::string::npos) return ".";
    return p == 0 ? std::string("/") : path.substr(0, p);
}

std::string base_of(const std::string& path) {
    size_t p = path.rfind('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}

ssize_t do_write(int fd, const void* data, size_t size) {
    const AtomicWriteHooks& h = atomic_write_hooks();
    return h.write ? h.write(fd, data, size) : ::write(fd, data, size);
}

int do_sync(int fd) {
    const AtomicWriteHooks& h = atomic_write_hooks();
    return h.sync ? h.sync(fd) : ::fsync(fd);
}

int do_rename(const char* from, const char* to) {
    const AtomicWriteHooks& h = atomic_write_hooks();
    return h.rename ? h.rename(from, to) : ::rename(from, to);
}

// Writes everything, going on after short writes and interruptions.
int write_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = do_write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno ? errno : EIO;
        }
        if (n == 0) return ENOSPC;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

// Removes temporary files that an earlier writer of the same name left
// behind when it was killed. The file names carry the writer's process id;
// those of a process still running are left alone, as that writer may be
// about to rename its file.
void remove_stale_temporaries(const std::string& folder, const std::string& base) {
    const std::string prefix = "." + base + ".qztmp-";
    DIR* d = ::opendir(folder.c_str());
    if (!d) return;
    const pid_t self = ::getpid();
    while (dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
        std::string_view rest = name.substr(prefix.size());
        long pid = std::strtol(std::string(rest.substr(0, rest.find('-'))).c_str(), nullptr, 10);
        if (pid <= 0) continue;
        if (pid == self) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) continue;
        ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

// Flushes the folder entry of a rename to the disk. Failure is not an error:
// the rename has happened, and some file systems cannot sync folders.
void sync_folder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Creates the temporary file beside `path`; returns its descriptor or -errno.
int create_temporary(const std::string& path, mode_t mode, std::string& temp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = temporary_name_prefix(path) + std::to_string(g_counter.fetch_add(1));
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return -errno;
    }
    return -EEXIST;
}

// Finishes a temporary file: flush, close, rename over the target.
int finish(int fd, const std::string& temp, const std::string& path, int rc) {
    if (rc == 0 && do_sync(fd) != 0) rc = errno ? errno : EIO;
    if (::close(fd) != 0 && rc == 0) rc = errno ? errno : EIO;
    if (rc == 0 && do_rename(temp.c_str(), path.c_str()) != 0) rc = errno ? errno : EIO;
    if (rc != 0) {
        ::unlink(temp.c_str());
        return rc;
    }
    sync_folder(folder_of(path));
    return 0;
}

// The permission bits a replacement gets: those of the file it replaces.
bool existing_mode(const std::string& path, mode_t& mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    mode = st.st_mode & 07777;
    return true;
}

}  // namespace

AtomicWriteHooks& atomic_write_hooks() {
    static AtomicWriteHooks h;
    return h;
}

std::string temporary_name_prefix(const std::string& path) {
    std::string folder = folder_of(path);
    return (folder == "/" ? std::string() : folder) + "/." + base_of(path) + ".qztmp-" + std::to_string(::getpid()) +
           "-";
}

int write_file_replacing(const std::string& path, const uint8_t* data, size_t size, mode_t mode) {
    remove_stale_temporaries(folder_of(path), base_of(path));
    mode_t keep = mode;
    const bool replacing = existing_mode(path, keep);
    std::string temp;
    int fd = create_temporary(path, replacing ? 0600 : mode, temp);
    if (fd < 0) return -fd;
    // The replacement keeps the old file's permissions; the umask does not
    // apply to them, so they are set once the file exists.
    if (replacing && ::fchmod(fd, keep) != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return e;
    }
    return finish(fd, temp, path, write_all(fd, data, size));
}

int copy_file_replacing(const std::string& from, const std::string& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return EINVAL;
    }
    remove_stale_temporaries(folder_of(to), base_of(to));
    mode_t keep = 0666;
    const bool replacing = existing_mode(to, keep);
    std::string temp;
    int fd = create_temporary(to, replacing ? 0600 : 0666, temp);
    if (fd < 0) {
        ::close(in);
        return -fd;
    }
    int rc = replacing && ::fchmod(fd, keep) != 0 ? errno : 0;
    std::vector<uint8_t> buffer(64 * 1024);
    while (rc == 0) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            rc = errno;
            break;
        }
        if (n == 0) break;
        rc = write_all(fd, buffer.data(), static_cast<size_t>(n));
    }
    ::close(in);
    return finish(fd, temp, to, rc);
}

bool make_folders(const std::string& folder, mode_t mode) {
    if (folder.empty()) return false;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    for (size_t p = 1; p <= folder.size(); ++p) {
        if (p != folder.size() && folder[p] != '/') continue;
        std::string part = folder.substr(0, p);
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace qz
