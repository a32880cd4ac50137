// Feeds hostile input to two places that take it from outside: a saved task
// position (it comes from save data) restored into a task that then runs a
// body of block, loop and call commands from wherever the position points,
// and a path resolved and created in a named tree. First byte: 0 = position,
// anything else = path.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/named_tree.h"
#include "base/report.h"
#include "base/runtime_state.h"
#include "script/command_table.h"
#include "shell/opcode_table.h"
#include "script/commands/flow_commands.h"
#include "script/scheduler.h"
#include "script/script_set.h"

namespace {

using namespace qz;

std::unique_ptr<ScriptBody> make_body() {
    auto body = std::make_unique<ScriptBody>();
    const uint8_t ops[] = {kOpBlockEnd,  kOpLoopEnd,   kOpReturn,      kOpBlockContinue, kOpLoopBreak,
                           kOpBlockSkipToEnd, kOpElseIf, kOpLoopContinue, kOpBlockBreak,  9};
    for (uint8_t op : ops) {
        body->opcodes.push_back(op);
        body->param_counts.push_back(0);
        body->arg_counts.push_back(0);
        body->arg_first.push_back(0);
        body->lines.push_back(1);
        body->handler_tables[0].push_back(pause_wrapper);
        body->handler_tables[1].push_back(command_handler(op));
    }
    body->instruction_count = static_cast<uint32_t>(body->opcodes.size());
    body->loaded = true;
    return body;
}

bool set_up() {
    set_error_reporter([](const ErrorReport&) {});
    fill_command_table();
    ScriptSet& set = script_set();
    for (int k = 0; k < 2; ++k) {
        ScriptListEntry e;
        e.number = static_cast<uint32_t>(k);
        e.name = k == 0 ? "main.qzs" : "sub\\sub.qzs";
        set.scripts.push_back(e);
        set.bodies.push_back(make_body());
    }
    create_task_tree();
    return true;
}

NamedNode* g_tree = nullptr;
int g_path_inputs = 0;

void fuzz_position(std::string_view text) {
    NamedNode* node = create_task_node("t", 1);
    if (!node) return;
    Task& t = *task_of(node);
    if (restore_task_position(t, text, "TASK") == 0) {
        // A restored task runs from wherever its text points.
        for (int i = 0; i < 3; ++i) run_frame_passes();
    }
    // The task may have ended itself (and been released by a later frame).
    if (find_node(scheduler_state().task_root, "t", kFindLeaf) == node) remove_task_node(node);
    release_removed_tasks();
    runtime_state().quit_requested.store(false);
}

void fuzz_path(std::string_view data) {
    // A fresh tree now and then keeps memory flat however deep paths nest.
    if (!g_tree || ++g_path_inputs % 1000 == 0) {
        free_subtree(g_tree);
        g_tree = new_root_node();
    }
    size_t cut = data.find('\0');
    std::string_view name = data.substr(0, cut);
    std::string_view current = cut == std::string_view::npos ? std::string_view() : data.substr(cut + 1);
    std::string path;
    const int r = resolve_path(path, name, current, (data.size() & 1) != 0);
    if (r < 0) return;
    if (r == 1) {
        create_folder_path(g_tree, path, static_cast<int64_t>(data.size()));
    } else if (!find_node(g_tree, path, kFindLeaf)) {
        create_leaf_node(g_tree, path, false, static_cast<int64_t>(data.size()));
    }
    find_node(g_tree, path, kFindEither);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = set_up();
    (void)ready;
    if (size == 0) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] == 0)
        fuzz_position(rest);
    else
        fuzz_path(rest);
    return 0;
}
