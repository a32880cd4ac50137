/*
 * Holds the installed variable access, with its VariableStore view derived by a cast that gives
 * null for other implementations.
 */
#include "script/variable_access.h"

#include "script/variables.h"

namespace qz {

namespace {
VariableAccess* g_access = nullptr;
}  // namespace

VariableStore* g_direct_variable_store = nullptr;

void set_variable_access(VariableAccess* access) {
    g_access = access;
    g_direct_variable_store = dynamic_cast<VariableStore*>(access);
}
VariableAccess* variable_access() { return g_access; }

}  // namespace qz
