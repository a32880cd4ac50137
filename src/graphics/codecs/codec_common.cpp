#include <cstdio>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "base/report.h"

#include "base/sjis.h"
#include "graphics/codecs/codec_internal.h"
#include "graphics/codecs/image_codecs.h"
#include "platform/platform.h"

namespace qz {

uint8_t* BufferTarget::allocate(int32_t w, int32_t h) {
    if (w < 0 || h < 0) return nullptr;
    width = w;
    height = h;
    // The same block shape as a layer surface: one spare row and four bytes.
    try {
        pixels.assign(size_t(w) * size_t(h) * 4 + size_t(w) * 4 + 4, 0);
    } catch (const std::bad_alloc&) {
        report_error(kErrNoMemory, true);
        return nullptr;
    }
    return pixels.data();
}

void normalise_transparent_pixels(uint8_t* pixels, size_t pixel_count) {
    size_t i = 0;
#if defined(__SSE2__)
    // Four pixels at a time: a mask of the pixels whose alpha byte is 0
    // selects the transparent pixel in their place.
    const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
    const __m128i replacement = _mm_set1_epi32(int(kTransparentPixel));
    const __m128i zero = _mm_setzero_si128();
    for (; i + 4 <= pixel_count; i += 4) {
        __m128i* at = reinterpret_cast<__m128i*>(pixels + i * 4);
        const __m128i p = _mm_loadu_si128(at);
        const __m128i clear = _mm_cmpeq_epi32(_mm_and_si128(p, alpha), zero);
        _mm_storeu_si128(at, _mm_or_si128(_mm_and_si128(clear, replacement), _mm_andnot_si128(clear, p)));
    }
#endif
    for (; i < pixel_count; ++i) {
        uint32_t p;
        std::memcpy(&p, pixels + i * 4, 4);
        if ((p >> 24) == 0) std::memcpy(pixels + i * 4, &kTransparentPixel, 4);
    }
}

namespace {

std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}
CodecMessageSink& message_sink() {
    static CodecMessageSink s;
    return s;
}
JobPairRunner& pair_runner() {
    static JobPairRunner r;
    return r;
}

}  // namespace

void set_codec_message_sink(CodecMessageSink sink) {
    std::lock_guard<std::mutex> lock(sink_mutex());
    message_sink() = std::move(sink);
}

void codec_message_box(std::string_view caption, std::string_view text) {
    CodecMessageSink sink;
    {
        std::lock_guard<std::mutex> lock(sink_mutex());
        sink = message_sink();
    }
    if (sink) {
        sink(caption, text);
        return;
    }
    platform().message_box(utf8_to_cp932(caption), utf8_to_cp932(text));
}

void set_job_pair_runner(JobPairRunner runner) { pair_runner() = std::move(runner); }

void run_job_pair(const std::function<void()>& first, const std::function<void()>& second) {
    if (pair_runner()) {
        pair_runner()(first, second);
        return;
    }
    // Without a pool the caller takes the first job and one short-lived
    // thread the second; when no thread can be had both run here in turn.
    std::thread helper;
    try {
        helper = std::thread(second);
    } catch (...) {
        first();
        second();
        return;
    }
    first();
    helper.join();
}

namespace codec {

bool write_file_replacing(const std::string& path, const std::vector<uint8_t>& bytes, bool& created) {
    created = false;
    const std::string temp = path + ".qztmp";
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) return false;
    created = true;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = (std::fclose(f) == 0) && ok;
    if (ok) ok = std::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) std::remove(temp.c_str());
    return ok;
}

void file_create_error() { codec_message_box("", "File Create Error."); }

}  // namespace codec

}  // namespace qz
