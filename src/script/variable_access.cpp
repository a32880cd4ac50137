#include "script/variable_access.h"

namespace qz {

namespace {
VariableAccess* g_access = nullptr;
}

void set_variable_access(VariableAccess* access) { g_access = access; }
VariableAccess* variable_access() { return g_access; }

}  // namespace qz
