// Helpers shared by the variable command handlers: reading the current
// instruction's argument records with bounds checks, storing command
// results with the store's type rules, and conversions.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "script/script_set.h"

namespace qz::varcmd {

// Truncation toward zero; NaN gives 0 and values beyond 64 bits saturate.
int64_t truncate_to_int(double d);

// The record at position `record_index` (0-based) of the current
// instruction, with its bytecode bounded by the expression data.
bool instruction_code(int record_index, const ArgumentRecord*& rec, const uint8_t*& code, size_t& length);
// The record with argument id `id` of the current instruction.
bool record_by_id(int id, const ArgumentRecord*& rec, const uint8_t*& code, size_t& length);
bool raw_argument(int id, const uint8_t*& code, size_t& length, uint8_t& eval_type);

// Names for error messages ("" when the command list lacks them).
std::string command_name(int opcode);
std::string argument_name(int opcode, int id);
// Declared kind of an argument (0 number, 1 text, 2 raw), -1 if undeclared.
int argument_kind(int opcode, int id);

// Stores a command's numeric result: an integer variable gets `i`, a float
// variable `f`; a text variable reports 101140. Elements outside the
// variable are skipped. Returns 0, or -1 after a reported error.
int store_number(int32_t var, int64_t element, bool is_int, int64_t i, double f);
// Stores a text result; a number variable reports 101140.
int store_text_result(int32_t var, int64_t element, std::string_view text);

}  // namespace qz::varcmd
