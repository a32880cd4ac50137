#include "graphics/kernels/blend_tables.h"

// Defined by blend_tables_data.S: the bytes the generator wrote.
extern "C" const qz::BlendTables qz_blend_tables_data;

namespace qz {

const BlendTables& blend_tables() { return qz_blend_tables_data; }

}  // namespace qz
