// The loaded compiled script set: messages, command list, script list,
// variable definitions, labels and the lazily loaded script bodies. The
// loaders fill it; the scheduler, the evaluator, the commands and the error
// reporter read it.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "format/records.h"
#include "script/cached_body.h"
#include "script/command_types.h"

namespace qz {

// A loaded script body. The buffers stay allocated for the life of the
// process; the per-instruction arrays all have `instruction_count` entries.
struct ScriptBody {
    bool loaded = false;   // tables built
    bool missing = false;  // the file could not be found or read
    uint32_t instruction_count = 0;
    std::array<std::vector<CommandHandler>, 2> handler_tables;  // 0: pause wrapper, 1: commands
    std::vector<uint8_t> opcodes;
    std::vector<uint8_t> param_counts;
    std::vector<uint8_t> arg_counts;
    std::vector<uint32_t> arg_first;  // index of the first ArgumentRecord of each instruction
    std::vector<ArgumentRecord> args;
    std::vector<uint8_t> expr_data;
    std::vector<int32_t> lines;
    // The cached form (build_cached_body): the per-record argument map and
    // one dispatch entry per instruction. Empty for a body built without
    // it; the scheduler then calls handler table 1.
    std::unique_ptr<CachedBody> cached;
    std::vector<DispatchEntry> dispatch;

    const ArgumentRecord* args_of(uint32_t pc) const { return args.data() + arg_first[pc]; }
};

struct CompiledConfig {
    int32_t screen_width = 0;
    int32_t screen_height = 0;
    uint8_t show_on_first_frame = 0;
    std::array<uint8_t, 5> image_ext_order{1, 2, 3, 4, 5};
    std::array<uint8_t, 2> sound_ext_order{1, 2};
    uint8_t frame_thread_mode = 0;
    uint8_t debug_mode = 0;
    uint8_t sound_enabled = 1;
    uint8_t window_option_1 = 0;
    uint8_t window_option_2 = 0;
    std::array<int32_t, 3> stored_values{};
    std::string title = "qzrun";
    int32_t texture_width = 0;
    int32_t texture_height = 0;
};

struct ScriptSet {
    std::vector<std::pair<int32_t, std::string>> messages;  // qze.qbn, at most 256
    std::vector<CommandDecl> commands;                       // qzc.qbn, by opcode
    std::array<std::string, 37> errno_texts;
    std::array<uint8_t, 256> key_table{};
    int32_t highest_variable = 0;  // qzt.qbn V
    int32_t qzt_count = 0;         // the count scripts read through a system variable
    std::vector<ScriptListEntry> scripts;
    std::vector<uint8_t> variable_defs;  // qzv.qbn, kept whole
    std::vector<LabelRecord> labels;
    std::array<uint32_t, 256> bucket_starts{};
    std::vector<std::unique_ptr<ScriptBody>> bodies;  // one slot per script, empty until loaded
};

// The set of the running game.
ScriptSet& script_set();
CompiledConfig& compiled_config();

}  // namespace qz
