// Read-only mappings of whole files, and a guard for reading them.
//
// A mapped file is read without a system call per read, which is what
// makes loading many small archive entries cheap. The price is that a file
// cut short after it was mapped turns a read of its lost tail into a bus
// error instead of a short read. Every read of mapped memory therefore runs
// inside call_with_mapping_guard, which turns that fault into a failed call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace qz {

class MappedFile {
public:
    MappedFile() = default;
    MappedFile(MappedFile&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    MappedFile& operator=(MappedFile&& o) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() { unmap(); }

    // Maps the first `size` bytes of the open file `fd` for reading. The
    // descriptor may be closed afterwards. False (and nothing mapped) when
    // the system refuses, or for a size of 0.
    bool map(int fd, uint64_t size);
    void unmap();

    const uint8_t* data() const { return data_; }
    uint64_t size() const { return size_; }
    bool mapped() const { return data_ != nullptr; }

private:
    uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
};

// Calls fn(context). Returns true when it returned normally, false when it
// touched a page of [begin, begin + size) that has no file behind it any
// more; fn is then abandoned where it stood, so it must not own anything
// that needs cleaning up (no heap blocks, locks or objects with
// destructors) - plain reads and copies of memory only. Bus errors outside
// a guarded call, or outside the guarded range, go to whatever handled them
// before. Calls may nest only across different threads.
bool call_with_mapping_guard(const void* begin, size_t size, void (*fn)(void*), void* context);

template <class F>
bool with_mapping_guard(const MappedFile& file, F&& fn) {
    return call_with_mapping_guard(
        file.data(), size_t(file.size()), [](void* c) { (*static_cast<std::remove_reference_t<F>*>(c))(); },
        const_cast<void*>(static_cast<const void*>(&fn)));
}

}  // namespace qz
