// Fuzzes the decoder of the cached form on damaged script bodies. The input
// is a body file with plain sections (the harness scrambles them with the
// script key, as in fuzz_script_body); after a successful load the body
// carries its cached form (decoded argument records, dispatch entries and
// their decoded instructions, loop programs, and the programs of routines
// entered at the first instructions). Every record is then
// evaluated through the cached form and through the general evaluator,
// and every instruction's arguments are fetched through the per-instruction
// map and the general way: any difference in values, texts, facts or error
// reports stops the run (a trap, which the fuzzer reports).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/byte_reader.h"
#include "scrambled_body.h"
#include "base/report.h"
#include "base/runtime_state.h"
#include "script/system_variables.h"
#include "format/qbn_constants.h"
#include "format/qbn_writer.h"
#include "script/arguments.h"
#include "script/commands/loop_cached.h"
#include "script/evaluator.h"
#include "script/evaluator_cached.h"
#include "script/loader.h"
#include "script/script_set.h"
#include "script/task.h"
#include "script/variables.h"
#include "shell/opcode_table.h"

namespace {

std::vector<uint8_t> g_body;
std::vector<std::string> g_reports;

constexpr uint32_t kRoutineLabels = 16;

void setup_set() {
    qz::ScriptSet& s = qz::script_set();
    s = qz::ScriptSet{};
    s.commands.resize(120);
    for (size_t i = 0; i < s.commands.size(); ++i)
        s.commands[i] = {"C", {{"a", 0, uint8_t(i % 30)}, {"b", 1, 0}, {"c", 2, 0}, {"d", 0, 28}, {"e", 0, 0}}};
    s.commands[43] = {"JUMP", {{"label", 1, 0}}};
    s.commands[44] = {"CALL", {{"label", 1, 0}, {"i1", 0, 0}, {"i2", 0, 0}}};
    s.commands[54] = {"ASSIGN", {{"target", 0, 0}, {"value", 0, 0}}};
    s.bodies.resize(2);
    // Labels at the first instructions of body 0, so that the programs of
    // the routines starting there are built (some block depths other than 0,
    // as a return's own label inside blocks has).
    for (uint32_t k = 0; k < kRoutineLabels; ++k) {
        qz::LabelRecord l;
        l.name = "L" + std::to_string(k);
        l.instruction = k;
        l.script_no = 0;
        l.block_depth = uint8_t(k % 3);
        s.labels.push_back(l);
    }
}

void setup_variables() {
    qz::VariableStore& v = qz::variable_store();
    qz::set_variable_access(&v);
    v.reset(1010);
    qz::InitialValue i;
    i.i = 3;
    i.f = 1.5;
    i.text = "ab";
    v.create(1000, qz::VarType::Int, {}, i);
    v.create(1001, qz::VarType::Float, {}, i);
    v.create(1002, qz::VarType::Text, {}, i);
    v.create(1003, qz::VarType::Int, {4}, i);
    v.create(1004, qz::VarType::Float, {2, 3}, i);
    v.create(1005, qz::VarType::Text, {3}, i);
}

struct Snapshot {
    int64_t i = 0;
    double f = 0;
    std::string s;
    qz::EvaluatorFacts facts;
    std::vector<std::string> reports;
};

void seed() {
    qz::Evaluator& ev = qz::evaluator();
    ev.last_var = 7;
    ev.last_element = 9;
    ev.last_prefix = 1;
    ev.is_target = 1;
    ev.subscript_count = 2;
    ev.subscripts.fill(3);
    g_reports.clear();
    qz::runtime_state().quit_requested.store(false);
}

Snapshot take() {
    Snapshot s;
    s.facts = static_cast<const qz::EvaluatorFacts&>(qz::evaluator());
    s.reports = g_reports;
    return s;
}

bool same(const Snapshot& a, const Snapshot& b) {
    const qz::EvaluatorFacts& x = a.facts;
    const qz::EvaluatorFacts& y = b.facts;
    return std::memcmp(&a.i, &b.i, 8) == 0 && std::memcmp(&a.f, &b.f, 8) == 0 && a.s == b.s &&
           a.reports == b.reports && x.last_var == y.last_var && x.last_element == y.last_element &&
           x.last_prefix == y.last_prefix && x.is_target == y.is_target && x.failed == y.failed &&
           x.subscript_count == y.subscript_count && x.subscripts == y.subscripts;
}

void check_expression(const qz::CachedArgument& a) {
    if (a.kind != 0 && a.kind != 1) return;
    char buf[qz::kEvalTextBufferSize];
    seed();
    Snapshot g;
    if (a.kind == 0) g.i = qz::evaluator().as_int(a.code, a.code_length, a.eval_type);
    else g.s.assign(buf, qz::evaluator().as_text(a.code, a.code_length, a.expr.eval_type, buf));
    {
        Snapshot t = take();
        t.i = g.i;
        t.s = g.s;
        g = t;
    }
    seed();
    Snapshot c;
    if (a.kind == 0) c.i = qz::cached_as_int(a.expr);
    else c.s.assign(buf, qz::cached_as_text(a.expr, buf));
    {
        Snapshot t = take();
        t.i = c.i;
        t.s = c.s;
        c = t;
    }
    if (!same(g, c)) {
        std::fprintf(stderr, "expression kind %d: %lld/%lld [%s]/[%s] failed %d/%d var %d/%d element %lld/%lld\n",
                     a.kind, (long long)c.i, (long long)g.i, c.s.c_str(), g.s.c_str(), int(c.facts.failed),
                     int(g.facts.failed), int(c.facts.last_var), int(g.facts.last_var),
                     (long long)c.facts.last_element, (long long)g.facts.last_element);
        for (size_t k = 0; k < a.code_length; ++k) std::fprintf(stderr, "%02x ", a.code[k]);
        std::fprintf(stderr, "\n");
        __builtin_trap();
    }
    // The float entries too.
    seed();
    Snapshot gf = take();
    gf.f = qz::evaluator().float_entry(a.code, a.code_length);
    gf.facts = static_cast<const qz::EvaluatorFacts&>(qz::evaluator());
    gf.reports = g_reports;
    seed();
    const qz::CachedExpr e = qz::decode_cached_expression(a.code, a.code_length, 2, qz::CachedEntry::FloatAll);
    Snapshot cf = take();
    cf.f = qz::cached_as_float(e);
    cf.facts = static_cast<const qz::EvaluatorFacts&>(qz::evaluator());
    cf.reports = g_reports;
    if (!same(gf, cf)) __builtin_trap();
}

struct Slots {
    int count;
    std::vector<int64_t> values;
    std::vector<std::string> texts;
    std::vector<int32_t> vars;
    std::vector<int64_t> elements;
    std::vector<uint8_t> positions;
    int result;
    std::vector<std::string> reports;
};

Slots fetch_slots(int opcode) {
    seed();
    Slots s;
    s.result = qz::fetch_arguments(opcode);
    const qz::ArgumentSlots& a = qz::argument_slots();
    s.count = a.count;
    for (int p = 1; p <= a.count; ++p) {
        s.values.push_back(a.arg_value[size_t(p)]);
        s.texts.push_back(a.arg_text[size_t(p)]);
        s.vars.push_back(a.arg_var[size_t(p)]);
        s.elements.push_back(a.arg_element[size_t(p)]);
    }
    s.positions.assign(a.arg_position.begin(), a.arg_position.end());
    s.reports = g_reports;
    return s;
}

// What differs, on standard error, before the trap.
void explain(uint32_t pc, int opcode, const Slots& c, const Slots& g) {
    std::fprintf(stderr, "instruction %u (opcode %d): result %d/%d, count %d/%d\n", pc, opcode, c.result, g.result,
                 c.count, g.count);
    for (size_t i = 0; i < c.values.size() && i < g.values.size(); ++i)
        if (c.values[i] != g.values[i] || c.texts[i] != g.texts[i] || c.vars[i] != g.vars[i] ||
            c.elements[i] != g.elements[i])
            std::fprintf(stderr, "  argument %zu: value %lld/%lld, text [%s]/[%s], var %d/%d, element %lld/%lld\n",
                         i + 1, (long long)c.values[i], (long long)g.values[i], c.texts[i].c_str(),
                         g.texts[i].c_str(), c.vars[i], g.vars[i],
                         (long long)c.elements[i], (long long)g.elements[i]);
    if (c.positions != g.positions) std::fprintf(stderr, "  argument positions differ\n");
    for (const std::string& r : c.reports) std::fprintf(stderr, "  cached report %s\n", r.c_str());
    for (const std::string& r : g.reports) std::fprintf(stderr, "  general report %s\n", r.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        qz::set_error_reporter([](const qz::ErrorReport& r) {
            std::string s = std::to_string(r.number);
            for (const qz::ReportArg& a : r.args) s += "," + (a.kind == qz::ReportArg::Kind::Int ? std::to_string(a.i) : a.s);
            g_reports.push_back(s);
        });
        qz::fill_command_table();
        // System variables that read the clock must see the same time in
        // both evaluations.
        qz::set_millisecond_clock([] { return uint32_t(16000000); });
        // So must those that read the machine's memory, which changes
        // between two reads.
        qz::set_system_variable_reader(5, [](int64_t) { return int64_t{8} << 30; });
        qz::set_system_variable_reader(6, [](int64_t) { return int64_t{50}; });
        qz::set_system_variable_reader(7, [](int64_t) { return int64_t{4} << 30; });
        setup_variables();
        qz::set_script_file_reader([](std::string_view, std::vector<uint8_t>& out) -> qz::FileReadResult {
            out = g_body;
            return {};
        });
        setup_set();
        return true;
    }();
    (void)ready;

    make_scrambled_body(data, size, g_body);
    qz::script_set().bodies[0].reset();
    if (qz::load_script_body(0) != 1) return 0;
    qz::ScriptBody* body = qz::loaded_script_body(0);
    if (!body->cached) return 0;
    for (const qz::CachedArgument& a : body->cached->args) check_expression(a);
    // The programs of routines entered at the labels, built over the
    // damaged body (their builder bounds every target and record).
    for (uint32_t k = 0; k < kRoutineLabels; ++k) (void)qz::routine_program(k);

    qz::Task task;
    task.body = body;
    qz::scheduler_state().current_task = &task;
    for (uint32_t pc = 0; pc < body->instruction_count && pc < 64; ++pc) {
        qz::scheduler_state().current_pc = int32_t(pc);
        const int opcode = body->opcodes[pc];
        const Slots cached = fetch_slots(opcode);
        std::unique_ptr<qz::CachedBody> saved = std::move(body->cached);
        const Slots general = fetch_slots(opcode);
        body->cached = std::move(saved);
        if (cached.result != general.result || cached.count != general.count || cached.values != general.values ||
            cached.texts != general.texts || cached.vars != general.vars || cached.elements != general.elements ||
            cached.positions != general.positions || cached.reports != general.reports) {
            explain(pc, opcode, cached, general);
            __builtin_trap();
        }
    }
    qz::scheduler_state().current_task = nullptr;
    return 0;
}
