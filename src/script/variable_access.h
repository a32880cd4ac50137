// What the expression evaluator needs from the variable store. The store
// implements it and installs itself with set_variable_access(); tests can
// install a small one of their own.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "format/records.h"

namespace qz {

class VariableAccess {
public:
    virtual ~VariableAccess() = default;
    // False when a number of 1000 or more has no table entry. Numbers
    // below 1000 are the computed system variables and always exist.
    virtual bool exists(int32_t number) const = 0;
    virtual VarType type(int32_t number) const = 0;
    // Declared dimension sizes (count 0 for a plain variable).
    virtual int dimension_count(int32_t number) const = 0;
    virtual int64_t dimension(int32_t number, int index) const = 0;
    // Reads of one element; an element out of range reads as 0 / "".
    virtual int64_t read_int(int32_t number, int64_t element) = 0;
    virtual double read_float(int32_t number, int64_t element) = 0;
    virtual std::string read_text(int32_t number, int64_t element) = 0;
};

void set_variable_access(VariableAccess* access);
VariableAccess* variable_access();

// The variable store when it is the installed access, else null. The
// cached form of expressions reads the store's records directly, and only
// while the store is the access the general evaluator would use.
class VariableStore;
extern VariableStore* g_direct_variable_store;
inline VariableStore* direct_variable_store() { return g_direct_variable_store; }

}  // namespace qz
