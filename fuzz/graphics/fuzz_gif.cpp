// Feeds arbitrary bytes to the GIF decoder with a frame table, as a layer
// load does; every recorded frame must lie on the screen and hold exactly
// its indices.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qz::fuzz::quiet();
    static qz::GifFrameTable table;  // reused across loads like a layer's
    qz::fuzz::FuzzTarget target;
    target.gif_frames = &table;
    if (qz::decode_gif_bytes(data, size, target, "fuzz") != 0) return 0;
    qz::fuzz::check_picture(target);
    if (table.count == 0 || table.count > qz::kMaxGifFrames) std::abort();
    for (size_t i = 0; i < table.count; ++i) {
        const qz::GifFrame& f = table.frames[i];
        if (f.left < 0 || f.top < 0 || f.left + f.width > target.width || f.top + f.height > target.height)
            std::abort();
        if (f.indices.size() != size_t(f.width) * size_t(f.height)) std::abort();
    }
    return 0;
}
