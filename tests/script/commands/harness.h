// A small in-memory script body for running command handlers directly: each
// instruction is an opcode with argument records whose bytecode comes from
// ExprBuilder. The handlers read the current task, its body and the
// current instruction exactly as they do under the scheduler.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/report.h"
#include "base/runtime_state.h"
#include "asm/command_catalog.h"
#include "script/evaluator.h"
#include "format/qbn_writer.h"
#include "script/script_set.h"
#include "script/task.h"
#include "script/variables.h"

namespace qz::test {

// One argument of an instruction before run() packs it. The bytecode stays in its own vector here;
// run() moves all of them into one shared buffer.
struct Arg {
    uint8_t id = 0;
    std::vector<uint8_t> code;
    uint8_t eval_type = 1;
    uint8_t op = 0;
};

inline std::vector<uint8_t> num(int64_t v) { return ExprBuilder().push_int(v).take(); }
inline std::vector<uint8_t> flt(double v) { return ExprBuilder().push_float(v).take(); }
inline std::vector<uint8_t> txt(const std::string& s) { return ExprBuilder().push_text(s).take(); }
inline std::vector<uint8_t> var(uint16_t n) { return ExprBuilder().push_var(n).take(); }
inline std::vector<uint8_t> target(uint16_t n) { return ExprBuilder().target_var(n).take(); }
// The subscripts are pushed in the order given between begin_element and end_element, so
// elem(1003, {1, 2}) names the element with first subscript 1 and second subscript 2.
inline std::vector<uint8_t> elem(uint16_t n, std::vector<int64_t> subs) {
    ExprBuilder b;
    b.begin_element(n);
    for (int64_t s : subs) b.push_int(s);
    b.end_element();
    return b.take();
}

// The constructor puts the addresses of task_ and body_ where the handlers look for them. A copy
// would leave those pointers on the original, and a second harness would take over the global
// state of the first.
class Harness {
public:
    explicit Harness(int32_t variables = 2000) {
        script_set().commands = catalog_command_decls();
        // This resets the global store, so variables must be made after the harness; their numbers
        // are expected to stay below the count given here.
        variable_store().reset(variables);
        set_variable_access(&variable_store());
        body_.loaded = true;
        task_.body = &body_;
        scheduler_state().current_task = &task_;
        scheduler_state().current_pc = 0;
        clear_default_reports();
        set_error_reporter(nullptr);
        runtime_state().quit_requested.store(false);
    }
    ~Harness() {
        scheduler_state().current_task = nullptr;
        runtime_state().quit_requested.store(false);
    }

    // Makes the body hold exactly one instruction and runs `handler` on it.
    int run(uint8_t opcode, const std::vector<Arg>& args, int (*handler)(), int line = 1) {
        body_.instruction_count = 1;
        body_.opcodes = {opcode};
        body_.param_counts = {0};
        // The count is kept in one byte, so an instruction can carry at most 255 arguments.
        body_.arg_counts = {static_cast<uint8_t>(args.size())};
        body_.arg_first = {0};
        // arg_first is 0 on each run, so arguments left from an earlier call would be read in
        // place of the new ones.
        body_.args.clear();
        body_.expr_data.clear();
        body_.lines = {line};
        for (const Arg& a : args) {
            ArgumentRecord r;
            r.id = a.id;
            r.eval_type = a.eval_type;
            r.op = a.op;
            // The offset is taken before the code is appended. Two arguments of 5 and 3 bytes get
            // offsets 0 and 5, and the buffer ends with 8 bytes.
            r.offset = static_cast<uint32_t>(body_.expr_data.size());
            r.length = static_cast<uint32_t>(a.code.size());
            body_.expr_data.insert(body_.expr_data.end(), a.code.begin(), a.code.end());
            body_.args.push_back(r);
        }
        scheduler_state().current_pc = 0;
        return handler();
    }

    // Error numbers reported since the last call.
    std::vector<int> errors() {
        // Reading also empties the list, so a second call in a row returns nothing and each check
        // sees just the errors since the one before.
        std::vector<int> out;
        for (const ErrorReport& r : default_reports()) out.push_back(r.number);
        clear_default_reports();
        return out;
    }

    Task& task() { return task_; }
    ScriptBody& body() { return body_; }

private:
    Task task_;
    ScriptBody body_;
};

// Empty dims asks for a variable without dimensions. The start value goes into the InitialValue
// field that fits the type: i here, f and text in the two functions below.
inline void make_int(int32_t n, std::vector<int64_t> dims = {}, int64_t init = 0) {
    InitialValue v;
    v.i = init;
    variable_store().create(n, VarType::Int, dims, v);
}
inline void make_float(int32_t n, std::vector<int64_t> dims = {}, double init = 0) {
    InitialValue v;
    v.f = init;
    variable_store().create(n, VarType::Float, dims, v);
}
inline void make_text(int32_t n, std::vector<int64_t> dims = {}, const std::string& init = "") {
    InitialValue v;
    v.text = init;
    variable_store().create(n, VarType::Text, dims, v);
}

}  // namespace qz::test
