// Expression evaluation throughput on typical argument shapes: a constant,
// a variable, arithmetic of five terms, and text concatenation. Each shape
// runs beside the same work written directly in C++ (what the argument
// would cost without a bytecode interpreter), so the interpreter's overhead
// reads off as the ratio.
#include <benchmark/benchmark.h>

#include <string>

#include "support/test_support.h"
#include "script/evaluator.h"
#include "format/qbn_writer.h"

namespace {

qz::test::FakeVariables& vars() {
    static qz::test::FakeVariables v = [] {
        qz::test::FakeVariables f;
        f.set_int(1000, {42});
        f.set_int(1001, {7});
        f.set_text(1002, {"player"});
        return f;
    }();
    qz::set_variable_access(&v);
    return v;
}

void run_int(benchmark::State& state, const std::vector<uint8_t>& code) {
    vars();
    qz::Evaluator& ev = qz::evaluator();
    for (auto _ : state) benchmark::DoNotOptimize(ev.as_int(code.data(), code.size(), 1));
    state.SetItemsProcessed(state.iterations());
}

void BM_Constant(benchmark::State& state) { run_int(state, qz::ExprBuilder().push_int(640).take()); }
void BM_Variable(benchmark::State& state) { run_int(state, qz::ExprBuilder().push_var(1000).take()); }
void BM_Arithmetic5(benchmark::State& state) {
    // (v1000 + 3) * v1001 - 10 / 2
    run_int(state, qz::ExprBuilder()
                       .push_var(1000)
                       .push_int(3)
                       .op('+')
                       .push_var(1001)
                       .op('*')
                       .push_int(10)
                       .push_int(2)
                       .op('/')
                       .op('-')
                       .take());
}
void BM_TextConcat(benchmark::State& state) {
    vars();
    const auto code = qz::ExprBuilder()
                          .push_text("cg\\")
                          .push_var(1002)
                          .op('+')
                          .push_text("_")
                          .op('+')
                          .push_var(1001)
                          .op('s')
                          .op('+')
                          .take();
    qz::Evaluator& ev = qz::evaluator();
    char out[qz::kEvalTextBufferSize];
    for (auto _ : state) benchmark::DoNotOptimize(ev.as_text(code.data(), code.size(), 3, out));
    state.SetItemsProcessed(state.iterations());
}

// The same work in plain C++, reading the variables through the same
// interface.
void BM_Native_Arithmetic5(benchmark::State& state) {
    auto& v = vars();
    for (auto _ : state) {
        const int64_t r = (v.read_int(1000, 0) + 3) * v.read_int(1001, 0) - 10 / 2;
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
void BM_Native_TextConcat(benchmark::State& state) {
    auto& v = vars();
    for (auto _ : state) {
        std::string s = "cg\\" + v.read_text(1002, 0) + "_" + std::to_string(v.read_int(1001, 0));
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Constant);
BENCHMARK(BM_Variable);
BENCHMARK(BM_Arithmetic5);
BENCHMARK(BM_Native_Arithmetic5);
BENCHMARK(BM_TextConcat);
BENCHMARK(BM_Native_TextConcat);

}  // namespace

BENCHMARK_MAIN();
