// The decoded form of an assignment statement (ASSIGN, 54) that its fast
// path (assign_cached.cpp) and the loop programs of while loops
// (loop_cached.cpp) run from.
#pragma once
#include <cstdint>

#include "script/cached_body.h"
#include "script/evaluator_cached.h"

namespace qz {

struct AssignForm {
    int32_t var = 0;           // the target variable (1000 and above)
    VarType type = VarType::None;  // its type at load
    uint8_t op = 0;            // the assignment operator
    bool element = false;      // the target is an array element (the target is evaluated)
    CachedExpr target;
    CachedExpr value;          // evaluated for the target's type
};

// Decodes the two records of an assignment; false when the fast path does
// not serve it (a system variable, a text operator other than '=' and
// '+=', an expression the cached form cannot prove, ...).
bool decode_assign_form(const CachedArgument* args, int record_count, AssignForm& out);

}  // namespace qz
