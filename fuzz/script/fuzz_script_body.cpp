// Fuzzes the compiled-file readers and the script-body loader. The input is
// a body file with plain (unscrambled) sections, so that mutations reach
// the instruction, argument and expression checks; the harness scrambles
// each section with the script key before the loader reads it. After a
// successful load every instruction's arguments are fetched. The same bytes
// are also given to the readers of the other compiled files.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/test_support.h"
#include "base/byte_reader.h"
#include "scrambled_body.h"
#include "base/report.h"
#include "script/arguments.h"
#include "shell/opcode_table.h"
#include "script/loader.h"
#include "format/qbn_constants.h"
#include "format/qbn_reader.h"
#include "format/qbn_writer.h"
#include "script/script_set.h"
#include "script/task.h"

namespace {

std::vector<uint8_t> g_body;

void setup_set() {
    qz::ScriptSet& s = qz::script_set();
    s = qz::ScriptSet{};
    s.commands.resize(60);
    for (size_t i = 0; i < s.commands.size(); ++i)
        s.commands[i] = {"C", {{"a", 0, uint8_t(i % 30)}, {"b", 1, 0}, {"c", 2, 0}, {"d", 0, 28}}};
    s.commands[43] = {"JUMP", {{"label", 1, 0}}};
    s.commands[44] = {"CALL", {{"label", 1, 0}, {"n", 0, 0}}};
    qz::LabelsModel l;
    l.labels = {{"start", 0, 0, 0, 0, 0}, {"a", 0, 1, 0, 0, 0}, {"b", 0, 2, 0, 1, 1}};
    qz::finalize_labels(l);
    s.labels = l.labels;
    s.bucket_starts = l.bucket_starts;
    s.bodies.resize(2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static qz::test::FakeVariables vars;
    static bool ready = [] {
        qz::set_error_reporter([](const qz::ErrorReport&) {});
        qz::fill_command_table();
        vars.set_int(1000, {1, 2, 3}, {3});
        vars.set_text(1001, {"a"});
        qz::set_variable_access(&vars);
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
    if (qz::load_script_body(0) == 1) {
        qz::ScriptBody* body = qz::loaded_script_body(0);
        qz::Task task;
        task.body = body;
        qz::scheduler_state().current_task = &task;
        for (uint32_t pc = 0; pc < body->instruction_count && pc < 64; ++pc) {
            qz::scheduler_state().current_pc = int32_t(pc);
            qz::fetch_arguments(body->opcodes[pc]);
            qz::fetch_arguments_for_call(body->opcodes[pc]);
        }
        qz::scheduler_state().current_task = nullptr;
    }

    // The other readers see the raw bytes.
    const qz::Bytes b(data, size);
    qz::ConfigModel c;
    if (qz::read_config(b, c)) (void)qz::check_config(c);
    qz::MessagesModel m;
    (void)qz::read_messages(b, m);
    qz::CommandListModel q;
    (void)qz::read_command_list(b, q);
    qz::ScriptListModel sl;
    (void)qz::read_script_list(b, sl);
    qz::VariableDefsModel v;
    (void)qz::read_variable_defs(b, v, 2000);
    qz::LabelsModel l;
    (void)qz::read_labels(b, l);
    std::vector<qz::ExprRecord> recs;
    (void)qz::decode_expression(b, recs);
    return 0;
}
