// Command handlers of the variable store and the small variable commands:
// the assignment statement, the variable utility command, the array
// declarations, label test, mathematical functions, the transform
// computation, the variable and script-list queries, the per-command option
// bytes and the commands that only evaluate and check their arguments.
#pragma once
#include <cstdint>
#include <functional>

namespace qz {

int ASSIGN();               // 54
// Registers the fast path of ASSIGN over the cached form (assign_cached.cpp).
void register_assign_fast_path();
int VARIABLE_OPS();         // 100
int DECLARE_INT_ARRAY();    // 51
int DECLARE_FLOAT_ARRAY();  // 26
int DECLARE_TEXT_ARRAY();   // 90
int LABEL_EXISTS();         // 53
int MATH();                 // 61
int TRANSFORM_CALC();       // 62
int VARIABLE_INFO();        // 101
int SCRIPT_LIST_INFO();     // 92
int SET_COMMAND_OPTIONS();  // 15

// Commands that evaluate and range-check their arguments and do nothing
// else.
int CHECKED_NOP_0();
int CHECKED_NOP_7();
int CHECKED_NOP_16();
int CHECKED_NOP_67();
int CHECKED_NOP_68();
int CHECKED_NOP_69();
int CHECKED_NOP_74();
int CHECKED_NOP_86();
int CHECKED_NOP_99();

// The option byte of an opcode 1-119 (all 1 at start; 1 for any other
// number). LAYER_SET consults that of opcode 1.
uint8_t command_option(int opcode);
void reset_command_options();

// Whether the animated-character plugin is loaded (SCRIPT_LIST_INFO);
// the plugin installs the query, without one the answer is 0.
void set_plugin_loaded_query(std::function<bool()> query);

// Assignment operators of the assignment statement.
inline constexpr uint8_t kOpStore = 0, kOpAdd = 1, kOpSub = 2, kOpMul = 3, kOpDiv = 4, kOpMod = 5, kOpAnd = 6,
                         kOpOr = 7, kOpXor = 8;
// The integer and float results of an operator applied to a current value;
// false when the variable stays unchanged (a zero divisor).
bool apply_int_operator(uint8_t op, int64_t current, int64_t value, int64_t& result);
bool apply_float_operator(uint8_t op, double current, double value, double& result);

}  // namespace qz
