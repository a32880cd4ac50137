// Builds script bodies in memory for the scheduler and command tests: a
// script set with named scripts, instructions with argument records and
// expression bytecode, and handler tables bound like the loader binds them.
#pragma once
#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/report.h"
#include "base/runtime_state.h"
#include "script/command_table.h"
#include "shell/opcode_table.h"
#include "script/loader.h"
#include "format/qbn_writer.h"
#include "script/scheduler.h"
#include "script/script_set.h"
#include "script/variables.h"

namespace qz::testing_support {

struct Arg {
    uint8_t id = 0;
    std::vector<uint8_t> code;  // expression bytecode
    uint8_t eval_type = 1;
    uint8_t op = 0;
    // When set, the record's length field holds this value instead of the
    // bytecode length (control-flow targets, resolved jumps).
    int64_t length_override = -1;
};

inline std::vector<uint8_t> int_expr(int64_t v) { return ExprBuilder().push_int(v).take(); }
inline std::vector<uint8_t> text_expr(std::string_view s) { return ExprBuilder().push_text(s).take(); }
// A record that only carries a target index in its length field.
inline Arg target(uint8_t id, int32_t index) { return Arg{id, {}, 1, 0, index}; }

class BodyBuilder {
public:
    // Adds one instruction; `handler` overrides the command table's binding.
    BodyBuilder& add(uint8_t opcode, std::initializer_list<Arg> args = {}, uint8_t params = 0,
                     CommandHandler handler = nullptr, int32_t line = 0) {
        body_->opcodes.push_back(opcode);
        body_->param_counts.push_back(params);
        body_->arg_counts.push_back(static_cast<uint8_t>(args.size()));
        body_->arg_first.push_back(static_cast<uint32_t>(body_->args.size()));
        for (const Arg& a : args) {
            ArgumentRecord r;
            r.id = a.id;
            r.eval_type = a.eval_type;
            r.op = a.op;
            r.offset = static_cast<uint32_t>(body_->expr_data.size());
            r.length = a.length_override >= 0 ? static_cast<uint32_t>(a.length_override)
                                              : static_cast<uint32_t>(a.code.size());
            body_->expr_data.insert(body_->expr_data.end(), a.code.begin(), a.code.end());
            body_->args.push_back(r);
        }
        body_->lines.push_back(line ? line : static_cast<int32_t>(body_->lines.size() + 1));
        handlers_.push_back(handler);
        return *this;
    }
    int32_t size() const { return static_cast<int32_t>(body_->opcodes.size()); }
    // Binds the tables and returns the body.
    std::unique_ptr<ScriptBody> build() {
        body_->instruction_count = static_cast<uint32_t>(body_->opcodes.size());
        body_->handler_tables[0].assign(body_->instruction_count, pause_wrapper);
        body_->handler_tables[1].clear();
        for (size_t k = 0; k < body_->opcodes.size(); ++k)
            body_->handler_tables[1].push_back(handlers_[k] ? handlers_[k] : command_handler(body_->opcodes[k]));
        body_->loaded = true;
        return std::move(body_);
    }

private:
    std::unique_ptr<ScriptBody> body_ = std::make_unique<ScriptBody>();
    std::vector<CommandHandler> handlers_;
};

// Resets the process-wide state the scheduler reads.
inline void reset_runtime() {
    RuntimeState& rs = runtime_state();
    rs.quit_requested.store(false);
    rs.running.store(true);
    rs.debug_mode = false;
    rs.relaunch_on_exit = false;
    rs.scheduler_pass_counter = 0;
    rs.frame_counter = 0;
    SchedulerState& st = scheduler_state();
    st.yield_flag = 0;
    rs.further_pass_requested = 0;
    st.paused = 0;
    st.pause_start = 0;
    st.keep_running_inactive = 1;
    st.timer_running = {1, 1, 1, 1};
    st.debug_instruction_counter = 0;
    st.corner_flags = 0;
    scheduler_hooks() = SchedulerHooks{};
    set_error_reporter(nullptr);
    clear_default_reports();
    fill_command_table();
    ScriptSet& set = script_set();
    set.scripts.clear();
    set.bodies.clear();
    set.labels.clear();
    set.bucket_starts.fill(0);
    set.commands.clear();
}

// Installs `bodies` as scripts 0..n-1 named "script<k>.txt".
inline void install_scripts(std::vector<std::unique_ptr<ScriptBody>> bodies) {
    ScriptSet& set = script_set();
    set.scripts.clear();
    set.bodies.clear();
    for (size_t k = 0; k < bodies.size(); ++k) {
        ScriptListEntry e;
        e.number = static_cast<uint32_t>(k);
        e.name = "script" + std::to_string(k) + ".txt";
        set.scripts.push_back(e);
        set.bodies.push_back(std::move(bodies[k]));
    }
}

inline void add_label(std::string name, uint16_t script_no, uint32_t instruction, uint8_t block_depth = 0,
                      uint8_t loop_depth = 0) {
    LabelRecord l;
    l.name = std::move(name);
    l.hash = murmur_hash2(l.name);
    l.script_no = script_no;
    l.instruction = instruction;
    l.block_depth = block_depth;
    l.loop_depth = loop_depth;
    script_set().labels.push_back(l);
}

inline std::vector<int> reported_numbers() {
    std::vector<int> out;
    for (const auto& r : default_reports()) out.push_back(r.number);
    return out;
}

// Serves the loader's file reads from `files` (kept by the caller for as
// long as the reader is installed); a name it lacks is "not found".
inline void use_memory_files(const std::map<std::string, std::vector<uint8_t>>& files) {
    set_script_file_reader([&files](std::string_view name, std::vector<uint8_t>& out) -> FileReadResult {
        auto it = files.find(std::string(name));
        if (it == files.end()) return {104060, std::string(name)};
        out = it->second;
        return {};
    });
}

// A whole compiled set run on the real loader, scheduler and commands, its
// files served from `files` (which a test fills before the set is loaded).
class MemorySetTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_runtime();
        reset_script_set();
        install_variable_store();
        use_memory_files(files);
        create_task_tree();
    }
    void TearDown() override {
        set_script_file_reader(nullptr);
        destroy_task_tree();
        reset_script_set();
        reset_runtime();
    }
    // Runs n frames, or fewer when the program ends.
    void frames(int n) {
        for (int i = 0; i < n && !runtime_state().quit_requested; ++i) {
            ++runtime_state().frame_counter;
            run_frame_passes();
        }
    }
    std::map<std::string, std::vector<uint8_t>> files;
};

}  // namespace qz::testing_support
