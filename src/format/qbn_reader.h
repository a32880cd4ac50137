// Parses compiled files back into the model records. Every count, size,
// offset and length is checked against the bytes at hand; a damaged file
// gives a non-zero status and never a read outside the buffer. Status codes
// are the error numbers the loader reports: 104010 for a damaged or
// truncated file, 105000 for a wrong format version, 901030 for a script
// number beyond the script count, 900070 for a variable number beyond the
// table, 901000 / 901020 for configuration values out of range (those two
// only from check_config).
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/qbn_model.h"

namespace qz {

struct ReadStatus {
    int error = 0;       // 0 = success, else an error number as above
    std::string detail;  // what was wrong, for messages and tests
    explicit operator bool() const { return error == 0; }
};

using Bytes = std::span<const uint8_t>;

ReadStatus read_config(Bytes data, ConfigModel& out);
// The value rules of the configuration: sizes (901020), title length
// (901000), frame-thread mode (901020).
ReadStatus check_config(const ConfigModel& m);
ReadStatus read_messages(Bytes data, MessagesModel& out);
ReadStatus read_command_list(Bytes data, CommandListModel& out);
ReadStatus read_var_table(Bytes data, VarTableModel& out);
ReadStatus read_script_list(Bytes data, ScriptListModel& out);
// `highest_variable` is V of qzt.qbn: a record numbering a variable above
// it gives 900070. Pass -1 to skip that check.
ReadStatus read_variable_defs(Bytes data, VariableDefsModel& out, int64_t highest_variable = -1);
ReadStatus read_labels(Bytes data, LabelsModel& out);
// Unscrambles a copy of the data with the script key and parses it.
ReadStatus read_script_body(Bytes data, ScriptBodyModel& out);

// One record of expression bytecode.
struct ExprRecord {
    uint8_t op = 0;
    Bytes payload;
};
// Splits bytecode into records; false when a record runs past the end.
bool decode_expression(Bytes code, std::vector<ExprRecord>& out);

}  // namespace qz
