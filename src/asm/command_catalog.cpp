/*
 * Expands a compact table of text rows into the command catalog and answers lookups on it. The
 * first call to a catalog lookup parses each row into a command with its argument list, and the
 * result then stays unchanged for the rest of the process. Opcode and assembler-name lookups are
 * two indexes into the same command vector, so both return the same objects. The declaration list
 * is derived from that catalog on each call, with the holes between opcodes filled in. The errno
 * texts are a separate fixed table that depends on none of this.
 */
#include "asm/command_catalog.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>

namespace qz {

namespace {

// Each command's arguments are written as one line of comma-separated
// entries, in id order:
//   name          a number argument
//   name:t        a text argument
//   name:r        a raw argument (the handler evaluates the bytecode itself)
//   name:j        a control-flow target held in the record's length field
//   /N            range-check code N, taken from the command's description
//   /N*           range-check code N chosen by us from what the command implies
//   >             the argument names a variable that receives a result
//   -             an id the command does not read (named unusedN)
// Repeated ids are expanded from a pattern "prefix#first..last" where # is
// replaced by the counter: "i#1..16" gives i1 .. i16.
struct Row {
    // Fits the 256-slot opcode index, so it can be used as a subscript there without a check.
    uint8_t opcode;
    // May repeat between rows: this is the name that goes into the declarations, not the one
    // lookups use.
    const char* name;
    // Must be unique over the table, because the name index keeps only the first row that claims a
    // name.
    const char* asm_name;  // nullptr: same as name
    const char* args;
};

// The generic arguments of the commands that only evaluate and check them.
constexpr const char* kCheckedNopArgs = "value0, value1, value2, value3, text0:t, text1:t";

// Rows must stay in ascending opcode order, since catalog_command_count takes the last row as the
// highest. Opcodes 17 to 20, 30 to 42, 60 and 83 have no row. Where several rows share a name, one
// keeps it as its assembler name and the others get a numbered one: CHECKED_NOP alone means opcode
// 7, and opcode 16 is reached as CHECKED_NOP_16. Inserting or removing an argument inside a row
// shifts the ids of all arguments after it.
const Row kRows[] = {
    {0, "CHECKED_NOP", "CHECKED_NOP_0", kCheckedNopArgs},
    {1, "LAYER_SET", nullptr,
     "name:t, number, visible, opacity, x, y, order, width, height, -, -, texture_slot, texture, capture, "
     "redraw, x_fine, y_fine, scale_x, scale_y, rotation_x, rotation_y, rotation_z, center_x, center_y, "
     "emote_x, emote_y, spare, char_param, tone_color, spare_byte, second_layer:t, crossfade, keep_buffer, "
     "file:t, share:t, mask:t, -, rule_progress, rule_layer:t, rule_number, rule_softness, blend, -, user1, "
     "user2"},
    {2, "LAYER_DRAW", nullptr,
     "source:t, dest1:t, dest2:t, dest3:t, source_number, dest1_number, dest2_number, dest3_number, -, a, b, "
     "text:t, x0, y0, x1, y1, width, height, x0_fine, y0_fine, x1_fine, y1_fine, width_fine, height_fine, "
     "scale, scale_bilinear, scale_bicubic, scale_two_sample, scale_filtered, rotate, -, saturation, tone, "
     "sepia, paste, paste_combined, paste_masked, rule_transition, difference, intersection, trim, canvas, "
     "brightness, threshold, flip_v, flip_h, mosaic, blur, blur_h, blur_v, blur_hv, shadow, shadow_shrink, "
     "scatter, wave_h, wave_v, wave, negative, fill, fill_alpha, fill_value, swirl, text_style, draw_text, "
     "copy_all, copy, exchange, exchange_all, gpu_paste, gpu_capture"},
    {3, "LAYER_DELETE", nullptr, "name:t, number"},
    {4, "LAYER_GET", nullptr,
     "name:t, number, exists, visible, opacity, x, y, order, -, rule_progress, rule_layer, rule_softness, "
     "blend, width, height, x_fine, y_fine, scale_x, scale_y, emote_x, emote_y, spare, texture_mode, "
     "mouse_color, mouse_alpha, mouse_pixel, color_at, bounds, user1, user2, result>, px, py"},
    {5, "CLIPBOARD_SET", nullptr, "set, text:t"},
    {6, "CLIPBOARD_GET", nullptr, "get, result>"},
    {7, "CHECKED_NOP", nullptr, kCheckedNopArgs},
    {8, "CSV_READ", nullptr, "file:t, count, read, result>"},
    {9, "NOP", nullptr, kCheckedNopArgs},
    {10, "MESSAGE_BOX", nullptr,
     "caption:t, text:t, -, -, -, -, -, -, -, input_text:t, input_result>, result>, -, ok_cancel, yes_no, "
     "yes_no_cancel, input, max_length, default_button, icon"},
    {11, "ELSE_IF", nullptr, "condition, else:j"},
    {12, "EMOTE", nullptr,
     "name:t, number, visible, -, param4, level1, level2, level3, toggle, -, -, -, -, -, reset, timeline:t, "
     "play, stop, time, -, names, values, count, variables:t"},
    {13, "EMOTE_GET", nullptr, "name:t, number, timeline:t, result>, loaded, timeline_playing, animating, variables"},
    {14, "EXIT_PROGRAM", nullptr, "relaunch"},
    {15, "SET_COMMAND_OPTIONS", nullptr, "-, -, op#1..119"},
    {16, "CHECKED_NOP", "CHECKED_NOP_16", kCheckedNopArgs},
    {21, "FILE_OPERATION", nullptr,
     "file:t, dest:t, folder:t, create_folder, copy, delete, open, run, params:t, quality, layer:t, "
     "layer_number, bmp, png, jpeg, preload_image/7*, preload_sound/7*"},
    {22, "FILE_QUERY", nullptr, "folder:t, file:t, image:t, sound:t, exists, size, program, result>"},
    {23, "FLASH", nullptr, "file:t, play, x, y, width, height, user"},
    {24, "FLASH_CLOSE", nullptr, ""},
    {25, "FLASH_GET", nullptr, "playing, variable, x, y, width, height, frame, user, total_frames, result>"},
    {26, "DECLARE_FLOAT_ARRAY", nullptr, "var:r, value:r"},
    {27, "TEXT_STYLE", nullptr,
     "slot, font, face:t, antialias, color1, color2, gradient, direction, blend, size, height, bold"},
    {28, "TEXT_STYLE_GET", nullptr,
     "font, face, antialias, color1, color2, gradient, direction, blend, size, height, bold, font_count, zero, "
     "script_flag, advance_width, advance_height, -, text:t, result>"},
    {29, "FRAME_RATE", nullptr, "rate/2*, skip"},
    {43, "JUMP", nullptr, "label:t"},
    {44, "CALL", nullptr, "label:t, i#1..16, f#1..16:r, t#1..16:t"},
    {45, "BLOCK_BEGIN", nullptr, "condition, else:j, end:j"},
    {46, "BLOCK_SKIP_TO_END", nullptr, ""},
    {47, "BLOCK_BREAK", nullptr, "count"},
    {48, "BLOCK_CONTINUE", nullptr, "count"},
    {49, "BLOCK_END", nullptr, ""},
    {50, "INPUT_ENABLE", nullptr, "keyboard, joystick, mouse"},
    {51, "DECLARE_INT_ARRAY", nullptr, "var:r, value"},
    {52, "NOP", "NOP_52", kCheckedNopArgs},
    {53, "LABEL_EXISTS", nullptr, "label:t, result>, test"},
    {54, "ASSIGN", nullptr, "target, value"},
    // A bare variable is a target reference: the whole variable is loaded;
    // an element reference loads that element.
    {55, "LOAD", nullptr, "file:t, dno/16*, var>, layer:t, layer_number"},
    {56, "LOOP", nullptr, "count, end:j"},
    {57, "LOOP_BREAK", nullptr, "count"},
    {58, "LOOP_CONTINUE", nullptr, "count"},
    {59, "LOOP_END", nullptr, ""},
    {61, "MATH", nullptr,
     "result>, x:r, y:r, text:t, sin, asin, sinh, cos, acos, cosh, tan, atan, atan2, tanh, sqrt, abs, exp, log, "
     "log10, pow, random, crc32"},
    {62, "TRANSFORM_CALC", nullptr, "ints, floats"},
    {63, "MENU_SET", nullptr, "path:t, caption:t, order, shown, enabled, checked, command"},
    {64, "MENU_POPUP", nullptr, "path:t, show"},
    {65, "MENU_DELETE", nullptr, "path:t"},
    {66, "MENU_GET", nullptr, "result>, path:t, caption, exists, order, shown, enabled, checked, command"},
    {67, "CHECKED_NOP", "CHECKED_NOP_67", kCheckedNopArgs},
    {68, "CHECKED_NOP", "CHECKED_NOP_68", kCheckedNopArgs},
    {69, "CHECKED_NOP", "CHECKED_NOP_69", kCheckedNopArgs},
    {70, "CURSOR", nullptr,
     "mode, hide_delay, wake_on_move, wake_on_button, wake_on_wheel, x, y, shape, hotspot_x, hotspot_y, "
     "layer:t"},
    {71, "MOVIE", nullptr, "file:t, play, x, y, width, height, volume/12*"},
    {72, "MOVIE_STOP", nullptr, ""},
    {73, "MOVIE_GET", nullptr, "playing, x, y, width, height, volume, kind:t, result>"},
    {74, "CHECKED_NOP", "CHECKED_NOP_74", kCheckedNopArgs},
    {75, "NOP", "NOP_75", kCheckedNopArgs},
    {76, "REGISTRY_READ", nullptr, "key:t, value:t, result>"},
    {77, "RETURN", nullptr, "i#1..16, f#1..16:r, t#1..16:t"},
    {78, "NOP", "NOP_78", kCheckedNopArgs},
    {79, "MESSAGE_END", nullptr, ""},
    {80, "NOP", "NOP_80", kCheckedNopArgs},
    {81, "NOP", "NOP_81", kCheckedNopArgs},
    {82, "NOP", "NOP_82", kCheckedNopArgs},
    {84, "SAVE", nullptr,
     "file:t, dno/16*, var>, layer:t, layer_number, int#1..4, float#1..4, text#1..4"},
    {85, "SAVE_DISCARD", nullptr, ""},
    {86, "CHECKED_NOP", "CHECKED_NOP_86", kCheckedNopArgs},
    {87, "SOUND", nullptr,
     "path:t, switch, file:t, play, pause, fade, start, loop_start, loop_end, loops, volume/12*, pan/14*, "
     "speed/14*"},
    {88, "SOUND_DELETE", nullptr, "path:t"},
    {89, "SOUND_GET", nullptr,
     "path:t, loaded, switch, playing, paused, volume, pan, speed, file, kind, start, loop_start, loop_end, loops, "
     "loops_done, position, duration, channels, bits, rate, level1, level2, format, result>"},
    {90, "DECLARE_TEXT_ARRAY", nullptr, "var:r, value:t"},
    {91, "SYSTEM_SETTINGS", nullptr,
     "no_screensaver, run_inactive, width, height, timer1, timer2, timer3, timer4"},
    {92, "SCRIPT_LIST_INFO", nullptr, "name, count, value, emote_loaded, index, result>"},
    {93, "TASK", nullptr,
     "path:t, enable_a, enable_b, priority, i#1..10, f#1..10, -, -, -, -, -, -, -, -, -, -, label:t, position:t, "
     "-, further_pass"},
    {94, "TASK_END", nullptr, "path:t"},
    {95, "TASK_INFO", nullptr,
     "path:t, result>, exists, enable_a, enable_b, priority, script_name, script_no, line, outer_script_name, "
     "outer_script_no, outer_line, message1, message2, -, -, block_depth, call_depth, loop_depth, position"},
    {96, "MESSAGE_SETUP", nullptr,
     "layer:t, mode, advance1, advance2, advance3, advance4, skip1, skip2, skip3, skip4, delay, newline, "
     "clear_page, newline_r, clear_page_p, click, reset, newline_after, clear_after, click_at_end"},
    {97, "MESSAGE_GET", nullptr, "-, mode, pen_x, pen_y, waiting, newline_after, clear_after, click_at_end, result>"},
    {98, "TRAY_ICON", nullptr, "action, tooltip:t, layer:t, menu:t"},
    {99, "CHECKED_NOP", "CHECKED_NOP_99", kCheckedNopArgs},
    {100, "VARIABLE_OPS", nullptr,
     "source, dest>, cut, mid, start, length, convert, upper, upper_mb, lower, lower_mb, full_width, half_width, "
     "size, insert, delete, reinit, reinit_int#1..4, reinit_float#1..4, reinit_text#1..4"},
    {101, "VARIABLE_INFO", nullptr,
     "source, result>, type, char_kind, dim_count, dim#0..7, length, search, find_int, find_float:r, "
     "find_text:t, from"},
    {102, "WAIT", nullptr, "frames, ms"},
    {103, "WINDOW", nullptr,
     "window/5*, title:t, alpha, shown, x, y, width/21*, height/21*, fit_width/21*, fit_height/21*, z_order, "
     "foreground, maximize_box, fullscreen, minimize, maximize, maximize_allowed, minimize_allowed, close_mode/5*, "
     "flash_interval, flash_count, layer_set:t, menu:t, shape:t, drag:t, sizing_border"},
    {104, "WINDOW_HIDE", nullptr, "window/5*"},
    {105, "WINDOW_GET", nullptr,
     "window/5*, result>, exists, alpha, shown, active, title, x, y, -, width, height, client_width, "
     "client_height, monitor, fullscreen, maximized, minimized"},
    {106, "MESSAGE_TEXT", nullptr, "text:r"},
    {107, "FRAME_SEQUENCE", nullptr, "layer:t, number, file:t, picture"},
    {108, "FRAME_SEQUENCE_FREE", nullptr, "layer:t, number"},
    {109, "FRAME_SEQUENCE_GET", nullptr, "layer:t, number, result>, count, header1, header2, header3"},
    {110, "MESSAGE_VALUE", nullptr, "value:r"},
};

// Strips spaces and newlines only; a tab would stay part of the name. A blank string ends with
// both bounds equal and gives an empty result.
std::string trim(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\n')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\n')) --b;
    return std::string(s.substr(a, b - a));
}

// Parses one entry (without pattern) into an argument.
CatalogArgument parse_entry(const std::string& entry, size_t id) {
    // The markers are peeled off from the right end inwards: first the result mark, then the range
    // code, then the kind letter, and what remains is the name. For "volume/12*" the slash splits
    // off "12*", the star sets range_chosen, 12 becomes the range code and "volume" the name.
    CatalogArgument a;
    // The id goes into the name so that several placeholders in one command stay distinct. The
    // first two dashes of LAYER_SET have ids 9 and 10 and become unused9 and unused10.
    if (entry == "-") {
        a.name = "unused" + std::to_string(id);
        a.unused = true;
        return a;
    }
    std::string s = entry;
    // The mark does not touch the kind: "result>" remains a number argument with is_target set.
    if (!s.empty() && s.back() == '>') {
        a.is_target = true;
        s.pop_back();
    }
    // The range is cut before the kind, so an entry with both has to be written name:t/N. The
    // other way round, the kind letter would be dropped together with the code.
    const size_t slash = s.find('/');
    if (slash != std::string::npos) {
        std::string code = s.substr(slash + 1);
        if (!code.empty() && code.back() == '*') {
            a.range_chosen = true;
            code.pop_back();
        }
        // std::stoi throws if no digit follows the slash, and the cast keeps only eight bits, so
        // codes must lie in 0..255.
        a.range_code = uint8_t(std::stoi(code));
        s = s.substr(0, slash);
    }
    const size_t colon = s.find(':');
    if (colon != std::string::npos) {
        const char k = s[colon + 1];
        // Any other letter leaves the kind at kArgNumber without an error.
        if (k == 't') a.kind = kArgText;
        else if (k == 'r') a.kind = kArgRaw;
        else if (k == 'j') {
            // A jump target has the same kind as a raw argument; only the flag tells the two
            // apart.
            a.kind = kArgRaw;
            a.is_jump_target = true;
        }
        s = s.substr(0, colon);
    }
    a.name = s;
    return a;
}

// The position in the returned vector is the argument id, which is why patterns are expanded here
// and not by the callers. For CALL, label has id 0, i1..i16 have 1..16, f1..f16 have 17..32 and
// t1..t16 have 33..48.
std::vector<CatalogArgument> parse_args(const char* spec) {
    std::vector<CatalogArgument> out;
    std::string_view rest(spec);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        // With no comma left, the count is npos and substr takes the whole remainder, which is the
        // last entry.
        const std::string entry = trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        // A stray or trailing comma uses up no id. Only a dash reserves one.
        if (entry.empty()) continue;
        const size_t hash = entry.find('#');
        if (hash == std::string::npos) {
            // The size before the push is the id that the new argument is about to get.
            out.push_back(parse_entry(entry, out.size()));
            continue;
        }
        // prefix#first..last[suffix]
        const std::string prefix = entry.substr(0, hash);
        // For "f#1..16:r" the hash is at 1 and the dots at 3, so first is 1, last is 16 and the
        // suffix is ":r". The entries parsed are then "f1:r" to "f16:r".
        const size_t dots = entry.find("..", hash);
        const int first = std::stoi(entry.substr(hash + 1, dots - hash - 1));
        // The digits are scanned by hand to find where the suffix begins, as kind and range
        // markers may follow the number directly.
        size_t end_digits = dots + 2;
        while (end_digits < entry.size() && entry[end_digits] >= '0' && entry[end_digits] <= '9') ++end_digits;
        const int last = std::stoi(entry.substr(dots + 2, end_digits - dots - 2));
        const std::string suffix = entry.substr(end_digits);
        // Both ends are included. The suffix is attached again before parsing, so each expanded
        // argument gets the same kind and range as the pattern.
        for (int k = first; k <= last; ++k) out.push_back(parse_entry(prefix + std::to_string(k) + suffix, out.size()));
    }
    return out;
}

// Both indexes hold positions in commands, not pointers, because the vector may move its elements
// while it is being filled.
struct Catalog {
    std::vector<CatalogCommand> commands;
    // The transparent comparison lets a string_view be looked up without building a std::string
    // first.
    std::map<std::string, size_t, std::less<>> by_name;
    // Position in commands for each opcode, or -1 where no command is assigned.
    std::array<int, 256> by_opcode{};
};

// The function-local static is built once, on first use, even if several threads arrive together.
// Since it is const from then on, pointers and references handed out by the lookups stay valid
// until the program ends.
const Catalog& catalog() {
    static const Catalog c = [] {
        Catalog cat;
        // The array starts out as zeros, and 0 is a valid position: without this fill, an
        // unassigned opcode such as 17 would find the first command.
        cat.by_opcode.fill(-1);
        for (const Row& r : kRows) {
            CatalogCommand cmd;
            cmd.opcode = r.opcode;
            cmd.name = r.name;
            cmd.asm_name = r.asm_name ? r.asm_name : r.name;
            cmd.args = parse_args(r.args);
            // The current size is the slot this command takes with the push below, so both index
            // entries have to be written before it.
            cat.by_opcode[r.opcode] = int(cat.commands.size());
            // emplace leaves an existing key alone, so a repeated assembler name would keep
            // pointing at the earlier row.
            cat.by_name.emplace(cmd.asm_name, cat.commands.size());
            // The command is moved from here, so its name must already have been copied into the
            // index.
            cat.commands.push_back(std::move(cmd));
        }
        return cat;
    }();
    return c;
}

}  // namespace

// A linear search by exact, case-sensitive name. Placeholders can be found too: "unused9" gives 9
// for LAYER_SET.
int CatalogCommand::find_argument(std::string_view arg_name) const {
    for (size_t i = 0; i < args.size(); ++i)
        if (args[i].name == arg_name) return int(i);
    return -1;
}

const std::vector<CatalogCommand>& command_catalog() { return catalog().commands; }

const CatalogCommand* find_catalog_command(int opcode) {
    // The parameter is an int so that out-of-range values can be turned away here, before they are
    // used as a subscript.
    if (opcode < 0 || opcode > 255) return nullptr;
    const int i = catalog().by_opcode[size_t(opcode)];
    return i < 0 ? nullptr : &catalog().commands[size_t(i)];
}

// Searches assembler names, not declared names: "NOP" gives opcode 9, while opcode 52 is found
// only as "NOP_52".
const CatalogCommand* find_catalog_command(std::string_view asm_name) {
    const auto& names = catalog().by_name;
    const auto it = names.find(asm_name);
    return it == names.end() ? nullptr : &catalog().commands[it->second];
}

// Relies on the last row having the highest opcode. With 110 there, the count is 111.
int catalog_command_count() { return int(catalog().commands.back().opcode) + 1; }

// The result is dense, so that the position alone identifies the opcode: 111 entries, of which 92
// are commands and 19 are reserved fillers.
std::vector<CommandDecl> catalog_command_decls() {
    std::vector<CommandDecl> out(static_cast<size_t>(catalog_command_count()));
    for (size_t op = 0; op < out.size(); ++op) {
        const CatalogCommand* c = find_catalog_command(int(op));
        if (!c) {
            out[op].name = "RESERVED_" + std::to_string(op);
            continue;
        }
        // Uses the declared name, not the assembler name, so entries 0, 7 and 16 all read
        // CHECKED_NOP.
        out[op].name = c->name;
        // Unused arguments are written as well, since leaving one out would shift the ids behind
        // it. The flags for targets, jumps and chosen ranges are not carried over.
        for (const CatalogArgument& a : c->args) out[op].args.push_back({a.name, a.kind, a.range_code});
    }
    return out;
}

// The position is the error number, so the three "Unknown error" entries at 15, 26 and 35 have to
// stay to keep the later texts in place. Too few initialisers would still compile and leave empty
// strings at the end.
const std::array<std::string, 37>& catalog_errno_texts() {
    // The descriptions of the C library's error numbers 0..36 that the file
    // commands show; the numbering follows the classic C library table.
    static const std::array<std::string, 37> texts = {
        "No error",
        "Operation not permitted",
        "No such file or directory",
        "No such process",
        "Interrupted function call",
        "Input/output error",
        "No such device or address",
        "Arg list too long",
        "Exec format error",
        "Bad file descriptor",
        "No child processes",
        "Resource temporarily unavailable",
        "Not enough space",
        "Permission denied",
        "Bad address",
        "Unknown error",
        "Resource device",
        "File exists",
        "Improper link",
        "No such device",
        "Not a directory",
        "Is a directory",
        "Invalid argument",
        "Too many open files in system",
        "Too many open files",
        "Inappropriate I/O control operation",
        "Unknown error",
        "File too large",
        "No space left on device",
        "Invalid seek",
        "Read-only file system",
        "Too many links",
        "Broken pipe",
        "Domain error",
        "Result too large",
        "Unknown error",
        "Resource deadlock avoided",
    };
    return texts;
}

}  // namespace qz
