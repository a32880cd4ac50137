#include "script/scheduler.h"

#include <algorithm>
#include <vector>

#include "base/json_writer.h"
#include "base/report.h"
#include "base/runtime_state.h"
#include "base/sjis.h"
#include "base/state_dump.h"
#include "platform/platform.h"
#include "script/command_table.h"
#include "script/loader.h"
#include "script/script_set.h"
#include "script/system_variables.h"

namespace qz {

namespace {

SchedulerHooks g_hooks;
// Nodes unlinked from the task tree whose memory is released at the start
// of the next frame, when no pass or handler can still be looking at them.
std::vector<NamedNode*> g_removed;

void free_task_payload(NamedNode* n) {
    delete static_cast<Task*>(n->payload);
    n->payload = nullptr;
}

// Marks every task of a subtree as removed.
void mark_removed(NamedNode* node) {
    std::vector<NamedNode*> stack{node};
    while (!stack.empty()) {
        NamedNode* n = stack.back();
        stack.pop_back();
        if (Task* t = task_of(n)) t->removed = 1;
        for (NamedNode* c = n->first_child; c; c = c->next_sibling) stack.push_back(c);
    }
}

CommandHandler handler_at(ScriptBody& body, int table, int32_t n) {
    auto& t = body.handler_tables[table];
    if (n >= 0 && static_cast<size_t>(n) < t.size() && t[n]) return t[n];
    // A body built without a pause table falls back to the command table's
    // binding; an empty entry is an invalid command.
    if (table == 0) return handler_at(body, 1, n);
    if (n >= 0 && static_cast<size_t>(n) < body.opcodes.size()) return command_handler(body.opcodes[n]);
    return invalid_command_handler;
}

int handler_table_index() {
    const SchedulerState& st = scheduler_state();
    return (st.keep_running_inactive || st.paused == 0) ? 1 : 0;
}

// Runs the current task's instructions until one yields.
void run_task(Task& task) {
    SchedulerState& st = scheduler_state();
    RuntimeState& rs = runtime_state();
    st.yield_flag = 0;
    if (rs.quit_requested.load()) return;
    // A task that was never pointed at a body (SYSTEM before the script set
    // is loaded) has nothing to run.
    if (!task.body) return;
    for (;;) {
        ScriptBody* body = task.body;
        if (!body->dispatch.empty() && (st.keep_running_inactive || st.paused == 0) && !rs.debug_mode) {
            // A run of instructions with fast paths over the cached form:
            // the handler table cannot change while only fast paths run (it
            // is chosen by the pause state, which only handlers and the
            // frame's input step change), so it is checked once per run.
            // A body with a cached form is loaded.
            const DispatchEntry* dispatch = body->dispatch.data();
            const uint32_t count = body->instruction_count;
            for (;;) {
                const int32_t k = task.pc;
                if (static_cast<uint32_t>(k) >= count) break;
                const DispatchEntry& d = dispatch[k];
                if (!d.fast) break;
                task.pc = k + 1;
                st.current_pc = k;
                const uint8_t yield = static_cast<uint8_t>(d.fast(d.decoded));
                if (yield != 0 || rs.quit_requested.load(std::memory_order_relaxed)) {
                    st.yield_flag = yield;
                    return;
                }
                if (task.body != body) break;
            }
            if (task.body != body) continue;
        }
        const int32_t n = task.pc;
        if (!body->loaded || n < 0 || static_cast<uint32_t>(n) >= body->instruction_count) {
            // Running off the end of a body, or into a body that could not
            // be loaded, would read outside the instruction tables.
            report_error(kErrInstructionOutOfRange, true, {static_cast<int>(task.script_no), n});
            st.yield_flag = 0xFF;
            return;
        }
        task.pc = n + 1;
        st.current_pc = n;
        uint8_t yield;
        const int table = handler_table_index();
        if (table == 1 && !body->dispatch.empty()) {
            const DispatchEntry& d = body->dispatch[static_cast<size_t>(n)];
            yield = static_cast<uint8_t>(d.fast ? d.fast(d.decoded) : d.handler());
        } else {
            yield = static_cast<uint8_t>(handler_at(*body, table, n)());
        }
        st.yield_flag = yield;
        if (rs.debug_mode) {
            ++st.debug_instruction_counter;
            if (st.debug_instruction_counter % 1024 == 0) corner_check();
        }
        if (rs.quit_requested.load()) return;
        if (yield != 0) return;
    }
}

// Writes the task tree for the state dump.
void write_tasks(JsonWriter& w, const NamedNode* folder) {
    for (const NamedNode* c = folder->first_child; c; c = c->next_sibling) {
        w.begin_object();
        w.key("path");
        w.value_sjis(node_path(c));
        w.member("key", static_cast<long long>(c->order_key));
        w.member("group", c->kind == kGroupKind);
        if (const Task* t = task_of(c)) {
            w.member("enable_a", static_cast<int>(t->enable_a));
            w.member("enable_b", static_cast<int>(t->enable_b));
            w.member("main", t->is_main_task != 0);
            w.member("pc", t->pc);
            w.member("script_no", static_cast<int>(t->script_no));
            w.member("wait_frames", t->wait_frames);
            w.member("wake_time", static_cast<unsigned>(t->wake_time));
            w.member("text_wait", t->text_wait != 0);
            w.member("block_depth", static_cast<int>(t->block_depth));
            w.member("call_depth", static_cast<int>(t->call_depth));
            w.member("loop_depth", static_cast<int>(t->loop_depth));
            w.member("last_pass", static_cast<unsigned long long>(t->last_pass));
        }
        if (c->first_child) {
            w.key("children");
            w.begin_array();
            write_tasks(w, c);
            w.end_array();
        }
        w.end_object();
    }
}

void write_task_section(JsonWriter& w) {
    const RuntimeState& rs = runtime_state();
    const SchedulerState& st = scheduler_state();
    w.begin_object();
    w.member("frame_counter", static_cast<unsigned long long>(rs.frame_counter));
    w.member("scheduler_pass_counter", static_cast<unsigned long long>(rs.scheduler_pass_counter));
    w.member("paused", st.paused != 0);
    w.key("tasks");
    w.begin_array();
    if (st.task_root) write_tasks(w, st.task_root);
    w.end_array();
    w.end_object();
}

}  // namespace

constinit SchedulerState g_scheduler_state;

SchedulerHooks& scheduler_hooks() { return g_hooks; }

// The default clock is the one the script timers and system variables read,
// so that a pause measured here shifts the timers by the right amount.
uint32_t scheduler_clock_ms() { return g_hooks.clock_ms ? g_hooks.clock_ms() : millisecond_clock(); }

namespace {

std::pair<int, int> cursor_position() {
    if (g_hooks.cursor_pos) return g_hooks.cursor_pos();
    const Point p = platform().cursor_screen_position();
    return {p.x, p.y};
}

std::pair<int, int> screen_size() {
    if (g_hooks.screen_size) return g_hooks.screen_size();
    const DisplayInfo d = platform().primary_display();
    return {d.width, d.height};
}

bool main_window_active() {
    if (g_hooks.main_window_active) return g_hooks.main_window_active();
    Platform& p = platform();
    return p.main_window() == 0 || p.is_main_window_active();
}

bool ask_yes_no(std::string_view text, std::string_view caption) {
    if (g_hooks.ask_yes_no) return g_hooks.ask_yes_no(text, caption);
    return platform().message_box(caption, text, StandardButtons::YesNo, MessageBoxIcon::Information) == kAnswerYes;
}

bool pump_messages() {
    if (g_hooks.pump_messages) return g_hooks.pump_messages();
    Event e;
    bool keep_running = true;
    while (platform().poll_event(e))
        if (e.type == EventType::Quit || e.type == EventType::CloseRequested) keep_running = false;
    return keep_running;
}

void sleep_ms(uint32_t ms) {
    if (g_hooks.sleep_ms)
        g_hooks.sleep_ms(ms);
    else
        platform().clock().sleep_ms(ms);
}

}  // namespace

// ---- Task tree ----------------------------------------------------------

NamedNode* create_task_tree() {
    destroy_task_tree();
    SchedulerState& st = scheduler_state();
    NamedNode* root = new_root_node();
    root->kind = kGroupKind;
    root->payload = new Task;
    st.task_root = root;
    NamedNode* system = create_task_node("SYSTEM", kSystemTaskKey);
    task_of(system)->is_main_task = 1;

    set_system_task_pointer([](const LabelRecord& label, ScriptBody*) {
        NamedNode* node = find_node(scheduler_state().task_root, "SYSTEM", kFindLeaf);
        Task* t = task_of(node);
        if (!t) return false;
        return point_task_at(*t, label.script_no, static_cast<int32_t>(label.instruction), label.block_depth,
                             label.loop_depth) == 0;
    });
    register_state_section("tasks", write_task_section);
    return system;
}

void destroy_task_tree() {
    SchedulerState& st = scheduler_state();
    release_removed_tasks();
    if (st.task_root) free_subtree(st.task_root, free_task_payload);
    st.task_root = nullptr;
    st.current_task = nullptr;
    st.current_node = nullptr;
}

NamedNode* create_task_node(std::string_view path, int64_t key, uint8_t kind) {
    SchedulerState& st = scheduler_state();
    if (!st.task_root) return nullptr;
    NamedNode* node = create_leaf_node(st.task_root, path, kind == kGroupKind, key);
    if (!node) return nullptr;
    node->kind = kind;
    node->payload = new Task;
    return node;
}

void remove_task_node(NamedNode* node) {
    if (!node || !node->parent) return;
    SchedulerState& st = scheduler_state();
    if (node == st.task_root) return;
    mark_removed(node);
    unlink_node(node);
    g_removed.push_back(node);
}

void release_removed_tasks() {
    SchedulerState& st = scheduler_state();
    for (NamedNode* n : g_removed) {
        // The current task may be one of them; forget it first.
        for (NamedNode* c = st.current_node; c; c = c->parent) {
            if (c == n) {
                st.current_node = nullptr;
                st.current_task = nullptr;
                break;
            }
        }
        n->parent = nullptr;
        free_subtree(n, free_task_payload);
    }
    g_removed.clear();
}

int point_task_at(Task& task, uint16_t script_no, int32_t pc, int block_depth, int loop_depth) {
    // A label's depths come from the compiled label table; 64 or more would
    // index past the stacks.
    auto nesting = [](size_t opcode, const char* fallback) {
        const auto& cmds = script_set().commands;
        const std::string name = opcode < cmds.size() && !cmds[opcode].name.empty() ? cmds[opcode].name : fallback;
        report_error_at(kErrNesting, true, {name, name, 64});
        return -1;
    };
    if (block_depth < 0 || block_depth >= kMaxBlockDepth) return nesting(45, "BLOCK_BEGIN");
    if (loop_depth < 0 || loop_depth >= kMaxLoopDepth) return nesting(56, "LOOP");
    ScriptBody* body = loaded_script_body(script_no);
    if (!body) {
        if (load_script_body(script_no) < 1) return -1;
        body = loaded_script_body(script_no);
        if (!body) return -1;
    }
    task.body = body;
    task.script_no = script_no;
    task.pc = pc;
    task.block_depth = static_cast<int8_t>(block_depth);
    task.loop_depth = static_cast<int8_t>(loop_depth);
    return 0;
}

// ---- Passes -------------------------------------------------------------

int run_scheduler_pass(NamedNode* node) {
    if (!node) return 0;
    SchedulerState& st = scheduler_state();
    RuntimeState& rs = runtime_state();
    const Task* own = task_of(node);
    // The i-th child is found again for every i, so that the pass tolerates
    // changes of the list made by the instructions it runs. While the list
    // is unchanged the previous sibling of the last child visited is that
    // same node, which keeps a pass over many tasks linear.
    NamedNode* cursor = nullptr;
    uint64_t cursor_version = 0;
    for (int32_t i = node->child_count; i >= 1; --i) {
        // A group removed by one of its own tasks is not walked further.
        if (own && own->removed) break;
        NamedNode* child;
        if (cursor && cursor_version == node->list_version)
            child = cursor->prev_sibling;
        else
            child = nth_child(node, i);
        cursor = child;
        cursor_version = node->list_version;
        if (!child) continue;
        Task* t = task_of(child);
        if (!t || t->removed) continue;
        if (!t->enable_a || !t->enable_b) continue;
        if (child->kind == kGroupKind) {
            run_scheduler_pass(child);
            continue;
        }
        st.current_task = t;
        st.current_node = child;
        if (t->last_pass == rs.scheduler_pass_counter) continue;
        t->last_pass = rs.scheduler_pass_counter;
        if (t->text_wait) {
            if (g_hooks.text_wait)
                g_hooks.text_wait(*t);
            else
                t->text_wait = 0;
        }
        if (t->text_wait) continue;
        if (t->wait_frames != 0) --t->wait_frames;
        if (t->wake_time != 0) {
            // Compared as a signed distance, so that a wait that spans the
            // wrap of the 32-bit clock does not end at once.
            const uint32_t now = scheduler_clock_ms();
            if (static_cast<int32_t>(now - t->wake_time) >= 0) t->wake_time = 0;
        }
        if (t->wait_frames != 0 || t->wake_time != 0) continue;
        run_task(*t);
    }
    return 0;
}

int run_frame_passes() {
    SchedulerState& st = scheduler_state();
    RuntimeState& rs = runtime_state();
    release_removed_tasks();
    do {
        rs.further_pass_requested = 0;
        ++rs.scheduler_pass_counter;
        if (run_scheduler_pass(st.task_root) != 0 || rs.quit_requested.load()) {
            request_quit_flag();
            return 1;
        }
    } while (rs.further_pass_requested);
    return 0;
}

// ---- Pause when inactive ------------------------------------------------

void update_pause_state() {
    SchedulerState& st = scheduler_state();
    if (st.keep_running_inactive) {
        st.paused = 0;
        return;
    }
    const bool active = main_window_active();
    if (!active && st.paused == 0) {
        st.paused = 1;
        st.pause_start = scheduler_clock_ms();
    } else if (active && st.paused == 1) {
        const uint32_t d = scheduler_clock_ms() - st.pause_start;
        for (int i = 0; i < 4; ++i) {
            if (!st.timer_running[i]) continue;
            if (g_hooks.shift_timer)
                g_hooks.shift_timer(i, d);
            else
                shift_script_timer(i, d);
        }
        st.paused = 0;
        st.pause_start = 0;
    }
}

int pause_wrapper() {
    SchedulerState& st = scheduler_state();
    RuntimeState& rs = runtime_state();
    while (st.paused == 1) {
        update_pause_state();
        if (!pump_messages()) rs.running.store(false);
        if (!rs.running.load() || rs.quit_requested.load()) return 1;
        if (st.paused != 1) break;
        sleep_ms(10);
    }
    Task* t = st.current_task;
    if (!t || !t->body) return invalid_command_handler();
    // Table 1 directly: the pause is over, and table 0 would lead back here.
    return handler_at(*t->body, 1, st.current_pc)();
}

void corner_check() {
    SchedulerState& st = scheduler_state();
    auto [x, y] = cursor_position();
    auto [w, h] = screen_size();
    if (x <= 8 && y <= 8)
        st.corner_flags |= 1;
    else if (x <= 8 && y >= h - 9)
        st.corner_flags |= 2;
    else if (x >= w - 9 && y <= 8)
        st.corner_flags |= 4;
    else if (x >= w - 9 && y >= h - 9)
        st.corner_flags |= 8;
    if (st.corner_flags == 15) {
        st.corner_flags = 0;
        // The question is kept in UTF-8 here and handed on in Shift-JIS,
        // as all text inside the runtime is.
        static const std::string kText = utf8_to_cp932(
            "マウスによる画面四隅への移動を検出しました。\n\n強制的に終了します。よろしいですか？");
        static const std::string kCaption = utf8_to_cp932("[デバッグ機能]");
        if (ask_yes_no(kText, kCaption)) request_quit_flag();
    }
}

// ---- Saved task position -------------------------------------------------

namespace {

void put_hex(std::string& out, uint64_t value, int letters) {
    for (int i = letters - 1; i >= 0; --i) out.push_back(static_cast<char>('a' + ((value >> (4 * i)) & 0xF)));
}

// Bounded reader of the letter-hex text; any malformed field fails it.
struct HexReader {
    std::string_view text;
    size_t pos = 0;
    bool ok = true;

    uint64_t get(int letters) {
        if (!ok || text.size() - pos < static_cast<size_t>(letters)) {
            ok = false;
            return 0;
        }
        uint64_t v = 0;
        for (int i = 0; i < letters; ++i) {
            char c = text[pos++];
            if (c < 'a' || c > 'p') {
                ok = false;
                return 0;
            }
            v = (v << 4) | static_cast<uint64_t>(c - 'a');
        }
        return v;
    }
};

constexpr char kPositionHeader[8] = {1, 2, 3, 4, 5, 6, 7, 8};
constexpr size_t kMaxSavedNameBytes = 262;

}  // namespace

std::string write_task_position(const Task& task) {
    std::string out(kPositionHeader, 8);
    const int bd = std::clamp<int>(task.block_depth, 0, kMaxBlockDepth - 1);
    put_hex(out, static_cast<uint8_t>(bd), 2);
    for (int i = 0; i < bd; ++i) {
        const BlockEntry& e = task.block_stack[i];
        put_hex(out, e.loop_depth, 2);
        put_hex(out, static_cast<uint32_t>(e.head), 8);
        put_hex(out, static_cast<uint32_t>(e.end), 8);
    }
    const int cd = std::clamp<int>(task.call_depth, 0, kMaxCallDepth - 1);
    put_hex(out, static_cast<uint8_t>(cd), 2);
    for (int i = 0; i < cd; ++i) {
        CallFrame empty;
        const CallFrame& f = task.call_frames[i] ? *task.call_frames[i] : empty;
        put_hex(out, f.caller_block_depth, 2);
        put_hex(out, f.caller_loop_depth, 2);
        put_hex(out, static_cast<uint32_t>(f.return_index), 8);
        out.append("aaaa");
        put_hex(out, f.return_script, 4);
    }
    const int ld = std::clamp<int>(task.loop_depth, 0, kMaxLoopDepth - 1);
    put_hex(out, static_cast<uint8_t>(ld), 2);
    for (int i = 0; i < ld; ++i) {
        const LoopEntry& e = task.loop_stack[i];
        put_hex(out, e.block_depth, 2);
        put_hex(out, static_cast<uint32_t>(e.body), 8);
        put_hex(out, static_cast<uint32_t>(e.end), 8);
        put_hex(out, static_cast<uint32_t>(e.iteration), 8);
        put_hex(out, static_cast<uint32_t>(e.count), 8);
    }
    put_hex(out, task.saved_field, 8);
    put_hex(out, static_cast<uint32_t>(task.pc), 8);
    const std::string name = script_name_of(task.script_no);
    put_hex(out, static_cast<uint32_t>(name.size()), 8);
    out.append(name);
    return out;
}

int restore_task_position(Task& task, std::string_view text, std::string_view command_name) {
    if (text.size() < 8 || text.substr(0, 8) != std::string_view(kPositionHeader, 8)) {
        report_error(kErrSavedHeader, true);
        return -1;
    }
    HexReader r{text, 8};
    // Everything is read into temporaries first, so that a malformed text
    // changes nothing.
    std::array<BlockEntry, kMaxBlockDepth> blocks{};
    struct FramePart {
        uint8_t block_depth, loop_depth;
        int32_t return_index;
        uint16_t return_script;
    };
    std::array<FramePart, kMaxCallDepth> frames{};
    std::array<LoopEntry, kMaxLoopDepth> loops{};

    // Depths of 64 or more (or negative as signed bytes) would index past
    // the stacks: they make the text malformed.
    const uint64_t bd = r.get(2);
    if (bd >= static_cast<uint64_t>(kMaxBlockDepth)) r.ok = false;
    for (uint64_t i = 0; r.ok && i < bd; ++i) {
        blocks[i].loop_depth = static_cast<uint8_t>(r.get(2));
        blocks[i].head = static_cast<int32_t>(static_cast<uint32_t>(r.get(8)));
        blocks[i].end = static_cast<int32_t>(static_cast<uint32_t>(r.get(8)));
    }
    const uint64_t cd = r.get(2);
    if (cd >= static_cast<uint64_t>(kMaxCallDepth)) r.ok = false;
    for (uint64_t i = 0; r.ok && i < cd; ++i) {
        frames[i].block_depth = static_cast<uint8_t>(r.get(2));
        frames[i].loop_depth = static_cast<uint8_t>(r.get(2));
        frames[i].return_index = static_cast<int32_t>(static_cast<uint32_t>(r.get(8)));
        r.get(4);
        frames[i].return_script = static_cast<uint16_t>(r.get(4));
    }
    const uint64_t ld = r.get(2);
    if (ld >= static_cast<uint64_t>(kMaxLoopDepth)) r.ok = false;
    for (uint64_t i = 0; r.ok && i < ld; ++i) {
        loops[i].block_depth = static_cast<uint8_t>(r.get(2));
        loops[i].body = static_cast<int32_t>(static_cast<uint32_t>(r.get(8)));
        loops[i].end = static_cast<int32_t>(static_cast<uint32_t>(r.get(8)));
        loops[i].iteration = static_cast<int32_t>(static_cast<uint32_t>(r.get(8)));
        loops[i].count = static_cast<int32_t>(static_cast<uint32_t>(r.get(8)));
    }
    const uint32_t saved_field = static_cast<uint32_t>(r.get(8));
    const int32_t pc = static_cast<int32_t>(static_cast<uint32_t>(r.get(8)));
    const uint64_t name_length = r.get(8);
    if (!r.ok) {
        report_error(kErrSavedHeader, true);
        return -1;
    }
    const size_t available = text.size() - r.pos;
    std::string_view name = text.substr(r.pos, std::min<uint64_t>({name_length, available, kMaxSavedNameBytes}));

    // The script is found by name; the record's number is the script
    // number the task then runs (it equals the record's index in every list
    // the compiler writes).
    const auto& scripts = script_set().scripts;
    int script_no = -1;
    const std::string wanted = to_lower_ascii_copy(name);
    for (const ScriptListEntry& e : scripts) {
        if (e.number <= 0xFFFF && to_lower_ascii_copy(e.name) == wanted) {
            script_no = static_cast<int>(e.number);
            break;
        }
    }
    if (script_no < 0) {
        report_error(kErrUnknownScriptName, true, {command_name, text});
        return -1;
    }
    ScriptBody* body = loaded_script_body(static_cast<uint32_t>(script_no));
    if (!body) {
        if (load_script_body(static_cast<uint32_t>(script_no)) < 1) return -1;
        body = loaded_script_body(static_cast<uint32_t>(script_no));
        if (!body) return -1;
    }

    task.block_depth = static_cast<int8_t>(bd);
    for (uint64_t i = 0; i < bd; ++i) task.block_stack[i] = blocks[i];
    task.call_depth = static_cast<int8_t>(cd);
    for (uint64_t i = 0; i < cd; ++i) {
        CallFrame& f = task.frame(static_cast<int>(i));
        f.caller_block_depth = frames[i].block_depth;
        f.caller_loop_depth = frames[i].loop_depth;
        f.return_index = frames[i].return_index;
        f.return_script = frames[i].return_script;
    }
    task.loop_depth = static_cast<int8_t>(ld);
    for (uint64_t i = 0; i < ld; ++i) task.loop_stack[i] = loops[i];
    task.saved_field = saved_field;
    task.pc = pc;
    task.script_no = static_cast<uint16_t>(script_no);
    task.body = body;
    return 0;
}

std::string script_name_of(uint32_t script_no) {
    const auto& scripts = script_set().scripts;
    if (script_no < scripts.size() && scripts[script_no].number == script_no) return scripts[script_no].name;
    for (const ScriptListEntry& e : scripts)
        if (e.number == script_no) return e.name;
    return std::string();
}

std::string task_tree_json() {
    JsonWriter w(2);
    write_task_section(w);
    return w.str();
}

}  // namespace qz
