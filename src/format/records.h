// Plain records of the compiled script set that the runtime keeps as they
// stand in the files: argument records of script bodies, command and
// argument declarations, script-list entries and labels, and the variable
// types and dimension limit of the variable definitions. The reader, the
// writer, the loader and the tools share them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qz {

// Arrays have at most this many dimensions, in files and in the store.
inline constexpr int kMaxDimensions = 8;

enum class VarType : uint8_t { None = 0, Int = 1, Float = 2, Text = 3 };

// One 12-byte argument record as it stands in the argument section.
struct ArgumentRecord {
    uint8_t id = 0;
    uint8_t unused = 0;
    uint8_t eval_type = 0;  // 1 integer, 2 float, 3 text/int, 4 text/float
    uint8_t op = 0;         // assignment operator 0..8
    uint32_t length = 0;    // bytecode length; see the jump resolution
    uint32_t offset = 0;    // bytecode offset within the expression data
    bool operator==(const ArgumentRecord&) const = default;
};
static_assert(sizeof(ArgumentRecord) == 12);

// Opcode 43 after load: length = this + label index when resolved.
inline constexpr uint32_t kResolvedJumpFlag = 0x10000000u;

struct ArgumentDecl {
    std::string name;
    uint8_t kind = 0;        // 0 number, 1 text, 2 raw
    uint8_t range_code = 0;  // range-check code
    bool operator==(const ArgumentDecl&) const = default;
};

struct CommandDecl {
    std::string name;
    std::vector<ArgumentDecl> args;  // index = argument id
    bool operator==(const CommandDecl&) const = default;
};

struct ScriptListEntry {
    uint32_t number = 0;
    std::string name;  // source file name, Shift-JIS, relative to the project folder
    uint32_t value = 0;
};

struct LabelRecord {
    std::string name;
    uint32_t hash = 0;
    uint32_t instruction = 0;
    uint16_t script_no = 0;
    uint8_t block_depth = 0;
    uint8_t loop_depth = 0;
    bool operator==(const LabelRecord&) const = default;
};

}  // namespace qz
