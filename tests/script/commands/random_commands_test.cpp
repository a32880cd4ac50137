// Hostile argument values thrown at the variable commands: each run ends in
// a result, a reported error or a plain message box, never in a crash or an
// access outside a variable (the sanitizer build checks the latter).
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "harness.h"
#include "platform/headless/headless_platform.h"
#include "platform/platform.h"
#include "script/commands/variable_commands.h"

namespace qz::test {
namespace {

// The seed is fixed, so a failing round comes back on the next run. Return values and error
// numbers are ignored; what is asserted is that no variable grows past kMaxElements.
TEST(RandomCommands, NeverCrash) {
    HeadlessPlatform quiet;
    quiet.set_echo_message_boxes(false);
    set_platform(&quiet);
    Harness h;
    std::mt19937_64 rng(11);
    // The list holds the ends of the 64-bit range, values at and beyond the 32-bit range, and
    // 4000000 and 4000001, the second of which is refused as an array size.
    const int64_t extremes[] = {0,  1,  -1, 2, 3, 7, 4000000, 4000001, std::numeric_limits<int64_t>::min(),
                                std::numeric_limits<int64_t>::max(), int64_t{1} << 32, -(int64_t{1} << 31)};
    // Half of the picks come from the list, the others lie between -10 and 39. The cast comes
    // before the subtraction, so small values can be negative.
    auto pick = [&]() -> int64_t {
        return (rng() & 1) ? extremes[rng() % (sizeof extremes / sizeof extremes[0])] : int64_t(rng() % 50) - 10;
    };
    auto reset_vars = [] {
        make_int(1000, {6}, 3);
        make_float(1001, {40}, 1.5);
        make_text(1002, {4}, "ab\x82\xA0z");
        make_int(1003, {2, 3});
        make_text(1004);
        make_float(1005);
    };
    reset_vars();
    for (int round = 0; round < 3000; ++round) {
        // The commands resize and overwrite the variables, so the known shapes are restored every
        // 100 rounds.
        if (round % 100 == 0) reset_vars();
        const uint16_t src = uint16_t(1000 + rng() % 6), dst = uint16_t(1000 + rng() % 6);
        std::vector<Arg> args{Arg{0, var(src)}};
        if (rng() % 4) args.push_back(Arg{1, target(dst)});
        const int which = int(rng() % 4);
        const int extra = 1 + int(rng() % 3);
        for (int k = 0; k < extra; ++k) {
            // The id lies between 2 and 28. One that is already taken is dropped, so no id occurs
            // twice in an instruction.
            uint8_t id = uint8_t(2 + rng() % 27);
            bool taken = false;
            for (const Arg& a : args) taken |= a.id == id;
            if (!taken) args.push_back(Arg{id, num(pick()), 1, uint8_t(rng() % 5)});
        }
        switch (which) {
        case 0: h.run(100, args, VARIABLE_OPS); break;
        case 1: h.run(101, args, VARIABLE_INFO); break;
        case 2: {
            std::vector<Arg> m{Arg{0, target(dst)}, Arg{1, num(pick())}, Arg{2, num(pick())},
                               Arg{uint8_t(4 + rng() % 18), num(1)}};
            h.run(61, m, MATH);
            break;
        }
        default: h.run(62, {Arg{0, var(src)}, Arg{1, var(dst)}}, TRANSFORM_CALC); break;
        }
        // Drops the reports of this round so that they do not pile up over 3000 rounds.
        h.errors();
        for (int32_t n = 1000; n < 1006; ++n) ASSERT_LE(variable_store().element_count(n), kMaxElements);
    }
    set_platform(nullptr);
}

}  // namespace
}  // namespace qz::test
