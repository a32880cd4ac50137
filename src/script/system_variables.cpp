/*
 * Answers script reads and writes of numbered system variables and keeps the four script timers. A
 * table built on first use gives a number its type, element count and read and assign functions;
 * the readers fetch their value when called, so the table itself holds no game state. The read
 * functions look up the entry, convert between integer and float, check the element, and give 0 or
 * empty text where nothing fits. Assignments go to the entry's assign function or end in error
 * 101150. Timer start times lie in the runtime state, running flags in the scheduler state and
 * stop times here, so the three have to change together.
 */
#include "script/system_variables.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>

#include "base/named_tree.h"
#include "base/report.h"
#include "base/runtime_state.h"
#include "base/sjis.h"
#include "script/script_set.h"
#include "script/task.h"

namespace qz {

namespace {

constexpr int64_t kFormatVersion = 481;

// Clock value at which a timer was stopped, by index 0-3. It stands in for the current time while
// the timer's running flag is 0.
std::array<uint32_t, 4> g_frozen{};
// Filled by record_start_time in the order local_time_fields returns; all zeros until then.
std::array<int64_t, 8> g_start_time{};
// Replacement for the built-in clock; while it is empty, millisecond_clock reads the steady clock.
std::function<uint32_t()> g_clock;

// Seconds and milliseconds are both derived from the single reading in `now`, so they describe the
// same moment. The weekday sits at index 3, before the hour.
std::array<int64_t, 8> local_time_fields() {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    // localtime_r fills the local structure, where localtime would return storage shared by the
    // whole process.
    localtime_r(&t, &tm);
    int64_t ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    // tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 becomes 2024 and
    // 1. The weekday is passed on as it is, 0 for Sunday.
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_wday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms};
}

Task* current_task() { return scheduler_state().current_task; }

// Call values and task locals are numbered 1-16 and kept at index 0-15.
bool local_index(int64_t k, size_t& index) {
    // On false the index is left unwritten, so callers must test the result before using it. 1
    // gives index 0 and 16 gives 15; 0 and 17 are refused.
    if (k < 1 || k > kCallValues) return false;
    index = static_cast<size_t>(k - 1);
    return true;
}

// Null without a current task, with a depth outside the frame array, or where the slot at that
// depth holds no frame. Callers have to test the result.
const CallFrame* current_frame() {
    Task* t = current_task();
    if (!t || t->call_depth < 0 || t->call_depth >= kMaxCallDepth) return nullptr;
    return t->call_frames[t->call_depth].get();
}

// The key index named by a script-visible key number (the key table of the
// command list), or -1.
int key_table_index(int64_t k) {
    // The bound matches the 256 entries of the key table. The counter functions below accept the
    // -1 and treat it as no key.
    if (k < 0 || k > 255) return -1;
    return script_set().key_table[static_cast<size_t>(k)];
}

// Each joystick takes 36 consecutive key indexes from 384 on: four directions, then 32 buttons.
// Joystick 2 with direction 1 gives 384 + 72 + 1 = 457. The direction is not checked here, so
// callers must pass 0-3.
int joystick_direction_key(int64_t joystick, int direction) {
    if (joystick < 0 || joystick > 15) return -1;
    return static_cast<int>(384 + 36 * joystick + direction);
}

// Splits a flat element into joystick and button; 388 is the first index after the four directions
// of joystick 0. Element 70 is button 6 of joystick 2 and gives 388 + 72 + 6 = 466.
int joystick_button_key(int64_t element) {
    if (element < 0 || element >= 16 * 32) return -1;
    return static_cast<int>(388 + 36 * (element / 32) + element % 32);
}

// An index outside the counter array, including the -1 of a failed key lookup, reads as 0.
int64_t key_counter_of(int index) {
    if (index < 0 || index >= kKeyIndexCount) return 0;
    return input_counters().key_counter[static_cast<size_t>(index)];
}

int64_t press_count_of(int index) {
    if (index < 0 || index >= kKeyIndexCount) return 0;
    return input_counters().press_count[static_cast<size_t>(index)];
}

// A script may restart or clear a key counter, never give it a sign that
// disagrees with the key's state.
void set_key_counter(int index, int64_t v) {
    if (index < 0 || index >= kKeyIndexCount) return;
    InputCounters& in = input_counters();
    bool down = in.key_down[static_cast<size_t>(index)] != 0;
    // A held key keeps positive values and a released key negative ones; anything else becomes 0.
    // Assigning -5 stores 0 while the key is down and -5 while it is up.
    int64_t stored = down ? (v > 0 ? v : 0) : (v < 0 ? v : 0);
    in.key_counter[static_cast<size_t>(index)] = stored;
}

// Unlike a key counter, a press count is stored as given, whatever the state of the key.
void set_press_count(int index, int64_t v) {
    if (index < 0 || index >= kKeyIndexCount) return;
    input_counters().press_count[static_cast<size_t>(index)] = v;
}

using Table = std::array<SystemVariableEntry, kSystemVariableCount>;

// Returns the entry so that the caller can attach its functions. An element count of 0 marks a
// plain variable, which in_elements accepts with element 0 alone.
SystemVariableEntry& def(Table& t, int n, const char* meaning, VarType type, uint32_t elements) {
    SystemVariableEntry& e = t[static_cast<size_t>(n)];
    e.meaning = meaning;
    e.type = type;
    e.elements = elements;
    return e;
}

// Entries made this way get no assign function, so a script assignment to them ends in error
// 101150.
void def_int(Table& t, int n, const char* meaning, uint32_t elements, std::function<int64_t(int64_t)> read) {
    def(t, n, meaning, VarType::Int, elements).read_int = std::move(read);
}

void def_text(Table& t, int n, const char* meaning, uint32_t elements,
              std::function<bool(int64_t, std::string&)> read) {
    def(t, n, meaning, VarType::Text, elements).read_text = std::move(read);
}

// The wrapped function runs again on each read, so the text follows the current state. The element
// is ignored.
std::function<bool(int64_t, std::string&)> constant_text(std::function<std::string()> f) {
    return [f = std::move(f)](int64_t, std::string& out) {
        out = f();
        return true;
    };
}

// Numbers not defined here keep a blank entry and read as 0 or empty text. The lambdas outlive
// this call, so those made in loops must capture the loop counter by value.
void build_table(Table& t) {
    def_int(t, 0, "local time now (0-7: year, month, day, weekday, hour, minute, second, ms), 8-15 at start-up", 16,
            [](int64_t e) -> int64_t {
                // Elements 0-7 take the time anew on each read. Elements 8-15 map to index 0-7 of
                // the recorded start, so element 12 is the hour at start-up.
                if (e >= 0 && e < 8) return local_time_fields()[static_cast<size_t>(e)];
                if (e >= 8 && e < 16) return g_start_time[static_cast<size_t>(e - 8)];
                return 0;
            });
    def_int(t, 1, "0: millisecond clock; 1-4: elapsed ms of script timers 1-4", 5, [](int64_t e) -> int64_t {
        if (e == 0) return millisecond_clock();
        return script_timer_elapsed(static_cast<int>(e));
    });
    def_int(t, 2, "operating-system version code", 0,
            [](int64_t) -> int64_t { return runtime_state().os_version_code; });
    def_int(t, 3, "graphics interface version found at start (neutral: 0)", 0, [](int64_t) { return int64_t{0}; });
    def_int(t, 4, "1 if sound is enabled", 0,
            [](int64_t) -> int64_t { return compiled_config().sound_enabled ? 1 : 0; });
    def_int(t, 5, "total physical memory in bytes", 0, [](int64_t) -> int64_t {
        struct sysinfo si{};
        if (sysinfo(&si) != 0) return 0;
        // totalram counts blocks of mem_unit bytes. The cast stands before the multiplication so
        // that the product is formed in 64 bits even where unsigned long has 32.
        return static_cast<int64_t>(si.totalram) * si.mem_unit;
    });
    def_int(t, 6, "memory load in percent", 0, [](int64_t) -> int64_t {
        struct sysinfo si{};
        if (sysinfo(&si) != 0 || si.totalram == 0) return 0;
        // Both counts use the same unit, so mem_unit cancels out. With 25 of 100 blocks free the
        // result is 75; the zero total was turned away above because it is the divisor.
        return static_cast<int64_t>(100 - (si.freeram * 100) / si.totalram);
    });
    def_int(t, 7, "available physical memory in bytes", 0, [](int64_t) -> int64_t {
        struct sysinfo si{};
        if (sysinfo(&si) != 0) return 0;
        return static_cast<int64_t>(si.freeram) * si.mem_unit;
    });
    def_int(t, 9, "1 if the save folder is not writable", 0,
            [](int64_t) -> int64_t { return runtime_state().save_folder_read_only ? 1 : 0; });
    {
        SystemVariableEntry& e = def(t, 10, "pi", VarType::Float, 0);
        e.read_float = [](int64_t) { return 3.141592653589793; };
    }
    def_int(t, 11, "debug mode", 0, [](int64_t) -> int64_t { return runtime_state().debug_mode ? 1 : 0; });
    def_text(t, 12, "command line: 0 program path, 1-8 arguments", kMaxArguments + 1,
             [](int64_t e, std::string& out) {
                 // Relies on read_system_text having held the element below kMaxArguments + 1.
                 // Code that calls the entry's reader directly has to check that itself.
                 out = runtime_state().arguments[static_cast<size_t>(e)];
                 return true;
             });
    def_int(t, 13, "argument count", 0, [](int64_t) -> int64_t { return runtime_state().argument_count; });
    // The element count is left wide open because this reader does its own bounds check and
    // reports an error, where other texts quietly read as empty.
    def_text(t, 14, "dropped-file list element", 0xFFFFFFFFu, [](int64_t e, std::string& out) {
        // Held from the bounds check to the copy, so that the list and its count cannot change in
        // between.
        std::lock_guard<std::recursive_mutex> lock(global_lock());
        const SystemTexts& st = system_texts();
        // Takes the smaller of the stored count and the list size, so an element below it names an
        // existing string.
        uint32_t count = std::min<uint32_t>(st.dropped_count, static_cast<uint32_t>(st.dropped_files.size()));
        if (e < 0 || e >= count) {
            out.clear();
            report_error_at(107010, true);
            return false;
        }
        out = st.dropped_files[static_cast<size_t>(e)];
        return true;
    });
    {
        SystemVariableEntry& e = def(t, 15, "number of names in the dropped-file list", VarType::Int, 0);
        e.read_int = [](int64_t) -> int64_t {
            std::lock_guard<std::recursive_mutex> lock(global_lock());
            const SystemTexts& st = system_texts();
            return std::min<uint32_t>(st.dropped_count, static_cast<uint32_t>(st.dropped_files.size()));
        };
        // A count above the names stored is limited to them; 0 empties it.
        e.assign_int = [](int64_t, int64_t v) {
            std::lock_guard<std::recursive_mutex> lock(global_lock());
            SystemTexts& st = system_texts();
            uint32_t n = static_cast<uint32_t>(v);
            if (n == 0) st.dropped_files.clear();
            // A smaller nonzero count hides the names beyond it without erasing them. With five
            // names stored, assigning 2 and then 4 brings the third and fourth back; after 0 they
            // are gone.
            st.dropped_count = std::min<uint32_t>(n, static_cast<uint32_t>(st.dropped_files.size()));
        };
    }
    def_int(t, 48, "iteration number of the innermost counted loop", 0, [](int64_t) -> int64_t {
        Task* task = current_task();
        // loop_depth counts the open loops, so the innermost one lies at depth - 1, and a depth
        // equal to kMaxLoopDepth is still valid.
        if (!task || task->loop_depth <= 0 || task->loop_depth > kMaxLoopDepth) return 0;
        return task->loop_stack[static_cast<size_t>(task->loop_depth - 1)].iteration;
    });
    def_int(t, 49, "always 999", 0, [](int64_t) { return int64_t{999}; });

    // Call values of the current call level and the task locals.
    def_int(t, 53, "in_int[k] of the current call level", 17, [](int64_t k) -> int64_t {
        size_t i;
        const CallFrame* f = current_frame();
        // The order of the tests matters: the frame must exist before in_count is read, and
        // local_index must succeed before i is used. Values past in_count read as 0, so with two
        // values passed k = 3 gives 0 whatever its slot holds.
        return (f && local_index(k, i) && k <= f->in_count) ? f->in_int[i] : 0;
    });
    {
        SystemVariableEntry& e = def(t, 54, "in_float[k] of the current call level", VarType::Float, 17);
        e.read_float = [](int64_t k) -> double {
            size_t i;
            const CallFrame* f = current_frame();
            return (f && local_index(k, i) && k <= f->in_count) ? f->in_float[i] : 0.0;
        };
    }
    def_text(t, 55, "in_text[k] of the current call level", 17, [](int64_t k, std::string& out) {
        size_t i;
        const CallFrame* f = current_frame();
        out = (f && local_index(k, i) && k <= f->in_count) ? f->in_text[i] : std::string();
        return true;
    });
    def_int(t, 56, "in_given[k] of the current call level", 17, [](int64_t k) -> int64_t {
        size_t i;
        const CallFrame* f = current_frame();
        return (f && local_index(k, i) && k <= f->in_count) ? f->in_given[i] : 0;
    });
    // No count limits these, unlike the in values: with a frame present, k from 1 to 16 reads its
    // slot as it stands.
    def_int(t, 57, "out_int[k]: values returned by the last call from this level", 17, [](int64_t k) -> int64_t {
        size_t i;
        const CallFrame* f = current_frame();
        return (f && local_index(k, i)) ? f->out_int[i] : 0;
    });
    {
        SystemVariableEntry& e = def(t, 58, "out_float[k]", VarType::Float, 17);
        e.read_float = [](int64_t k) -> double {
            size_t i;
            const CallFrame* f = current_frame();
            return (f && local_index(k, i)) ? f->out_float[i] : 0.0;
        };
    }
    def_text(t, 59, "out_text[k]", 17, [](int64_t k, std::string& out) {
        size_t i;
        const CallFrame* f = current_frame();
        out = (f && local_index(k, i)) ? f->out_text[i] : std::string();
        return true;
    });
    def_int(t, 60, "out_given[k]", 17, [](int64_t k) -> int64_t {
        size_t i;
        const CallFrame* f = current_frame();
        return (f && local_index(k, i)) ? f->out_given[i] : 0;
    });
    // Locals are taken from the task and not from a call frame, so they are the same at every call
    // depth of that task.
    def_int(t, 61, "local_int[k] of the current task", 17, [](int64_t k) -> int64_t {
        size_t i;
        Task* task = current_task();
        return (task && local_index(k, i)) ? task->local_int[i] : 0;
    });
    {
        SystemVariableEntry& e = def(t, 62, "local_float[k] of the current task", VarType::Float, 17);
        e.read_float = [](int64_t k) -> double {
            size_t i;
            Task* task = current_task();
            return (task && local_index(k, i)) ? task->local_float[i] : 0.0;
        };
    }
    def_text(t, 63, "local_text[k] of the current task", 17, [](int64_t k, std::string& out) {
        size_t i;
        Task* task = current_task();
        out = (task && local_index(k, i)) ? task->local_text[i] : std::string();
        return true;
    });

    def_text(t, 96, "module folder", 0, constant_text([] { return runtime_state().module_folder; }));
    def_text(t, 97, "project folder", 0, constant_text([] { return runtime_state().project_folder; }));
    def_text(t, 98, "save folder (neutral: empty)", 0, constant_text([] { return std::string(); }));
    def_text(t, 99, "application-data folder", 0, constant_text([] { return runtime_state().appdata_folder; }));
    def_text(t, 100, "documents folder", 0, constant_text([] { return runtime_state().documents_folder; }));
    def_int(t, 101, "format version 481", 0, [](int64_t) { return kFormatVersion; });
    def_int(t, 102, "frame counter", 0,
            [](int64_t) -> int64_t { return static_cast<int64_t>(runtime_state().frame_counter); });
    def_int(t, 103, "scheduler pass counter", 0,
            [](int64_t) -> int64_t { return static_cast<int64_t>(runtime_state().scheduler_pass_counter); });
    def_int(t, 104, "elapsed ms of script timer 1", 0, [](int64_t) { return script_timer_elapsed(1); });
    def_int(t, 105, "save-folder selection 0-3 (neutral: 0)", 0, [](int64_t) { return int64_t{0}; });
    def_int(t, 106, "graphics processor forced", 0,
            [](int64_t) -> int64_t { return runtime_state().gpu_forced ? 1 : 0; });
    def_int(t, 107, "screen bits per pixel", 0, [](int64_t) -> int64_t { return runtime_state().screen_bits; });
    def_int(t, 108, "screen width", 0, [](int64_t) -> int64_t { return runtime_state().screen_width; });
    def_int(t, 109, "screen height", 0, [](int64_t) -> int64_t { return runtime_state().screen_height; });
    static const char* notice_names[4] = {"maximise requested: window index + 1",
                                          "minimise requested: window index + 1", "close requested",
                                          "title double-click: window index + 1"};
    for (int k = 0; k < 4; ++k) {
        SystemVariableEntry& e = def(t, 110 + k, notice_names[k], VarType::Int, 0);
        e.read_int = [k](int64_t) -> int64_t { return system_texts().window_notice[static_cast<size_t>(k)]; };
        e.assign_int = [k](int64_t, int64_t v) {
            // Keeps the low byte alone, so assigning 256 stores 0.
            system_texts().window_notice[static_cast<size_t>(k)] = static_cast<uint8_t>(v);
        };
    }
    def_int(t, 114, "an option of the user configuration (neutral: 0)", 0, [](int64_t) { return int64_t{0}; });
    {
        SystemVariableEntry& e = def(t, 115, "current message text", VarType::Text, 0);
        e.read_text = constant_text([] { return system_texts().message_text; });
        // Longer text is cut to its first 4095 bytes without an error.
        e.assign_text = [](std::string_view s) { system_texts().message_text.assign(s.substr(0, 4095)); };
        SystemVariableEntry& p = def(t, 116, "pending message display text", VarType::Text, 0);
        p.read_text = constant_text([] { return system_texts().pending_message_text; });
        p.assign_text = [](std::string_view s) { system_texts().pending_message_text.assign(s.substr(0, 4095)); };
    }
    def_int(t, 117, "the count stored in qzt.qbn at offset 12", 0,
            [](int64_t) -> int64_t { return script_set().qzt_count; });
    def_text(t, 118, "name of the current task's node", 0, constant_text([] {
                 const NamedNode* node = scheduler_state().current_node;
                 // Gives an empty name while no node is current.
                 return node ? node->name : std::string();
             }));
    def_int(t, 119, "number of tasks directly under the task root", 0, [](int64_t) -> int64_t {
        const NamedNode* root = scheduler_state().task_root;
        // Counts direct children, so a group adds one however many tasks it contains.
        return root ? root->child_count : 0;
    });
    def_text(t, 120, "one-byte text whose code is the element", 256, [](int64_t e, std::string& out) {
        out.clear();
        // Element 65 gives "A". Element 0 gives an empty text, not a text holding a zero byte.
        if (e > 0 && e < 256) out.push_back(static_cast<char>(e));
        return true;
    });
    static const char* folder_names[4] = {"current layer folder", "current sound folder", "current task folder",
                                          "current menu folder"};
    for (int k = 0; k < 4; ++k) {
        SystemVariableEntry& e = def(t, 121 + k, folder_names[k], VarType::Text, 0);
        e.read_text = constant_text([k] { return system_texts().current_folder[static_cast<size_t>(k)]; });
        // Variables 121 and 124 can be assigned by scripts. The sound and task folders, 122 and
        // 123, get no assign function here.
        if (k == 0 || k == 3) {
            // A current folder holds at most 255 bytes; longer texts are cut
            // at a character boundary.
            e.assign_text = [k](std::string_view s) {
                size_t n = 0;
                while (n < s.size()) {
                    // A lead byte with nothing after it counts as a single byte, so the step
                    // cannot run past the end of the text.
                    size_t len = (is_sjis_lead(s[n]) && n + 1 < s.size()) ? 2 : 1;
                    // Stops before the character that would cross the limit. With 254 bytes taken,
                    // a two-byte character would reach 256, so the text ends at 254.
                    if (n + len > kMaxFolderText) break;
                    n += len;
                }
                system_texts().current_folder[static_cast<size_t>(k)].assign(s.substr(0, n));
            };
        }
    }
    {
        SystemVariableEntry& e = def(t, 125, "last menu command", VarType::Int, 0);
        e.read_int = [](int64_t) { return system_texts().last_menu_command; };
        e.assign_int = [](int64_t, int64_t v) { system_texts().last_menu_command = v; };
    }
    static const char* cursor_names[10] = {"cursor x in window 0", "cursor x in window 0", "cursor x in window 1",
                                           "cursor x in window 2", "cursor x in window 3", "cursor y in window 0",
                                           "cursor y in window 0", "cursor y in window 1", "cursor y in window 2",
                                           "cursor y in window 3"};
    for (int k = 0; k < 10; ++k)
        def_int(t, 126 + k, cursor_names[k], 0,
                [k](int64_t) { return input_counters().cursor[static_cast<size_t>(k)]; });
    def_int(t, 136, "always 0", 0, [](int64_t) { return int64_t{0}; });
    {
        SystemVariableEntry& e = def(t, 137, "key counter of key index = element", VarType::Int, kKeyIndexCount);
        // Element 0 reads as 0. The upper clamp comes before the narrowing to int, so a huge
        // element cannot wrap round to a valid index; the clamped value itself lies outside the
        // array and reads as 0.
        e.read_int = [](int64_t el) -> int64_t { return el < 1 ? 0 : key_counter_of(static_cast<int>(std::min<int64_t>(el, kKeyIndexCount))); };
        e.assign_int = [](int64_t el, int64_t v) {
            // assign_system_int does not check elements, so the range is tested here, on the full
            // 64-bit value before it is narrowed.
            if (el > 0 && el < kKeyIndexCount) set_key_counter(static_cast<int>(el), v);
        };
        SystemVariableEntry& lk = def(t, 138, "last key pressed", VarType::Int, 0);
        lk.read_int = [](int64_t) -> int64_t { return input_counters().last_key; };
        lk.assign_int = [](int64_t, int64_t v) { input_counters().last_key = static_cast<int32_t>(v); };
        SystemVariableEntry& lm = def(t, 139, "last mouse button", VarType::Int, 0);
        lm.read_int = [](int64_t) -> int64_t { return input_counters().last_mouse_button; };
        lm.assign_int = [](int64_t, int64_t v) { input_counters().last_mouse_button = static_cast<int32_t>(v); };
    }
    // Covers 140-268. The key table is consulted on each access and not while the table is built,
    // so a key table loaded later still takes effect.
    for (int k = 0; k <= 128; ++k) {
        SystemVariableEntry& e = def(t, 140 + k, "key counter of key-table entry (number - 140)", VarType::Int, 0);
        e.read_int = [k](int64_t) { return key_counter_of(key_table_index(k)); };
        e.assign_int = [k](int64_t, int64_t v) { set_key_counter(key_table_index(k), v); };
    }
    // The variable number picks the direction and the element picks the joystick: 271 with element
    // 2 is direction 2 of joystick 2, key index 384 + 72 + 2 = 458.
    for (int n = 0; n < 4; ++n) {
        SystemVariableEntry& e = def(t, 269 + n, "key counter of stick direction (number - 269) of joystick = element",
                                     VarType::Int, 16);
        e.read_int = [n](int64_t j) { return key_counter_of(joystick_direction_key(j, n)); };
        e.assign_int = [n](int64_t j, int64_t v) { set_key_counter(joystick_direction_key(j, n), v); };
    }
    {
        SystemVariableEntry& e =
            def(t, 273, "key counter of joystick button, element = joystick * 32 + button", VarType::Int, 512);
        e.read_int = [](int64_t el) { return key_counter_of(joystick_button_key(el)); };
        e.assign_int = [](int64_t el, int64_t v) { set_key_counter(joystick_button_key(el), v); };
    }
    for (int k = 0; k <= 128; ++k) {
        SystemVariableEntry& e = def(t, 274 + k, "press count of key-table entry (number - 274)", VarType::Int, 0);
        // Reading 402 gives 0; assigning it sets the press count of entry 128.
        e.read_int = [k](int64_t) -> int64_t { return k == 128 ? 0 : press_count_of(key_table_index(k)); };
        e.assign_int = [k](int64_t, int64_t v) { set_press_count(key_table_index(k), v); };
    }
    // Variables 403-407 address sticks and buttons just as 269-273 do, but reach the press counts,
    // so assigned values are not tied to the key's state.
    for (int n = 0; n < 4; ++n) {
        SystemVariableEntry& e =
            def(t, 403 + n, "press count of stick direction (number - 403) of joystick = element", VarType::Int, 16);
        e.read_int = [n](int64_t j) { return press_count_of(joystick_direction_key(j, n)); };
        e.assign_int = [n](int64_t j, int64_t v) { set_press_count(joystick_direction_key(j, n), v); };
    }
    {
        SystemVariableEntry& e =
            def(t, 407, "press count of joystick button, element = joystick * 32 + button", VarType::Int, 512);
        e.read_int = [](int64_t el) { return press_count_of(joystick_button_key(el)); };
        e.assign_int = [](int64_t el, int64_t v) { set_press_count(joystick_button_key(el), v); };
    }
    // Ends at entry 127, one short of the two counter ranges above, because 536 already belongs to
    // the stick directions.
    for (int k = 0; k < 128; ++k)
        def_int(t, 408 + k, "key-table entry (number - 408): a key index", 0,
                [k](int64_t) -> int64_t { return key_table_index(k); });
    // The index helpers mark a bad joystick or button with -1; std::max turns that into 0, so
    // scripts do not see a negative key index.
    for (int n = 0; n < 4; ++n)
        def_int(t, 536 + n, "key index of stick direction (number - 536) of joystick = element", 16,
                [n](int64_t j) -> int64_t { return std::max(0, joystick_direction_key(j, n)); });
    def_int(t, 540, "key index of joystick button, element = joystick * 32 + button", 512,
            [](int64_t el) -> int64_t { return std::max(0, joystick_button_key(el)); });
}

Table& table() {
    static Table t;
    static bool built = false;
    if (!built) {
        // Set before the table is filled, so a nested call would get the table as far as it is
        // built and not start over. The flag has no lock: the first use must be finished before
        // another thread calls this.
        built = true;
        build_table(t);
    }
    return t;
}

// A plain variable accepts element 0 alone; otherwise the range is 0 to elements - 1, so 17
// elements allow 0-16. The sign is tested first because a negative element would become a huge
// number in the unsigned comparison.
bool in_elements(const SystemVariableEntry& e, int64_t element) {
    if (e.elements == 0) return element == 0;
    return element >= 0 && static_cast<uint64_t>(element) < e.elements;
}

}  // namespace

// A number outside the table gets one shared blank entry, reset on each such call so that nothing
// a caller wrote into it earlier remains. Readers can therefore use the result without a null
// check.
SystemVariableEntry& system_variable_entry(int number) {
    static SystemVariableEntry none;
    if (number < 0 || number >= kSystemVariableCount) {
        none = SystemVariableEntry{};
        return none;
    }
    return table()[static_cast<size_t>(number)];
}

// Marks the numbers whose integer or text reader was replaced. The counter below rises with each
// replacement, also when the same number is replaced again.
std::array<bool, kSystemVariableCount> g_system_reader_replaced{};
uint64_t g_system_reader_replacements = 0;

// Going through table() builds the defaults first, so they cannot overwrite the new reader later.
// Type, element count and assign function stay as they were, so the element check still applies.
// For a Float variable the new reader is not reached, since read_system_int takes the float path
// there.
void set_system_variable_reader(int number, std::function<int64_t(int64_t)> reader) {
    if (number < 0 || number >= kSystemVariableCount) return;
    g_system_reader_replaced[static_cast<size_t>(number)] = true;
    ++g_system_reader_replacements;
    table()[static_cast<size_t>(number)].read_int = std::move(reader);
}

// Changes neither type nor element count. read_system_text calls the new reader just for entries
// whose type is Text.
void set_system_variable_text_reader(int number, std::function<bool(int64_t, std::string&)> reader) {
    if (number < 0 || number >= kSystemVariableCount) return;
    g_system_reader_replaced[static_cast<size_t>(number)] = true;
    ++g_system_reader_replacements;
    table()[static_cast<size_t>(number)].read_text = std::move(reader);
}

// A Float variable is read as float and cut towards zero, so pi gives 3. The two numeric readers
// hand over to each other on the opposite type alone, which keeps them from calling each other
// endlessly. A text variable without an integer reader gives 0.
int64_t read_system_int(int number, int64_t element) {
    const SystemVariableEntry& e = system_variable_entry(number);
    if (e.type == VarType::Float) return static_cast<int64_t>(read_system_float(number, element));
    if (!e.read_int || !in_elements(e, element)) return 0;
    return e.read_int(element);
}

// Integers beyond 2 to the power 53 can lose their lowest digits in the conversion to double.
double read_system_float(int number, int64_t element) {
    const SystemVariableEntry& e = system_variable_entry(number);
    if (e.type == VarType::Int) return static_cast<double>(read_system_int(number, element));
    if (!e.read_float || !in_elements(e, element)) return 0.0;
    return e.read_float(element);
}

// Returns true with empty text for a variable that is not text and for most elements out of range;
// false comes from a reader that reported an error. The output is cleared first, so old content
// does not survive these early returns.
bool read_system_text(int number, int64_t element, std::string& out) {
    out.clear();
    const SystemVariableEntry& e = system_variable_entry(number);
    if (e.type != VarType::Text || !e.read_text) return true;
    if (!in_elements(e, element)) {
        // The dropped-file list reports an index beyond its end itself.
        if (number == 14) return e.read_text(element, out);
        return true;
    }
    return e.read_text(element, out);
}

// The element is passed on without a range check, so an assign function that uses it must check it
// itself. Returns 0, or -1 after the error for a variable that cannot be assigned.
int assign_system_int(int number, int64_t element, int64_t value) {
    const SystemVariableEntry& e = system_variable_entry(number);
    if (!e.assign_int) {
        report_error_at(101150, true, {number});
        return -1;
    }
    e.assign_int(element, value);
    return 0;
}

// Takes no element, so an assignable text has to be a plain variable.
int assign_system_text(int number, std::string_view text) {
    const SystemVariableEntry& e = system_variable_entry(number);
    if (!e.assign_text) {
        report_error_at(101150, true, {number});
        return -1;
    }
    e.assign_text(text);
    return 0;
}

InputCounters& input_counters() {
    static InputCounters counters;
    return counters;
}

SystemTexts& system_texts() {
    static SystemTexts texts;
    return texts;
}

// Timers hold absolute readings of the clock in use, so start or restart them after a change of
// clock. An empty function brings back the steady clock.
void set_millisecond_clock(std::function<uint32_t()> clock) { g_clock = std::move(clock); }

uint32_t millisecond_clock() {
    if (g_clock) return g_clock();
    using namespace std::chrono;
    // The steady clock does not jump when the time of day is set. The cast keeps the low 32 bits,
    // so the value wraps after about 49.7 days and must be compared by difference.
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Start times live in the runtime state; the frozen times stay here.
void start_script_timers() {
    // One reading serves all four timers, so they start exactly together.
    uint32_t now = millisecond_clock();
    for (size_t k = 0; k < 4; ++k) {
        runtime_state().script_timers[k] = now;
        g_frozen[k] = now;
        scheduler_state().timer_running[k] = 1;
    }
}

// Timer numbers are 1-4 and others are ignored. A stopped timer also runs again after this, from 0
// and not from its stopped value.
void restart_script_timer(int k) {
    if (k < 1 || k > 4) return;
    uint32_t now = millisecond_clock();
    runtime_state().script_timers[static_cast<size_t>(k - 1)] = now;
    g_frozen[static_cast<size_t>(k - 1)] = now;
    scheduler_state().timer_running[static_cast<size_t>(k - 1)] = 1;
}

void stop_script_timer(int k) {
    if (k < 1 || k > 4) return;
    auto& running = scheduler_state().timer_running[static_cast<size_t>(k - 1)];
    // A second stop must not move the stop time, or the elapsed time would grow although the timer
    // stands still.
    if (!running) return;
    g_frozen[static_cast<size_t>(k - 1)] = millisecond_clock();
    running = 0;
}

void resume_script_timer(int k) {
    if (k < 1 || k > 4) return;
    auto& running = scheduler_state().timer_running[static_cast<size_t>(k - 1)];
    if (running) return;
    // Moves the start forward by the length of the pause. Started at 1000, stopped at 1500 and
    // resumed at 4000, the timer gets start 3500 and still shows 500. For a running timer the stop
    // time is stale, hence the return above.
    runtime_state().script_timers[static_cast<size_t>(k - 1)] += millisecond_clock() - g_frozen[static_cast<size_t>(k - 1)];
    running = 1;
}

int64_t script_timer_elapsed(int k) {
    if (k < 1 || k > 4) return 0;
    size_t i = static_cast<size_t>(k - 1);
    uint32_t end = scheduler_state().timer_running[i] ? millisecond_clock() : g_frozen[i];
    // The clock is 32-bit and wraps; the difference is taken in 32 bits.
    return static_cast<int64_t>(static_cast<uint32_t>(end - runtime_state().script_timers[i]));
}

// Takes an index 0-3, not a timer number 1-4. A later start lowers the elapsed time, which hides
// delta_ms from the timer.
void shift_script_timer(int index, uint32_t delta_ms) {
    if (index < 0 || index > 3) return;
    runtime_state().script_timers[static_cast<size_t>(index)] += delta_ms;
}

// Stopped timers are left out because their end is frozen: moving the start alone would change the
// elapsed time they hold. A negative delta wraps in the cast and the 32-bit addition then moves
// the start back, so -20 turns 100 into 80.
void shift_running_timers(int64_t delta_ms) {
    for (int k = 0; k < 4; ++k)
        if (scheduler_state().timer_running[static_cast<size_t>(k)]) shift_script_timer(k, static_cast<uint32_t>(delta_ms));
}

void record_start_time() { g_start_time = local_time_fields(); }

}  // namespace qz
