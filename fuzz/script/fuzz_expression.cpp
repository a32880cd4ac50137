// Fuzzes the expression evaluator. The first byte picks the entry point and
// evaluation type, the second the reference_only / variables_blocked
// switches; the rest is bytecode. A few variables of every type exist.
#include <cstddef>
#include <cstdint>

#include "support/test_support.h"
#include "base/report.h"
#include "script/evaluator.h"

namespace {

qz::test::FakeVariables& vars() {
    static qz::test::FakeVariables v = [] {
        qz::test::FakeVariables f;
        f.set_int(1000, {1, 2, 3, 4, 5, 6}, {2, 3});
        f.set_float(1001, {0.5, -1.5});
        f.set_text(1002, {"abc", "0x1F", "12.5"}, {3});
        f.set_int(1003, {INT64_MIN});
        return f;
    }();
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        qz::set_error_reporter([](const qz::ErrorReport&) {});
        qz::set_variable_access(&vars());
        return true;
    }();
    (void)ready;
    if (size < 2) return 0;
    qz::Evaluator& ev = qz::evaluator();
    const uint8_t pick = data[0];
    ev.reference_only = data[1] & 1;
    ev.variables_blocked = (data[1] >> 1) & 1;
    const uint8_t type = uint8_t(1 + (pick & 3));
    const uint8_t* code = data + 2;
    const size_t length = size - 2;
    switch ((pick >> 2) & 3) {
    case 0: (void)ev.as_int(code, length, type); break;
    case 1: (void)ev.as_float(code, length, type); break;
    case 2: {
        static char out[qz::kEvalTextBufferSize];
        const size_t n = ev.as_text(code, length, type, out);
        if (n > size_t(qz::kEvalMaxText) || out[n] != 0) __builtin_trap();
        break;
    }
    default: (void)ev.float_entry(code, length); break;
    }
    ev.reference_only = 0;
    ev.variables_blocked = 0;
    return 0;
}
