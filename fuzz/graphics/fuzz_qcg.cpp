// Feeds arbitrary bytes to the QCG decoder with one worker and with two; both
// must agree on success and on the picture.
#include <cstring>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qz::fuzz::quiet();
    qz::fuzz::FuzzTarget one, two;
    const int r1 = qz::decode_qcg_bytes(data, size, one, "fuzz", 1);
    const int r2 = qz::decode_qcg_bytes(data, size, two, "fuzz", 2);
    if ((r1 == 0) != (r2 == 0)) std::abort();
    if (r1 != 0) return 0;
    qz::fuzz::check_picture(one);
    if (one.pixels != two.pixels) std::abort();
    return 0;
}
