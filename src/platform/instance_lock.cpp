#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qz {

namespace {

std::mutex g_override_mutex;
std::string g_override;

uint64_t fnv1a64(std::string_view s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// True when `path` is a folder owned by us that nobody else can enter.
bool private_folder(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != ::getuid()) return false;
    return (st.st_mode & 077) == 0;
}

std::string make_private_folder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return {};
    return private_folder(path) ? path : std::string();
}

const char kMessage[] = "activate\n";

}  // namespace

void set_lock_folder_override(const std::string& folder) {
    std::lock_guard<std::mutex> lock(g_override_mutex);
    g_override = folder;
}

std::string lock_folder() {
    {
        std::lock_guard<std::mutex> lock(g_override_mutex);
        if (!g_override.empty()) return make_private_folder(g_override);
    }
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    if (run && *run == '/') {
        std::string f = make_private_folder(std::string(run) + "/qzrun");
        if (!f.empty()) return f;
    }
    return make_private_folder("/tmp/qzrun-" + std::to_string(::getuid()));
}

std::string lock_file_name(std::string_view name) {
    // Keep at most the last 40 bytes readable; the hash tells names apart.
    std::string_view tail = name.size() > 40 ? name.substr(name.size() - 40) : name;
    std::string out;
    for (unsigned char c : tail) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
        out.push_back(keep ? static_cast<char>(c) : '_');
    }
    char hex[24];
    std::snprintf(hex, sizeof hex, "-%016llx", static_cast<unsigned long long>(fnv1a64(name)));
    out += hex;
    return out;
}

InstanceLock::Result InstanceLock::try_acquire(std::string_view name) {
    release();
    std::string folder = lock_folder();
    if (folder.empty()) return Result::Error;
    std::string path = folder + "/" + lock_file_name(name) + ".lock";
    // A holder removes its file when it lets go, so the file we lock may
    // have been removed (and perhaps made again by a third process) between
    // our open and our flock. The lock counts only when the locked file is
    // still the one the name leads to; otherwise we try again with the new
    // file. Each retry means another process let go in that moment, so a
    // few tries always settle it.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // O_NOFOLLOW: the folder is private, but never follow a planted link.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return Result::Error;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int e = errno;
            ::close(fd);
            return e == EWOULDBLOCK ? Result::HeldByOther : Result::Error;
        }
        struct stat held, named;
        if (::fstat(fd, &held) != 0) {
            ::close(fd);
            return Result::Error;
        }
        if (::stat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
            ::close(fd);
            continue;
        }
        // Record who holds the lock, for people looking at the folder. The
        // text is written first and the file cut to it afterwards: a file
        // cut to nothing and then closed makes ext4 write it out at once,
        // which a start-up should not wait for.
        {
            std::string info = std::to_string(::getpid()) + "\n" + std::string(name) + "\n";
            const ssize_t w = ::pwrite(fd, info.data(), info.size(), 0);
            if (w == ssize_t(info.size())) {
                const int cut = ::ftruncate(fd, off_t(info.size()));
                (void)cut;
            }
        }
        fd_ = fd;
        name_ = std::string(name);
        path_ = path;
        return Result::Acquired;
    }
    return Result::HeldByOther;
}

InstanceLock::Result InstanceLock::acquire_within(std::string_view name, uint32_t timeout_ms,
                                                   const std::function<void(uint32_t)>& sleep_ms) {
    const uint32_t step = 10;
    for (uint32_t waited = 0;; waited += step) {
        Result r = try_acquire(name);
        if (r != Result::HeldByOther || waited >= timeout_ms) return r;
        if (sleep_ms)
            sleep_ms(step);
        else
            ::usleep(step * 1000);
    }
}

void InstanceLock::release() {
    if (fd_ < 0) return;
    // The file goes while we still hold it, so that nobody can take a lock
    // on a file that is about to disappear without noticing (see
    // try_acquire). Lock files therefore never pile up in the folder; only
    // a crashed holder leaves its file, which the next start reuses.
    ::unlink(path_.c_str());
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
    name_.clear();
    path_.clear();
}

static bool socket_address(std::string_view name, sockaddr_un& addr, std::string& path) {
    std::string folder = lock_folder();
    if (folder.empty()) return false;
    char hex[24];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a64(name)));
    path = folder + "/" + hex + ".sock";
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool ActivationListener::open(std::string_view name) {
    close();
    sockaddr_un addr;
    std::string path;
    if (!socket_address(name, addr, path)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A socket file left by a crashed instance is stale: only the holder of
    // the instance lock gets here, so removing it is safe.
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    path_ = path;
    return true;
}

void ActivationListener::close() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(path_.c_str());
    fd_ = -1;
    path_.clear();
}

bool ActivationListener::poll() {
    if (fd_ < 0) return false;
    bool requested = false;
    for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) break;
        // Only our own user's processes may bring the window forward.
        struct ucred cred;
        socklen_t len = sizeof cred;
        bool same_user = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
        // The connection itself is the request; what the peer writes is not
        // read, so a peer can never make this instance do anything else.
        if (same_user) requested = true;
        ::close(c);
    }
    return requested;
}

bool request_activation(std::string_view name) {
    sockaddr_un addr;
    std::string path;
    if (!socket_address(name, addr, path)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::send(fd, kMessage, sizeof kMessage - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kMessage - 1);
    ::close(fd);
    return ok;
}

}  // namespace qz
