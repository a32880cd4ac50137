#include "script/system_variables.h"
#include "shell/hooks.h"
#include "shell/wiring.h"
#include "text/message.h"
#include "text/text_runtime.h"

namespace qz {

void install_text_hooks() {
    install_text_system();
    // The message play-out reads the advance and skip keys from the key
    // counters that the input sampling of every frame updates.
    text_input_hooks().key_counter = [](int32_t key) -> int64_t {
        const InputCounters& c = input_counters();
        return (key >= 0 && size_t(key) < c.key_counter.size()) ? c.key_counter[size_t(key)] : 0;
    };
    ShellHooks& h = shell_hooks();
    // The font list and the style slots are made once the layer tree
    // exists, before the first script instruction.
    h.create_named_trees = [previous = h.create_named_trees] {
        const int r = previous ? previous() : 0;
        if (r != 0) return r;
        return start_text_system();
    };
    // The system's font list takes fontconfig several milliseconds to read:
    // it is read on its own thread from the second frame on, or at once by
    // the first text command that needs it before then.
    h.second_frame = [previous = h.second_frame] {
        begin_font_list();
        if (previous) previous();
    };
    h.unload_libraries = [previous = h.unload_libraries] {
        stop_text_system();
        if (previous) previous();
    };
}

}  // namespace qz
