// Feeds arbitrary bytes to the JPEG decoder.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qz::fuzz::quiet();
    qz::fuzz::FuzzTarget target;
    if (qz::decode_jpeg_bytes(data, size, target, "fuzz") == 0) qz::fuzz::check_picture(target);
    return 0;
}
