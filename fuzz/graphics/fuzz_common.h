// Shared set-up of the image decoder fuzz targets: reports and the codecs'
// message boxes go nowhere, and a decoded picture is checked against the
// limits every decoder promises.
#pragma once
#include <cstdint>
#include <cstdlib>

#include "base/report.h"
#include "graphics/codecs/image_codecs.h"

namespace qz::fuzz {

inline void quiet() {
    static bool once = [] {
        set_error_reporter([](const ErrorReport&) {});
        set_codec_message_sink([](std::string_view, std::string_view) {});
        return true;
    }();
    (void)once;
}

// A picture target that refuses pictures above 4 M pixels. Headers that
// claim 8192 x 8192 are common among mutated files; the decoders' checks
// before the allocation are still exercised, but the fuzzer does not spend
// its time filling a quarter-gigabyte picture from a few bytes of data
// (libjpeg, for one, decodes the missing rest of a file as grey).
class FuzzTarget : public BufferTarget {
public:
    uint8_t* allocate(int32_t w, int32_t h) override {
        if (int64_t(w) * h > (int64_t(1) << 22)) return nullptr;
        return BufferTarget::allocate(w, h);
    }
};

// A successful decode gave a picture within the limits, and touching every
// byte of it (and of its spare row) reads only memory it owns.
inline void check_picture(const BufferTarget& t) {
    if (t.width < 0 || t.height < 0 || t.width > kMaxImageSide || t.height > kMaxImageSide) std::abort();
    if (t.pixels.size() != size_t(t.width) * t.height * 4 + size_t(t.width) * 4 + 4) std::abort();
    unsigned sum = 0;
    for (uint8_t b : t.pixels) sum += b;
    volatile unsigned sink = sum;
    (void)sink;
}

}  // namespace qz::fuzz
