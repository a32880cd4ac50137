// Dispatch cost per instruction: the scheduler runs one task through a body
// of no-op instructions (one indirect call each through handler table 1),
// compared with the loop a hand-written interpreter would use (a switch over
// the opcode bytes). A second benchmark measures one pass over many tasks.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "base/report.h"
#include "base/runtime_state.h"
#include "script/command_table.h"
#include "script/scheduler.h"
#include "script/script_set.h"

namespace {

using namespace qz;

int g_sink = 0;
int counting_nop() {
    ++g_sink;
    return 0;
}
// Ends the run: back to instruction 0 and yield.
int restart_and_yield() {
    scheduler_state().current_task->pc = 0;
    return -1;
}

std::unique_ptr<ScriptBody> body_of(int instructions) {
    auto b = std::make_unique<ScriptBody>();
    for (int i = 0; i <= instructions; ++i) {
        b->opcodes.push_back(9);
        b->param_counts.push_back(0);
        b->arg_counts.push_back(0);
        b->arg_first.push_back(0);
        b->lines.push_back(i + 1);
        b->handler_tables[0].push_back(pause_wrapper);
        b->handler_tables[1].push_back(i == instructions ? restart_and_yield : counting_nop);
    }
    b->instruction_count = static_cast<uint32_t>(instructions + 1);
    b->loaded = true;
    return b;
}

void install(int instructions) {
    set_error_reporter([](const ErrorReport&) {});
    ScriptSet& set = script_set();
    set.scripts.assign(1, ScriptListEntry{0, "bench.qzs", 0});
    set.bodies.clear();
    set.bodies.push_back(body_of(instructions));
    create_task_tree();
}

void BM_SchedulerDispatch(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    install(n);
    NamedNode* t = create_task_node("t", 1);
    point_task_at(*task_of(t), 0, 0, 0, 0);
    for (auto _ : state) run_frame_passes();
    state.SetItemsProcessed(state.iterations() * (n + 1));
    destroy_task_tree();
}
BENCHMARK(BM_SchedulerDispatch)->Arg(1000)->Arg(100000);

// The same work as a switch-dispatch loop over the opcode bytes.
void BM_SwitchDispatch(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<uint8_t> ops(static_cast<size_t>(n), 9);
    ops.push_back(77);
    for (auto _ : state) {
        size_t pc = 0;
        bool yield = false;
        while (!yield) {
            switch (ops[pc++]) {
                case 9: ++g_sink; break;
                case 77: pc = 0; yield = true; break;
                default: break;
            }
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(state.iterations() * (n + 1));
}
BENCHMARK(BM_SwitchDispatch)->Arg(1000)->Arg(100000);

// One pass over many tasks that each run one instruction and yield.
void BM_PassOverTasks(benchmark::State& state) {
    const int tasks = static_cast<int>(state.range(0));
    install(0);
    for (int i = 0; i < tasks; ++i) {
        NamedNode* t = create_task_node("t" + std::to_string(i), i % 7);
        point_task_at(*task_of(t), 0, 0, 0, 0);
    }
    for (auto _ : state) run_frame_passes();
    state.SetItemsProcessed(state.iterations() * tasks);
    destroy_task_tree();
}
BENCHMARK(BM_PassOverTasks)->Arg(10)->Arg(200);

}  // namespace

BENCHMARK_MAIN();
