// The expression evaluator: a stack machine over postfix bytecode records
// with signed 64-bit integers, doubles and Shift-JIS texts of at most 4095
// bytes. One instance serves the whole runtime; only the script thread
// evaluates.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qz {

inline constexpr int kEvalStackSlots = 1024;
inline constexpr int kEvalTextBuffers = 1024;
inline constexpr int kEvalTextBufferSize = 4096;  // 4095 bytes and the NUL
inline constexpr int kEvalMaxText = kEvalTextBufferSize - 1;
inline constexpr int kEvalMaxNesting = 128;
inline constexpr int kEvalMaxSubscripts = 8;

// Evaluation modes: 1 integer, 2 float, 3 text with integer arithmetic,
// 4 text with float arithmetic.
enum EvalMode : uint8_t { kModeInt = 1, kModeFloat = 2, kModeTextInt = 3, kModeTextFloat = 4 };

// Floating-point to integer conversion of the whole runtime: truncation
// toward zero; NaN gives 0 and values beyond the 64-bit range saturate.
inline int64_t double_to_int64(double d) {
    if (!(d == d)) return 0;
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(d);
}

// Helpers shared by the evaluator and its cached form, so that both give
// byte-identical texts and numbers.

// Length of the longest prefix of s[0..n) that fits in `limit` bytes
// without splitting a double-byte character.
size_t fit_text_length(const char* s, size_t n, size_t limit);
// The characters of a PUSH_TEXT payload (delimiter, characters, delimiter)
// with its escapes applied, at most 4095 bytes, into `out` (room for 4096).
size_t parse_text_literal(const uint8_t* payload, uint16_t length, char* out);
// TO_TEXT of a number: decimal in integer arithmetic, six decimals in float
// arithmetic. `out` has room for 512 bytes.
size_t format_number_text(bool integer, int64_t i, double f, char* out);
// TO_NUMBER of a text; false when the text is not a number (108210).
bool parse_number_text(const char* t, size_t n, bool integer, int64_t& i, double& f);

// What an evaluation leaves behind and the switches its owners set: a
// plain record at the start of the evaluator, so that the cached form can
// write the facts of an evaluation it knew at load in one go.
struct EvaluatorFacts {
    // Facts about the last variable the expression referenced.
    int32_t last_var = 0;
    int64_t last_element = 0;
    uint8_t last_prefix = 0;
    uint8_t is_target = 0;
    // Set when a variable operator met variables_blocked.
    uint8_t cannot_resolve = 0;
    // True when the last evaluation failed.
    bool failed = false;
    // Subscripts of the last closed element reference (the dimension sizes
    // of a declaration under reference_only).
    int subscript_count = 0;
    std::array<int64_t, kEvalMaxSubscripts> subscripts{};
    // Switches their owners set around single evaluations.
    uint8_t reference_only = 0;
    uint8_t variables_blocked = 0;
};

class Evaluator : public EvaluatorFacts {
public:
    Evaluator();

    // Entry points by evaluation type (1 integer, 2 float, 3 text/int,
    // 4 text/float). They return what slot 0 holds when evaluation ends,
    // also after a failure (the failing operation has reported its error).
    int64_t as_int(const uint8_t* code, size_t length, uint8_t eval_type);
    double as_float(const uint8_t* code, size_t length, uint8_t eval_type);
    // Writes the text of slot 0 into `out` (room for 4096 bytes), NUL-
    // terminated, and returns its length; a number in slot 0 gives "".
    size_t as_text(const uint8_t* code, size_t length, uint8_t eval_type, char* out);
    std::string as_text(const uint8_t* code, size_t length, uint8_t eval_type);
    // Every type in float arithmetic (used for float variables).
    double float_entry(const uint8_t* code, size_t length);

    // Runs the bytecode in one mode. Returns true when no operation failed.
    bool run(const uint8_t* code, size_t length, uint8_t mode);

private:
    struct Slot {
        int64_t i = 0;
        double f = 0.0;
        uint16_t text = 0;  // 0: the slot holds a number
    };
    struct Level {
        int marker = 0;
        int32_t var = 0;
        uint8_t prefix = 0;
    };

    bool step(uint8_t op, const uint8_t* p, uint16_t len);
    bool integer_arithmetic() const { return (mode_ & 1) != 0 || depth_ > 0; }
    bool push_number(int64_t i, double f);
    bool push_text(const char* s, size_t n);
    bool push_variable(int32_t number, bool integer);
    bool set_slot_text(Slot& s, const char* text, size_t n);
    bool binary(uint8_t op);
    bool to_text();
    bool to_number();
    bool end_element();
    bool check_exists(int32_t number);
    char* text_of(const Slot& s) { return pool_[s.text].get(); }
    size_t text_length(const Slot& s) const { return pool_len_[s.text]; }

    uint8_t mode_ = 1;
    int top_ = 0;  // number of slots in use
    int depth_ = 0;
    int next_text_ = 1;
    std::vector<Slot> stack_;
    std::array<Level, kEvalMaxNesting> levels_{};
    std::vector<std::unique_ptr<char[]>> pool_;
    std::vector<uint16_t> pool_len_;
};

Evaluator& evaluator();

}  // namespace qz
