/*
 * Connects the text subsystem to the scheduler, the layers, the system variables and the state
 * dump, and controls when the font list is read. start_text_system only marks the list as pending.
 * begin_font_list may then read it on a thread, and the first ensure_text_system call joins that
 * thread or reads the list itself before it sets up the slots. g_fonts_pending stays true until
 * both are done, unless stop_text_system drops a list that was never begun.
 */
#include "text/text_runtime.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "base/json_writer.h"
#include "base/sjis.h"
#include "base/state_dump.h"
#include "graphics/layer.h"
#include "script/scheduler.h"
#include "script/system_variables.h"
#include "text/font_list.h"
#include "text/glyph_rasteriser.h"
#include "text/message.h"
#include "text/text_style.h"

namespace qz {

namespace {

void write_look(JsonWriter& w, const TextLook& l) {
    w.begin_object();
    w.member("size", l.size);
    w.member("height", l.height);
    w.member("bold", l.bold);
    w.member("colour1", l.colour1);
    w.member("colour2", l.colour2);
    w.member("gradient", int(l.gradient));
    w.member("direction", int(l.direction));
    w.member("antialias", int(l.antialias));
    w.member("blend", int(l.blend));
    w.end_object();
}

// The message record, the style slots and the font list as the dump shows
// them; texts in UTF-8.
void write_text_state(JsonWriter& w) {
    // The dump reads slots, entries and faces, so it may have to wait for the font list here.
    ensure_text_system();
    const TextMessageRecord& m = message_record();
    const MessageGlobals& g = message_globals();
    w.begin_object();
    w.key("message");
    w.begin_object();
    w.member("target", message_target_path());
    w.member("mode", int(m.mode));
    w.member("delay", m.delay);
    w.member("pen_x", m.pen_x);
    w.member("pen_y", m.pen_y);
    w.member("waiting", m.waiting != 0);
    w.member("finished", m.finished != 0);
    w.member("fast_forward", g.fast_forward != 0);
    w.member("newline_after", m.newline_after);
    w.member("clear_after", m.clear_after);
    w.member("click_at_end", m.click_at_end);
    w.key("text");
    w.value_sjis(message_text());
    w.member("steps", message_step_codes());
    w.member("play_index", m.play_index);
    w.member("read_position", m.read_position);
    w.key("style");
    write_look(w, m.style);
    w.end_object();
    w.key("slots");
    w.begin_array();
    for (int i = 0; i < kTextStyleSlots; ++i) {
        const TextStyleSlot& s = text_style_slot(i);
        w.begin_object();
        // Written as the font number scripts use, one above the entry index.
        w.member("font", s.font + 1);
        w.key("style");
        write_look(w, s.look);
        w.end_object();
    }
    w.end_array();
    w.key("fonts");
    w.begin_array();
    for (int32_t i = 0; i < font_count(); ++i) {
        const FontEntry* e = font_entry(i);
        const FontFace* f = font_face_of(i);
        w.begin_object();
        w.key("name");
        w.value_sjis(e->name);
        w.member("script", int(e->script_flag));
        w.member("pitch", int(e->pitch_class));
        // An entry without a face is still listed, with an empty family.
        w.member("family", f ? f->family : std::string());
        w.member("alias", e->alias);
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

}  // namespace

void install_text_system() {
    set_system_variable_text_reader(115, [](int64_t, std::string& out) {
        out = message_text();
        return true;
    });
    set_system_variable_text_reader(116, [](int64_t, std::string& out) {
        out = message_step_codes();
        return true;
    });
    scheduler_hooks().text_wait = [](Task& task) {
        ensure_text_system();
        play_message(task);
    };
    layer_hooks().detach_message_target = [](NamedNode* node) { detach_message_target(node); };
    register_state_section("text", write_text_state);
}

namespace {

// Whether the style slots still wait for the font list, and the thread
// that may be building it. Guarded by g_fonts_mutex.
std::mutex g_fonts_mutex;
// Joinable means that a build was begun and has not been joined yet.
std::thread g_font_thread;
// Atomic so that ensure_text_system can test it without taking the mutex once the list is ready.
std::atomic<bool> g_fonts_pending{false};

}  // namespace

int start_text_system() {
    ensure_text_system();  // a list still being built by an earlier run
    reset_text_style_looks();
    reset_message_system();
    // Locked only after the call above, because ensure_text_system takes this same non-recursive
    // mutex.
    std::lock_guard<std::mutex> lock(g_fonts_mutex);
    g_fonts_pending = true;
    return 0;
}

void begin_font_list() {
    std::lock_guard<std::mutex> lock(g_fonts_mutex);
    if (!g_fonts_pending || g_font_thread.joinable()) return;
    // The build runs without the mutex. ensure_text_system holds the mutex while it joins, so
    // build_font_list must not call ensure_text_system, or the two would wait for each other.
    g_font_thread = std::thread([] { build_font_list(); });
}

void ensure_text_system() {
    // Pairs with the release store below: a thread that sees false here also sees the finished
    // list and slots.
    if (!g_fonts_pending.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(g_fonts_mutex);
    // Another caller may have finished the work while this one waited for the mutex.
    if (!g_fonts_pending) return;
    if (g_font_thread.joinable()) g_font_thread.join();
    else build_font_list();
    // Resets looks as well as fonts, so it has to happen before a command changes a slot.
    reset_text_styles();
    g_fonts_pending.store(false, std::memory_order_release);
}

void stop_text_system() {
    // A list nobody has asked for is not read just to be dropped.
    {
        std::lock_guard<std::mutex> lock(g_fonts_mutex);
        if (g_fonts_pending && !g_font_thread.joinable()) g_fonts_pending = false;
    }
    // Joins a build that is still running, so its thread has ended before the rasteriser is shut
    // down. The block above has released the mutex by now.
    ensure_text_system();
    reset_message_system();
    shutdown_glyph_rasteriser();
}

}  // namespace qz
