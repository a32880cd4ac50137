// What the layer model offers the rest of the runtime once it is wired in:
// the system variable of the current layer folder and the "layers" section
// of the state dump.
#pragma once
#include "base/json_writer.h"

namespace qz {

// System variable 121 reads and sets the current layer folder (set texts
// are cut to 255 bytes at a character boundary).
void install_layer_system_variables();

// Registers the "layers" section of --dump-state: every node of the tree,
// parents before children, with its geometry and drawing properties.
void register_layer_state_section();
void write_layer_tree_json(JsonWriter& out);

}  // namespace qz
