// Bounded little-endian reading of file data. Every read checks the bytes
// left first; a read past the end fails, leaves the position unchanged and
// sets the failure flag, so a caller can read a whole record and test once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace qz {

inline uint16_t load_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// Each byte is widened to unsigned before its shift; a promoted int shifted left by 24 would run
// into the sign bit.
inline uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t load_le64(const uint8_t* p) { return uint64_t(load_le32(p)) | uint64_t(load_le32(p + 4)) << 32; }
inline void store_le16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void store_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void store_le64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Reads through borrowed memory, which must outlive the reader and the views it hands out. pos_
// stays at or below size_, because each method that moves it checks first. The failure flag stays
// set once raised, yet later reads that fit still succeed: with 3 bytes left, u32 fails, a
// following u16 works, and failed() still answers true.
class ByteReader {
public:
    ByteReader() = default;
    ByteReader(const void* data, size_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
    explicit ByteReader(std::span<const uint8_t> s) : ByteReader(s.data(), s.size()) {}

    size_t size() const { return size_; }
    size_t position() const { return pos_; }
    size_t remaining() const { return size_ - pos_; }
    bool failed() const { return failed_; }
    // Subtracting from the size, instead of adding n to the position, keeps a huge n from wrapping
    // round and passing the test.
    bool has(size_t n) const { return n <= size_ - pos_; }
    const uint8_t* data() const { return data_; }
    const uint8_t* here() const { return data_ + pos_; }

    // Goes to an absolute offset. The end itself is allowed and leaves nothing to read.
    bool seek(size_t pos) {
        if (pos > size_) return fail();
        pos_ = pos;
        return true;
    }
    bool skip(size_t n) {
        if (!has(n)) return fail();
        pos_ += n;
        return true;
    }

    bool u8(uint8_t& v) { return get(v, 1, [](const uint8_t* p) { return p[0]; }); }
    bool u16(uint16_t& v) { return get(v, 2, load_le16); }
    bool u32(uint32_t& v) { return get(v, 4, load_le32); }
    bool u64(uint64_t& v) { return get(v, 8, load_le64); }
    bool i32(int32_t& v) {
        uint32_t u;
        if (!u32(u)) return false;
        v = static_cast<int32_t>(u);
        return true;
    }
    bool i64(int64_t& v) {
        uint64_t u;
        if (!u64(u)) return false;
        v = static_cast<int64_t>(u);
        return true;
    }
    bool f64(double& v) {
        uint64_t u;
        if (!u64(u)) return false;
        std::memcpy(&v, &u, 8);
        return true;
    }
    // A view of the next n bytes; fails without moving when fewer are left.
    bool bytes(size_t n, std::span<const uint8_t>& out) {
        if (!has(n)) return fail();
        out = {data_ + pos_, n};
        pos_ += n;
        return true;
    }
    // The view points into the data and has no terminating zero.
    bool text(size_t n, std::string_view& out) {
        if (!has(n)) return fail();
        out = {reinterpret_cast<const char*>(data_ + pos_), n};
        pos_ += n;
        return true;
    }

private:
    // Common path of the fixed-size reads. v is written after the check has passed, so a failed
    // read leaves the caller's value as it was. n must equal the number of bytes that load reads.
    template <class T, class F>
    bool get(T& v, size_t n, F load) {
        if (!has(n)) return fail();
        v = static_cast<T>(load(data_ + pos_));
        pos_ += n;
        return true;
    }
    bool fail() {
        failed_ = true;
        return false;
    }

    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
    bool failed_ = false;
};

}  // namespace qz
