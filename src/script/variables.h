// The variable store: the table of script variables addressed by number,
// their three value types, arrays of up to eight dimensions, creation and
// re-initialisation from the variable definitions (qzv.qbn), and every
// element read and store with its conversions. Numbers below 1000 are the
// computed system variables (system_variables.h); their records still
// carry the type the definitions declare.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "script/variable_access.h"

namespace qz {

inline constexpr int64_t kMaxElements = 4000000;
inline constexpr int32_t kFirstScriptVariable = 1000;
// Numbers are 16-bit in bytecode and definitions.
inline constexpr int32_t kMaxVariableCount = 65536;
// Most memory one text array may take for the copies of its initial text.
inline constexpr uint64_t kMaxTextArrayBytes = uint64_t(1) << 30;
// A text element keeps a 16-bit capacity that includes the terminating NUL.
inline constexpr size_t kMaxTextElement = 65534;
// Texts handled by expressions and the work buffers of the commands.
inline constexpr size_t kMaxExpressionText = 4095;

// Error numbers of the variable store.
inline constexpr int kErrVarMemory = 100010;
inline constexpr int kErrArrayTooLarge = 101100;
inline constexpr int kErrArrayEmpty = 101110;
inline constexpr int kErrTypeMismatch = 101140;
inline constexpr int kErrSystemNotAssignable = 101150;
inline constexpr int kErrIndexOutOfRange = 107010;
inline constexpr int kErrVariableBeyondTable = 900070;

struct Variable {
    uint8_t sub_kind = 0;
    VarType var_type = VarType::None;
    uint8_t dim_count = 0;
    std::array<uint32_t, kMaxDimensions> dims{};
    int64_t element_count = 0;  // 0 until created
    std::vector<int64_t> int_data;
    std::vector<double> float_data;
    std::vector<std::string> text_data;
};

// Result of a store: done, skipped silently (element outside the array),
// or refused after a reported error.
enum class StoreResult { Stored, Skipped, Failed };

// An initial value for creation.
struct InitialValue {
    int64_t i = 0;
    double f = 0.0;
    std::string text;
};

// Counts every change of the table's layout (reset, creation, resize): a
// reader that keeps pointers into the storage across other work compares
// it before going on.
extern uint64_t g_variable_layout;

class VariableStore : public VariableAccess {
public:
    // Empties the table and gives it `count` zero-filled records (V + 1).
    void reset(int32_t count);
    int32_t size() const { return count_; }
    // The records in number order (the cached form of expressions reads
    // them directly).
    Variable* data() { return table_.data(); }

    // The record of a number, or null outside the table.
    Variable* record(int32_t number);
    const Variable* record(int32_t number) const;

    // Creates (or re-creates) a variable of `type` with the given dimension
    // sizes (none for a scalar) and fills every element with `initial`.
    // Reports 101100 / 101110 / 100010 / 900070 (all fatal) and returns -1
    // on failure, 0 on success.
    int create(int32_t number, VarType type, const std::vector<int64_t>& dims, const InitialValue& initial);

    // Keeps the first min(old, new) elements of a one-dimensional variable;
    // new elements are zero / empty. Returns -1 for a bad count (reported).
    int resize(int32_t number, int64_t new_count);

    // VariableAccess: what the evaluator reads.
    bool exists(int32_t number) const override;
    VarType type(int32_t number) const override;
    int dimension_count(int32_t number) const override;
    int64_t dimension(int32_t number, int index) const override;
    int64_t read_int(int32_t number, int64_t element) override;
    double read_float(int32_t number, int64_t element) override;
    std::string read_text(int32_t number, int64_t element) override;

    // Stores into a script variable (numbers of 1000 and above, or a
    // system variable's own record). Conversions as the value types
    // demand; a number into a text variable or the reverse reports 101140.
    StoreResult store_int(int32_t number, int64_t element, int64_t value);
    StoreResult store_float(int32_t number, int64_t element, double value);
    StoreResult store_text(int32_t number, int64_t element, std::string_view text);

    // Element count of a created variable, 0 otherwise.
    int64_t element_count(int32_t number) const;

private:
    std::vector<Variable> table_;
    int32_t count_ = 0;  // table_.size(), kept for the readers of every element
};

// The store of the running game; installs itself as the evaluator's
// variable access on first use.
VariableStore& variable_store();

// Installs the store as the evaluator's variable access and as the
// loader's variable initialiser, registers the "variables" section of the
// state dump, records the start-up time (system variable 0, elements 8-15)
// and seeds the scripts' random numbers with the millisecond clock. The
// start-up calls it once, before the script set is loaded.
void install_variable_store();

class JsonWriter;
// The script variables (number, type, sub-kind, dimensions, values; texts
// as UTF-8) as one JSON array.
void write_variables_json(JsonWriter& w);

// Creates the global variables (scope 1 and 3) from the definitions in
// script_set().variable_defs. Returns 0, or -1 after a reported error.
int init_global_variables();
// Creates the script-scope variables (scope 2) owned by `script_no`.
int init_script_variables(int script_no);
// Re-creates the scope-1 variables whose type mask has the bit of their
// sub-kind (bit k-1 selects sub-kind k).
int reinit_selected_globals(uint8_t int_mask, uint8_t float_mask, uint8_t text_mask);

// Walks the variable definitions; key -1 = scopes 1 and 3, key n = scope 2
// owned by script n. With masks given, only scope-1 records are created and
// only when their type's mask selects their sub-kind.
int init_variables_from_definitions(int key, const uint8_t* masks = nullptr);

}  // namespace qz
