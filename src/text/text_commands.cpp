/*
 * Implements the script commands that change and query text styles and build up a message for
 * display. A handler first calls ensure_text_system, so the font list and the slots are ready, and
 * then reads its arguments by id. Style changes land in a slot and, for slot 0, in the message
 * record too. MESSAGE_SETUP, MESSAGE_TEXT and MESSAGE_VALUE add steps and characters to the
 * message; MESSAGE_END closes it with an end step and sets the task waiting. A result of -1 can
 * mean a failure or just the end of the task's turn.
 */
#include "text/text_commands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/report.h"
#include "graphics/layer.h"
#include "script/arguments.h"
#include "script/commands/variable_command_support.h"
#include "script/evaluator.h"
#include "script/script_set.h"
#include "script/task.h"
#include "script/variable_access.h"
#include "text/font_list.h"
#include "text/text_runtime.h"
#include "text/glyph_rasteriser.h"
#include "text/message.h"
#include "text/text_style.h"
#include "text/text_tables.h"

namespace qz {

namespace {

// Callers test given(id) first, because this indexes with whatever position() yields and has no
// check of its own.
int64_t value_of(const ArgumentSlots& a, int id) { return a.arg_value[size_t(a.position(id))]; }
bool given_as(const ArgumentSlots& a, int id, int64_t v) { return a.given(id) && value_of(a, id) == v; }

std::string name_of(int opcode, const char* fallback) {
    std::string n = varcmd::command_name(opcode);
    return n.empty() ? std::string(fallback) : n;
}

// A script-visible font number (1..count): the entry index, or -1 after
// error 101010 or 101240.
int32_t checked_font_number(int opcode, const char* command, int argument_id, int64_t number) {
    // Script numbers start at 1 and entries at 0: with 3 fonts, 1..3 give 0..2, while 0 and 4 are
    // reported. With an empty list even number 1 is too high.
    if (number < 1) {
        report_error_at(kErrFontNumberLow, true,
                        {name_of(opcode, command), varcmd::argument_name(opcode, argument_id), number, 1});
        return -1;
    }
    if (number > font_count()) {
        report_error_at(kErrFontNumberHigh, true, {number, font_count()});
        return -1;
    }
    // Narrowing comes after both checks, so a huge 64-bit number is rejected instead of wrapping
    // into a valid index.
    return int32_t(number - 1);
}

// Selects a slot for one command and goes back to slot 0 when it ends.
struct SlotSelection {
    explicit SlotSelection(int slot) { select_text_slot(slot); }
    // Going back in the destructor covers early returns too, such as the font error in TEXT_STYLE.
    ~SlotSelection() { select_text_slot(0); }
};

// Applies parameter `id` with its operator to one field of the slot being
// changed; a field of slot 0 is read from and written to the message
// record as well.
template <typename T>
void apply_field(const ArgumentSlots& a, int id, int64_t max, int slot, T TextLook::*field) {
    const int p = a.position(id);
    if (!p) return;
    TextLook& record = message_record().style;
    TextLook& look = text_style_slot(slot).look;
    // For slot 0 the operator starts from the message record's value, so '+=' continues from what
    // the record holds even if the slot differs.
    const int64_t current = slot == 0 ? int64_t(record.*field) : int64_t(look.*field);
    const std::optional<int64_t> v = combine_with_operator(a.arg_operator[size_t(p)], current, a.arg_value[size_t(p)], max);
    // An empty result, as from '/=' by 0, leaves the field as it was.
    if (!v) return;
    look.*field = T(*v);
    if (slot == 0) record.*field = T(*v);
}

// Stores a number into the variable of a result argument.
int store_result(const ArgumentSlots& a, int position, int64_t v) {
    const int32_t var = a.arg_var[size_t(position)];
    VariableAccess* vars = variable_access();
    // The value is stored as an integer unless the variable is known to be Float; without variable
    // access it counts as an integer.
    const bool is_int = !vars || vars->type(var) != VarType::Float;
    return varcmd::store_number(var, a.arg_element[size_t(position)], is_int, v, double(v)) == 0 ? 0 : -1;
}

// Returns -1 so that a caller can report and fail in one return statement.
int full_message() {
    report_error(kErrMessageFull, true);
    return -1;
}

}  // namespace

// Everything that can make the command fail is checked before the first write, so a reported error
// leaves the slot and the message record unchanged.
int TEXT_STYLE() {
    ensure_text_system();
    if (fetch_arguments(kOpTextStyle) != 0) return -1;
    const ArgumentSlots& a = argument_slots();
    int slot = 0;
    if (a.given(0)) {
        const int64_t v = value_of(a, 0);
        // Compared in 64 bits, before the conversion to int could cut off high bits.
        if (v < 0 || v >= kTextStyleSlots) {
            report_error_at(kErrStyleSlot, true,
                            {name_of(kOpTextStyle, "TEXT_STYLE"), varcmd::argument_name(kOpTextStyle, 0), v, 0,
                             kTextStyleSlots - 1});
            return -1;
        }
        slot = int(v);
    }
    const SlotSelection selection(slot);
    TextStyleSlot& s = text_style_slot(slot);
    if (a.given(1)) {
        const int32_t index = checked_font_number(kOpTextStyle, "TEXT_STYLE", 1, value_of(a, 1));
        if (index < 0) return -1;
        s.font = index;
    }
    // Handled after the number, so a name that is found overrides a number given in the same
    // command. An unknown name is passed over without an error and keeps the font chosen so far.
    if (const int p = a.position(2)) {
        const int32_t index = find_font_by_name(a.arg_text[size_t(p)]);
        if (index >= 0) s.font = index;
    }
    // Takes the value itself, whatever operator came with it, and copies it to the message record
    // for slot 0 as apply_field does.
    if (a.given(3)) {
        s.look.antialias = uint8_t(value_of(a, 3));
        if (slot == 0) message_record().style.antialias = s.look.antialias;
    }
    // The number after the id is the bound for the compound operators: a size of 250 with '+=' 10
    // becomes 256, not 260.
    apply_field(a, 4, 0xFFFFFF, slot, &TextLook::colour1);
    apply_field(a, 5, 0xFFFFFF, slot, &TextLook::colour2);
    apply_field(a, 6, 8, slot, &TextLook::gradient);
    apply_field(a, 7, 8, slot, &TextLook::direction);
    apply_field(a, 8, 1, slot, &TextLook::blend);
    apply_field(a, 9, kMaxGlyphSize, slot, &TextLook::size);
    apply_field(a, 10, kMaxGlyphSize, slot, &TextLook::height);
    apply_field(a, 11, 1, slot, &TextLook::bold);
    return 0;
}

// Answers one question per call: the first query found given, in the order tested below, decides
// the result and later ones are ignored. The look comes from the message record, so it is that of
// message text.
int TEXT_STYLE_GET() {
    ensure_text_system();
    if (fetch_arguments(kOpTextStyleGet) != 0) return -1;
    const ArgumentSlots& a = argument_slots();
    const int result = a.position(18);
    // Without a result variable there is nowhere to put an answer, so the command succeeds with no
    // effect.
    if (!result) return 0;
    const TextLook& look = message_record().style;
    // The style fields, in the order they are looked for.
    const int64_t fields[] = {look.antialias, look.colour1, look.colour2, look.gradient, look.direction,
                              look.blend,     look.size,    look.height,  look.bold};
    // Ids 2..10 pick fields[0..8], so id 8 gives the size. These ids are one lower than those
    // TEXT_STYLE uses for the same fields, where the size is id 9.
    for (int id = 2; id <= 10; ++id)
        if (a.given(id)) return store_result(a, result, fields[id - 2]);
    if (given_as(a, 11, 1)) return store_result(a, result, font_count());
    if (a.given(12)) return store_result(a, result, 0);
    // Measures by rasterising the text with the message look. When both are given, 14 wins and
    // yields the width; without a text argument an empty string is measured.
    if (a.given(14) || a.given(15)) {
        const int tp = a.position(17);
        const std::string text = tp ? a.arg_text[size_t(tp)] : std::string();
        const RasterisedGlyph g = rasterise_glyph(text, look.size, look.height, look.bold, look.antialias);
        return store_result(a, result, a.given(14) ? g.advance_width : g.advance_height);
    }
    const bool want_name = given_as(a, 1, 1), want_flag = given_as(a, 13, 1);
    if (want_name || want_flag) {
        // Without a number the current slot's font is meant. Its entry index is raised by 1
        // because checked_font_number takes that 1 off again, and going through the check also
        // catches an empty font list.
        const int64_t number = a.given(0) ? value_of(a, 0) : int64_t(current_style_slot().font) + 1;
        const int32_t index = checked_font_number(kOpTextStyleGet, "TEXT_STYLE_GET", 0, number);
        if (index < 0) return -1;
        const FontEntry* e = font_entry(index);
        // The name wins when both the name and the flag are asked for.
        if (want_name)
            return varcmd::store_text_result(a.arg_var[size_t(result)], a.arg_element[size_t(result)], e->name) == 0
                       ? 0
                       : -1;
        return store_result(a, result, e->script_flag);
    }
    // No query matched, yet the result variable still gets a defined value.
    return store_result(a, result, 0);
}

// Applies its arguments in the fixed order below, whatever order the script used. A failure part
// way keeps what was already applied, so the target, mode, keys and delay are in place before a
// step is added.
int MESSAGE_SETUP() {
    ensure_text_system();
    if (fetch_arguments(kOpMessageSetup) != 0) return -1;
    const ArgumentSlots& a = argument_slots();
    TextMessageRecord& m = message_record();
    MessageGlobals& g = message_globals();
    if (const int p = a.position(0)) {
        const std::string& name = a.arg_text[size_t(p)];
        bool failed = false;
        NamedNode* node = find_layer(name, &failed);
        // A failed lookup returns without a report from here, while a lookup that worked but found
        // no layer is reported below.
        if (failed) return -1;
        if (!node) {
            report_error_at(kErrMessageTarget, true, {name_of(kOpMessageSetup, "MESSAGE_SETUP"), name});
            return -1;
        }
        set_message_target(node);
    }
    if (a.given(1)) m.mode = uint8_t(value_of(a, 1));
    // Ids 2..5 fill advance_keys[0..3] and ids 6..9 fill skip_keys[0..3]. A 0 becomes kNoKey for
    // the skip keys only.
    for (int k = 0; k < 4; ++k) {
        if (a.given(2 + k)) g.advance_keys[size_t(k)] = int32_t(value_of(a, 2 + k));
        if (a.given(6 + k)) {
            const int64_t key = value_of(a, 6 + k);
            g.skip_keys[size_t(k)] = key == 0 ? kNoKey : int32_t(key);
        }
    }
    if (a.given(10)) m.delay = int32_t(value_of(a, 10));
    // The mode tested below may have been set by this same command. In mode 0 the command goes
    // straight on to the remaining arguments.
    if (given_as(a, 15, 1)) {
        if (!append_control_step(kStepClick)) return full_message();
        // The click step ends the task's turn; what follows waits for the
        // next time the command runs.
        if (m.mode != 0) return -1;
    }
    // When several breaks are given, their steps are appended in the order of this table. A full
    // step list stops the command and keeps the steps already added.
    const struct {
        int id;
        uint8_t code;
    } breaks[] = {{11, kStepNewLine}, {12, kStepPage}, {13, kStepNewLineLower}, {14, kStepPageLower}};
    for (const auto& b : breaks)
        if (given_as(a, b.id, 1) && !append_control_step(b.code)) return full_message();
    if (given_as(a, 16, 1)) {
        m.finished = 1;
        reset_message();
    }
    if (a.given(17)) m.newline_after = int32_t(value_of(a, 17));
    if (a.given(18)) m.clear_after = int32_t(value_of(a, 18));
    if (a.given(19)) m.click_at_end = int32_t(value_of(a, 19));
    return 0;
}

// Stores the first field asked for: ids 1..7 pick values[0..6], so id 4 gives waiting, and any
// further ids are ignored.
int MESSAGE_GET() {
    ensure_text_system();
    if (fetch_arguments(kOpMessageGet) != 0) return -1;
    const ArgumentSlots& a = argument_slots();
    const int result = a.position(8);
    if (!result) return 0;
    const TextMessageRecord& m = message_record();
    const int64_t values[] = {m.mode, m.pen_x, m.pen_y, m.waiting, m.newline_after, m.clear_after, m.click_at_end};
    for (int id = 1; id <= 7; ++id)
        if (a.given(id)) return store_result(a, result, values[id - 1]);
    return 0;
}

// Appends the argument's raw bytes as text without evaluating them. The length search is bounded
// by the argument's own length, so a literal that lacks its NUL is not read past its end.
int MESSAGE_TEXT() {
    ensure_text_system();
    if (fetch_arguments(kOpMessageText) != 0) return -1;
    const uint8_t* code = nullptr;
    size_t length = 0;
    uint8_t eval_type = 0;
    if (!varcmd::raw_argument(0, code, length, eval_type)) return 0;
    // The literal is the text and its terminating NUL.
    const size_t bytes = strnlen(reinterpret_cast<const char*>(code), length);
    TextMessageRecord& m = message_record();
    if (int64_t(m.text_length) + int64_t(bytes) - 1 >= kMessageTextLimit) return full_message();
    if (!append_message_characters(std::string_view(reinterpret_cast<const char*>(code), bytes), false))
        return full_message();
    return 0;
}

int MESSAGE_VALUE() {
    ensure_text_system();
    if (fetch_arguments(kOpMessageValue) != 0) return -1;
    const uint8_t* code = nullptr;
    size_t length = 0;
    uint8_t eval_type = 0;
    if (!varcmd::raw_argument(0, code, length, eval_type)) return 0;
    Evaluator& ev = evaluator();
    std::string value;
    // The argument's type picks the conversion: 1 is written as an integer, 2 as a float, and
    // anything else is taken as text.
    if (eval_type == 1) {
        value = std::to_string(ev.as_int(code, length, eval_type));
    } else if (eval_type == 2) {
        const double d = ev.as_float(code, length, eval_type);
        char buf[512];
        // %f writes out every integer digit. The largest double needs 309 of them plus a point and
        // six decimals, which fits in 512 bytes; a negative result from snprintf gives an empty
        // text.
        const int n = std::snprintf(buf, sizeof buf, "%f", d);
        value.assign(buf, size_t(n < 0 ? 0 : std::min<int>(n, int(sizeof buf) - 1)));
    } else {
        value = ev.as_text(code, length, eval_type);
    }
    // One test covers all three conversions, and it comes before the append so that a failed
    // evaluation adds nothing to the message.
    if (ev.failed) return -1;
    TextMessageRecord& m = message_record();
    // The room left in the message is checked before the value's own limit, so a value that breaks
    // both is reported as a full message.
    if (int64_t(m.text_length) + int64_t(value.size()) > kMessageTextLimit - 1) return full_message();
    if (value.size() > size_t(kMessageValueLimit)) {
        report_error(kErrValueTooLong, true);
        return -1;
    }
    if (!append_message_characters(value, true)) return full_message();
    return 0;
}

// Closes the message and leaves its display to the scheduler, whose text_wait hook
// install_text_system connects to play_message. The -1 at the end is no error: it ends the task's
// turn.
int MESSAGE_END() {
    ensure_text_system();
    Task* task = scheduler_state().current_task;
    // The first eight bytes of the instruction's first argument record are
    // kept in the task (its saved position carries the first four).
    const ArgumentRecord* rec = nullptr;
    const uint8_t* code = nullptr;
    size_t length = 0;
    if (task) {
        if (varcmd::instruction_code(0, rec, code, length)) {
            uint8_t raw[8];
            std::memcpy(raw, rec, sizeof raw);
            std::memcpy(&task->saved_field, raw, 4);
            std::memcpy(&task->saved_field2, raw + 4, 4);
        } else {
            // Without an argument record both fields are cleared, so nothing from an earlier
            // instruction lingers in the task.
            task->saved_field = task->saved_field2 = 0;
        }
    }
    TextMessageRecord& m = message_record();
    // The endings chosen in MESSAGE_SETUP count only when the mode is not 0, in the order click,
    // new line, page. Mode 0 marks the message finished at once instead.
    if (m.mode != 0) {
        // A full step list simply ends where it is full.
        if (m.click_at_end) append_control_step(kStepClick);
        if (m.newline_after) append_control_step(kStepNewLine);
        if (m.clear_after) append_control_step(kStepPage);
    } else {
        m.finished = 1;
    }
    append_control_step(kStepEnd);
    if (task) task->text_wait = 1;
    return -1;
}

}  // namespace qz
