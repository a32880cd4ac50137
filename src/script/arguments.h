// The argument slots of the current instruction, filled by
// fetch_arguments(). Positions p run from 1 to the instruction's
// argument-record count; arg_position[id] maps a declared argument id to
// its position (0 = not given).
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qz {

inline constexpr int kMaxArgPositions = 256;  // an argument-record count is one byte
inline constexpr int kArgIdSlots = 256;       // every id a byte can carry

struct ArgumentSlots {
    std::array<uint8_t, kArgIdSlots> arg_position{};
    std::array<uint8_t, kMaxArgPositions> arg_id{};
    std::array<uint8_t, kMaxArgPositions> arg_eval_type{};
    std::array<uint8_t, kMaxArgPositions> arg_operator{};
    std::array<uint32_t, kMaxArgPositions> arg_length{};
    std::array<uint32_t, kMaxArgPositions> arg_offset{};
    std::array<int64_t, kMaxArgPositions> arg_value{};
    std::array<std::string, kMaxArgPositions> arg_text{};
    std::array<const uint8_t*, kMaxArgPositions> arg_raw{};
    std::array<int32_t, kMaxArgPositions> arg_var{};
    std::array<int64_t, kMaxArgPositions> arg_element{};
    std::array<uint8_t, kMaxArgPositions> arg_is_target{};
    int count = 0;  // positions filled by the last fetch
    // The ids whose positions the last fetch set: the next fetch clears
    // these instead of the whole table.
    std::array<uint8_t, kMaxArgPositions> set_ids{};
    int set_count = 0;

    // Clears the positions the last fetch set (every other entry is 0).
    void clear_positions() {
        for (int i = 0; i < set_count; ++i) arg_position[set_ids[size_t(i)]] = 0;
        set_count = 0;
    }
    void set_position(uint8_t id, int p) {
        arg_position[id] = uint8_t(p);
        set_ids[size_t(set_count++)] = id;
    }
    // Position of argument `id`, 0 when the instruction did not give it.
    int position(int id) const { return (id >= 0 && id < kArgIdSlots) ? arg_position[id] : 0; }
    bool given(int id) const { return position(id) != 0; }
};

ArgumentSlots& argument_slots();

// Evaluates and range-checks the arguments of the current instruction of
// the current task for `opcode`. Returns 0, or -1 after a reported error.
int fetch_arguments(int opcode);
// The call instruction's variant: text arguments are always evaluated with
// text type 3.
int fetch_arguments_for_call(int opcode);

// The main window's logical size, checked by range codes 26 and 27. The
// shell sets it once the screen size is known; until then the compiled
// configuration's size is used.
void set_logical_screen_size(int32_t width, int32_t height);

// The range check of one argument by its declared code. Returns 0, or -1
// after reporting the error with the command name, the argument name, the
// value and the bounds.
int check_argument_range(int code, int64_t value, std::string_view command, std::string_view argument);

}  // namespace qz
