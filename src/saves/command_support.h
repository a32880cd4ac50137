// Small helpers the save and file commands share: names for messages, the
// layer argument (a name with an optional number) and message boxes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/named_tree.h"

namespace qz {

// Error number of a layer that is not there.
inline constexpr int kErrLayerNotFound = 101250;

// The command's and an argument's names from the command list ("" when the
// list lacks them).
std::string script_command_name(int opcode);
std::string script_argument_name(int opcode, int id);

// Finds the layer named by a text argument and an optional number argument
// (appended as "." and the decimal number), as a leaf, from the current
// layer folder. Returns 0 with `node` set; -1 after a report (a name that
// cannot be resolved, or 101250 with the command name and the path).
int find_layer_argument(int opcode, int name_id, int number_id, NamedNode*& node);

// A plain message box with the given caption and text (UTF-8), OK only.
void show_message(std::string_view caption_utf8, std::string_view text_utf8);

}  // namespace qz
