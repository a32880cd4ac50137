/*
 * Spawns one child program at a time and reaps it exactly once, so no ended child stays behind as
 * a zombie. A positive pid_ means a child still has to be waited for; finished(), wait() and
 * release() all reset it to -1, since the system may reuse a pid once it is reaped. The exit
 * status is kept only when finished() or wait() did the reaping; until then, and for a child ended
 * by a signal, it is -1.
 */
#include "platform/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace qz {

ChildProcess::~ChildProcess() { release(); }

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args, const std::string& folder) {
    release();
    const std::string path = find_program(program);
    if (path.empty()) return false;
    std::vector<char*> argv;
    // The child sees the name as the caller gave it, not the path found for it. The pointers
    // borrow the callers' strings, which outlive the spawn call.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling and nothing blocked,
    // whatever the runtime has set for itself.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Without these flags the mask and the default set above would be ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    pid_ = pid;
    status_ = -1;
    return true;
}

bool ChildProcess::finished() {
    if (pid_ <= 0) return true;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return false;
    if (r == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Also reached when waitpid fails: the child then counts as ended and status_ stays -1.
    pid_ = -1;
    return true;
}

bool ChildProcess::wait() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return true;
}

void ChildProcess::release() {
    if (pid_ <= 0) return;
    if (!finished()) {
        pid_t pid = pid_;
        // The thread holds its own copy of the pid because this object may be gone before the
        // child ends.
        std::thread([pid] {
            int status;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
    pid_ = -1;
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string find_program(const std::string& name) {
    if (name.empty()) return {};
    if (name.find('/') != std::string::npos) return is_executable_file(name) ? name : std::string();
    const char* env = std::getenv("PATH");
    std::string search = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= search.size()) {
        size_t end = search.find(':', start);
        if (end == std::string::npos) end = search.size();
        std::string folder = search.substr(start, end - start);
        // Moved on before the check below, so that a skipped entry cannot loop for ever.
        start = end + 1;
        // Only absolute folders: an empty or relative entry would search
        // wherever the runtime happens to be.
        if (folder.empty() || folder[0] != '/') continue;
        std::string candidate = folder + "/" + name;
        if (is_executable_file(candidate)) return candidate;
    }
    return {};
}

}  // namespace qz
