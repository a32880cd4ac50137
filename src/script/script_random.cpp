/*
 * Draws script random numbers from one shared generator, which seeds itself from the millisecond
 * clock on the first draw if nothing seeded it before.
 */
#include "script/script_random.h"

#include "base/random.h"
#include "script/system_variables.h"

namespace qz {

namespace {

Mt19937 g_random;
bool g_random_seeded = false;

}  // namespace

void seed_script_random(uint32_t seed) {
    g_random.seed(seed);
    g_random_seeded = true;
}

uint32_t next_script_random() {
    if (!g_random_seeded) seed_script_random(millisecond_clock());
    return static_cast<uint32_t>(g_random());
}

}  // namespace qz
