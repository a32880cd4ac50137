// The command catalog: every assigned opcode with the argument ids its
// command reads, and the command list written from it.
#include <gtest/gtest.h>

#include <set>

#include "asm/command_catalog.h"
#include "format/qbn_reader.h"
#include "format/qbn_writer.h"

namespace qz {
namespace {

// The assigned opcodes of the command table, listed independently of the catalog.
const std::set<int> kAssigned = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 21, 22,
                                 23, 24, 25, 26, 27, 28, 29, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54,
                                 55, 56, 57, 58, 59, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74,
                                 75, 76, 77, 78, 79, 80, 81, 82, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94,
                                 95, 96, 97, 98, 99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110};

// Compares the catalog with the separate list above in both directions, so a command added to or
// removed from just one of them is noticed.
TEST(CommandCatalog, HoldsExactlyTheAssignedOpcodes) {
    // Guards the list itself: a number typed twice would vanish in the set and lower the count.
    // The numbers 0 to 110 are 111 in all, and 17 to 20, 30 to 42, 60 and 83 are left out, which
    // gives 111 - 19 = 92.
    ASSERT_EQ(kAssigned.size(), 92u);
    std::set<int> seen;
    // A false second from insert means the opcode was there already. The cast makes gtest print a
    // number instead of a character.
    for (const auto& c : command_catalog()) EXPECT_TRUE(seen.insert(c.opcode).second) << int(c.opcode);
    EXPECT_EQ(seen, kAssigned);
    // Walks all values an opcode byte can have, so the lookup must return null for the gaps and
    // for everything above 110.
    for (int op = 0; op < 256; ++op) EXPECT_EQ(find_catalog_command(op) != nullptr, kAssigned.count(op) > 0) << op;
}

// Commands have two names: asm_name, which sources use and which must be unique, and name, which
// several commands may share. Argument names need to be unique only within their command.
TEST(CommandCatalog, NamesAreUniqueAndFindable) {
    std::set<std::string> names;
    for (const auto& c : command_catalog()) {
        EXPECT_TRUE(names.insert(c.asm_name).second) << c.asm_name;
        // Compares addresses, so the lookup must return the catalog's own entry and not a copy or
        // another command of the same name.
        EXPECT_EQ(find_catalog_command(c.asm_name), &c);
        std::set<std::string> args;
        for (const auto& a : c.args) EXPECT_TRUE(args.insert(a.name).second) << c.asm_name << "." << a.name;
        // 255 is the largest count that fits in one byte.
        EXPECT_LE(c.args.size(), 255u);
    }
    // The shared names of the no-op commands find the control-flow ones.
    EXPECT_EQ(find_catalog_command("NOP")->opcode, 9);
    EXPECT_EQ(find_catalog_command("CHECKED_NOP")->opcode, 7);
    // Looking up by number and by name differ here: opcode 67 carries this name, but the name
    // leads to opcode 7.
    EXPECT_EQ(find_catalog_command(67)->name, "CHECKED_NOP");
}

struct IdCase {
    const char* command;
    const char* arg;
    int id;
    uint8_t kind;
};

// Checks ids at the edges of each run, where a slip by one shows. CALL has its label at 0, numbers
// at 1 to 16, floats from 17 and texts from 33 to 48; RETURN lacks the label, so its runs begin at
// 0 and 16 and its last text is 47.
TEST(CommandCatalog, ArgumentIdsFollowTheCommands) {
    const IdCase cases[] = {
        {"CALL", "label", 0, kArgText},      {"CALL", "i1", 1, kArgNumber},     {"CALL", "i16", 16, kArgNumber},
        {"CALL", "f1", 17, kArgRaw},         {"CALL", "t1", 33, kArgText},      {"CALL", "t16", 48, kArgText},
        {"RETURN", "i1", 0, kArgNumber},     {"RETURN", "f1", 16, kArgRaw},     {"RETURN", "t16", 47, kArgText},
        {"BLOCK_BEGIN", "else", 1, kArgRaw}, {"BLOCK_BEGIN", "end", 2, kArgRaw}, {"LOOP", "end", 1, kArgRaw},
        {"ELSE_IF", "else", 1, kArgRaw},     {"TASK", "label", 34, kArgText},   {"TASK", "position", 35, kArgText},
        {"TASK", "further_pass", 37, kArgNumber}, {"TASK", "f10", 23, kArgNumber},
        {"LAYER_SET", "file", 33, kArgText}, {"LAYER_SET", "user2", 44, kArgNumber},
        {"LAYER_GET", "result", 30, kArgNumber}, {"LAYER_DRAW", "gpu_capture", 69, kArgNumber},
        {"LAYER_DRAW", "text", 11, kArgText}, {"SOUND_GET", "result", 23, kArgNumber},
        {"SET_COMMAND_OPTIONS", "op1", 2, kArgNumber}, {"SET_COMMAND_OPTIONS", "op119", 120, kArgNumber},
        {"VARIABLE_OPS", "reinit_text4", 28, kArgNumber}, {"VARIABLE_INFO", "find_float", 16, kArgRaw},
        {"MATH", "x", 1, kArgRaw},           {"MATH", "crc32", 21, kArgNumber}, {"DECLARE_INT_ARRAY", "var", 0, kArgRaw},
        {"DECLARE_TEXT_ARRAY", "value", 1, kArgText}, {"WINDOW", "sizing_border", 25, kArgNumber},
        {"MESSAGE_BOX", "icon", 19, kArgNumber}, {"TEXT_STYLE_GET", "result", 18, kArgNumber},
        {"SAVE", "text4", 16, kArgNumber},   {"FILE_OPERATION", "preload_sound", 16, kArgNumber},
        {"EMOTE", "variables", 23, kArgText}, {"MESSAGE_TEXT", "text", 0, kArgRaw},
    };
    for (const auto& c : cases) {
        const CatalogCommand* cmd = find_catalog_command(c.command);
        // Ends the test on an unknown command, as the next lines go through the pointer.
        ASSERT_NE(cmd, nullptr) << c.command;
        EXPECT_EQ(cmd->find_argument(c.arg), c.id) << c.command << "." << c.arg;
        // An id is also the position in args. The kind is read only after the id has matched, so a
        // wrong or absent argument is reported once and does not lead to an index outside the
        // list.
        if (cmd->find_argument(c.arg) == c.id) {
            EXPECT_EQ(cmd->args[size_t(c.id)].kind, c.kind) << c.command << "." << c.arg;
        }
    }
    // Position 1 is the else argument; the mark tells that its value is an instruction index and
    // not an expression.
    EXPECT_TRUE(find_catalog_command("BLOCK_BEGIN")->args[1].is_jump_target);
    // An unused argument still takes up its slot. Removing it would move the later ones, such as
    // label at 34, down by one.
    EXPECT_TRUE(find_catalog_command("TASK")->args[30].unused);
    // Chosen ranges are marked as such.
    const CatalogCommand* window = find_catalog_command("WINDOW");
    EXPECT_EQ(window->args[0].range_code, 5);
    EXPECT_TRUE(window->args[0].range_chosen);
}

// The layer commands' declarations, slot by slot: which ids are texts,
// which are not read, where the result goes. None has a range code: the
// commands clamp what they store (opacity to 0..256, the blend mode to its
// low byte, ...), and a range check would refuse values they accept.
TEST(CommandCatalog, LayerCommandSlots) {
    // The sets list the exceptions: an id missing from texts must be a number, and one missing
    // from unused must be read. A target of -1 stands for a command without a result, since it
    // equals no id.
    struct Layout {
        const char* command;
        size_t count;
        std::set<int> texts, unused;
        int target;
    };
    const Layout layouts[] = {
        {"LAYER_SET", 45, {0, 30, 33, 34, 35, 38}, {9, 10, 36, 42}, -1},
        {"LAYER_GET", 33, {0}, {8}, 30},
        {"LAYER_DELETE", 2, {0}, {}, -1},
    };
    for (const Layout& l : layouts) {
        const CatalogCommand* c = find_catalog_command(l.command);
        ASSERT_NE(c, nullptr) << l.command;
        // The count must match before the slots are walked: 45 means ids 0 to 44, which agrees
        // with user2 being 44 in the id table above.
        ASSERT_EQ(c->args.size(), l.count) << l.command;
        for (size_t id = 0; id < c->args.size(); ++id) {
            const CatalogArgument& a = c->args[id];
            EXPECT_EQ(a.kind, l.texts.count(int(id)) ? kArgText : kArgNumber) << l.command << " " << id;
            EXPECT_EQ(a.unused, l.unused.count(int(id)) > 0) << l.command << " " << id;
            EXPECT_EQ(a.is_target, int(id) == l.target) << l.command << " " << id;
            EXPECT_EQ(a.range_code, 0) << l.command << " " << id;
        }
    }
    // The loop above checks kinds and flags by position, which would not notice two number
    // arguments with swapped names. These pairs tie names to their positions.
    const CatalogCommand* set = find_catalog_command("LAYER_SET");
    const std::pair<const char*, int> named[] = {
        {"number", 1},        {"opacity", 3},        {"order", 6},       {"texture_slot", 11}, {"capture", 13},
        {"x_fine", 15},       {"rotation_z", 21},    {"char_param", 27}, {"tone_color", 28},   {"keep_buffer", 32},
        {"share", 34},        {"mask", 35},          {"rule_progress", 37}, {"rule_number", 39}, {"rule_softness", 40},
        {"blend", 41},        {"user1", 43},
    };
    for (const auto& [name, id] : named) EXPECT_EQ(set->find_argument(name), id) << name;
    const CatalogCommand* get = find_catalog_command("LAYER_GET");
    EXPECT_EQ(get->find_argument("rule_layer"), 10);
    EXPECT_EQ(get->find_argument("color_at"), 26);
    EXPECT_EQ(get->find_argument("bounds"), 27);
    EXPECT_EQ(get->find_argument("px"), 31);
    EXPECT_EQ(get->find_argument("py"), 32);
    // Another bearer of the shared name: opcode 0 has it as well as 7 and 67.
    EXPECT_EQ(find_catalog_command(0)->name, "CHECKED_NOP");
}

// Writes the declarations to bytes, reads them back and compares them with the catalog, so a
// mistake in either the conversion or the file format shows up here.
TEST(CommandCatalog, CommandListRoundTripsAndDeclaresEveryCommand) {
    CommandListModel m;
    m.commands = catalog_command_decls();
    m.errno_texts = catalog_errno_texts();
    const auto bytes = write_command_list(m);
    CommandListModel back;
    ASSERT_TRUE(read_command_list(bytes, back));
    // The list is dense: one entry for each number from 0 to 110, made of the 92 assigned commands
    // and 19 fillers. This is what allows an opcode to be used as an index below.
    ASSERT_EQ(back.commands.size(), 111u);
    for (const auto& c : command_catalog()) {
        const CommandDecl& d = back.commands[c.opcode];
        // The stored name is the one that may be shared, not asm_name.
        EXPECT_EQ(d.name, c.name);
        ASSERT_EQ(d.args.size(), c.args.size()) << c.name;
        for (size_t i = 0; i < d.args.size(); ++i) {
            EXPECT_EQ(d.args[i].kind, c.args[i].kind);
            EXPECT_EQ(d.args[i].range_code, c.args[i].range_code);
        }
    }
    // A gap is filled with a numbered placeholder without arguments, so the entries after it keep
    // their positions.
    EXPECT_EQ(back.commands[60].name, "RESERVED_60");
    EXPECT_TRUE(back.commands[60].args.empty());
    // The texts are indexed by the errno value; 2 is ENOENT.
    EXPECT_EQ(back.errno_texts[2], "No such file or directory");
}

}  // namespace
}  // namespace qz
