// Argument fetch through the per-instruction map of the cached form; the
// general fetch (arguments.cpp) hands its work here when the current body
// has a cached form for the instruction's own command.
#pragma once
#include <cstdint>

#include "script/arguments.h"

namespace qz {

struct ScriptBody;

inline constexpr int kCallOpcode = 44;

// Fills the slots of instruction `pc` exactly as the general fetch does.
// The caller has cleared the positions and the count.
int fetch_cached_arguments(ArgumentSlots& slots, const ScriptBody& body, uint32_t pc);

}  // namespace qz
