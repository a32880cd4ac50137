// Single-instance rules on Linux. A named lock is an advisory lock (flock)
// on a file in the user's private lock folder; the kernel drops it when the
// process ends, however it ends, so a crashed instance never blocks the next
// start. The running instance also listens on a local socket named after
// its window class name; a second instance connects to it to ask the first
// to come to the front.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qz {

// The folder of lock files and activation sockets: $XDG_RUNTIME_DIR/qzrun
// when that is set, else /tmp/qzrun-<uid>. It is created with mode 0700 and
// refused when it is not a real folder owned by this user with no access for
// others. "" when no usable folder exists.
std::string lock_folder();
// Tests point the lock folder elsewhere ("" restores the default).
void set_lock_folder_override(const std::string& folder);

// The file name used for a lock of the given name (Shift-JIS bytes, may hold
// ':' and any other byte): the readable tail of the name with every byte
// other than letters, digits, '.', '_' and '-' turned into '_', then '-' and
// 16 hex digits of a 64-bit FNV-1a hash of the whole name.
std::string lock_file_name(std::string_view name);

class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock() { release(); }
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    enum class Result { Acquired, HeldByOther, Error };
    // Takes the lock without waiting.
    Result try_acquire(std::string_view name);
    // Tries for up to `timeout_ms`, sleeping between tries (with `sleep_ms`
    // when given, so a virtual clock can stand in for real time).
    Result acquire_within(std::string_view name, uint32_t timeout_ms,
                          const std::function<void(uint32_t)>& sleep_ms = {});
    // Lets go of the lock and removes its file.
    void release();
    bool held() const { return fd_ >= 0; }
    const std::string& name() const { return name_; }

private:
    int fd_ = -1;
    std::string name_;
    std::string path_;
};

// The running instance's end of the activation channel.
class ActivationListener {
public:
    ActivationListener() = default;
    ~ActivationListener() { close(); }
    ActivationListener(const ActivationListener&) = delete;
    ActivationListener& operator=(const ActivationListener&) = delete;

    // Listens under `name` (the window class name). False when the socket
    // cannot be made; the instance then simply cannot be brought forward.
    bool open(std::string_view name);
    void close();
    // True once for each activation request received since the last call.
    // Requests from processes of other users are ignored.
    bool poll();

private:
    int fd_ = -1;
    std::string path_;
};

// Asks the instance listening under `name` to come to the front. False when
// no such instance answers.
bool request_activation(std::string_view name);

}  // namespace qz
