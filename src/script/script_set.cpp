/*
 * Holds the two process-wide objects, each built on first call.
 */
#include "script/script_set.h"

namespace qz {

ScriptSet& script_set() {
    static ScriptSet s;
    return s;
}

CompiledConfig& compiled_config() {
    static CompiledConfig c;
    return c;
}

}  // namespace qz
