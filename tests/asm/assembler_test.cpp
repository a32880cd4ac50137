// The assembler: what each construct compiles to, the errors it reports,
// and the round trip through the disassembler.
#include <gtest/gtest.h>

#include <map>

#include "asm/asm_assembler.h"
#include "asm/asm_disassembler.h"
#include "format/qbn_reader.h"
#include "format/qbn_writer.h"

namespace qz {
namespace {

// Assembles short script sources in memory and compares the resulting model with hand-built
// opcodes, argument records and expression bytes; faulty sources are checked by their diagnostics,
// and round trips by disassembling a set and assembling the text again. Many tests share this
// project and go through assemble_ok, then read body 0 with opcodes and code_of. Variables are
// numbered from 1000 in the order declared, so n is 1000, f 1001, s 1002 and a 1003; inserting a
// declaration ahead of these shifts the numbers the tests expect.
const char* kProject = R"(
title "test"
script "main.qzs"
int n = 0
float f = 0.5
text s = "a"
int a[4, 5]
)";

// Uses EXPECT rather than ASSERT because a gtest ASSERT cannot leave a function that returns a
// value. After a failed assembly the caller therefore still gets a model, possibly without bodies,
// and its bodies.at(0) then throws instead of reading nothing.
CompiledSetModel assemble_ok(const std::string& main, const std::string& project = kProject) {
    CompiledSetModel m;
    std::vector<AsmDiagnostic> d;
    const bool ok = assemble_project(asm_input_from_memory(project, {{"main.qzs", main}}), m, d);
    std::string all;
    // All diagnostics are joined, so a failure prints the full list and not just the first one.
    for (const auto& x : d) all += x.text() + "\n";
    EXPECT_TRUE(ok) << all;
    return m;
}

// Cuts the bytes of one argument out of the body's shared expression data. The record must lie
// inside that data. Jump targets do not qualify: their length field holds an instruction index,
// not a byte count.
std::vector<uint8_t> code_of(const ScriptBodyModel& b, const ArgumentRecord& r) {
    return {b.expr_data.begin() + r.offset, b.expr_data.begin() + r.offset + r.length};
}

// The tests compare this list as a whole, so an extra, missing or reordered instruction fails them
// even when the instructions they look at in detail are right.
std::vector<uint8_t> opcodes(const ScriptBodyModel& b) {
    std::vector<uint8_t> ops;
    for (const auto& i : b.instructions) ops.push_back(i.opcode);
    return ops;
}

// An elif or else compiles to two instructions: a skip that ends the branch before it, then
// ELSE_IF, which opens its own branch. That is why eight source lines after the label, less the
// two that double up, are enough to fill indexes 0 to 8.
TEST(Assembler, IfElifElseFillsTargets) {
    const auto m = assemble_ok(
        "SYSTEM_START:\n"
        "if n > 1\n"      // 0 BLOCK_BEGIN
        "  n = 1\n"       // 1
        "elif n == 0\n"   // 2 BLOCK_SKIP_TO_END, 3 ELSE_IF
        "  n = 2\n"       // 4
        "else\n"          // 5 BLOCK_SKIP_TO_END, 6 ELSE_IF
        "  n = 3\n"       // 7
        "end\n");         // 8 BLOCK_END
    const auto& b = m.bodies.at(0);
    EXPECT_EQ(opcodes(b), (std::vector<uint8_t>{45, 54, 46, 11, 54, 46, 11, 54, 49}));
    // A jump target is an instruction index kept in the length field of its argument. When n > 1
    // fails, control goes to index 3, the ELSE_IF of the elif, and not to index 2, the skip that
    // belongs to the branch just passed over.
    EXPECT_EQ(b.instructions[0].args[1].length, 3u);  // else: the first ELSE_IF
    EXPECT_EQ(b.instructions[0].args[2].length, 8u);  // end: BLOCK_END
    EXPECT_EQ(b.instructions[3].args[1].length, 6u);  // the elif's else: the plain else
    // A plain else shares the opcode of elif and differs by having no arguments: no condition and
    // no further targets.
    EXPECT_TRUE(b.instructions[6].args.empty());
    // Expressions are stored in postfix order, so n > 1 becomes variable 1000, constant 1, then
    // the operator.
    EXPECT_EQ(code_of(b, b.instructions[0].args[0]), ExprBuilder().push_var(1000).push_int(1).op('>').take());
    EXPECT_EQ(b.lines, (std::vector<int32_t>{2, 3, 4, 4, 5, 6, 6, 7, 8}));
}

// In the source, break and continue count while and loop constructs and ignore ifs. The compiled
// forms count differently: the BLOCK_ instructions count open blocks, ifs included but counted
// loops left out, while the LOOP_ instructions count counted loops. The kind of construct reached
// decides which family is used.
TEST(Assembler, LoopsBreakAndContinueCountTheirConstructs) {
    const auto m = assemble_ok(
        "SYSTEM_START:\n"
        "while n < 10\n"     // 0 BLOCK_BEGIN
        "  loop 3\n"         // 1 LOOP
        "    if n\n"         // 2 BLOCK_BEGIN
        "      break 2\n"    // 3 BLOCK_BREAK 2 (the if and the while)
        "    end\n"          // 4 BLOCK_END
        "    continue\n"     // 5 LOOP_CONTINUE
        "  end\n"            // 6 LOOP_END
        "  if n\n"           // 7
        "    continue\n"     // 8 BLOCK_CONTINUE 2
        "  end\n"            // 9
        "end\n"              // 10 BLOCK_CONTINUE, 11 BLOCK_END
        "loop 2\n"           // 12
        "  while 1\n"        // 13
        "    break 2\n"      // 14 LOOP_BREAK 1
        "  end\n"            // 15, 16
        "end\n");            // 17
    const auto& b = m.bodies.at(0);
    EXPECT_EQ(opcodes(b), (std::vector<uint8_t>{45, 56, 45, 47, 49, 58, 59, 45, 48, 49, 48, 49, 56, 45, 57, 48, 49, 59}));
    // The while closes with two instructions, a BLOCK_CONTINUE at 10 that goes round again and the
    // BLOCK_END at 11. The end target is the latter; pointing it at 10 would make a finished while
    // repeat.
    EXPECT_EQ(b.instructions[0].args[2].length, 11u);
    EXPECT_EQ(b.instructions[1].args[1].length, 6u);
    // Two constructs are left here, the counted loop and the while, yet the operand 2 stands for
    // the if and the while. The counted loop between them does not add to a block count.
    EXPECT_EQ(code_of(b, b.instructions[3].args[0]), ExprBuilder().push_int(2).take());
    // This continue belongs to the counted loop directly around it, and a count of one is left out
    // of the arguments.
    EXPECT_TRUE(b.instructions[5].args.empty());
    // A single continue in the source, but the if around it is an open block too, so the while is
    // the second block outward.
    EXPECT_EQ(code_of(b, b.instructions[8].args[0]), ExprBuilder().push_int(2).take());
    EXPECT_TRUE(b.instructions[14].args.empty());  // the one counted loop around
    EXPECT_EQ(b.instructions[12].args[1].length, 17u);
}

// Parameters are numbered by position across all types, and the type picks the id range: in CALL,
// number k has id k, float k has 16 + k and text k has 32 + k. RETURN has no label argument in
// front, so its ids are one lower. Result variables after the arrow turn into assignments that
// follow the call.
TEST(Assembler, CallsPassParametersByTypeAndReturnValues) {
    const auto m = assemble_ok(
        "SYSTEM_START:\n"
        "call SUB(n + 1, 2.5, \"x\") -> n, f, s\n"
        "SUB:\n"
        "return 7, 1.5, s + \"!\"\n");
    const auto& b = m.bodies.at(0);
    ASSERT_EQ(opcodes(b), (std::vector<uint8_t>{44, 54, 54, 54, 77}));
    const auto& call = b.instructions[0];
    // The label is argument 0 but not a parameter, which is why three parameters go with four
    // argument records.
    EXPECT_EQ(call.param_count, 3);
    ASSERT_EQ(call.args.size(), 4u);
    EXPECT_EQ(call.args[0].id, 0);
    EXPECT_EQ(call.args[0].eval_type, 3);
    // The label travels as an ordinary text expression, which is also what lets a script jump to a
    // computed name.
    EXPECT_EQ(code_of(b, call.args[0]), ExprBuilder().push_text("SUB").take());
    EXPECT_EQ(call.args[1].id, 1);
    // 2.5 is the second parameter and the first float, and the position counts: 16 + 2 = 18, not
    // 17.
    EXPECT_EQ(call.args[2].id, 18);  // float parameter 2
    EXPECT_EQ(call.args[2].eval_type, 2);
    EXPECT_EQ(call.args[3].id, 35);  // text parameter 3
    // Results come from the callee's out values.
    EXPECT_EQ(code_of(b, b.instructions[2].args[1]), ExprBuilder().begin_element(58).push_int(2).end_element().take());
    const auto& ret = b.instructions[4];
    EXPECT_EQ(ret.param_count, 3);
    // Values 1, 2 and 3 get 0, 16 + 1 = 17 and 32 + 2 = 34, one below the ids the same positions
    // have in CALL.
    EXPECT_EQ(ret.args[0].id, 0);
    EXPECT_EQ(ret.args[1].id, 17);
    EXPECT_EQ(ret.args[2].id, 34);
    ASSERT_EQ(m.labels.labels.size(), 2u);
}

// An assignment has two arguments: the target, which also carries the operator code, and the
// value, which carries the evaluation type. The checks on args[0] and args[1] below follow that
// split.
TEST(Assembler, AssignmentsCompileTargetOperatorAndEvaluationType) {
    const auto m = assemble_ok(
        "SYSTEM_START:\n"
        "a[1, 2] ^= 3\n"
        "f = n * 2.0\n"
        "s += str(f)\n"
        "@layer_folder = \"W0\"\n");
    const auto& b = m.bodies.at(0);
    const auto& x = b.instructions[0];
    EXPECT_EQ(x.args[0].op, 8);
    // An array target is written as an element expression with its indexes in source order, where
    // a plain variable uses the target_var form.
    EXPECT_EQ(code_of(b, x.args[0]), ExprBuilder().begin_element(1003).push_int(1).push_int(2).end_element().take());
    EXPECT_EQ(code_of(b, b.instructions[1].args[0]), ExprBuilder().target_var(1001).take());
    // n is an integer, but the constant 2.0 makes the product a float evaluation.
    EXPECT_EQ(b.instructions[1].args[1].eval_type, 2);
    EXPECT_EQ(b.instructions[2].args[0].op, 1);
    EXPECT_EQ(b.instructions[2].args[1].eval_type, 4);  // a text built with float arithmetic
    // Names with an @ resolve to built-in variables, here number 121, below the project's own
    // numbers that start at 1000.
    EXPECT_EQ(code_of(b, b.instructions[3].args[0]), ExprBuilder().target_var(121).take());
}

// Pins the binding order from loosest to tightest: ||, &&, |, ^, & and, on the left side, ==, +
// and *. Bytecode letters differ from the source signs: && is stored as '&' and || as '|', while
// the bitwise & and | become 'A' and 'O'. Swapping the two pairs would still assemble, but give
// other results.
TEST(Assembler, ExpressionsFollowPrecedenceAndLiterals) {
    const auto m = assemble_ok(
        "SYSTEM_START:\n"
        "n = 1 + 2 * -3 == 4 || !n && 0x10 | 5 ^ 6 & 7\n"
        "s = \"a\\n\\\"b\" + \"\\x82\\xA0\" + \"あ\"\n");
    const auto& b = m.bodies.at(0);
    ExprBuilder e;
    // The minus is folded into the constant, so -3 is pushed as one value and no negation operator
    // appears.
    e.push_int(1).push_int(2).push_int(-3).op('*').op('+').push_int(4).op('=');
    // !n has no operator of its own and becomes n compared with 0. The hexadecimal 0x10 arrives as
    // 16.
    e.push_var(1000).push_int(0).op('=').push_int(16).push_int(5).push_int(6).push_int(7).op('A').op('^').op('O');
    e.op('&').op('|');
    EXPECT_EQ(code_of(b, b.instructions[0].args[1]), e.take());
    // Escapes are resolved while assembling. The character in the last literal ends up as the same
    // two bytes as the \x escapes before it, so text is converted from UTF-8 to the script's
    // encoding, whereas \x bytes pass through as given. Constant texts are not joined in advance;
    // each + remains an operator.
    EXPECT_EQ(code_of(b, b.instructions[1].args[1]),
              ExprBuilder().push_text("a\n\"b").push_text("\x82\xA0").op('+').push_text("\x82\xA0").op('+').take());
}

// Named arguments are stored in the order written, and only those given, so an index into args is
// the position in the source and not the argument id. The id has to be checked apart from it.
TEST(Assembler, CommandsTakeNamedArgumentsWithOperators) {
    const auto m = assemble_ok(
        "SYSTEM_START:\n"
        "LAYER_SET name=\"bg\", x+=10, file=\"a.png\"\n"
        "LAYER_GET name=\"bg\", result=n, width=1\n"
        "MATH result=f, x:f=1, sin=1 ; byte3=4\n"
        "\"Hello\"\n");
    const auto& b = m.bodies.at(0);
    const auto& set = b.instructions[0];
    ASSERT_EQ(set.args.size(), 3u);
    EXPECT_EQ(set.args[1].id, 4);
    // x+=10 puts the same operator code on the argument that += puts on an assignment target.
    EXPECT_EQ(set.args[1].op, 1);
    EXPECT_EQ(set.args[2].id, 33);
    EXPECT_EQ(set.args[2].eval_type, 3);
    // The result argument receives a value, so n is compiled as a target reference; pushing its
    // current value would leave the command nowhere to store.
    EXPECT_EQ(code_of(b, b.instructions[1].args[1]), ExprBuilder().target_var(1000).take());
    // The :f suffix sets float evaluation although the constant 1 is an integer.
    EXPECT_EQ(b.instructions[2].args[1].eval_type, 2);  // overridden
    // What follows the semicolon sets fields of the instruction itself, not arguments; byte3=4
    // arrives in unread.
    EXPECT_EQ(b.instructions[2].unread, 4);
    EXPECT_EQ(b.instructions[3].opcode, 106);
    // A line that is just a quoted text stores its bytes with a closing zero directly, without the
    // wrapping push_text would add.
    EXPECT_EQ(code_of(b, b.instructions[3].args[0]), (std::vector<uint8_t>{'H', 'e', 'l', 'l', 'o', 0}));
}

TEST(Assembler, LabelsCarryTheirDepthsAndProjectSettingsReachTheFiles) {
    const std::string project = std::string(kProject) +
                                "screen 320, 240\nmessage 5, \"five\"\nmessage 108180, \"no %s\"\nkey 3, 40\n"
                                "script \"b.qzs\" value 9\n"
                                "int local = 4 scope 2 owner \"b.qzs\" kind 3\n";
    // Assembled by hand instead of through assemble_ok because the project names a second script,
    // which must be supplied as well.
    CompiledSetModel m;
    std::vector<AsmDiagnostic> d;
    ASSERT_TRUE(assemble_project(asm_input_from_memory(project, {{"main.qzs", "SYSTEM_START:\nif n\nloop 2\nIN:\nend\nend\n"},
                                                                  {"b.qzs", "B:\nreturn\n"}}),
                                 m, d));
    EXPECT_EQ(m.config.screen_width, 320);
    // The default texts come first; a project's text replaces the one of its number.
    const auto defaults = default_message_records();
    // Two messages were given but the list grows by one: number 5 is new, while 108180 takes the
    // place of a default text.
    ASSERT_EQ(m.messages.messages.size(), defaults.size() + 1);
    EXPECT_EQ(m.messages.messages.back().text, "five");
    for (const auto& msg : m.messages.messages) {
        if (msg.number == 108180) {
            EXPECT_EQ(msg.text, "no %s");
        }
    }
    EXPECT_EQ(m.commands.key_table[3], 40);
    // Key entries the project does not mention map to themselves.
    EXPECT_EQ(m.commands.key_table[13], 13);
    ASSERT_EQ(m.scripts.scripts.size(), 2u);
    EXPECT_EQ(m.scripts.scripts[1].name, "b.qzs");
    EXPECT_EQ(m.scripts.scripts[1].value, 9u);
    // The new variable follows n, f, s and a, so it gets 1004. Its owner is written as a file name
    // and stored as that script's index, 1, in declaration order.
    const auto& v = m.variables.records.back();
    EXPECT_EQ(v.number, 1004);
    EXPECT_EQ(v.scope, 2);
    EXPECT_EQ(v.owner, 1);
    EXPECT_EQ(v.sub_kind, 3);
    EXPECT_EQ(m.var_table.highest_variable, 1004u);
    for (const auto& l : m.labels.labels) {
        if (l.name == "IN") {
            // The label stands inside the if and the loop, one level of each. The two openers are
            // instructions 0 and 1, so it marks instruction 2, the end of the loop.
            EXPECT_EQ(l.block_depth, 1);
            EXPECT_EQ(l.loop_depth, 1);
            EXPECT_EQ(l.instruction, 2u);
        } else if (l.name == "B") {
            EXPECT_EQ(l.script_no, 1);
        }
    }
}

// Lines and columns count from 1; 0 and 0 stand for an error that has no place in a source. The
// message is a part of the expected text, so wording around it may change.
struct ErrorCase {
    const char* source;
    int line;
    int column;
    const char* message;
};

TEST(Assembler, ErrorsNameLineAndColumn) {
    // Columns point at the token at fault: a second frames= is reported at 16, where the repeat
    // starts, and an open if at its own line, not at the end of the file. Three kana take three
    // columns, giving 11 for the plus where bytes would give 17. In the nesting case the brackets
    // start at column 5, so column 205 is the 201st bracket: 200 levels are accepted.
    const ErrorCase cases[] = {
        {"SYSTEM_START:\nFOO x=1\n", 2, 1, "unknown command FOO"},
        {"SYSTEM_START:\nn = m + 1\n", 2, 5, "unknown variable 'm'"},
        {"SYSTEM_START:\ns = \"あいう\" + 1\n", 2, 11, "'+' joins two texts"},  // columns count characters
        {"SYSTEM_START:\nn = s + 1\n", 2, 7, "'+' joins two texts"},
        {"SYSTEM_START:\ns = 5\n", 2, 1, "cannot be stored into a text variable"},
        {"SYSTEM_START:\nif n\nn = 1\n", 2, 1, "if without end"},
        {"SYSTEM_START:\nend\n", 2, 1, "end without an open"},
        {"SYSTEM_START:\nif n\n  break\nend\n", 3, 3, "break outside a loop"},
        {"SYSTEM_START:\njump NOWHERE\n", 2, 6, "unknown label NOWHERE"},
        {"SYSTEM_START:\nSYSTEM_START:\n", 2, 1, "already defined"},
        {"SYSTEM_START:\nWAIT frame=1\n", 2, 6, "WAIT has no argument 'frame'"},
        {"SYSTEM_START:\nWAIT frames=1, frames=2\n", 2, 16, "given twice"},
        {"SYSTEM_START:\nLAYER_SET name=3\n", 2, 16, "is a text"},
        {"SYSTEM_START:\ns -= \"x\"\n", 2, 3, "only = and +="},
        {"SYSTEM_START:\nn = \"abc\n", 2, 5, "without closing quote"},
        {"SYSTEM_START:\nelse\n", 2, 1, "else without an open if"},
        {"SYSTEM_START:\nn = ((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((("
         "((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((("
         "(((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((1\n",
         2, 205, "nested too deeply"},
        {"START:\nn = 1\n", 0, 0, "no label SYSTEM_START"},
        {"SYSTEM_START:\nF:\nloop 3\n  return n, @loop_index + 1\nend\n", 4, 13, "cannot pass @loop_index"},
    };
    for (const auto& c : cases) {
        CompiledSetModel m;
        std::vector<AsmDiagnostic> d;
        EXPECT_FALSE(assemble_project(asm_input_from_memory(kProject, {{"main.qzs", c.source}}), m, d)) << c.source;
        // Stops the test here because front() on an empty list is undefined.
        ASSERT_FALSE(d.empty()) << c.source;
        // The first diagnostic is the one compared; a single mistake may lead to further ones.
        const AsmDiagnostic& e = d.front();
        EXPECT_EQ(e.line, c.line) << c.source << " -> " << e.text();
        EXPECT_EQ(e.column, c.column) << c.source << " -> " << e.text();
        EXPECT_NE(e.message.find(c.message), std::string::npos) << c.source << " -> " << e.text();
        // The missing SYSTEM_START concerns the set as a whole, so no file is expected for it.
        if (c.line > 0) {
            EXPECT_EQ(e.file, "main.qzs");
        }
    }
}

// Mistakes in the project do not stop its reading: all three faulty lines are reported in one run,
// in line order.
TEST(Assembler, ProjectErrorsPointIntoTheProjectFile) {
    CompiledSetModel m;
    std::vector<AsmDiagnostic> d;
    EXPECT_FALSE(assemble_project(
        asm_input_from_memory("script \"main.qzs\"\nscreen 100, 600\nint x = 1\nint x\nint loop\n",
                              {{"main.qzs", "SYSTEM_START:\n"}}),
        m, d));
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[2].line, 5);
    EXPECT_NE(d[2].message.find("word of the language"), std::string::npos);
    // A project given from memory is reported under the name project.qzp.
    EXPECT_EQ(d[0].file, "project.qzp");
    EXPECT_EQ(d[0].line, 2);
    EXPECT_EQ(d[1].line, 4);
    EXPECT_NE(d[1].message.find("declared twice"), std::string::npos);
}

// An owner index is checked against the scripts when the variable has scope 2. With one script,
// index 0 is valid and 9 is not; without the scope, the same 9 is accepted.
TEST(Assembler, ScriptScopeVariablesNeedAnOwnerThatExists) {
    CompiledSetModel m;
    std::vector<AsmDiagnostic> d;
    EXPECT_FALSE(assemble_project(asm_input_from_memory("script \"main.qzs\"\nint v = 1 scope 2 owner 9\n",
                                                        {{"main.qzs", "SYSTEM_START:\n"}}),
                                  m, d));
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].line, 2);
    EXPECT_NE(d[0].message.find("owner 9"), std::string::npos) << d[0].message;
    // Owner 0 is the one script; a start-up variable may name any owner.
    d.clear();
    EXPECT_TRUE(assemble_project(asm_input_from_memory("script \"main.qzs\"\nint v = 1 scope 2 owner 0\nint w owner 9\n",
                                                       {{"main.qzs", "SYSTEM_START:\n"}}),
                                 m, d));
}

// A name with a leading dot belongs to its script and is stored with the script's name in front,
// so .top becomes main.qzs.top. The source uses .skip and .sub before they are defined, so forward
// references are covered too.
TEST(Assembler, LocalLabelsAreJumpAndCallTargetsOfTheirScript) {
    const CompiledSetModel m = assemble_ok(
        "SYSTEM_START:\n    jump .skip\n.top:\n    n += 1\n.skip:\n    if n < 3\n        jump .top\n    end\n"
        "    call .sub\n    WAIT frames=1\n.sub:\n    return\n");
    std::map<std::string, LabelRecord> by_name;
    for (const LabelRecord& l : m.labels.labels) by_name[l.name] = l;
    // Exported under the script's own name; the nesting of their place kept.
    ASSERT_TRUE(by_name.count("main.qzs.skip"));
    // Presence is asserted before the lookups below, since operator[] would quietly add an empty
    // record for a missing name.
    ASSERT_TRUE(by_name.count("main.qzs.top"));
    ASSERT_TRUE(by_name.count("main.qzs.sub"));
    // Instruction 0 is the jump, so .top marks the increment at 1. The label .skip stands ahead of
    // its if and therefore has block depth 0.
    EXPECT_EQ(by_name["main.qzs.top"].instruction, 1u);
    EXPECT_EQ(by_name["main.qzs.skip"].block_depth, 0);
    EXPECT_FALSE(by_name.count(".skip"));
    // A local label that is never defined is an error at its use.
    CompiledSetModel bad;
    std::vector<AsmDiagnostic> d;
    EXPECT_FALSE(assemble_project(asm_input_from_memory(kProject, {{"main.qzs", "SYSTEM_START:\n    jump .nowhere\n"}}),
                                  bad, d));
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d[0].line, 2);
    EXPECT_NE(d[0].message.find(".nowhere"), std::string::npos);
}

// The fixture uses every construct of the language.
CompiledSetModel assemble_fixture() {
    // QZ_TEST_FIXTURES must expand to a string that names the folder of test data; the path of the
    // project is built from it.
    const std::string dir = std::string(QZ_TEST_FIXTURES) + "/asm/full/";
    CompiledSetModel m;
    std::vector<AsmDiagnostic> d;
    const bool ok = assemble_project(asm_input_from_file(dir + "project.qzp"), m, d);
    std::string all;
    for (const auto& x : d) all += x.text() + "\n";
    EXPECT_TRUE(ok) << all;
    return m;
}

// Assembles the fixture, turns it back into text, assembles that text and compares the two sets; a
// second disassembly must then repeat the first text exactly. The last step would show a form that
// changes a little on each pass.
TEST(Assembler, DisassemblyReassemblesByteForByte) {
    const CompiledSetModel first = assemble_fixture();
    DisassembledProject dis;
    std::string error;
    ASSERT_TRUE(disassemble_set(first, dis, error)) << error;
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(dis.warnings.empty()) << dis.warnings.front();
    // The structures come back as statements.
    const std::string& main_text = dis.scripts[0].second;
    // Variables come back as v and their number, not under their source names. A leading line
    // break in a pattern requires the statement to start its line, so the same words inside a
    // nested block do not match. The call pattern shows that the assignments after a call are
    // folded back into its result list.
    for (const char* s : {"\nif v1000 > 3\n", "\nelif v1000 == 2\n", "\nelse\n", "\nwhile v1000 < 10\n", "\nloop 3\n",
                          "break 2\n", "continue\n", "call SUB(1, 2.5, \"three\") -> v1001, v1002, v1004\n"})
        EXPECT_NE(main_text.find(s), std::string::npos) << s << "\n" << main_text;
    // Name and text pairs become the map that the in-memory input takes, so nothing is written to
    // disk.
    std::map<std::string, std::string> sources(dis.scripts.begin(), dis.scripts.end());
    CompiledSetModel second;
    std::vector<AsmDiagnostic> d;
    ASSERT_TRUE(assemble_project(asm_input_from_memory(dis.project_text, sources), second, d));
    // The comparison returns a list of differences, and an empty one means the sets agree.
    EXPECT_TRUE(compare_compiled_sets(first, second).empty());
    // And once more: the disassembly of the second set is the same text.
    DisassembledProject dis2;
    ASSERT_TRUE(disassemble_set(second, dis2, error));
    EXPECT_EQ(dis2.project_text, dis.project_text);
    EXPECT_EQ(dis2.scripts, dis.scripts);
}

TEST(Assembler, DisassemblyFallsBackToFieldsForForeignBytecode) {
    CompiledSetModel m = assemble_ok("SYSTEM_START:\nWAIT frames=1\n");
    // Bytecode no source expression produces: a separator record and an
    // eight-byte constant that fits in one byte.
    auto& b = m.bodies.at(0);
    b.instructions[0].args[0].length = 0;
    b.instructions[0].args[0].offset = uint32_t(b.expr_data.size());
    // The record is a letter, a two-byte length with the low byte first, then the data: 4C 08 00
    // and eight bytes holding 1. The assembler would write the constant 1 with one byte of data.
    const auto code = ExprBuilder().record('L', {1, 0, 0, 0, 0, 0, 0, 0}).op(',').take();
    // All expression data can be replaced at once because the WAIT argument is the one record that
    // uses it.
    b.expr_data = code;
    b.instructions[0].args[0].offset = 0;
    b.instructions[0].args[0].length = uint32_t(code.size());
    DisassembledProject dis;
    std::string error;
    ASSERT_TRUE(disassemble_set(m, dis, error)) << error;
    // The argument keeps its name and evaluation type, and the bytes follow in braces as
    // hexadecimal, to be taken over unchanged when assembled.
    EXPECT_NE(dis.scripts[0].second.find("frames:i={4C 08 00"), std::string::npos) << dis.scripts[0].second;
    std::map<std::string, std::string> sources(dis.scripts.begin(), dis.scripts.end());
    CompiledSetModel again;
    std::vector<AsmDiagnostic> d;
    ASSERT_TRUE(assemble_project(asm_input_from_memory(dis.project_text, sources), again, d));
    // Compared with the edited model, so the unusual bytes themselves must survive, not just an
    // equivalent value.
    EXPECT_TRUE(compare_compiled_sets(m, again).empty());
}

}  // namespace
}  // namespace qz

namespace qz {
namespace {

TEST(Disassembler, BodiesOfAnotherShapeAreWrittenAsInstructions) {
    CompiledSetModel m = assemble_ok("SYSTEM_START:\nif n\n  n = 1\nelse\n  n = 2\nend\n");
    // The skip before the else stands on a line of its own, which the
    // statement form cannot say.
    auto& b = m.bodies.at(0);
    // Makes sure the edit below hits the skip. Index 0 opens the block, 1 is the assignment and 2
    // the skip ahead of the else.
    ASSERT_EQ(b.instructions[2].opcode, 46);
    b.lines[2] = 40;
    DisassembledProject dis;
    std::string error;
    ASSERT_TRUE(disassemble_set(m, dis, error)) << error;
    const std::string& text = dis.scripts[0].second;
    EXPECT_NE(text.find("BLOCK_BEGIN condition=v1000"), std::string::npos) << text;
    std::map<std::string, std::string> sources(dis.scripts.begin(), dis.scripts.end());
    CompiledSetModel again;
    std::vector<AsmDiagnostic> d;
    ASSERT_TRUE(assemble_project(asm_input_from_memory(dis.project_text, sources), again, d));
    EXPECT_TRUE(compare_compiled_sets(m, again).empty());
}

TEST(Disassembler, ScriptNamesThatLeaveTheFolderAreReplaced) {
    CompiledSetModel m = assemble_ok("SYSTEM_START:\nEXIT_PROGRAM\n");
    // The name climbs two folders up, so using it for an output file would write outside the
    // project's folder.
    m.scripts.scripts[0].name = "..\\..\\outside.qzs";
    DisassembledProject dis;
    std::string error;
    ASSERT_TRUE(disassemble_set(m, dis, error)) << error;
    ASSERT_EQ(dis.scripts.size(), 1u);
    // The replacement is built from the script's index, while the project text keeps the stored
    // name for the assembler to put back.
    EXPECT_EQ(dis.scripts[0].first, "script_0.qzs");
    // The stored name is kept, so the set comes back the same.
    std::map<std::string, std::string> sources(dis.scripts.begin(), dis.scripts.end());
    CompiledSetModel again;
    std::vector<AsmDiagnostic> d;
    ASSERT_TRUE(assemble_project(asm_input_from_memory(dis.project_text, sources), again, d));
    EXPECT_EQ(again.scripts.scripts[0].name, "..\\..\\outside.qzs");
    EXPECT_TRUE(compare_compiled_sets(m, again).empty());
}

// Records whose offset or target is out of range must be neither followed nor dropped; they are
// written as plain numbers and restored as such.
TEST(Disassembler, DamagedRecordsAreWrittenFieldByField) {
    CompiledSetModel m = assemble_ok("SYSTEM_START:\nWAIT frames=1\nif n\nend\n");
    auto& b = m.bodies.at(0);
    b.instructions[0].args[0].offset = 0xFFFFFF00u;  // points far outside the expression data
    // The true end is 2, since WAIT is 0 and the if opens at 1.
    b.instructions[1].args[2].length = 99;           // a block end beyond the body
    DisassembledProject dis;
    std::string error;
    ASSERT_TRUE(disassemble_set(m, dis, error)) << error;
    const std::string& text = dis.scripts[0].second;
    // The form is length first, then offset: 4294967040 is 0xFFFFFF00. The length 4 comes from the
    // original constant 1, a letter, two length bytes and one byte of data.
    EXPECT_NE(text.find("frames:i=<4, 4294967040>"), std::string::npos) << text;
    EXPECT_NE(text.find("end=99"), std::string::npos) << text;
    std::map<std::string, std::string> sources(dis.scripts.begin(), dis.scripts.end());
    CompiledSetModel again;
    std::vector<AsmDiagnostic> d;
    ASSERT_TRUE(assemble_project(asm_input_from_memory(dis.project_text, sources), again, d));
    // The records come back as they were; the bytecode no record points at
    // any more is lost, and the disassembler says so.
    const auto& b2 = again.bodies.at(0);
    EXPECT_EQ(b2.instructions[0].args[0].offset, 0xFFFFFF00u);
    EXPECT_EQ(b2.instructions[0].args[0].length, 4u);
    EXPECT_EQ(b2.instructions[1].args[2].length, 99u);
    // One warning for the lost expression bytes, naming the body file they belonged to.
    ASSERT_EQ(dis.warnings.size(), 1u);
    EXPECT_NE(dis.warnings[0].find("qzt00000.qbn"), std::string::npos);
}

}  // namespace
}  // namespace qz
