// The scripts' random numbers: one MT19937 generator, seeded once at
// start-up with the millisecond clock (or here, for tests and replays).
#pragma once
#include <cstdint>

namespace qz {

void seed_script_random(uint32_t seed);
uint32_t next_script_random();

}  // namespace qz
