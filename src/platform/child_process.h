// Programs started on behalf of a script: started with posix_spawn and an
// argument list (never through a shell), optionally waited for while the
// caller keeps its window alive, and looked up on the search path.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace qz {

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child still running when its record goes is left to run on; it is
    // reaped by a thread of its own once it ends.
    ~ChildProcess();

    // Starts `program` (a path, or a bare name looked up on PATH) with
    // `args` after the program name, in `folder` when not empty. False when
    // it could not be started.
    bool start(const std::string& program, const std::vector<std::string>& args, const std::string& folder = "");
    // True once the child has ended (and has been reaped).
    bool finished();
    // Waits without limit; false when there is no child.
    bool wait();
    pid_t pid() const { return pid_; }
    int exit_status() const { return status_; }
    // Hands a child that still runs to the reaping thread.
    void release();

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// The executable file `name` names: a path containing '/' as it stands, a
// bare name from the folders of PATH. Empty when there is none.
std::string find_program(const std::string& name);

// Whether `path` is a regular file this user may run.
bool is_executable_file(const std::string& path);

}  // namespace qz
