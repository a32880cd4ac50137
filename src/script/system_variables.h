// The system variables 0-999: values computed on each read, a few of them
// assignable. One table holds, for every number, what it means, its type,
// how many elements a subscript may address, how it is read and how an
// assignment acts. Subsystems that are built later replace the reader of
// their numbers with set_system_variable_reader(); until then a number
// gives the neutral value written in its entry.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "script/variable_access.h"

namespace qz {

inline constexpr int kSystemVariableCount = 1000;
inline constexpr int kKeyIndexCount = 1056;
inline constexpr size_t kMaxFolderText = 255;

struct SystemVariableEntry {
    const char* meaning = nullptr;  // null: an unused number (reads 0 / 0.0 / "")
    VarType type = VarType::Int;
    // Elements a subscript may address (0 = a plain value). Reads of other
    // elements give the neutral value.
    uint32_t elements = 0;
    std::function<int64_t(int64_t element)> read_int;
    std::function<double(int64_t element)> read_float;
    // A text reader returns false after it has reported an error.
    std::function<bool(int64_t element, std::string& out)> read_text;
    // Empty when the number cannot be assigned.
    std::function<void(int64_t element, int64_t value)> assign_int;
    std::function<void(std::string_view text)> assign_text;
};

// The table entry of a number 0-999 (a shared empty entry outside).
SystemVariableEntry& system_variable_entry(int number);

// Replacing readers: used by the subsystems that own the values.
void set_system_variable_reader(int number, std::function<int64_t(int64_t)> reader);
void set_system_variable_text_reader(int number, std::function<bool(int64_t, std::string&)> reader);

// True once a reader of `number` has been replaced: the cached form of
// expressions then stops reading call values and task locals in place.
extern std::array<bool, kSystemVariableCount> g_system_reader_replaced;
// How many readers have been installed so far: what was checked against
// the flags above holds while the count stays.
extern uint64_t g_system_reader_replacements;
inline bool system_variable_reader_replaced(int number) {
    return number >= 0 && number < kSystemVariableCount && g_system_reader_replaced[static_cast<size_t>(number)];
}

// Reads as the evaluator needs them (numbers 0-999).
int64_t read_system_int(int number, int64_t element);
double read_system_float(int number, int64_t element);
// False after a reported error (the dropped-file list beyond its end).
bool read_system_text(int number, int64_t element, std::string& out);

// Assignment of the statement ASSIGN: every assignment is a plain store.
// Returns 0, or -1 after reporting 101150 for a number that cannot be set.
int assign_system_int(int number, int64_t element, int64_t value);
int assign_system_text(int number, std::string_view text);

// --- State kept here until its own subsystem takes it over ---------------

// Input counters (key counters, press counts, key states, cursor
// positions); the input sampling of every frame writes them.
struct InputCounters {
    std::array<int64_t, kKeyIndexCount> key_counter{};
    std::array<int64_t, kKeyIndexCount> press_count{};
    std::array<uint8_t, kKeyIndexCount> key_down{};
    std::array<int64_t, 10> cursor{};  // numbers 126-135
    int32_t last_key = 0;
    int32_t last_mouse_button = 0;
};
InputCounters& input_counters();

// Texts and notices that scripts read and set through system variables.
struct SystemTexts {
    std::string message_text;          // 115
    std::string pending_message_text;  // 116
    std::array<std::string, 4> current_folder{"W0", "S0", "", "M0"};  // 121-124
    std::array<uint8_t, 4> window_notice{};  // 110-113
    int64_t last_menu_command = 0;           // 125
    std::vector<std::string> dropped_files;  // 14, guarded by global_lock()
    uint32_t dropped_count = 0;              // 15
};
SystemTexts& system_texts();

// Millisecond clock used by system variables 0/1 and the script timers.
// The shell installs the platform clock; the default is a steady clock.
void set_millisecond_clock(std::function<uint32_t()> clock);
uint32_t millisecond_clock();

// Script timers 1-4.
void start_script_timers();           // start-up: every timer starts now and runs
void restart_script_timer(int k);     // elapsed time begins again at 0
void stop_script_timer(int k);        // freezes the elapsed time
void resume_script_timer(int k);      // runs on from the frozen elapsed time
int64_t script_timer_elapsed(int k);  // 0 outside 1..4
// The scheduler's pause moves the start of every running timer forward
// (shift_running_timers), or of one timer by its index 0-3.
void shift_running_timers(int64_t delta_ms);
void shift_script_timer(int index, uint32_t delta_ms);

// Records the local time at start-up (elements 8-15 of number 0).
void record_start_time();

}  // namespace qz
