#include "script/arguments.h"

#include "base/report.h"
#include "script/arguments_cached.h"
#include "base/runtime_state.h"
#include "script/evaluator.h"
#include "script/script_set.h"
#include "script/task.h"

namespace qz {

namespace {

int32_t g_logical_width = -1;
int32_t g_logical_height = -1;

struct Range {
    int64_t low, high;
    int error;
};

// Codes 3 to 25 by their bounds; codes 26 and 27 take the window size.
bool range_of(int code, Range& r) {
    static const Range table[] = {
        {0, 1, 101000},    {0, 2, 101000},     {0, 3, 101000},    {1, 3, 101000},   {0, 4, 101000},
        {0, 8, 101000},    {1, 8, 101000},     {0, 15, 101000},   {0, 18, 101000},  {0, 256, 101000},
        {1, 256, 101000},  {0, 512, 101000},   {0, 1024, 101000}, {1, 1024, 101000}, {128, 1024, 101000},
        {0, 2048, 101000}, {1, 2048, 101000},  {0, 8192, 101000}, {1, 8192, 101000}, {16, 8192, 101000},
        {128, 8192, 101000}, {-1, 16777215, 101020}, {0, 16777215, 101030},
    };
    if (code >= 3 && code <= 25) {
        r = table[code - 3];
        return true;
    }
    if (code == 26 || code == 27) {
        int32_t size = code == 26 ? g_logical_width : g_logical_height;
        if (size < 0) size = code == 26 ? compiled_config().screen_width : compiled_config().screen_height;
        r = {0, int64_t(size) - 1, 101000};
        return true;
    }
    return false;
}

}  // namespace

ArgumentSlots& argument_slots() {
    static ArgumentSlots s;
    return s;
}

void set_logical_screen_size(int32_t width, int32_t height) {
    g_logical_width = width;
    g_logical_height = height;
}

int check_argument_range(int code, int64_t value, std::string_view command, std::string_view argument) {
    auto fail = [](int number, std::initializer_list<ReportArg> args) {
        report_error_at(number, true, args);
        request_quit_flag();
        return -1;
    };
    switch (code) {
    case 1:
        return value >= 0 ? 0 : fail(101010, {command, argument, value, 0});
    case 2:
        return value >= 1 ? 0 : fail(101010, {command, argument, value, 1});
    case 28:
        if (value < 0) return fail(101220, {command, argument, value, 0});
        if (value >= 4) return fail(101210, {command, argument, value, 3});
        return 0;
    default:
        break;
    }
    Range r;
    if (!range_of(code, r)) return 0;
    // Only the low 32 bits take part, compared as unsigned numbers.
    const uint32_t v = static_cast<uint32_t>(value);
    const uint32_t low = static_cast<uint32_t>(r.low);
    const uint32_t span = static_cast<uint32_t>(r.high - r.low);
    // With an unknown window size (0) the span wraps and every value passes,
    // as the unsigned comparison gives.
    if (uint32_t(v - low) > span) return fail(r.error, {command, argument, value, r.low, r.high});
    return 0;
}

namespace {

int fetch(int opcode, bool call_variant) {
    ArgumentSlots& slots = argument_slots();
    slots.clear_positions();
    slots.count = 0;
    SchedulerState& st = scheduler_state();
    Task* task = st.current_task;
    if (!task || !task->body || !task->body->loaded) return 0;
    const ScriptBody& body = *task->body;
    const int32_t pc = st.current_pc;
    if (pc < 0 || uint32_t(pc) >= body.instruction_count) return 0;
    // The per-instruction map of the cached form serves the instruction's
    // own command; any other use goes the general way.
    if (body.cached && opcode == body.opcodes[size_t(pc)] && call_variant == (opcode == kCallOpcode))
        return fetch_cached_arguments(slots, body, uint32_t(pc));

    const ScriptSet& set = script_set();
    const CommandDecl* decl =
        (opcode >= 0 && size_t(opcode) < set.commands.size()) ? &set.commands[size_t(opcode)] : nullptr;
    const ArgumentRecord* recs = body.args_of(uint32_t(pc));
    const int n = body.arg_counts[size_t(pc)];
    Evaluator& ev = evaluator();
    static char text_buf[kEvalTextBufferSize];

    for (int p = 1; p <= n; ++p) {
        const ArgumentRecord& rec = recs[p - 1];
        slots.arg_id[p] = rec.id;
        slots.arg_eval_type[p] = rec.eval_type;
        slots.arg_operator[p] = rec.op;
        slots.arg_length[p] = rec.length;
        slots.arg_offset[p] = rec.offset;
        slots.set_position(rec.id, p);
        slots.count = p;

        // An id the command list does not declare has no kind: nothing is
        // evaluated and nothing is checked.
        const ArgumentDecl* ad = (decl && rec.id < decl->args.size()) ? &decl->args[rec.id] : nullptr;
        if (!ad) continue;
        // The loader has checked offset + length against the expression
        // data; a resolved jump's length field is not a length.
        const bool in_bounds = uint64_t(rec.offset) + rec.length <= body.expr_data.size();
        const uint8_t* code = body.expr_data.data() + (in_bounds ? rec.offset : 0);
        const uint32_t length = in_bounds ? rec.length : 0;
        switch (ad->kind) {
        case 0:
            slots.arg_value[p] = ev.as_int(code, length, rec.eval_type);
            slots.arg_var[p] = ev.last_var;
            slots.arg_element[p] = ev.last_element;
            slots.arg_is_target[p] = ev.is_target;
            break;
        case 1: {
            const size_t len = ev.as_text(code, length, call_variant ? 3 : rec.eval_type, text_buf);
            slots.arg_text[p].assign(text_buf, len);
            slots.arg_var[p] = ev.last_var;
            slots.arg_element[p] = ev.last_element;
            slots.arg_is_target[p] = ev.is_target;
            break;
        }
        case 2:
            slots.arg_raw[p] = code;
            break;
        default:
            break;
        }
        // A failed evaluation has reported its (fatal) error; the handler
        // must not act on the half-evaluated value.
        if ((ad->kind == 0 || ad->kind == 1) && ev.failed) return -1;
        if (check_argument_range(ad->range_code, slots.arg_value[p], decl->name, ad->name) != 0) return -1;
    }
    return 0;
}

}  // namespace

int fetch_arguments(int opcode) { return fetch(opcode, false); }
int fetch_arguments_for_call(int opcode) { return fetch(opcode, true); }

}  // namespace qz
