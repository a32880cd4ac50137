/*
 * Runs the script commands that steer a task or change the task tree. A handler finds its
 * instruction through current_pc, while the task's own pc already stands at the following
 * instruction, so a handler that leaves pc alone falls through. Returning 0 lets the task go on;
 * -1 ends its turn, after an error as well as for a wait or a removed task. Blocks, loops and
 * calls live on stacks inside the task: the opening command pushes an entry and the closing one
 * pops it, which is why a break lands on the closing command instead of after it.
 */
#include "script/commands/flow_commands.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "base/named_tree.h"
#include "base/report.h"
#include "base/runtime_state.h"
#include "script/arguments.h"
#include "script/evaluator.h"
#include "script/loader.h"
#include "script/scheduler.h"
#include "script/script_set.h"
#include "script/task.h"
#include "script/variables.h"

namespace qz {

namespace {

// The fast paths are offered as soon as the handlers exist.
const bool g_fast_paths_registered = (register_flow_fast_paths(), true);

// The name of a command for error messages: the compiled command list's
// name, or our own when the list does not have the opcode.
std::string command_name(int opcode) {
    const auto& cmds = script_set().commands;
    // The range test comes first because the compiled list may be shorter than the opcode, and an
    // empty name there falls through to the names below.
    if (opcode >= 0 && static_cast<size_t>(opcode) < cmds.size() && !cmds[opcode].name.empty())
        return cmds[opcode].name;
    switch (opcode) {
        case kOpElseIf: return "ELSE_IF";
        case kOpExitProgram: return "EXIT_PROGRAM";
        case kOpJump: return "JUMP";
        case kOpCall: return "CALL";
        case kOpBlockBegin: return "BLOCK_BEGIN";
        case kOpBlockSkipToEnd: return "BLOCK_SKIP_TO_END";
        case kOpBlockBreak: return "BLOCK_BREAK";
        case kOpBlockContinue: return "BLOCK_CONTINUE";
        case kOpBlockEnd: return "BLOCK_END";
        case kOpLoop: return "LOOP";
        case kOpLoopBreak: return "LOOP_BREAK";
        case kOpLoopContinue: return "LOOP_CONTINUE";
        case kOpLoopEnd: return "LOOP_END";
        case kOpReturn: return "RETURN";
        case kOpTask: return "TASK";
        case kOpTaskEnd: return "TASK_END";
        case kOpTaskInfo: return "TASK_INFO";
        case kOpWait: return "WAIT";
        default: return "opcode " + std::to_string(opcode);
    }
}

// 101600: a construct would nest 64 deep.
int nesting_error(int opcode) {
    const std::string name = command_name(opcode);
    report_error_at(kErrNesting, true, {name, name, 64});
    return -1;
}

// 101300: a closing command without its opening command.
int no_opening_error(int opcode, int opening) {
    const std::string name = command_name(opcode);
    report_error_at(kErrNoOpening, true, {name, name, command_name(opening)});
    return -1;
}

// Reports an instruction whose records are absent or point outside their tables. The -1 is meant
// to be returned straight from the handler, as with the two error helpers above.
int malformed(int opcode) {
    report_error_at(kErrMalformedInstruction, true, {command_name(opcode)});
    return -1;
}

// Dereferences current_task without a test, so a handler may use it only while a task is current.
Task& task() { return *scheduler_state().current_task; }

// The instruction being executed, with bounded access to its records.
struct Instruction {
    ScriptBody* body = nullptr;
    int32_t pc = 0;

    // Taken from current_pc and not from the task's pc, which has already moved on. The copy stays
    // on this instruction even after the handler has changed the task's pc or body.
    static Instruction current() {
        Instruction in;
        in.body = scheduler_state().current_task ? scheduler_state().current_task->body : nullptr;
        in.pc = scheduler_state().current_pc;
        return in;
    }
    bool valid() const {
        // The index must lie inside all three tables, since the accessors below read them without
        // further tests. The line table is not among them and is checked in line().
        return body && pc >= 0 && static_cast<size_t>(pc) < body->arg_counts.size() &&
               static_cast<size_t>(pc) < body->arg_first.size() && static_cast<size_t>(pc) < body->param_counts.size();
    }
    int record_count() const { return valid() ? body->arg_counts[pc] : 0; }
    int param_count() const { return valid() ? body->param_counts[pc] : 0; }
    // Record k of the instruction, or null when it has fewer records or
    // they would lie outside the argument section.
    const ArgumentRecord* record(int k) const {
        if (!valid() || k < 0 || k >= body->arg_counts[pc]) return nullptr;
        // Added as size_t so that a large first index plus k cannot overflow an int.
        size_t i = static_cast<size_t>(body->arg_first[pc]) + static_cast<size_t>(k);
        return i < body->args.size() ? &body->args[i] : nullptr;
    }
    // The bytecode a record points at, bounded by the expression data.
    bool code(const ArgumentRecord& r, const uint8_t*& p, size_t& n) const {
        const size_t size = body->expr_data.size();
        // Compared by subtraction because offset + length could wrap. With 100 bytes of data,
        // offset 90 and length 20, the test is 20 > 10 and the record is refused.
        if (r.offset > size || r.length > size - r.offset) return false;
        p = body->expr_data.data() + r.offset;
        n = r.length;
        return true;
    }
    // A record's bytecode evaluated as an integer with its own type.
    bool eval_int(const ArgumentRecord& r, int64_t& out) const {
        const uint8_t* p = nullptr;
        size_t n = 0;
        // False means only that the bytecode range is bad; out is then left untouched.
        if (!code(r, p, n)) return false;
        out = evaluator().as_int(p, n, r.eval_type);
        return true;
    }
    int32_t line() const {
        // 0 stands for an unknown line, and the test is separate from valid() because the line
        // table may be shorter than the others.
        return (body && pc >= 0 && static_cast<size_t>(pc) < body->lines.size()) ? body->lines[pc] : 0;
    }
};

// A numeric argument by id, with its default when not given.
int64_t arg_or(int id, int64_t fallback) {
    const ArgumentSlots& a = argument_slots();
    // Positions count from 1, so 0 is free to mean that the argument was not given. The record of
    // position p is therefore record p - 1.
    int p = a.position(id);
    return p ? a.arg_value[p] : fallback;
}

// The label of index `index`, or null after a reported error.
const LabelRecord* label_at(int index, int opcode) {
    const auto& labels = script_set().labels;
    if (index < 0 || static_cast<size_t>(index) >= labels.size()) {
        malformed(opcode);
        return nullptr;
    }
    return &labels[static_cast<size_t>(index)];
}

// Looks a label up by name; 108180 with the name when it is unknown.
const LabelRecord* label_named(const std::string& name, int opcode) {
    int index = find_label(name);
    if (index < 0) {
        report_error_at(kErrUnknownLabel, true, {name});
        return nullptr;
    }
    return label_at(index, opcode);
}

// Makes sure the body of `script_no` is loaded; null after a reported error.
ScriptBody* body_for(uint16_t script_no) {
    ScriptBody* body = loaded_script_body(script_no);
    if (body) return body;
    // A result below 1 is a failed load. The body is looked up again afterwards and may still be
    // null, so callers test the result.
    if (load_script_body(script_no) < 1) return nullptr;
    return loaded_script_body(script_no);
}

// Transfers control to (script, pc), loading the body when the script
// changes. -1 when the body cannot be loaded (reported by the loader).
int transfer(Task& t, uint16_t script_no, int32_t pc) {
    // The body is found before any field of the task changes, so a failed load leaves the task
    // where it was. A move inside the same script skips the lookup. Block, loop and call depths
    // are the caller's business.
    if (script_no != t.script_no || !t.body) {
        ScriptBody* body = body_for(script_no);
        if (!body) return -1;
        t.body = body;
        t.script_no = script_no;
    }
    t.pc = pc;
    return 0;
}

// Applies an assignment operator of a priority argument to a key. Wrapping
// arithmetic: a script's huge values must not be undefined behaviour.
int64_t apply_priority(int64_t base, uint8_t op, int64_t value) {
    // Unsigned arithmetic wraps by definition, where signed overflow would be undefined.
    auto wrap = [](uint64_t v) { return static_cast<int64_t>(v); };
    int64_t key;
    switch (op) {
        case 1: key = wrap(static_cast<uint64_t>(base) + static_cast<uint64_t>(value)); break;
        case 2: key = wrap(static_cast<uint64_t>(base) - static_cast<uint64_t>(value)); break;
        case 3: key = wrap(static_cast<uint64_t>(base) * static_cast<uint64_t>(value)); break;
        case 4:
            // Both cases would trap or be undefined in a signed division: a zero divisor, and
            // INT64_MIN / -1, whose result does not fit. The key then stays as it was.
            if (value == 0 || (base == INT64_MIN && value == -1))
                key = base;
            else
                key = base / value;
            break;
        default: key = value; break;
    }
    // Subtraction, multiplication and division cannot take a key below 1: base 5 minus 8 gives -3,
    // which becomes 1. Plain assignment and addition are not limited, so base 5 plus -8 stays -3.
    if ((op == 2 || op == 3 || op == 4) && key <= 0) key = 1;
    return key;
}

// Resolves a task path argument against the task root. Returns the result
// of resolve_path (1 folder, 0 leaf) or -1 after a reported error.
int resolve_task_path(const std::string& text, std::string& out, int opcode) {
    int r = resolve_path(out, text, "", false);
    if (r < 0) return -1;
    // An empty result names the task root itself, which is not a task a command may address.
    if (out.empty()) {
        report_error_at(kErrBadTaskPath, true, {command_name(opcode), text});
        return -1;
    }
    return r;
}

// True when `node` lies in the subtree of `top`.
bool inside(const NamedNode* node, const NamedNode* top) {
    // The walk starts at the node itself, so a node counts as inside its own subtree.
    for (const NamedNode* n = node; n; n = n->parent)
        if (n == top) return true;
    return false;
}

}  // namespace

// ---- Jumps, calls and returns -------------------------------------------

int JUMP() {
    Instruction in = Instruction::current();
    Task& t = task();
    const ArgumentRecord* r = in.record(0);
    if (!r) return malformed(kOpJump);
    const LabelRecord* label = nullptr;
    // The length field has two uses. From kResolvedJumpFlag upwards it carries a label index, the
    // flag plus the index; below that it is the length of the bytecode that yields the label's
    // name.
    if (r->length >= kResolvedJumpFlag) {
        label = label_at(static_cast<int>(r->length - kResolvedJumpFlag), kOpJump);
    } else {
        const uint8_t* p = nullptr;
        size_t n = 0;
        if (!in.code(*r, p, n)) return malformed(kOpJump);
        label = label_named(evaluator().as_text(p, n, 3), kOpJump);
    }
    if (!label) return -1;
    // A label's depths are relative to its own routine, so inside a call the depths the caller had
    // at its CALL are added. A label one block deep, in a routine called from two blocks deep,
    // gives a block depth of 3.
    int block = label->block_depth;
    int loop = label->loop_depth;
    if (t.call_depth > 0) {
        const CallFrame& f = t.frame(t.call_depth - 1);
        block += f.caller_block_depth;
        loop += f.caller_loop_depth;
    }
    if (block > kMaxBlockDepth - 1) return nesting_error(kOpBlockBegin);
    if (loop > kMaxLoopDepth - 1) return nesting_error(kOpLoop);
    // The depths are written after the transfer, so a body that cannot be loaded leaves them as
    // they were.
    if (transfer(t, label->script_no, static_cast<int32_t>(label->instruction)) != 0) return -1;
    t.block_depth = static_cast<int8_t>(block);
    t.loop_depth = static_cast<int8_t>(loop);
    return 0;
}

// Passes the parameters into the next frame, notes the way back in the current one and enters the
// routine. What can fail is tested before the frames are written, so an error leaves no half-made
// call.
int CALL() {
    if (fetch_arguments_for_call(kOpCall) != 0) return -1;
    Instruction in = Instruction::current();
    Task& t = task();
    const ArgumentSlots& a = argument_slots();
    // The callee uses frame call_depth + 1, which must itself be a valid level.
    if (t.call_depth + 1 >= kMaxCallDepth) return nesting_error(kOpCall);
    const int count = in.param_count();
    if (count > kCallValues) {
        report_error_at(kErrParameterCount, true, {command_name(kOpCall), count});
        return -1;
    }

    // The label: a load-time index in the 16-bit field of the id-0 record,
    // else its text looked up now.
    const int lp = a.position(0);
    // The position counts from 1 and record() from 0.
    const ArgumentRecord* lr = lp ? in.record(lp - 1) : nullptr;
    if (!lr) return malformed(kOpCall);
    // The low byte lies in eval_type and the high byte in op: 5 and 1 give 5 + 256 = 261. Zero
    // means that no index was stored, so the label is found by its text.
    const int resolved = lr->eval_type | (lr->op << 8);
    const LabelRecord* label = resolved ? label_at(resolved, kOpCall) : label_named(a.arg_text[lp], kOpCall);
    if (!label) return -1;
    // Loading happens here, before any frame changes, so that the transfer at the end finds the
    // body already loaded.
    if (!body_for(label->script_no)) return -1;

    // The next frame is filled while call_depth still names the caller's level, so the float
    // expressions evaluated below run before the task switches to the new frame.
    CallFrame& callee = t.frame(t.call_depth + 1);
    callee.in_count = static_cast<uint8_t>(count);
    // With the label as the sole record there is nothing to pass, and the value arrays keep what
    // they held; in_count has been set all the same.
    if (in.record_count() != 1) {
        for (int i = 1; i <= count; ++i) {
            const int k = i - 1;
            int p;
            // A parameter's id tells its type: 1 to 16 integer, 17 to 32 float, 33 to 48 text.
            // Parameter 3 is looked for as 3, then 19, then 35. If none is there, all three values
            // are cleared and in_given tells the routine that it was omitted.
            if ((p = a.position(i)) != 0) {
                callee.in_int[k] = a.arg_value[p];
                callee.in_given[k] = 1;
            } else if ((p = a.position(16 + i)) != 0) {
                const ArgumentRecord* r = in.record(p - 1);
                const uint8_t* code = nullptr;
                size_t n = 0;
                // A float is evaluated from its own bytecode instead of being taken from
                // arg_value, and becomes 0.0 when that bytecode lies outside the expression data.
                callee.in_float[k] = (r && in.code(*r, code, n)) ? evaluator().as_float(code, n, r->eval_type) : 0.0;
                callee.in_given[k] = 1;
            } else if ((p = a.position(32 + i)) != 0) {
                callee.in_text[k] = a.arg_text[p];
                callee.in_given[k] = 1;
            } else {
                callee.in_int[k] = 0;
                callee.in_float[k] = 0.0;
                callee.in_text[k].clear();
                callee.in_given[k] = 0;
            }
        }
    }
    // The way back is kept in the frame of the calling level, where RETURN finds it at call_depth
    // - 1. The saved depths are what JUMP adds to a label's own, and call_line serves TASK_INFO.
    CallFrame& caller = t.frame(t.call_depth);
    caller.return_index = scheduler_state().current_pc + 1;
    caller.return_script = t.script_no;
    caller.call_line = in.line();
    caller.caller_block_depth = static_cast<uint8_t>(t.block_depth);
    caller.caller_loop_depth = static_cast<uint8_t>(t.loop_depth);
    t.call_depth = static_cast<int8_t>(t.call_depth + 1);
    return transfer(t, label->script_no, static_cast<int32_t>(label->instruction));
}

// Hands the result values to the caller's frame and goes back to the instruction after the CALL.
// Block and loop depths are carried over as the routine left them, so a routine should have closed
// its own blocks and loops by now.
int RETURN() {
    if (fetch_arguments(kOpReturn) != 0) return -1;
    Instruction in = Instruction::current();
    Task& t = task();
    const ArgumentSlots& a = argument_slots();
    // There is no call to return from. For the main task that is an error; another task simply
    // ends here, and its node is removed from the tree.
    if (t.call_depth <= 0) {
        if (t.is_main_task) return no_opening_error(kOpReturn, kOpCall);
        remove_task_node(scheduler_state().current_node);
        return -1;
    }
    const int count = in.param_count();
    if (count > kCallValues) {
        report_error_at(kErrParameterCount, true, {command_name(kOpReturn), count});
        return -1;
    }
    CallFrame& caller = t.frame(t.call_depth - 1);
    // The caller's body is secured before the results are written or the depth changes, so a
    // failed load leaves the call in place.
    if (!body_for(caller.return_script)) return -1;
    caller.out_count = static_cast<uint8_t>(count);
    if (in.record_count() > 0) {
        for (int i = 1; i <= count; ++i) {
            const int k = i - 1;
            int p;
            // Result ids start at 0, one lower than the parameter ids of CALL: 0 to 15 integer, 16
            // to 31 float, 32 to 47 text. Result 3 is therefore looked for as 2, 18 and 34.
            if ((p = a.position(i - 1)) != 0) {
                caller.out_int[k] = a.arg_value[p];
                caller.out_given[k] = 1;
            } else if ((p = a.position(15 + i)) != 0) {
                const ArgumentRecord* r = in.record(p - 1);
                const uint8_t* code = nullptr;
                size_t n = 0;
                caller.out_float[k] = (r && in.code(*r, code, n)) ? evaluator().as_float(code, n, r->eval_type) : 0.0;
                caller.out_given[k] = 1;
            } else if ((p = a.position(31 + i)) != 0) {
                caller.out_text[k] = a.arg_text[p];
                caller.out_given[k] = 1;
            } else {
                caller.out_int[k] = 0;
                caller.out_float[k] = 0.0;
                caller.out_text[k].clear();
                caller.out_given[k] = 0;
            }
        }
    }
    // Lowered only now, because the float results above are evaluated while the routine's own
    // frame is still the current one.
    t.call_depth = static_cast<int8_t>(t.call_depth - 1);
    return transfer(t, caller.return_script, caller.return_index);
}

// ---- Conditional blocks ---------------------------------------------------

int BLOCK_BEGIN() {
    // The three records are the condition, the else target and the end target; the last two carry
    // an instruction index in their length field. An else target of 0 means that there is none.
    Instruction in = Instruction::current();
    Task& t = task();
    const ArgumentRecord* cond = in.record(0);
    const ArgumentRecord* else_r = in.record(1);
    const ArgumentRecord* end_r = in.record(2);
    if (!cond || !else_r || !end_r) return malformed(kOpBlockBegin);
    // Checked before the entry is written, so the stack never holds more
    // than 63 entries.
    if (t.block_depth + 1 >= kMaxBlockDepth) return nesting_error(kOpBlockBegin);
    // The entry serves the commands that follow: head is where BLOCK_CONTINUE goes, end is where a
    // break or skip goes, and loop_depth lets both drop loops opened inside the block.
    BlockEntry& e = t.block_stack[static_cast<size_t>(t.block_depth)];
    e.loop_depth = static_cast<uint8_t>(t.loop_depth);
    e.head = in.pc;
    e.end = static_cast<int32_t>(end_r->length);
    t.block_depth = static_cast<int8_t>(t.block_depth + 1);
    int64_t value = 0;
    if (!in.eval_int(*cond, value)) return malformed(kOpBlockBegin);
    // The block stays open even when the condition is false, because BLOCK_END will pop it. With
    // an else at 15 and the end at 20, a false condition goes to 15; without an else it goes to
    // 20.
    if (value == 0) t.pc = else_r->length ? static_cast<int32_t>(else_r->length) : e.end;
    return 0;
}

// Continues a block that BLOCK_BEGIN has opened. It pushes no entry of its own, so a chain of
// elifs is closed by a single BLOCK_END.
int ELSE_IF() {
    Instruction in = Instruction::current();
    Task& t = task();
    if (t.block_depth <= 0) return no_opening_error(kOpElseIf, kOpBlockBegin);
    const ArgumentRecord* cond = in.record(0);
    // Without records this is a plain else, and its branch simply follows.
    if (!cond) return 0;
    int64_t value = 0;
    if (!in.eval_int(*cond, value)) return malformed(kOpElseIf);
    if (value == 0) {
        const ArgumentRecord* else_r = in.record(1);
        if (else_r && else_r->length)
            t.pc = static_cast<int32_t>(else_r->length);
        else
            t.pc = t.block_stack[static_cast<size_t>(t.block_depth - 1)].end;
    }
    return 0;
}

// Leaves the rest of the innermost block by going to its BLOCK_END, which then pops the entry. The
// depth must therefore not change here.
int BLOCK_SKIP_TO_END() {
    if (fetch_arguments(kOpBlockSkipToEnd) != 0) return -1;
    Task& t = task();
    if (t.block_depth <= 0) return no_opening_error(kOpElseIf, kOpBlockBegin);
    t.pc = t.block_stack[static_cast<size_t>(t.block_depth - 1)].end;
    return 0;
}

// Ends the nth block counted from the innermost, 1 when no count is given. A count of 0 or less
// does nothing.
int BLOCK_BREAK() {
    if (fetch_arguments(kOpBlockBreak) != 0) return -1;
    Task& t = task();
    const int64_t n = arg_or(0, 1);
    if (n <= 0) return 0;
    if (n >= t.block_depth + 1) return no_opening_error(kOpBlockBreak, kOpBlockBegin);
    // The target block stays open because its own BLOCK_END closes it. From depth 3 a break of 2
    // sets depth 2 and uses entry 1; BLOCK_END then brings the depth to 1.
    t.block_depth = static_cast<int8_t>(t.block_depth - n + 1);
    const BlockEntry& e = t.block_stack[static_cast<size_t>(t.block_depth - 1)];
    t.pc = e.end;
    // Loops started inside the block are dropped, as their LOOP_END will not be reached. The limit
    // keeps the depth within the loop stack.
    t.loop_depth = static_cast<int8_t>(std::min<int>(e.loop_depth, kMaxLoopDepth - 1));
    return 0;
}

// Goes back to the BLOCK_BEGIN of the nth block, which evaluates its condition again. This is what
// turns a conditional block into a while loop.
int BLOCK_CONTINUE() {
    if (fetch_arguments(kOpBlockContinue) != 0) return -1;
    Task& t = task();
    const int64_t n = arg_or(0, 1);
    if (n <= 0) return 0;
    if (n > t.block_depth) return no_opening_error(kOpBlockContinue, kOpBlockBegin);
    const BlockEntry& e = t.block_stack[static_cast<size_t>(t.block_depth - n)];
    t.pc = e.head;
    t.loop_depth = static_cast<int8_t>(std::min<int>(e.loop_depth, kMaxLoopDepth - 1));
    // Unlike a break, this closes the target block as well, since its BLOCK_BEGIN is about to push
    // it again. From depth 3 a continue of 1 goes on with depth 2 and comes back to 3 at the head.
    t.block_depth = static_cast<int8_t>(t.block_depth - n);
    return 0;
}

// Closes the innermost block on every way out of it: falling through, a false condition without an
// else, a skip or a break.
int BLOCK_END() {
    if (fetch_arguments(kOpBlockEnd) != 0) return -1;
    Task& t = task();
    if (t.block_depth <= 0) return no_opening_error(kOpBlockEnd, kOpBlockBegin);
    t.block_depth = static_cast<int8_t>(t.block_depth - 1);
    t.block_stack[static_cast<size_t>(t.block_depth)].end = 0;
    return 0;
}

// ---- Counted loops --------------------------------------------------------

int LOOP() {
    if (fetch_arguments(kOpLoop) != 0) return -1;
    Instruction in = Instruction::current();
    Task& t = task();
    const ArgumentRecord* count_r = in.record(0);
    const ArgumentRecord* end_r = in.record(1);
    if (!count_r || !end_r) return malformed(kOpLoop);
    if (t.loop_depth + 1 >= kMaxLoopDepth) return nesting_error(kOpLoop);
    int64_t count = 0;
    // The count is evaluated once, on entry. Rounds restart at the instruction after this one, so
    // later changes to the variables in it have no effect.
    if (!in.eval_int(*count_r, count)) return malformed(kOpLoop);
    LoopEntry& e = t.loop_stack[static_cast<size_t>(t.loop_depth)];
    e.block_depth = static_cast<uint8_t>(t.block_depth);
    e.body = in.pc + 1;
    e.end = static_cast<int32_t>(end_r->length);
    e.iteration = 1;
    e.count = count;
    t.loop_depth = static_cast<int8_t>(t.loop_depth + 1);
    // For a count of 0 the entry is still pushed and control goes to LOOP_END, which finds
    // iteration 0 >= count 0 and pops it without a round.
    if (count == 0) {
        e.iteration = 0;
        e.count = 0;
        t.pc = e.end;
    }
    return 0;
}

// Decides between another round and leaving the loop. LOOP_BREAK and LOOP_CONTINUE both come
// through here as well.
int LOOP_END() {
    if (fetch_arguments(kOpLoopEnd) != 0) return -1;
    Task& t = task();
    if (t.loop_depth <= 0) {
        report_error_at(kErrLoopEnd, true, {command_name(kOpLoopEnd)});
        return -1;
    }
    LoopEntry& e = t.loop_stack[static_cast<size_t>(t.loop_depth - 1)];
    // Iteration starts at 1, so a count of 3 repeats at 1 and 2 and stops at 3, after three
    // rounds. A count of -1 repeats without limit; other negative counts stop after the first
    // round.
    if (e.count != -1 && e.iteration >= e.count) {
        t.loop_depth = static_cast<int8_t>(t.loop_depth - 1);
        e.iteration = 0;
        e.count = 0;
        e.body = 0;
        return 0;
    }
    ++e.iteration;
    t.pc = e.body;
    // The next round starts with the block depth the loop was entered with, which drops blocks
    // left open by a continue.
    t.block_depth = static_cast<int8_t>(std::min<int>(e.block_depth, kMaxBlockDepth - 1));
    return 0;
}

// Ends the nth loop counted from the innermost by sending control to its LOOP_END with nothing
// left to count.
int LOOP_BREAK() {
    if (fetch_arguments(kOpLoopBreak) != 0) return -1;
    Task& t = task();
    const int64_t n = arg_or(0, 1);
    if (n <= 0) return 0;
    if (n > t.loop_depth) return no_opening_error(kOpLoopBreak, kOpLoop);
    LoopEntry& e = t.loop_stack[static_cast<size_t>(t.loop_depth - n)];
    t.pc = e.end;
    t.block_depth = static_cast<int8_t>(std::min<int>(e.block_depth, kMaxBlockDepth - 1));
    // Iteration and count both 0 make LOOP_END take its leaving branch, even for an endless loop
    // whose count was -1.
    e.iteration = 0;
    e.count = 0;
    // The target loop stays on the stack for LOOP_END to pop. From depth 3 a break of 2 sets depth
    // 2, and LOOP_END brings it to 1.
    t.loop_depth = static_cast<int8_t>(t.loop_depth - n + 1);
    return 0;
}

// Goes to the LOOP_END of the nth loop with its counters untouched, so that command counts the
// round and decides whether another follows. Loops further inside are dropped by lowering the
// depth.
int LOOP_CONTINUE() {
    if (fetch_arguments(kOpLoopContinue) != 0) return -1;
    Task& t = task();
    const int64_t n = arg_or(0, 1);
    if (n <= 0) return 0;
    if (n > t.loop_depth) return no_opening_error(kOpLoopContinue, kOpLoop);
    t.loop_depth = static_cast<int8_t>(t.loop_depth - n + 1);
    const LoopEntry& e = t.loop_stack[static_cast<size_t>(t.loop_depth - 1)];
    t.pc = e.end;
    t.block_depth = static_cast<int8_t>(std::min<int>(e.block_depth, kMaxBlockDepth - 1));
    return 0;
}

// ---- Waits and the program exit --------------------------------------------

int WAIT() {
    if (fetch_arguments(kOpWait) != 0) return -1;
    Task& t = task();
    // A negative frame count would count down forever (the count only
    // stops at 0), so it is taken as no wait.
    const int64_t frames = arg_or(0, 0);
    // A positive frame count takes precedence, and the time in milliseconds is then not looked at.
    // The -1 ends the turn; pc already points past this command, so the task resumes after it.
    if (frames > 0) {
        t.wait_frames = static_cast<int32_t>(std::min<int64_t>(frames, INT32_MAX));
        return -1;
    }
    const int64_t ms = arg_or(1, 0);
    if (ms != 0) {
        // A negative time lies in the past: the task goes on at the next
        // pass. Waits are limited to what the clock comparison can tell.
        const int64_t span = std::clamp<int64_t>(ms, -INT32_MAX, INT32_MAX);
        // The sum is taken modulo 2^32, like the clock. A span of -5 becomes a large unsigned
        // number whose addition gives the clock minus 5.
        t.wake_time = scheduler_clock_ms() + static_cast<uint32_t>(span);
        // 0 means "no wake time"; a sum that wraps to it waits one more ms.
        if (t.wake_time == 0) t.wake_time = 1;
        return -1;
    }
    return 0;
}

// Asks for the end of the program without stopping the task itself. The relaunch setting changes
// only when the argument is given, so an earlier choice survives a plain exit.
int EXIT_PROGRAM() {
    if (fetch_arguments(kOpExitProgram) != 0) return -1;
    const ArgumentSlots& a = argument_slots();
    if (int p = a.position(0)) runtime_state().relaunch_on_exit = a.arg_value[p] != 0;
    request_quit_flag();
    return 0;
}

// ---- Tasks ------------------------------------------------------------------

int TASK() {
    if (fetch_arguments(kOpTask) != 0) return -1;
    SchedulerState& st = scheduler_state();
    const ArgumentSlots& a = argument_slots();
    NamedNode* root = st.task_root;
    if (!root) return malformed(kOpTask);

    NamedNode* node = nullptr;
    std::string path;
    int kind = 0;
    const std::string path_text = a.given(0) ? a.arg_text[a.position(0)] : std::string();
    // With a path the command addresses the task of that name, which may not exist yet; without
    // one it addresses the running task. The parent folder must already exist either way, as it is
    // not created here.
    if (a.given(0)) {
        kind = resolve_task_path(path_text, path, kOpTask);
        if (kind < 0) return -1;
        if (!find_parent_folder(path, root)) return -1;
        node = find_node(root, path, kind == 1 ? kFindFolder : kFindLeaf);
    } else {
        node = st.current_node;
    }

    const int pp = a.position(3);
    int64_t key = 1;
    if (pp) {
        // The operator works on the node's present key, or on 1 for a task still to be created. An
        // existing node moves at once; a new one receives the key when it is made.
        key = apply_priority(node ? node->order_key : 1, a.arg_operator[pp], a.arg_value[pp]);
        if (node) reorder_node(node, key);
    }

    const int lp = a.position(34);
    // Only a label can create a task, since a new task needs a place to start.
    if (!node && !lp) {
        report_error_at(kErrTaskNotFound, true, {command_name(kOpTask), path_text});
        return -1;
    }
    if (lp) {
        const LabelRecord* label = label_named(a.arg_text[lp], kOpTask);
        if (!label) return -1;
        // Label and body are both checked before the node is created, so a wrong name leaves no
        // empty task in the tree.
        if (!body_for(label->script_no)) return -1;
        if (!node) {
            node = create_task_node(path, key, kind == 1 ? kGroupKind : 0);
            if (!node) return -1;
        }
        Task* t = task_of(node);
        if (!t) return malformed(kOpTask);
        t->pc = static_cast<int32_t>(label->instruction);
        t->script_no = label->script_no;
        t->body = loaded_script_body(label->script_no);
        t->local_int.fill(0);
        t->local_float.fill(0.0);
        for (auto& s : t->local_text) s.clear();
        // The first ten locals can be given start values: ids 4 to 13 fill the integers and 14 to
        // 23 the floats. The others stay cleared.
        for (int i = 0; i < 10; ++i) {
            if (int p = a.position(4 + i)) t->local_int[static_cast<size_t>(i)] = a.arg_value[p];
            if (int p = a.position(14 + i)) t->local_float[static_cast<size_t>(i)] = static_cast<double>(a.arg_value[p]);
        }
    }
    Task* t = task_of(node);
    if (!t) return malformed(kOpTask);
    if (int p = a.position(1)) t->enable_a = static_cast<uint8_t>(a.arg_value[p]);
    if (int p = a.position(2)) t->enable_b = static_cast<uint8_t>(a.arg_value[p]);
    // Comes after the label, so a restored position has the last word over the label's start.
    if (int p = a.position(35)) {
        if (restore_task_position(*t, a.arg_text[p], command_name(kOpTask)) != 0) return -1;
    }
    // The presence of this argument is what counts; its value is not read.
    if (a.given(37)) {
        runtime_state().further_pass_requested = 1;
        if (pp) reorder_node(node, apply_priority(node->order_key, a.arg_operator[pp], a.arg_value[pp]));
    }
    return 0;
}

// Removes the named task or group, or the running task when no path is given. The main task, the
// leaf SYSTEM under the root, is protected in both forms.
int TASK_END() {
    if (fetch_arguments(kOpTaskEnd) != 0) return -1;
    SchedulerState& st = scheduler_state();
    const ArgumentSlots& a = argument_slots();
    NamedNode* current = st.current_node;
    if (int p = a.position(0)) {
        std::string path;
        const int kind = resolve_task_path(a.arg_text[p], path, kOpTaskEnd);
        if (kind < 0) return -1;
        if (path == "SYSTEM") {
            report_error_at(kErrRemoveSystem, true, {command_name(kOpTaskEnd)});
            return -1;
        }
        if (!find_parent_folder(path, st.task_root)) return -1;
        NamedNode* node = find_node(st.task_root, path, kind == 1 ? kFindFolder : kFindLeaf);
        if (!node) {
            report_error_at(kErrTaskNotFound, true, {command_name(kOpTaskEnd), a.arg_text[p]});
            return -1;
        }
        // The main task can only sit directly under the root, but a group
        // holding it must not take it away either.
        const Task* main = task_of(find_node(st.task_root, "SYSTEM", kFindLeaf));
        if (main && main->removed == 0) {
            NamedNode* sys = find_node(st.task_root, "SYSTEM", kFindLeaf);
            // Catches a group that contains the main task, which the comparison of the path above
            // cannot see.
            if (inside(sys, node)) {
                report_error_at(kErrRemoveSystem, true, {command_name(kOpTaskEnd)});
                return -1;
            }
        }
        // Both answers are worked out before the removal, while the nodes can still be read.
        const bool same_name = current && current->name == node->name;
        const bool ends_current = current && inside(current, node);
        remove_task_node(node);
        // The running task must give up its turn when it lay in the removed subtree. It also does
        // so when it merely has the same name as the removed node.
        return (same_name || ends_current) ? -1 : 0;
    }
    Task* t = st.current_task;
    if (!current || !t) return malformed(kOpTaskEnd);
    if (t->is_main_task) {
        report_error_at(kErrRemoveSystem, true, {command_name(kOpTaskEnd)});
        return -1;
    }
    // Nothing of the task is touched after this call, and -1 keeps it from running on.
    remove_task_node(current);
    return -1;
}

// Stores one property of a task in the variable given as argument 1, and does nothing without it.
// The property is chosen by which further argument is present; they are tested in order and the
// first one wins.
int TASK_INFO() {
    if (fetch_arguments(kOpTaskInfo) != 0) return -1;
    SchedulerState& st = scheduler_state();
    const ArgumentSlots& a = argument_slots();
    const int rp = a.position(1);
    if (!rp) return 0;
    const int32_t var = a.arg_var[rp];
    const int64_t element = a.arg_element[rp];
    VariableStore& vars = variable_store();
    const VarType type = vars.type(var);

    auto store_number = [&](int64_t v) {
        return vars.store_int(var, element, v) == StoreResult::Failed ? -1 : 0;
    };
    auto store_text = [&](const std::string& s) {
        return vars.store_text(var, element, s) == StoreResult::Failed ? -1 : 0;
    };

    NamedNode* node = st.current_node;
    bool is_current = true;
    if (int p = a.position(0)) {
        std::string path;
        const int kind = resolve_task_path(a.arg_text[p], path, kOpTaskInfo);
        if (kind < 0) return -1;
        // A missing parent folder counts as a missing task, not as an error, so scripts can ask
        // whether a task exists.
        node = find_parent_folder(path, st.task_root) ? find_node(st.task_root, path, kind == 1 ? kFindFolder : kFindLeaf)
                                                      : nullptr;
        is_current = node == st.current_node;
        if (!node) {
            // The answer for a missing task is empty text, 0.0 or 0, according to the variable's
            // type.
            if (type == VarType::Text) return store_text("");
            if (type == VarType::Float) return vars.store_float(var, element, 0.0) == StoreResult::Failed ? -1 : 0;
            return store_number(0);
        }
    }
    Task* t = task_of(node);
    if (!t) return malformed(kOpTaskInfo);

    auto script_name = [](uint16_t n) { return script_name_of(n); };
    auto line_at = [](const Task& task, int32_t pc) -> int64_t {
        const ScriptBody* b = task.body;
        if (!b || pc < 0 || static_cast<size_t>(pc) >= b->lines.size()) return 0;
        return b->lines[static_cast<size_t>(pc)];
    };
    // Frame 0 was filled by the first call the task made, so it records the script and line at the
    // task's outermost level. Null means that the task is not inside a call.
    const CallFrame* outer = (t->call_depth > 0 && t->call_frames[0]) ? t->call_frames[0].get() : nullptr;

    // Reached only for a task that was found, so 1 answers the question whether it exists; the
    // missing case has stored its value above.
    if (a.given(2)) return store_number(1);
    if (a.given(3)) return store_number(t->enable_a);
    if (a.given(4)) return store_number(t->enable_b);
    if (a.given(5)) return store_number(node->order_key);
    if (a.given(6)) return store_text(script_name(t->script_no));
    // The outermost script, where id 6 gives the one running now. Ids 10 and 7 are the same pair
    // as numbers.
    if (a.given(9)) return store_text(script_name(outer ? outer->return_script : t->script_no));
    if (a.given(8)) {
        // The current task is executing the instruction at current_pc;
        // another task last executed the one before its pc.
        return store_number(line_at(*t, is_current ? st.current_pc : t->pc - 1));
    }
    if (a.given(11)) {
        // Inside a call the outermost line is that of the first CALL; otherwise it is the line the
        // task is at.
        if (outer) return store_number(outer->call_line);
        return store_number(line_at(*t, is_current ? st.current_pc : t->pc - 1));
    }
    if (a.given(12)) return store_number(static_cast<int32_t>(t->saved_field));
    if (a.given(13)) return store_number(static_cast<int32_t>(t->saved_field2));
    if (a.given(16)) return store_number(t->block_depth);
    if (a.given(17)) return store_number(t->call_depth);
    if (a.given(18)) return store_number(t->loop_depth);
    if (a.given(7)) return store_number(t->script_no);
    if (a.given(10)) return store_number(outer ? outer->return_script : t->script_no);
    if (a.given(19)) return store_text(write_task_position(*t));
    return 0;
}

}  // namespace qz
