// The compiled set of the loaded-set test, built with the writer library.
#include <map>
#include <string>
#include <vector>

#include "asm/command_catalog.h"
#include "script/commands/flow_commands.h"
#include "format/qbn_constants.h"
#include "format/qbn_model.h"
#include "format/qbn_writer.h"

namespace qz {
namespace {

// Adds an argument and returns its record so that targets can be set.
ArgumentRecord& arg(ScriptBodyModel& b, InstructionModel& ins, uint8_t id, uint8_t type, std::vector<uint8_t> code) {
    // The reference points into ins.args, so use it at once, before another argument is added to
    // the same instruction.
    b.add_argument(ins, id, type, code);
    return ins.args.back();
}

InstructionModel instr(uint8_t opcode, uint8_t params = 0) {
    InstructionModel i;
    i.opcode = opcode;
    i.param_count = params;
    return i;
}

// Script 0 starts a worker, reads its priority, waits three times in a loop, asks whether the
// worker still exists and then idles. Script 1 holds the worker, which calls sub, waits once and
// returns. The loaded-set test counts frames against exactly this sequence.
CompiledSetModel build_set() {
    CompiledSetModel m;
    m.config.title = "flow";
    m.commands.commands = catalog_command_decls();
    m.var_table.highest_variable = 1010;
    m.scripts.scripts = {{0, "main.qzs", {}, 0}, {1, "work.qzs", {}, 0}};
    VariableDefRecord v0;
    // Both variables start at -1, so a 0 stored by the existence query in i5 can be told from a
    // variable that was never written.
    v0.scope = 1, v0.number = 1000, v0.type = 1, v0.int_value = -1;
    VariableDefRecord v1 = v0;
    v1.number = 1001;
    m.variables.records = {v0, v1};
    m.labels.labels = {{"SYSTEM_START", 0, 0, 0, 0, 0}, {"idle", 0, 7, 0, 0, 0}, {"work", 0, 0, 1, 0, 0},
                       {"sub", 0, 2, 1, 0, 0}};
    finalize_labels(m.labels);

    ScriptBodyModel b0;
    auto i0 = instr(kOpTask);  // TASK worker, priority 5, label work, local 1 = 4
    arg(b0, i0, 0, 3, ExprBuilder().push_text("worker").take());
    arg(b0, i0, 3, 1, ExprBuilder().push_int(5).take());
    // The label name is joined from two texts by an operator, so it is an expression to evaluate,
    // unlike the single constant "idle" in i6.
    arg(b0, i0, 34, 3, ExprBuilder().push_text("wo").push_text("rk").op('+').take());
    arg(b0, i0, 4, 1, ExprBuilder().push_int(4).take());
    auto i1 = instr(kOpTaskInfo);  // priority of worker -> 1001
    arg(b0, i1, 0, 3, ExprBuilder().push_text("worker").take());
    arg(b0, i1, 1, 1, ExprBuilder().target_var(1001).take());
    arg(b0, i1, 5, 1, ExprBuilder().push_int(1).take());
    auto i2 = instr(kOpLoop);  // LOOP 3 ... LOOP_END at 4
    arg(b0, i2, 0, 1, ExprBuilder().push_int(3).take());
    // This argument has no bytecode. Its length field carries the number of the LOOP_END
    // instruction instead, so 4 must change if anything is inserted before i4.
    arg(b0, i2, 1, 1, {}).length = 4;
    auto i3 = instr(kOpWait);
    arg(b0, i3, 0, 1, ExprBuilder().push_int(1).take());
    auto i4 = instr(kOpLoopEnd);
    auto i5 = instr(kOpTaskInfo);  // does worker still exist -> 1000
    arg(b0, i5, 0, 3, ExprBuilder().push_text("worker").take());
    arg(b0, i5, 1, 1, ExprBuilder().target_var(1000).take());
    arg(b0, i5, 2, 1, ExprBuilder().push_int(1).take());
    auto i6 = instr(kOpJump);
    // The label "idle" was entered above with instruction 7, which is i7 in the list below; the
    // two must stay in step.
    arg(b0, i6, 0, 3, ExprBuilder().push_text("idle").take());
    auto i7 = instr(kOpWait);
    arg(b0, i7, 0, 1, ExprBuilder().push_int(1000).take());
    // The position in this list is the instruction number that labels and the loop end refer to.
    // The instructions are copied, so arguments must be complete by now, and lines needs one entry
    // for each.
    b0.instructions = {i0, i1, i2, i3, i4, i5, i6, i7};
    b0.lines = {1, 2, 3, 4, 5, 6, 7, 8};
    m.bodies[0] = b0;

    ScriptBodyModel b1;
    auto w0 = instr(kOpCall, 1);  // CALL sub with i#1 = 5
    arg(b1, w0, 0, 3, ExprBuilder().push_text("sub").take());
    arg(b1, w0, 1, 1, ExprBuilder().push_int(5).take());
    auto w1 = instr(kOpWait);
    arg(b1, w1, 0, 1, ExprBuilder().push_int(1).take());
    auto w2 = instr(kOpReturn);  // ends the worker
    auto s0 = instr(kOpReturn, 1);  // sub: RETURN 9
    arg(b1, s0, 0, 1, ExprBuilder().push_int(9).take());
    b1.instructions = {w0, w1, w2, s0};
    b1.lines = {1, 2, 3, 10};
    // "sub" is instruction 3 of script 1.
    m.bodies[1] = b1;
    // The labels are looked up by name, so their order in the table does not matter. "sub" was
    // entered with instruction 2 and moves to 3, because w0, w1 and w2 stand before s0; "work"
    // keeps 0.
    for (auto& l : m.labels.labels) {
        if (l.name == "sub") l.script_no = 1, l.instruction = 3;
        if (l.name == "work") l.script_no = 1, l.instruction = 0;
    }
    return m;
}

}  // namespace

std::map<std::string, std::vector<uint8_t>> loaded_set_files() {
    std::map<std::string, std::vector<uint8_t>> files;
    // The pair is bound by a non-const reference so that the bytes can be moved into the map
    // rather than copied.
    for (auto& [name, bytes] : compiled_set_files(build_set())) files[name] = std::move(bytes);
    return files;
}

}  // namespace qz
