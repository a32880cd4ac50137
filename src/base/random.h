// The scripts' random numbers: the reference MT19937 generator.
#pragma once
#include <cstdint>
#include <random>

namespace qz {

// std::mt19937 is exactly the reference generator (seeded with 5489 its
// 10000th output is 4123659995); the alias keeps one name for the runtime.
using Mt19937 = std::mt19937;

}  // namespace qz
