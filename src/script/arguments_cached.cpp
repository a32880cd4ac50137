#include "script/arguments_cached.h"

#include "script/evaluator.h"
#include "script/evaluator_cached.h"
#include "script/script_set.h"

namespace qz {

int fetch_cached_arguments(ArgumentSlots& slots, const ScriptBody& body, uint32_t pc) {
    const uint32_t first = body.arg_first[pc];
    const int n = body.arg_counts[pc];
    const CachedArgument* args = body.cached->args.data() + first;
    Evaluator& ev = evaluator();
    static char text_buf[kEvalTextBufferSize];
    for (int p = 1; p <= n; ++p) {
        const CachedArgument& a = args[p - 1];
        slots.arg_id[size_t(p)] = a.id;
        slots.arg_eval_type[size_t(p)] = a.eval_type;
        slots.arg_operator[size_t(p)] = a.op;
        slots.arg_length[size_t(p)] = a.length;
        slots.arg_offset[size_t(p)] = a.offset;
        slots.set_position(a.id, p);
        slots.count = p;
        switch (a.kind) {
        case 0:
            slots.arg_value[size_t(p)] = cached_as_int(a.expr);
            break;
        case 1: {
            const size_t len = cached_as_text(a.expr, text_buf);
            slots.arg_text[size_t(p)].assign(text_buf, len);
            break;
        }
        case 2:
            slots.arg_raw[size_t(p)] = a.code;
            break;
        case kUndeclaredArgument:
            continue;  // an id the command list does not declare: nothing evaluated or checked
        default:
            break;  // other kinds: nothing evaluated
        }
        if (a.kind <= 1) {
            slots.arg_var[size_t(p)] = ev.last_var;
            slots.arg_element[size_t(p)] = ev.last_element;
            slots.arg_is_target[size_t(p)] = ev.is_target;
            // A failed evaluation has reported its (fatal) error; the
            // handler must not act on the half-evaluated value.
            if (ev.failed) return -1;
        }
        // The range check looks at the value slot whatever the kind, as the
        // general fetch does.
        if (a.range_code &&
            check_argument_range(a.range_code, slots.arg_value[size_t(p)], a.command_name, a.argument_name) != 0)
            return -1;
    }
    return 0;
}

}  // namespace qz
