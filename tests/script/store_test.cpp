// The variable store: creation limits, element reads and stores with their
// conversions, resizing, initialisation from the variable definitions, the
// system variables, the script timers and the state dump section.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "base/json_writer.h"
#include "base/report.h"
#include "base/runtime_state.h"
#include "format/qbn_writer.h"
#include "script/script_set.h"
#include "script/system_variables.h"
#include "script/task.h"
#include "script/variables.h"

namespace qz {
namespace {

// Hands over the reported numbers and empties the list, so each check sees only the errors since
// the previous call. An empty result proves that the steps in between were silent.
std::vector<int> take_errors() {
    std::vector<int> out;
    for (const ErrorReport& r : default_reports()) out.push_back(r.number);
    clear_default_reports();
    return out;
}

// Works on the one global store, so functions such as init_global_variables act on the same
// variables as the "store" reference. The reset to 1100 makes 0 to 1099 valid numbers; the tests
// create theirs from 1000 up, and lower numbers are read as system variables. There is no
// TearDown, so tests that set definitions, a clock or a current task take them out again
// themselves.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_error_reporter(nullptr);
        clear_default_reports();
        store.reset(1100);
        set_variable_access(&store);
    }
    void create(int32_t n, VarType t, std::vector<int64_t> dims, InitialValue v = {}) {
        ASSERT_EQ(store.create(n, t, dims, v), 0);
    }
    VariableStore& store = variable_store();
};

// The limit is on the product of the dimensions: 2000 * 2000 = 4,000,000 elements are allowed,
// 2001 * 2000 are not. A dimension below 1 gives a different error, and nine dimensions are
// refused although their product is only 2. The product of the last case does not fit in 64 bits,
// so the limit has to be checked before the multiplication can wrap to a small number.
TEST_F(StoreTest, CreationLimits) {
    struct Case {
        std::vector<int64_t> dims;
        int error;
    } cases[] = {
        {{}, 0},          {{2000, 2000}, 0},      {{2001, 2000}, 101100},      {{4000001}, 101100},
        {{0, 5}, 101110}, {{-1, -1}, 101110},     {{1, 1, 1, 1, 1, 1, 1, 1, 2}, 101100},
        {{0xFFFFFFFFLL, 0xFFFFFFFFLL, 2}, 101100},
    };
    for (const Case& c : cases) {
        int rc = store.create(1000, VarType::Int, c.dims, {});
        EXPECT_EQ(rc, c.error ? -1 : 0);
        EXPECT_EQ(take_errors(), c.error ? std::vector<int>{c.error} : std::vector<int>{}) << c.dims.size();
    }
    EXPECT_EQ(store.create(1100, VarType::Int, {}, {}), -1);
    EXPECT_EQ(take_errors(), std::vector<int>{900070});
    // Millions of copies of a long initial text are refused, not attempted.
    InitialValue long_text;
    long_text.text = std::string(4095, 'x');
    // The 4,000,000 elements are within the element limit, but with 4095 bytes each they would
    // need about 16 GB, so the refusal has an error number of its own.
    EXPECT_EQ(store.create(1000, VarType::Text, {2000, 2000}, long_text), -1);
    EXPECT_EQ(take_errors(), std::vector<int>{100010});
    // A table size beyond what 16-bit numbers can name is cut to them.
    store.reset(0x7FFFFFFF);
    EXPECT_EQ(store.size(), 65536);
    store.reset(-5);
    EXPECT_EQ(store.size(), 0);
}

// Numbers convert into each other by cutting off the fraction towards zero, so 2.75 reads as 2 and
// -3.9 is stored as -3. Numbers and texts do not convert: reading a number as text gives "", and
// storing across that border fails.
TEST_F(StoreTest, ReadsAndStoresConvert) {
    InitialValue iv;
    iv.i = 5;
    create(1000, VarType::Int, {5}, iv);
    iv.f = 2.75;
    create(1001, VarType::Float, {}, iv);
    iv.text = "abc";
    create(1002, VarType::Text, {2}, iv);

    EXPECT_EQ(store.read_int(1000, 4), 5);
    EXPECT_EQ(store.read_int(1000, 10), 0);  // outside: 0, silently
    EXPECT_EQ(store.read_int(1000, -1), 0);
    EXPECT_EQ(store.read_int(1001, 0), 2);
    EXPECT_DOUBLE_EQ(store.read_float(1000, 0), 5.0);
    EXPECT_EQ(store.read_text(1002, 1), "abc");
    EXPECT_EQ(store.read_text(1000, 0), "");

    EXPECT_EQ(store.store_float(1000, 0, -3.9), StoreResult::Stored);
    EXPECT_EQ(store.read_int(1000, 0), -3);
    EXPECT_EQ(store.store_int(1001, 0, 7), StoreResult::Stored);
    EXPECT_DOUBLE_EQ(store.read_float(1001, 0), 7.0);
    EXPECT_EQ(store.store_int(1000, 5, 1), StoreResult::Skipped);
    EXPECT_EQ(store.store_text(1002, 2, "x"), StoreResult::Skipped);
    EXPECT_TRUE(take_errors().empty());

    // Index 0 exists in both variables, so here the type mismatch itself is met and reported. The
    // position is checked before the type, which is why the same mismatch at index 9 further down
    // is only skipped.
    EXPECT_EQ(store.store_int(1002, 0, 1), StoreResult::Failed);
    EXPECT_EQ(store.store_text(1000, 0, "x"), StoreResult::Failed);
    EXPECT_EQ(take_errors(), (std::vector<int>{101140, 101140}));
    // Outside the variable nothing is stored and nothing reported, whatever
    // the type; a variable never created has no elements.
    EXPECT_EQ(store.store_int(1002, 9, 1), StoreResult::Skipped);
    EXPECT_EQ(store.store_float(1003, 0, 1.0), StoreResult::Skipped);
    EXPECT_TRUE(take_errors().empty());

    // Huge and undefined floats never make an undefined conversion.
    store.store_float(1000, 1, 1e300);
    // A value beyond the integer range is held at its limit; NaN has no nearest integer and
    // becomes 0.
    EXPECT_EQ(store.read_int(1000, 1), INT64_MAX);
    store.store_float(1000, 1, std::nan(""));
    EXPECT_EQ(store.read_int(1000, 1), 0);
    // Each text element has its own buffer, limited to 65,534 bytes.
    store.store_text(1002, 0, std::string(70000, 'z'));
    EXPECT_EQ(store.read_text(1002, 0).size(), 65534u);
    EXPECT_EQ(store.read_text(1002, 1), "abc");
}

// Growing from 3 to 5 elements keeps the old ones and fills the new ones with empty text, not with
// the initial value "t". A size of 0 is refused with the same number as a zero dimension at
// creation.
TEST_F(StoreTest, ResizeKeepsThePrefix) {
    InitialValue iv;
    iv.text = "t";
    create(1000, VarType::Text, {3}, iv);
    EXPECT_EQ(store.resize(1000, 5), 0);
    EXPECT_EQ(store.read_text(1000, 2), "t");
    EXPECT_EQ(store.read_text(1000, 4), "");
    EXPECT_EQ(store.record(1000)->dims[0], 5u);
    EXPECT_EQ(store.resize(1000, 1), 0);
    EXPECT_EQ(store.element_count(1000), 1);
    EXPECT_EQ(store.resize(1000, 0), -1);
    EXPECT_EQ(take_errors(), std::vector<int>{101110});
}

// Variable definitions written straight from the file layout.
struct Defs {
    // The first ten bytes are a header; its bytes 8 and 9 hold the number of definitions, low byte
    // first, and the rest stay 0 here.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(10, 0);
    uint16_t count = 0;
    template <typename T>
    void put(T v) {
        // Copies the value as it lies in memory, so the type of the argument decides how many
        // bytes are written. Callers must pass exactly the width the layout expects.
        uint8_t b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        bytes.insert(bytes.end(), b, b + sizeof(T));
    }
    void head(int8_t scope, uint8_t sub, uint16_t owner, uint16_t number, uint8_t type, std::vector<uint32_t> dims) {
        // Writes 8 bytes, 1 + 1 + 2 + 2 + 1 + 1, followed by 4 bytes for each dimension. The
        // caller must add the initial value right behind them.
        put(scope), put(sub), put(owner), put(number), put(type), put(uint8_t(dims.size()));
        for (uint32_t d : dims) put(d);
        // The count in the header is kept up to date with each definition, so the bytes can be
        // used after any add call.
        bytes[8] = uint8_t(++count);
        bytes[9] = uint8_t(count >> 8);
    }
    void add_int(int8_t scope, uint8_t sub, uint16_t owner, uint16_t number, std::vector<uint32_t> dims, int64_t v) {
        head(scope, sub, owner, number, 1, dims);
        put(v);
    }
    void add_float(int8_t scope, uint8_t sub, uint16_t owner, uint16_t number, double v) {
        head(scope, sub, owner, number, 2, {});
        put(v);
    }
    void add_text(int8_t scope, uint8_t sub, uint16_t owner, uint16_t number, const std::string& text) {
        head(scope, sub, owner, number, 3, {2});
        // The initial text is stored as expression code behind a 16-bit length, not as plain
        // characters. The numeric definitions hold their value directly.
        std::vector<uint8_t> code = ExprBuilder().push_text(text).take();
        put(uint16_t(code.size()));
        bytes.insert(bytes.end(), code.begin(), code.end());
    }
};

// Scopes 1 and 3 are created by init_global_variables. Scope 2 belongs to the script named by the
// owner field and is created only by init_script_variables for that number, so 1003 appears for
// script 4 while 1004 stays without a type.
TEST_F(StoreTest, InitialisationFromDefinitions) {
    Defs d;
    d.add_int(1, 1, 0, 1000, {3}, 7);
    d.add_float(3, 2, 0, 1001, 1.25);
    d.add_text(1, 1, 0, 1002, "hello");
    d.add_int(2, 1, 4, 1003, {}, 9);  // script 4's own
    d.add_int(2, 1, 5, 1004, {}, 8);  // script 5's own
    script_set().variable_defs = d.bytes;
    script_set().highest_variable = 1099;
    ASSERT_EQ(init_global_variables(), 0);
    EXPECT_EQ(variable_store().read_int(1000, 2), 7);
    EXPECT_DOUBLE_EQ(variable_store().read_float(1001, 0), 1.25);
    EXPECT_EQ(variable_store().read_text(1002, 1), "hello");
    EXPECT_EQ(variable_store().record(1002)->sub_kind, 1);
    EXPECT_EQ(variable_store().type(1003), VarType::None);
    ASSERT_EQ(init_script_variables(4), 0);
    EXPECT_EQ(variable_store().read_int(1003, 0), 9);
    EXPECT_EQ(variable_store().type(1004), VarType::None);

    // Selective re-initialisation: integers of sub-kind 1 only.
    variable_store().store_int(1000, 0, 99);
    variable_store().store_float(1001, 0, 5.0);
    variable_store().store_text(1002, 0, "changed");
    // The three masks select sub-kinds of integers, floats and texts, in this order; bit 0 stands
    // for sub-kind 1 and bit 1 for sub-kind 2. The later call with 0x2 for floats does match
    // variable 1001 by sub-kind, so only its scope keeps the stored 5.0.
    ASSERT_EQ(reinit_selected_globals(0x1, 0x0, 0x0), 0);
    EXPECT_EQ(variable_store().read_int(1000, 0), 7);
    EXPECT_DOUBLE_EQ(variable_store().read_float(1001, 0), 5.0);
    EXPECT_EQ(variable_store().read_text(1002, 0), "changed");
    // Scope 3 is not re-initialised even when selected.
    ASSERT_EQ(reinit_selected_globals(0x0, 0x2, 0x1), 0);
    EXPECT_DOUBLE_EQ(variable_store().read_float(1001, 0), 5.0);
    EXPECT_EQ(variable_store().read_text(1002, 0), "hello");
    EXPECT_TRUE(take_errors().empty());
    script_set().variable_defs.clear();
}

// Number 1500 lies above the highest variable 1099, and 100000 * 100000 elements exceed the limit.
// Cutting 3 bytes leaves an incomplete 8-byte value. Nine dimensions give 104010 here, the number
// for a damaged definition, and not the 101100 that a direct create call gives.
TEST_F(StoreTest, DamagedDefinitions) {
    Defs beyond;
    beyond.add_int(1, 1, 0, 1500, {}, 1);
    script_set().variable_defs = beyond.bytes;
    script_set().highest_variable = 1099;
    EXPECT_EQ(init_global_variables(), -1);
    EXPECT_EQ(take_errors(), std::vector<int>{900070});

    Defs huge;
    huge.add_int(1, 1, 0, 1000, {100000, 100000}, 1);
    script_set().variable_defs = huge.bytes;
    EXPECT_EQ(init_global_variables(), -1);
    EXPECT_EQ(take_errors(), std::vector<int>{101100});

    Defs cut;
    cut.add_int(1, 1, 0, 1000, {4}, 1);
    cut.bytes.resize(cut.bytes.size() - 3);
    script_set().variable_defs = cut.bytes;
    EXPECT_EQ(init_global_variables(), -1);
    EXPECT_EQ(take_errors(), std::vector<int>{104010});

    Defs many_dims;
    many_dims.add_int(1, 1, 0, 1000, {1, 1, 1, 1, 1, 1, 1, 1, 1}, 1);
    script_set().variable_defs = many_dims.bytes;
    EXPECT_EQ(init_global_variables(), -1);
    EXPECT_EQ(take_errors(), std::vector<int>{104010});
    script_set().variable_defs.clear();
}

// The fixed seed makes each run use the same 300 damaged inputs, so a failure can be repeated.
TEST_F(StoreTest, RandomDefinitionsNeverCrash) {
    // Damaged definition files end in a reported error or in variables
    // created within their limits, never in a crash.
    std::mt19937 rng(7);
    script_set().highest_variable = 1099;
    for (int round = 0; round < 300; ++round) {
        Defs d;
        d.add_int(1, 1, 0, 1000, {3}, 1);
        d.add_text(1, 2, 0, 1001, "ok");
        size_t cut = rng() % d.bytes.size();
        // Keeps at least the ten header bytes, because byte 8 is written further down.
        d.bytes.resize(std::max<size_t>(cut, 10));
        // Bytes are changed only behind the header. The size condition also keeps the modulo from
        // dividing by zero when nothing follows the header.
        for (int k = 0; k < 6 && d.bytes.size() > 10; ++k) d.bytes[10 + rng() % (d.bytes.size() - 10)] = uint8_t(rng());
        size_t extra = rng() % 40;
        for (size_t k = 0; k < extra; ++k) d.bytes.push_back(uint8_t(rng()));
        // The count is 0 to 4 whatever the bytes hold, so the reader may be told to expect more
        // definitions than there are.
        d.bytes[8] = uint8_t(rng() % 5);
        script_set().variable_defs = d.bytes;
        init_global_variables();
        clear_default_reports();
        for (int32_t n = 1000; n < 1100; ++n) {
            const Variable* v = variable_store().record(n);
            ASSERT_LE(v->element_count, kMaxElements);
        }
    }
    script_set().variable_defs.clear();
}

TEST_F(StoreTest, SystemVariableReads) {
    EXPECT_EQ(store.read_int(49, 0), 999);
    EXPECT_EQ(store.read_int(101, 0), 481);
    EXPECT_DOUBLE_EQ(store.read_float(10, 0), 3.141592653589793);
    EXPECT_EQ(store.read_int(10, 0), 3);
    EXPECT_EQ(store.type(10), VarType::Float);
    EXPECT_EQ(store.read_text(120, 65), "A");
    EXPECT_EQ(store.read_int(136, 0), 0);
    EXPECT_EQ(store.read_int(500, 0), 0);   // an unused number
    EXPECT_EQ(store.read_text(800, 0), "");
    EXPECT_TRUE(store.exists(999));
    EXPECT_FALSE(store.exists(1100));
    EXPECT_EQ(store.dimension_count(0), 1);
    EXPECT_EQ(store.dimension(0, 0), 16);
    EXPECT_EQ(store.read_text(121, 0), "W0");
    EXPECT_EQ(store.read_text(122, 0), "S0");
    EXPECT_EQ(store.read_text(124, 0), "M0");
    // These come from the real date, so only bounds can be checked: index 0 is the year and index
    // 1 the month.
    EXPECT_GE(store.read_int(0, 0), 2024);
    EXPECT_GE(store.read_int(0, 1), 1);
    EXPECT_LE(store.read_int(0, 1), 12);

    // Call values and task locals of the current task (numbered from 1).
    Task task;
    task.local_int[0] = 11;
    task.local_text[15] = "last";
    task.call_depth = 1;
    // The values of the running call are in the frame at index call_depth, here 1. Scripts count
    // from 1, so in_int[1] is read as element 2 of variable 53.
    CallFrame& f = task.frame(1);
    f.in_count = 2;
    f.in_int[1] = 22;
    f.in_float[0] = 0.5;
    f.out_int[0] = 33;
    task.loop_depth = 2;
    task.loop_stack[1].iteration = 4;
    scheduler_state().current_task = &task;
    EXPECT_EQ(store.read_int(61, 1), 11);
    EXPECT_EQ(store.read_text(63, 16), "last");
    EXPECT_EQ(store.read_int(61, 17), 0);
    EXPECT_EQ(store.read_int(53, 2), 22);
    EXPECT_EQ(store.read_int(53, 3), 0);  // above the parameter count
    EXPECT_DOUBLE_EQ(store.read_float(54, 1), 0.5);
    EXPECT_EQ(store.read_int(57, 1), 33);
    // With a loop depth of 2 the innermost loop is loop_stack[1], whose iteration is 4.
    EXPECT_EQ(store.read_int(48, 0), 4);
    // The task is a local object, so the global pointer to it must be cleared before the test
    // ends. Without a current task its variables read as 0.
    scheduler_state().current_task = nullptr;
    EXPECT_EQ(store.read_int(61, 1), 0);

    // The dropped-file list reports an element beyond its end.
    system_texts().dropped_files = {"a.png"};
    system_texts().dropped_count = 1;
    EXPECT_EQ(store.read_text(14, 0), "a.png");
    EXPECT_EQ(store.read_int(15, 0), 1);
    EXPECT_EQ(store.read_text(14, 1), "");
    EXPECT_EQ(take_errors(), std::vector<int>{107010});
    system_texts() = SystemTexts{};

    // A later subsystem replaces a reader.
    set_system_variable_reader(2, [](int64_t) { return int64_t{61}; });
    EXPECT_EQ(store.read_int(2, 0), 61);
    EXPECT_STREQ(system_variable_entry(2).meaning, "operating-system version code");
}

// Timer 2 runs from 1000 to 1500 and stops at 500. Resuming at 2500 leaves out the 1000 ms in
// between, so at 2600 it shows 600. Index 0 of variable 1 is the clock itself, and the timers
// start at index 1.
TEST_F(StoreTest, ScriptTimers) {
    uint32_t now = 1000;
    set_millisecond_clock([&] { return now; });
    start_script_timers();
    now = 1500;
    EXPECT_EQ(store.read_int(1, 1), 500);
    EXPECT_EQ(store.read_int(104, 0), 500);
    EXPECT_EQ(store.read_int(1, 0), 1500);
    stop_script_timer(2);
    now = 2500;
    EXPECT_EQ(store.read_int(1, 2), 500);  // frozen
    resume_script_timer(2);
    now = 2600;
    EXPECT_EQ(store.read_int(1, 2), 600);
    // A pause of 100 ms moves the running timers on.
    shift_running_timers(100);
    // The shift moves the start from 1000 to 1100, so at 2600 the timer shows 1500 instead of
    // 1600.
    EXPECT_EQ(store.read_int(1, 1), 1500);
    restart_script_timer(3);
    EXPECT_EQ(store.read_int(1, 3), 0);
    // The clock wraps in 32 bits.
    now = 0xFFFFFF00u;
    restart_script_timer(4);
    now = 0x100;
    // Unsigned subtraction gives the right distance across the wrap: 0x100 - 0xFFFFFF00 is 0x200,
    // that is 512 ms.
    EXPECT_EQ(store.read_int(1, 4), 0x200);
    set_millisecond_clock(nullptr);
}

// A variable with several elements is written as a "values" list, one with a single element as
// "value". The two stored bytes of the text come out as three because the dump is in UTF-8.
TEST_F(StoreTest, DumpSection) {
    InitialValue iv;
    iv.i = -2;
    create(1000, VarType::Int, {2}, iv);
    iv.text = "\x82\xA0";  // a double-byte character
    create(1001, VarType::Text, {}, iv);
    JsonWriter w(0);
    write_variables_json(w);
    const std::string& s = w.str();
    EXPECT_NE(s.find("\"number\":1000"), std::string::npos) << s;
    EXPECT_NE(s.find("\"values\":[-2,-2]"), std::string::npos) << s;
    EXPECT_NE(s.find("\"type\":\"text\""), std::string::npos) << s;
    EXPECT_NE(s.find("\"value\":\"\xE3\x81\x82\""), std::string::npos) << s;
}

}  // namespace
}  // namespace qz
