/*
 * Turns script commands into work on sound nodes and copies node state back into script variables.
 * SOUND and SOUND_DELETE unpack the argument slots for sound_set and sound_delete, which look the
 * node up by path and then mostly post commands to a queue, waiting where a later step needs the
 * outcome. SOUND_GET posts nothing and reads the sound record directly. Record fields are read and
 * written under the global lock, and no function here waits for a command while holding it.
 * Results are 0 for success, which includes sound being switched off, and -1 for failure.
 */
#include "audio/sound_commands.h"

#include <mutex>
#include <vector>

#include "audio/sound_system.h"
#include "base/named_tree.h"
#include "base/report.h"
#include "base/runtime_state.h"
#include "script/arguments.h"
#include "script/system_variables.h"
#include "script/variable_access.h"
#include "script/commands/variable_command_support.h"
#include "storage/file_source.h"
#include "storage/pack_archive.h"

namespace qz {

namespace {

constexpr int kErrCannotOpenPack = 901040;

using Lock = std::lock_guard<std::recursive_mutex>;

std::string command_label(int opcode, const char* fallback) {
    std::string n = varcmd::command_name(opcode);
    return n.empty() ? std::string(fallback) : n;
}

// Resolves a sound path against the current sound folder and looks the node
// up. Returns 1 folder / 0 leaf, or -1 after a reported error; `node` is
// null when nothing of that name exists.
int find_sound(std::string_view name, std::string& path, NamedNode*& node) {
    // Cleared first, so each early return leaves the caller with null and not a stale node.
    node = nullptr;
    const int kind = resolve_path(path, name, system_texts().current_folder[1], false);
    if (kind < 0) return -1;
    if (path.empty()) return kind;
    Lock lock(global_lock());
    NamedNode* root = sound_root();
    if (!root) return kind;
    if (!find_parent_folder(path, root)) return -1;
    node = find_node(root, path, kind == 1 ? kFindFolder : kFindLeaf);
    return kind;
}

// A node without a record reads as state 0. The lock is taken only for this one read, so the state
// may change as soon as the function returns.
uint8_t state_of(NamedNode* n) {
    Lock lock(global_lock());
    SoundRecord* r = sound_record(n);
    return r ? r->state : 0;
}

// Posts and, when asked, waits. False when the queue refused the command
// (110200 is reported then).
bool post(NamedNode* n, uint8_t code, int32_t value, bool wait, std::string_view file = {}) {
    // A negative result is a refusal; any other value identifies the posted command and is what
    // the wait functions take.
    const int e = post_sound_command(n, code, value, file);
    if (e < 0) return false;
    if (wait) wait_sound_command(e);
    return true;
}

// The stop must be finished before the node is freed, or the sound thread could still be using its
// record. The wait comes before the lock is taken, because holding the lock while waiting could
// keep the sound thread from ever reaching the stop.
int delete_one(NamedNode* n) {
    const int e = post_sound_command(n, SND_STOP_NOW, 0);
    if (e < 0) return -1;
    wait_sound_stopped(n, e);
    Lock lock(global_lock());
    free_sound_node(n);
    return 0;
}

// A folder's contents go first, depth first, then the folder itself.
int delete_tree(NamedNode* n) {
    // The first child is fetched afresh on each pass, since the previous one has just been freed
    // and its links can't be followed. The lock covers only that fetch, because the recursive call
    // waits for a stop. A failure ends the walk with the children deleted so far gone and the
    // folder itself still there.
    if (n->is_folder) {
        for (;;) {
            NamedNode* child;
            {
                Lock lock(global_lock());
                child = n->first_child;
            }
            if (!child) break;
            if (delete_tree(child) != 0) return -1;
        }
    }
    return delete_one(n);
}

// Callers check given() first: position 0 stands for an absent argument, so calling this for one
// would read slot 0.
int32_t arg32(const ArgumentSlots& a, int id) { return int32_t(a.arg_value[size_t(a.position(id))]); }

}  // namespace

// Applies the given settings in a fixed order: file, switch, positions and loops, pan, speed and
// volume, then play and pause. There is no rollback: when one step fails, the earlier ones stay
// applied or queued.
int sound_set(const SoundSetArgs& a) {
    if (!sound_on()) return 0;
    std::string path;
    NamedNode* node = nullptr;
    const int kind = find_sound(a.path, path, node);
    if (kind < 0) return -1;
    // A path whose last component is empty (no name given) names nothing
    // that could be made.
    if (path.empty() || path.back() == '/') return 0;
    if (kind == 1 && a.file) {
        report_error_at(kErrFileForSoundFolder, true, {command_label(kOpSound, "SOUND")});
        return -1;
    }
    if (!node) {
        // A missing leaf is created only when a file comes with it; without one the call succeeds
        // and does nothing. A missing folder is always created.
        if (kind == 0 && !a.file) return 0;
        Lock lock(global_lock());
        node = create_sound_node(path, kind == 1);
        if (!node) return -1;
    }

    if (a.file) {
        // The old sound has to be fully stopped before its kind and file are replaced below.
        if (state_of(node) != kSoundStopped) {
            const int e = post_sound_command(node, SND_STOP_NOW, 0);
            if (e < 0) return -1;
            wait_sound_stopped(node, e);
        }
        FileRequest req;
        std::string found;
        const int r = resolve_media_name(req, found, *a.file, MEDIA_SOUND);
        if (r < 0) {
            const PackArchive* arc = req.archive >= 0 ? pack_archive(size_t(req.archive)) : nullptr;
            report_error(kErrCannotOpenPack, false, {arc ? std::string_view(arc->display_path) : std::string_view(found)});
            return -1;
        }
        // This result ends the call quietly: the node stays, but none of the remaining settings
        // are applied.
        if (r == 1) return 0;
        const uint8_t file_kind = req.kind == KIND_WAV ? kSoundKindWav : req.kind == KIND_OGG ? kSoundKindOgg : 0;
        if (file_kind == 0) {
            report_error(kErrNotASoundFile, true, {found});
            return -1;
        }
        {
            // The kind is stored before SND_PREPARE is posted, so it is in place when that command
            // is handled. The inner scope drops the lock before the wait.
            Lock lock(global_lock());
            if (SoundRecord* rec = sound_record(node)) rec->kind = file_kind;
        }
        if (!post(node, SND_PREPARE, 0, true, found)) return -1;
    }
    if (a.switch_on) {
        Lock lock(global_lock());
        SoundRecord* rec = sound_record(node);
        // Without a record the call ends here with success, and the settings below are skipped.
        if (!rec) return 0;
        rec->switch_on = uint8_t(*a.switch_on);
        // Posting the unchanged volume again makes the sound thread handle a volume command after
        // the switch has changed. Holding the lock is acceptable here because this post doesn't
        // wait.
        if (!post(node, SND_SET_VOLUME, rec->volume, false)) return -1;
    }
    if (a.start && !post(node, SND_SET_START, *a.start, false)) return -1;
    if (a.loop_start && !post(node, SND_SET_LOOP_START, *a.loop_start, false)) return -1;
    if (a.loop_end && !post(node, SND_SET_LOOP_END, *a.loop_end, false)) return -1;
    if (a.loops) {
        {
            // The count is also written straight into the record, so SOUND_GET can see it before
            // the queued command has run.
            Lock lock(global_lock());
            if (SoundRecord* rec = sound_record(node)) rec->loop_count = *a.loops;
        }
        if (!post(node, SND_SET_LOOP_COUNT, *a.loops, false)) return -1;
    }
    if (a.pan && !post(node, SND_SET_PAN, *a.pan, false)) return -1;
    if (a.speed && !post(node, SND_SET_SPEED, *a.speed, false)) return -1;
    // What counts is whether play was given, not its value: volume -600 with play 0 posts a target
    // volume, while volume -600 alone posts SND_SET_VOLUME.
    if (a.volume && !post(node, a.play ? SND_SET_TARGET_VOLUME : SND_SET_VOLUME, *a.volume, false)) return -1;
    if (a.play) {
        // Only 1 starts playback; any other value, such as 0 or 2, fades out. The start is waited
        // for, the fade is not.
        if (*a.play == 1) {
            if (!post(node, SND_PLAY, a.fade, true)) return -1;
        } else if (!post(node, SND_FADE_STOP, a.fade, false)) {
            return -1;
        }
    }
    // Comes after play, so one call can start a sound and pause it. Values other than 1 resume.
    if (a.pause && !post(node, SND_PAUSE, *a.pause == 1 ? 1 : 0, true)) return -1;
    return 0;
}

int sound_delete(std::string_view name) {
    if (!sound_on()) return 0;
    std::string path;
    NamedNode* node = nullptr;
    if (find_sound(name, path, node) < 0) return -1;
    // Deleting something that doesn't exist counts as success, and so does an empty path, for
    // which find_sound gives no node.
    if (!node) return 0;
    return delete_tree(node);
}

int SOUND() {
    // Arguments are fetched before the sound check, so a faulty list fails even with sound off.
    if (fetch_arguments(kOpSound) != 0) return -1;
    if (!sound_on()) return 0;
    const ArgumentSlots& a = argument_slots();
    SoundSetArgs s;
    // Position 0 means the argument is absent, and the field then keeps its default.
    if (int p = a.position(0)) s.path = a.arg_text[size_t(p)];
    if (a.given(1)) s.switch_on = arg32(a, 1);
    if (int p = a.position(2)) s.file = a.arg_text[size_t(p)];
    if (a.given(3)) s.play = arg32(a, 3);
    if (a.given(4)) s.pause = arg32(a, 4);
    if (a.given(5)) s.fade = arg32(a, 5);
    if (a.given(6)) s.start = arg32(a, 6);
    if (a.given(7)) s.loop_start = arg32(a, 7);
    if (a.given(8)) s.loop_end = arg32(a, 8);
    if (a.given(9)) s.loops = arg32(a, 9);
    if (a.given(10)) s.volume = arg32(a, 10);
    if (a.given(11)) s.pan = arg32(a, 11);
    if (a.given(12)) s.speed = arg32(a, 12);
    return sound_set(s);
}

int SOUND_DELETE() {
    if (fetch_arguments(kOpSoundDelete) != 0) return -1;
    if (!sound_on()) return 0;
    const ArgumentSlots& a = argument_slots();
    const int p = a.position(0);
    return sound_delete(p ? std::string_view(a.arg_text[size_t(p)]) : std::string_view());
}

int SOUND_GET() {
    if (fetch_arguments(kOpSoundGet) != 0) return -1;
    if (!sound_on()) return 0;
    const ArgumentSlots& a = argument_slots();
    const int rp = a.position(23);
    const int pp = a.position(0);
    std::string path;
    NamedNode* node = nullptr;
    if (find_sound(pp ? std::string_view(a.arg_text[size_t(pp)]) : std::string_view(), path, node) < 0) return -1;
    // The result variable is checked only after the lookup, so a bad path still fails when no
    // variable was given.
    if (!rp) return 0;
    const int32_t var = a.arg_var[size_t(rp)];
    const int64_t element = a.arg_element[size_t(rp)];
    VariableAccess* vars = variable_access();
    const VarType type = vars ? vars->type(var) : VarType::Int;

    // A value to store: a number, a text, or the reset of the variable.
    struct Value {
        enum Kind { Number, Text, Reset } kind = Number;
        int64_t number = 0;
        std::string text;
    };
    std::vector<Value> values;
    // A missing node yields a single reset, however many properties were asked for.
    if (!node) {
        values.push_back({Value::Reset, 0, {}});
    } else {
        // Read everything under the lock; store afterwards, so that a
        // type error's dialog never holds up the sound thread.
        Lock lock(global_lock());
        const SoundRecord* r = sound_record(node);
        // A node that exists but has no record leaves the variable untouched, unlike a missing
        // node, which resets it.
        if (!r) return 0;
        auto num = [&](int64_t v) { values.push_back({Value::Number, v, {}}); };
        static const int kFirst[] = {1, 2, 3, 4, 5, 6, 7};
        int first = 0;
        // The lowest given id from 1 to 7 wins and is the only value stored: with 3 and 5 given,
        // only 3 is answered, and ids from 8 up are ignored.
        for (int id : kFirst)
            if (a.given(id)) {
                first = id;
                break;
            }
        switch (first) {
            case 1: num(r->kind > 0 ? 1 : 0); break;
            case 2: num(r->switch_on); break;
            // Relies on the order of the state constants: every state from ramping to fading out
            // counts as playing.
            case 3: num(r->state >= kSoundRamping && r->state <= kSoundFadingOut ? 1 : 0); break;
            case 4: num(r->paused); break;
            case 5: num(r->volume); break;
            case 6: num(r->pan); break;
            case 7: num(r->speed); break;
            default: {
                // Every value given here goes to the same variable and element, in this order.
                // With 10 and 16 given, the start is stored first and the duration last.
                static const int kOrder[] = {9, 8, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
                for (int id : kOrder) {
                    if (!a.given(id)) continue;
                    switch (id) {
                        case 9: num(r->kind); break;
                        case 8: values.push_back({Value::Text, 0, r->file_name}); break;
                        case 10: num(r->start_ms); break;
                        case 11: num(r->loop_start_ms); break;
                        case 12: num(r->loop_end_ms); break;
                        case 13: num(r->loop_count); break;
                        case 14: num(r->loops_done); break;
                        // Bytes become milliseconds, multiplied before dividing to keep the
                        // fraction of a second: 88200 bytes at 176400 per second give 500. The
                        // zero test prevents a division by zero.
                        case 15:
                            // Without a stream the position reads 0 (and a
                            // text variable is a type error either way).
                            num(r->bytes_per_second == 0 ? 0 : sound_bytes_played(node) * 1000 / r->bytes_per_second);
                            break;
                        case 16: num(r->duration_ms); break;
                        case 17: num(r->wave_format.channels); break;
                        case 18: num(r->wave_format.bits); break;
                        case 19: num(r->wave_format.rate); break;
                        case 20: num(sound_level(node, 0)); break;
                        case 21: num(sound_level(node, 1)); break;
                        case 22: num(r->format); break;
                    }
                }
            }
        }
    }
    // The lock is released by now. The first store that fails ends the command, leaving earlier
    // values stored.
    for (const Value& v : values) {
        int result = 0;
        if (v.kind == Value::Text) {
            result = varcmd::store_text_result(var, element, v.text);
        } else if (v.kind == Value::Reset) {
            // A missing object leaves 0 or the empty text, as the variable's
            // type asks.
            result = type == VarType::Text ? varcmd::store_text_result(var, element, "")
                                           : varcmd::store_number(var, element, type != VarType::Float, 0, 0.0);
        } else {
            // The number is passed both as an integer and as a double; the flag is false only for
            // a Float variable.
            result = varcmd::store_number(var, element, type != VarType::Float, v.number, double(v.number));
        }
        if (result != 0) return -1;
    }
    return 0;
}

}  // namespace qz
