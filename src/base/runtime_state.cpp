/*
 * Builds the shared state record and recursive lock on first use.
 */
#include "base/runtime_state.h"

namespace qz {

RuntimeState& runtime_state() {
    static RuntimeState state;
    return state;
}

std::recursive_mutex& global_lock() {
    static std::recursive_mutex lock;
    return lock;
}

}  // namespace qz
