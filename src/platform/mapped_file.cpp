#include "platform/mapped_file.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstdint>
#include <mutex>

namespace qz {

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
    if (this != &o) {
        unmap();
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
    }
    return *this;
}

bool MappedFile::map(int fd, uint64_t size) {
    unmap();
    if (fd < 0 || size == 0 || size > uint64_t(SIZE_MAX)) return false;
    void* p = ::mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<uint8_t*>(p);
    size_ = size;
    return true;
}

void MappedFile::unmap() {
    if (data_) ::munmap(data_, size_t(size_));
    data_ = nullptr;
    size_ = 0;
}

namespace {

struct Guard {
    sigjmp_buf jump;
    uintptr_t begin;
    uintptr_t end;
};

// The guard of the call running on this thread. The signal handler runs on
// the thread that faulted, so it sees that thread's guard.
thread_local Guard* volatile t_guard = nullptr;
// The signal mask of the guarded call when it faulted, put back after the
// jump out of the handler.
thread_local sigset_t t_mask_at_fault;

struct sigaction g_previous;
std::once_flag g_installed;

void on_bus_error(int sig, siginfo_t* info, void* context) {
    Guard* g = t_guard;
    uintptr_t address = reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr);
    if (g && address >= g->begin && address < g->end) {
        t_guard = nullptr;
        if (context)
            t_mask_at_fault = static_cast<ucontext_t*>(context)->uc_sigmask;
        else
            pthread_sigmask(SIG_SETMASK, nullptr, &t_mask_at_fault);
        siglongjmp(g->jump, 1);
    }
    // Not a guarded read: hand the fault to whoever had it before.
    if (g_previous.sa_flags & SA_SIGINFO) {
        if (g_previous.sa_sigaction) {
            g_previous.sa_sigaction(sig, info, context);
            return;
        }
    } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(sig);
        return;
    }
    // Nobody did: with the default action back in place the faulting access
    // runs again on return and ends the process as it would have anyway.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
}

void install_handler() {
    struct sigaction sa = {};
    sa.sa_sigaction = on_bus_error;
    sigemptyset(&sa.sa_mask);
    // The jump out of the handler does not restore a mask saved on entry
    // (saving it would cost every guarded call a system call); the handler
    // notes the mask of the faulting call instead and the guard puts it
    // back, as a handler that wraps this one may block more than SIGBUS.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    ::sigaction(SIGBUS, &sa, &g_previous);
}

}  // namespace

bool call_with_mapping_guard(const void* begin, size_t size, void (*fn)(void*), void* context) {
    std::call_once(g_installed, install_handler);
    Guard guard;
    guard.begin = reinterpret_cast<uintptr_t>(begin);
    guard.end = guard.begin + size;
    if (sigsetjmp(guard.jump, 0) != 0) {
        t_guard = nullptr;
        sigset_t mask = t_mask_at_fault;
        pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        return false;
    }
    t_guard = &guard;
    fn(context);
    t_guard = nullptr;
    return true;
}

}  // namespace qz
