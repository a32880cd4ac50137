// Produces the exact bytes of every compiled file from the model records,
// and an expression-bytecode builder. Used by the tests, the assembler and
// the demo build; the runtime never writes these files.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/qbn_model.h"

namespace qz {

std::vector<uint8_t> write_config(const ConfigModel& m);
std::vector<uint8_t> write_messages(const MessagesModel& m);
std::vector<uint8_t> write_command_list(const CommandListModel& m);
std::vector<uint8_t> write_var_table(const VarTableModel& m);
std::vector<uint8_t> write_script_list(const ScriptListModel& m);
std::vector<uint8_t> write_variable_defs(const VariableDefsModel& m);
// Writes the labels as they stand (call finalize_labels first for a
// well-formed file; the hashes and bucket starts are not recomputed).
std::vector<uint8_t> write_labels(const LabelsModel& m);
// The body with its four sections scrambled with the script key.
std::vector<uint8_t> write_script_body(const ScriptBodyModel& m);

// Every file of the set, in load order, named as the loader asks for them
// ("qzbin\\qzcfg.qbn", ..., "qzbin\\qzt00000.qbn", ...).
std::vector<std::pair<std::string, std::vector<uint8_t>>> compiled_set_files(const CompiledSetModel& model);

// Writes every file of the set into `game_folder`/qzbin (created when
// missing). Returns false with `error` set when a file cannot be written.
bool write_compiled_set(const CompiledSetModel& model, const std::filesystem::path& game_folder,
                        std::string* error = nullptr);

// Builds postfix expression bytecode: one record per call (operation byte,
// 16-bit payload length, payload).
class ExprBuilder {
public:
    // Integer constant in the narrowest of 8, 16, 32 or 64 bits.
    ExprBuilder& push_int(int64_t v);
    ExprBuilder& push_float(double v);
    // A text constant. The characters are escaped ('\' as "\\", line feed as
    // "\n", tab as "\t"); `delimiter` 0 picks a delimiter that does not occur
    // in the text. A lead byte without its second byte at the very end is
    // dropped (it would take the delimiter as its second byte).
    ExprBuilder& push_text(std::string_view text, char delimiter = 0);
    // A text record whose characters are written exactly as given.
    ExprBuilder& push_text_raw(std::string_view chars, char delimiter);
    // Prefix '`' gives kind 1, '#' kind 2, 0 (or anything else) kind 0.
    ExprBuilder& push_var(uint16_t number, char prefix = 0);
    ExprBuilder& begin_element(uint16_t number, char prefix = 0);
    ExprBuilder& end_element();
    ExprBuilder& target_var(uint16_t number, char prefix = 0);
    // Any payload-free operation: R s i + - * / % = ! < > S Z & | A O ^ ,
    ExprBuilder& op(char operation);
    // A record with any operation byte and payload (for tests of bad input).
    ExprBuilder& record(uint8_t operation, const std::vector<uint8_t>& payload);

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    std::vector<uint8_t> take() { return std::move(bytes_); }
    void clear() { bytes_.clear(); }

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace qz
