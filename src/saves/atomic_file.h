// Writing a file so that it is never seen half written: the bytes go to a
// new file beside the target, which is flushed to the disk and then renamed
// over the target. A crash, a full disk or a failed write at any byte leaves
// the old file as it was (and at most a stray temporary file, which the next
// write of the same name removes).
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qz {

// What the writer calls on the operating system; tests replace single
// entries to make a write fail at a chosen point. Empty = the system call.
struct AtomicWriteHooks {
    // write(2) on the temporary file.
    std::function<ssize_t(int fd, const void* data, size_t size)> write;
    // fsync(2) of the temporary file.
    std::function<int(int fd)> sync;
    // rename(2) of the temporary file over the target.
    std::function<int(const char* from, const char* to)> rename;
};
AtomicWriteHooks& atomic_write_hooks();

// Replaces (or creates) `path` with `size` bytes. A new file gets `mode`
// (less the umask); an existing one keeps its permission bits. 0, or the
// errno value of the step that failed; the old file is then unchanged.
int write_file_replacing(const std::string& path, const uint8_t* data, size_t size, mode_t mode = 0666);

// Copies the regular file `from` over `to` the same way. 0 or an errno value.
int copy_file_replacing(const std::string& from, const std::string& to);

// Creates `folder` and every missing folder above it. New folders get
// `mode` (less the umask). True when the folder exists afterwards.
bool make_folders(const std::string& folder, mode_t mode = 0777);

// The temporary name used for `path` by this process (tests).
std::string temporary_name_prefix(const std::string& path);

}  // namespace qz
