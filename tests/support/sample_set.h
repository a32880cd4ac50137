// A small but complete compiled set for the tests: commands with jump and
// call, two scripts, globals and script variables, labels, and a body that
// has constant and variable-built jump targets.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "format/qbn_constants.h"
#include "format/qbn_model.h"
#include "format/qbn_writer.h"

namespace qz::test {

// These opcodes double as indexes into the command list, so each must stay below the 60 entries
// that sample_set() allocates.
inline constexpr uint8_t kOpJump = 43;
inline constexpr uint8_t kOpCall = 44;
inline constexpr uint8_t kOpShow = 10;  // a command with checked number arguments

inline CompiledSetModel sample_set() {
    CompiledSetModel m;
    m.config.title = "Sample";
    m.messages.messages = {{104060, "[%s]file missing"}, {900030, "bad operation %d"}, {1, ""}};
    // The list is sized before the writes at 10, 43 and 44, and those follow the loop, which would
    // otherwise put CMD10, CMD43 and CMD44 back over them.
    m.commands.commands.resize(60);
    for (size_t i = 0; i < m.commands.commands.size(); ++i) m.commands.commands[i].name = "CMD" + std::to_string(i);
    m.commands.commands[kOpJump] = {"JUMP", {{"label", 1, 0}}};
    m.commands.commands[kOpCall] = {"CALL", {{"label", 1, 0}, {"p1", 0, 0}, {"t1", 1, 0}}};
    m.commands.commands[kOpShow] = {"SHOW", {{"x", 0, 3}, {"y", 0, 1}, {"c", 0, 24}, {"name", 1, 0}, {"raw", 2, 0}}};
    for (size_t i = 0; i < m.commands.errno_texts.size(); ++i) m.commands.errno_texts[i] = "errno " + std::to_string(i);
    // Entry 0 holds 255 and entry 255 holds 0, so each byte value occurs exactly once and applying
    // the table twice gives the value back.
    for (int i = 0; i < 256; ++i) m.commands.key_table[size_t(i)] = uint8_t(255 - i);
    m.var_table.highest_variable = 1010;
    m.var_table.count = 77;
    // The numbers 0 and 1 are also the keys of m.bodies below; keep the two in step.
    m.scripts.scripts = {{0, "main.qzs", {1, 2, 3}, 11}, {1, "sub\\sub.qzs", {}, 22}};

    VariableDefRecord g1;
    g1.scope = 1, g1.number = 1000, g1.type = 1, g1.int_value = -5;
    VariableDefRecord g2;
    g2.scope = 3, g2.sub_kind = 2, g2.number = 1001, g2.type = 2, g2.dims = {4, 5}, g2.float_value = 1.5;
    VariableDefRecord s1;
    // The initial text is stored as expression bytecode that pushes "hi", not as the plain
    // characters.
    s1.scope = 2, s1.owner = 1, s1.number = 1002, s1.type = 3, s1.text_code = ExprBuilder().push_text("hi").take();
    m.variables.records = {g1, g2, s1};

    m.labels.labels = {{"SYSTEM_START", 0, 0, 0, 0, 0}, {"sub_entry", 0, 2, 1, 1, 0}, {"L_A", 0, 1, 0, 0, 0},
                       {"L_B", 0, 3, 0, 2, 1}, {"far", 0, 0, 1, 0, 0}};
    // Call this once the list is complete; a label added later would miss it.
    finalize_labels(m.labels);

    ScriptBodyModel b0;
    InstructionModel jump;  // constant target
    jump.opcode = kOpJump;
    // Operands come before their operator: the two texts are pushed, then '+' joins them into
    // "sub_entry", a label defined above.
    b0.add_argument(jump, 0, 3, ExprBuilder().push_text("sub_").push_text("entry").op('+').take());
    InstructionModel vjump;  // target built from a variable
    vjump.opcode = kOpJump;
    // With "A" or "B" in variable 1002 the name becomes L_A or L_B; its initial "hi" would give
    // "L_hi", which no label has.
    b0.add_argument(vjump, 0, 3, ExprBuilder().push_text("L_").push_var(1002).op('+').take());
    InstructionModel call;
    call.opcode = kOpCall;
    call.param_count = 2;
    b0.add_argument(call, 0, 3, ExprBuilder().push_text("far").take());
    b0.add_argument(call, 1, 1, ExprBuilder().push_int(7).take());
    InstructionModel show;
    show.opcode = kOpShow;
    b0.add_argument(show, 0, 1, ExprBuilder().push_int(1).take());
    // Ids are positions in the command's parameter list: 0 is x and 3 is name. Ids 1, 2 and 4 are
    // left out, so an instruction need not fill every parameter.
    b0.add_argument(show, 3, 3, ExprBuilder().push_text("pic").take());
    // The instructions are copied here, so their arguments must be added first.
    b0.instructions = {jump, vjump, call, show};
    // One source line per instruction, in the same order.
    b0.lines = {10, 11, 12, 13};
    m.bodies[0] = b0;

    ScriptBodyModel b1;
    InstructionModel nop;
    nop.opcode = 0;
    b1.instructions = {nop, nop, nop};
    b1.lines = {1, 2, 3};
    m.bodies[1] = b1;
    return m;
}

// The files of a set by the names the loader asks for.
inline std::map<std::string, std::vector<uint8_t>> set_files(const CompiledSetModel& m) {
    std::map<std::string, std::vector<uint8_t>> f;
    f[std::string(kConfigFileName)] = write_config(m.config);
    f[std::string(kMessagesFileName)] = write_messages(m.messages);
    f[std::string(kCommandsFileName)] = write_command_list(m.commands);
    f[std::string(kVarTableFileName)] = write_var_table(m.var_table);
    f[std::string(kScriptListFileName)] = write_script_list(m.scripts);
    f[std::string(kVariablesFileName)] = write_variable_defs(m.variables);
    f[std::string(kLabelsFileName)] = write_labels(m.labels);
    // Body files take their names from the map key, so the sample adds two files, for scripts 0
    // and 1.
    for (const auto& [n, b] : m.bodies) f[script_body_file_name(n)] = write_script_body(b);
    return f;
}

}  // namespace qz::test
