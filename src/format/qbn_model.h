// Plain records for every file of the compiled script set, field for field
// as they stand in the files. The writer turns them into bytes, the reader
// parses bytes back into them; the loader fills the runtime's ScriptSet from
// the same records. Header and unread fields are kept so that a file read
// and written again comes out byte for byte the same.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "format/records.h"

namespace qz {

// qzcfg.qbn
struct ConfigModel {
    std::array<uint8_t, 16> header{'Q', 'Z', 'C', 'F', 'G'};
    int32_t screen_width = 800;
    int32_t screen_height = 600;
    uint32_t show_on_first_frame = 1;
    std::array<uint8_t, 8> image_ext_order{1, 2, 3, 4, 5, 0, 0, 0};
    std::array<uint8_t, 4> sound_ext_order{1, 2, 0, 0};
    uint32_t frame_thread_mode = 0;
    uint32_t debug_mode = 0;
    uint32_t sound_enabled = 1;
    uint32_t window_option_1 = 0;
    uint32_t window_option_2 = 0;
    std::array<uint32_t, 3> stored_values{};
    uint32_t unread_72 = 0;
    std::string title = "qzrun";
    bool operator==(const ConfigModel&) const = default;
};

// qze.qbn
struct MessageRecord {
    int32_t number = 0;
    std::string text;  // Shift-JIS, without the NUL
    bool operator==(const MessageRecord&) const = default;
};
struct MessagesModel {
    std::array<uint8_t, 8> header{'Q', 'Z', 'E'};
    uint32_t unread_12 = 0;
    std::vector<MessageRecord> messages;
    bool operator==(const MessagesModel&) const = default;
};

// qzc.qbn (CommandDecl and ArgumentDecl are the runtime's own records)
struct CommandListModel {
    std::array<uint8_t, 8> header{'Q', 'Z', 'C'};
    uint32_t unread_12 = 0;
    std::vector<CommandDecl> commands;  // index = opcode
    std::array<std::string, 37> errno_texts;
    std::array<uint8_t, 256> key_table{};
    bool operator==(const CommandListModel&) const = default;
};

// qzt.qbn
struct VarTableModel {
    uint32_t unread_0 = 0;
    uint32_t version = 481;
    uint32_t highest_variable = 999;
    uint32_t count = 0;
    bool operator==(const VarTableModel&) const = default;
};

// qzt_list.qbn
struct ScriptListRecord {
    uint32_t number = 0;
    std::string name;  // Shift-JIS source file name
    std::array<uint8_t, 16> unread{};
    uint32_t value = 0;
    bool operator==(const ScriptListRecord&) const = default;
};
struct ScriptListModel {
    std::array<uint8_t, 8> header{'Q', 'Z', 'T', 'L'};
    std::vector<ScriptListRecord> scripts;
    bool operator==(const ScriptListModel&) const = default;
};

// qzv.qbn
struct VariableDefRecord {
    int8_t scope = 1;      // 1 and 3: at start; 2: when the owning body loads
    uint8_t sub_kind = 1;  // 1..4
    uint16_t owner = 0;    // owning script number
    uint16_t number = 1000;
    uint8_t type = 1;                // 1 integer, 2 float, 3 text
    std::vector<uint32_t> dims;      // at most 8
    int64_t int_value = 0;           // type 1
    double float_value = 0.0;        // type 2
    std::vector<uint8_t> text_code;  // type 3: expression bytecode
    bool operator==(const VariableDefRecord&) const = default;
};
struct VariableDefsModel {
    std::array<uint8_t, 8> header{'Q', 'Z', 'V'};
    std::vector<VariableDefRecord> records;
    bool operator==(const VariableDefsModel&) const = default;
};

// qzl.qbn (LabelRecord is the runtime's own record)
struct LabelsModel {
    std::array<uint8_t, 8> header{'Q', 'Z', 'L'};
    std::array<uint32_t, 256> bucket_starts{};
    std::vector<LabelRecord> labels;  // in file order
    bool operator==(const LabelsModel&) const = default;
};
// Computes every label's hash, sorts the labels by the top byte of their
// hash (stable, so labels keep their relative order inside a bucket) and
// fills the bucket starts (an empty bucket points at the next label).
void finalize_labels(LabelsModel& model);

// qzt%05d.qbn
struct InstructionModel {
    uint8_t opcode = 0;
    uint8_t param_count = 0;
    uint8_t unread = 0;
    std::vector<ArgumentRecord> args;  // at most 255
    bool operator==(const InstructionModel&) const = default;
};
struct ScriptBodyModel {
    std::array<uint8_t, 8> header{'Q', 'Z', 'T'};
    uint32_t unread_28 = 0;
    std::vector<InstructionModel> instructions;
    std::vector<uint8_t> expr_data;
    std::vector<int32_t> lines;  // one per instruction

    // Appends bytecode to the expression data and returns its offset.
    uint32_t add_expression(const std::vector<uint8_t>& code);
    // Adds an argument record for `code` to instruction `k`.
    void add_argument(InstructionModel& ins, uint8_t id, uint8_t eval_type,
                      const std::vector<uint8_t>& code, uint8_t op = 0);
    bool operator==(const ScriptBodyModel&) const = default;
};

// The whole compiled set of a game.
struct CompiledSetModel {
    ConfigModel config;
    MessagesModel messages;
    CommandListModel commands;
    VarTableModel var_table;
    ScriptListModel scripts;
    VariableDefsModel variables;
    LabelsModel labels;
    std::map<uint32_t, ScriptBodyModel> bodies;  // by script number
    bool operator==(const CompiledSetModel&) const = default;
};

}  // namespace qz
