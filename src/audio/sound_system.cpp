/*
 * Runs the sound objects in rounds. The script side posts commands into a ring queue; a round
 * applies the application's pause, executes the queued commands, then advances volume ramps, play
 * positions and buffer refills for the whole tree. Rounds come from a thread of their own or, on a
 * virtual clock, from the platform's time listener, and hold the recursive global lock. A failure
 * stops the object concerned and queues a message that is shown later. The tree and the device
 * must exist before the rounds are started, and shutdown ends the rounds before it frees the mixer
 * and the records.
 */
#include "audio/sound_system.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/mixer.h"
#include "audio/sound_stream.h"
#include "audio/sound_volume.h"
#include "base/json_writer.h"
#include "base/named_tree.h"
#include "base/report.h"
#include "base/runtime_state.h"
#include "base/sjis.h"
#include "base/state_dump.h"
#include "script/system_variables.h"

namespace qz {

namespace {

// One slot of the ring. done starts at 1 so that a slot never posted counts as finished, goes to 0
// when a command is posted and back to 1 once a round has executed it.
struct QueueEntry {
    NamedNode* node = nullptr;
    uint8_t code = 0;
    int32_t value = 0;
    std::string file_name;
    // Polled by the script thread without the lock.
    std::atomic<int> done{1};
};

// The state shared by the functions below. left is tested under the global lock, while finished
// says the same to waiters that poll without it; now is the clock of the round being run and stays
// fixed through it.
struct SoundSystem {
    NamedNode* root = nullptr;
    bool on = false;
    AudioSpec spec;
    std::unique_ptr<Mixer> mixer;
    bool device_open = false;
    // The rounds follow the platform's virtual clock instead of a thread.
    bool virtual_clock = false;

    std::array<QueueEntry, kSoundQueueEntries> queue;
    // read equal to write means an empty queue, so a full one keeps one slot unused.
    int read = 0;
    int write = 0;
    bool hold = false;

    std::thread thread;
    bool started = false;
    bool left = false;
    std::atomic<bool> finished{false};
    std::atomic<bool> stop_requested{false};
    uint32_t now = 0;
    uint32_t last_round = 0;
    bool queue_waiting = false;
    bool globally_paused = false;
    std::atomic<bool> app_paused{false};
    std::atomic<uint64_t> rounds{0};

    std::mutex messages_mutex;
    std::vector<std::string> messages;
};

SoundSystem& sys() {
    static SoundSystem s;
    return s;
}

using Lock = std::lock_guard<std::recursive_mutex>;

SoundRecord* rec(const NamedNode* n) { return n ? static_cast<SoundRecord*>(n->payload) : nullptr; }
// Relies on the order of the state values 2 to 4. A paused object still counts as sounding,
// because pause_time and not the state marks a pause.
bool sounding(const SoundRecord& r) { return r.state >= kSoundRamping && r.state <= kSoundFadingOut; }
// Time stamps where 0 means "not set" must never take the value 0.
uint32_t stamp(uint32_t now) { return now == 0 ? 1 : now; }

template <typename F>
void for_each_below(NamedNode* folder, const F& f) {
    // The folder itself is not visited. f runs before next_sibling is read, so it must not unlink
    // or free the node it gets.
    for (NamedNode* c = folder ? folder->first_child : nullptr; c; c = c->next_sibling) {
        f(c);
        if (c->is_folder) for_each_below(c, f);
    }
}

void queue_message(int code) {
    SoundSystem& s = sys();
    std::lock_guard<std::mutex> lock(s.messages_mutex);
    // A damaged file can fail at every round; one message per code waiting
    // is enough.
    std::string text = sound_error_text(code);
    if (std::find(s.messages.begin(), s.messages.end(), text) == s.messages.end()) s.messages.push_back(text);
}

// ---- buffers and volume ----------------------------------------------------

void send_volume(SoundRecord& r, int64_t v) {
    if (r.buffer) sys().mixer->set_volume(r.buffer, volume_to_attenuation(int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX))));
}

void silence(SoundRecord& r) {
    if (r.buffer) sys().mixer->set_volume(r.buffer, kSilentAttenuation);
}

int64_t parent_chain(const NamedNode* n) {
    const NamedNode* p = n ? n->parent : nullptr;
    return (p && !p->name.empty()) ? sound_chain(p) : 256;
}

// Applying a volume: a folder passes the chain on to every object below
// it; an object sends its share of the chain to its buffer.
void apply_volume(NamedNode* n, int64_t v) {
    if (n->is_folder) {
        // The value v is not used for a folder: sound_chain() reads the volumes from the records,
        // so the caller has to store the folder's new volume first.
        for_each_below(n, [](NamedNode* c) {
            if (!c->is_folder)
                if (SoundRecord* r = rec(c)) send_volume(*r, sound_chain(c));
        });
        return;
    }
    SoundRecord* r = rec(n);
    if (!r) return;
    send_volume(*r, r->switch_on == 1 ? v * parent_chain(n) / 256 : 0);
}

void apply_pan(SoundRecord& r) {
    if (r.buffer) sys().mixer->set_pan(r.buffer, pan_to_buffer_pan(r.pan));
}

void apply_speed(SoundRecord& r) {
    if (r.buffer) sys().mixer->set_frequency(r.buffer, speed_to_frequency(int32_t(r.wave_format.rate), r.speed));
}

// Needs the mixer; callers that can run without a device test for it first.
void release_all(SoundRecord& r) { release_stream(r, *sys().mixer, false); }

// Every way to state 0 ends a pause as well: a paused object that is
// stopped and played again starts unpaused.
void stop_node(SoundRecord& r) {
    silence(r);
    release_all(r);
    r.state = kSoundStopped;
    r.pause_time = 0;
}

void reset_stream_positions(SoundRecord& r) {
    r.decode_bytes = 0;
    r.decode_pos = 0;
    r.silence_left = 0;
    r.spill_bytes = 0;
    r.last_cursor = 0;
    r.next_half = 1;
    r.refill_offset = 0;
}

// A ramp always moves toward its target: a rate that integer division made
// 0 becomes one step per millisecond in the right direction, and a time of
// 0 (or less) reaches the target in the first round.
int32_t ramp_rate_for(int64_t difference, int32_t time_ms) {
    // From 0 to 256 in 1000 ms the rate is 262144 / 1000 = 262, and after 500 ms the volume is 262
    // * 500 / 1024 = 127. A difference of 1 over 5000 ms would give 0 and is raised to 1.
    int64_t rate = time_ms > 0 ? difference * 1024 / time_ms : difference * 1024;
    if (rate == 0 && difference != 0) rate = difference > 0 ? 1 : -1;
    return int32_t(std::clamp<int64_t>(rate, INT32_MIN, INT32_MAX));
}

// Positions the stream, fills the first half and remembers where the play
// position starts.
int start_stream(SoundRecord& r, int64_t start_ms) {
    r.next_half = 1;
    r.refill_offset = 0;
    if (int e = position_stream(r, start_ms); e != 0) return e;
    // Taken between the two calls, since refill_half() moves decode_bytes ahead by what it
    // decodes. It is negative when leading silence is still to be played.
    r.bytes_played = r.decode_bytes;
    return refill_half(r, *sys().mixer);
}

uint32_t cursor_of(SoundRecord& r) { return sys().mixer->play_cursor(r.buffer); }

int64_t cursor_distance(const SoundRecord& r, uint32_t cursor) {
    // The buffer is a ring: from 170000 to 6000 in 176400 bytes is 12400 forward. This holds only
    // while less than one full turn lies between two updates of last_cursor.
    int64_t d = int64_t(cursor) - int64_t(r.last_cursor);
    if (d < 0) d += r.buffer_bytes;
    return d;
}

// ---- pause and resume of one node -------------------------------------------

void pause_one(SoundRecord& r) {
    // A pause drops the buffer but keeps file and decoder, and leaves the state as it is, so
    // resume_one() can see what to continue. A second pause changes nothing, which keeps the first
    // pause_time.
    if (!sounding(r) || r.pause_time != 0) return;
    if (runtime_state().quit_requested) {
        silence(r);
        r.state = kSoundStopped;
        return;
    }
    if (r.buffer) {
        const uint32_t cursor = cursor_of(r);
        // Counts what was heard since the last round before the buffer goes, as the restart
        // position is computed from bytes_played.
        r.bytes_played += cursor_distance(r, cursor);
        r.last_cursor = cursor;
    }
    release_stream(r, *sys().mixer, true);
    r.pause_time = stamp(sys().now);
}

// The node itself and its folders up to the nameless root must all be switched on and unpaused, so
// an object paused on its own stays paused when its folder resumes.
bool may_resume(const NamedNode* n) {
    if (sys().globally_paused) return false;
    for (const NamedNode* m = n; m && !m->name.empty(); m = m->parent) {
        const SoundRecord* r = rec(m);
        if (r && (r->switch_on != 1 || r->paused)) return false;
    }
    return true;
}

int resume_one(NamedNode* n, SoundRecord& r) {
    if (!sounding(r) || r.pause_time == 0 || !may_resume(n)) return 0;
    int64_t start = r.bytes_per_second > 0 ? r.bytes_played * 1000 / r.bytes_per_second : 0;
    reset_stream_positions(r);
    if (int e = rebuild_buffer(r, *sys().mixer); e != 0) return e == kSndErrNoBuffer ? -430 : e;
    // Paused past the loop end: go on where the decoder would have gone.
    if (start >= r.loop_end_ms) start = r.loop_start_ms < r.loop_end_ms ? r.loop_start_ms : 0;
    // The decoder may have counted a pass it decoded ahead but that was
    // never heard; the passes left follow from those heard.
    if (r.loop_count > 0) r.loops_left = std::max(1, r.loop_count - r.loops_done);
    if (int e = start_stream(r, start); e != 0) return e;
    if (!r.buffer) return -430;
    apply_volume(n, r.ramp_to);
    apply_pan(r);
    apply_speed(r);
    sys().mixer->play(r.buffer);
    r.pause_time = 0;
    return 0;
}

// A failure of one sound: its message is shown and that sound stops; the
// others play on.
void fail_node(NamedNode* n, int code) {
    queue_message(code);
    if (SoundRecord* r = rec(n)) stop_node(*r);
}

// Resumes the objects at or below `n` that are allowed to play again.
void resume_below(NamedNode* n) {
    auto one = [](NamedNode* c) {
        if (SoundRecord* r = rec(c))
            if (int e = resume_one(c, *r); e < 0) fail_node(c, e);
    };
    one(n);
    if (n->is_folder) for_each_below(n, one);
}

// ---- commands ------------------------------------------------------------------

int play_command(NamedNode* n, SoundRecord& r, int32_t fade) {
    // From stopped, a play loads the file first and goes on as prepared. On a sound that is
    // already ramping or playing it does not restart anything and only begins a new ramp toward
    // ramp_to.
    SoundSystem& s = sys();
    switch (r.state) {
        case kSoundStopped:
            if (r.file_name.empty() && n->order_key != kRootSoundOrder) return 1;
            reset_stream_positions(r);
            if (int e = load_sound(r, n, *s.mixer); e != 0) return e;
            [[fallthrough]];
        case kSoundPrepared: {
            if (!r.buffer) return kSndErrNoBuffer;
            reset_stream_positions(r);
            r.loops_done = 0;
            r.pass_start_ms = 0;
            r.pass_end_ms = 0;
            r.pause_time = 0;
            // A play after an earlier one counts its passes afresh.
            r.loops_left = r.loop_count;
            const int64_t start = r.start_ms < r.loop_end_ms ? r.start_ms : 0;
            if (int e = start_stream(r, start); e != 0) return e;
            // The ramp begins at 0, so the new buffer must not be heard at its initial volume
            // before ramp_step() sets the first value later in this round.
            silence(r);
            apply_pan(r);
            apply_speed(r);
            s.mixer->play(r.buffer);
            r.fade_ms = std::max(fade, 0);
            r.ramp_from = 0;
            r.ramp_start = s.now;
            r.ramp_done = 0;
            r.ramp_rate = ramp_rate_for(r.ramp_to, fade);
            r.state = kSoundRamping;
            return 1;
        }
        case kSoundRamping:
        case kSoundPlaying: {
            // In a running ramp base_volume holds the earlier target once SND_SET_TARGET_VOLUME
            // has stored a new one, and the rate follows from the distance between the two
            // targets; the movement itself starts at the current volume.
            const int64_t from = r.state == kSoundRamping ? r.base_volume : r.volume;
            r.fade_ms = std::max(fade, 0);
            r.ramp_start = s.now;
            r.ramp_from = r.volume;
            r.ramp_done = 0;
            r.ramp_rate = ramp_rate_for(r.ramp_to - from, fade);
            // A rate that leaves the volume where it is would never reach
            // a target the volume is not at.
            if (r.ramp_to - from == 0 && r.volume != r.ramp_to) r.ramp_rate = ramp_rate_for(r.ramp_to - r.volume, fade);
            r.state = kSoundRamping;
            return 1;
        }
        case kSoundFadingOut:
            // A fade out from 200 left ramp_from at 200 and ramp_to at 0; the swap makes 200 the
            // target again. Returning 0 keeps the command in the queue, and the next round plays
            // the now stopped sound from its start position.
            std::swap(r.ramp_from, r.ramp_to);
            stop_node(r);
            return 0;
        default:
            return 1;
    }
}

// Done as soon as the fade is set up; the sound really stops when ramp_step() reaches 0, which is
// what wait_sound_stopped() waits for. The file name stays for a later play.
int fade_stop_command(SoundRecord& r, int32_t time) {
    if (!sounding(r)) return 1;
    const int32_t t = std::max(time, 0);
    const int64_t from = r.state == kSoundRamping ? r.base_volume : r.volume;
    r.fade_ms = t;
    r.ramp_start = sys().now;
    r.ramp_done = 0;
    r.ramp_from = r.volume;
    r.ramp_to = 0;
    r.ramp_rate = ramp_rate_for(-from, t);
    // With from at 0 the rate would be 0, and ramp_step() would take the target as reached at once
    // and cut the sound without a fade.
    if (from == 0 && r.volume != 0) r.ramp_rate = ramp_rate_for(-int64_t(r.volume), t);
    r.state = kSoundFadingOut;
    return 1;
}

// The result steers the queue in round(): 1 completes the command, 0 keeps it at the head for the
// next round, a negative code stops the object and queues a message.
int execute(QueueEntry& e) {
    SoundSystem& s = sys();
    NamedNode* n = e.node;
    SoundRecord* rp = rec(n);
    if (!rp) return 1;
    SoundRecord& r = *rp;
    const int32_t v = e.value;
    switch (e.code) {
        case SND_PREPARE:
            // A sound that is not stopped is stopped now and prepared in the next round, when the
            // same command comes again.
            if (r.state != kSoundStopped) {
                stop_node(r);
                return 0;
            }
            r.file_name = e.file_name;
            r.loops_left = r.loop_count;
            r.next_half = 1;
            // Pan, speed and positions fall back to their defaults here, so commands that set them
            // must be posted after this one; the volume is kept.
            r.pan = 256;
            r.speed = 256;
            r.start_ms = 0;
            r.loop_start_ms = 0;
            r.bytes_played = 0;
            r.loops_done = 0;
            r.pass_start_ms = 0;
            r.pass_end_ms = 0;
            r.pause_time = 0;
            reset_stream_positions(r);
            release_all(r);
            if (int err = load_sound(r, n, *s.mixer); err != 0) return err;
            r.state = kSoundPrepared;
            return 1;
        case SND_PLAY:
            return play_command(n, r, v);
        case SND_PAUSE:
            r.paused = uint8_t(v != 0);
            if (v != 0) {
                pause_one(r);
                if (n->is_folder)
                    for_each_below(n, [](NamedNode* c) {
                        if (SoundRecord* cr = rec(c)) pause_one(*cr);
                    });
            } else {
                resume_below(n);
            }
            return 1;
        case SND_FADE_STOP:
            return fade_stop_command(r, v);
        case SND_SET_VOLUME:
            r.volume = r.base_volume = r.ramp_to = v;
            apply_volume(n, v);
            // A switch turned on again lets sounds that a pause left
            // stopped below it play on.
            resume_below(n);
            return 1;
        case SND_SET_TARGET_VOLUME:
            r.base_volume = r.ramp_to;
            r.ramp_to = v;
            return 1;
        case SND_SET_LOOP_COUNT:
            if (r.state != kSoundStopped) r.loops_left = v;
            return 1;
        case SND_SET_LOOP_END:
            // duration_ms belongs to a loaded file, so this and the two start settings are dropped
            // while the sound is stopped. An end past the file is cut to its length, whereas a
            // start past it becomes 0.
            if (r.state != kSoundStopped) r.loop_end_ms = int32_t(std::min<int64_t>(v, r.duration_ms));
            return 1;
        case SND_SET_START:
            if (r.state != kSoundStopped) r.start_ms = v < r.duration_ms ? v : 0;
            return 1;
        case SND_SET_LOOP_START:
            if (r.state != kSoundStopped) r.loop_start_ms = v < r.duration_ms ? v : 0;
            return 1;
        case SND_SET_PAN:
            if (r.state != kSoundStopped) {
                r.pan = v;
                apply_pan(r);
            }
            return 1;
        case SND_SET_SPEED:
            if (r.state != kSoundStopped) {
                r.speed = v;
                apply_speed(r);
            }
            return 1;
        // Does nothing itself; since commands run in order, its completion tells a waiter that
        // those posted before it have run.
        case SND_SYNC:
            return 1;
        case SND_STOP_NOW:
            if (r.state != kSoundStopped) {
                // Without a name a later play does nothing until the sound is prepared again.
                r.file_name.clear();
                stop_node(r);
            }
            return 1;
        default:
            return 1;
    }
}

// ---- the per-round steps ------------------------------------------------------

void ramp_step(NamedNode* n, SoundRecord& r) {
    // The volume moves along ramp_from + elapsed * ramp_rate / 1024, and the ramp ends when that
    // reaches or passes ramp_to. The end turns ramping into playing and a fade out into a stop.
    SoundSystem& s = sys();
    if (r.state != kSoundRamping && r.state != kSoundFadingOut) return;
    if (r.pause_time != 0) {
        // A ramp does not advance while paused.
        r.ramp_start += s.now - r.pause_time;
        r.pause_time = stamp(s.now);
        return;
    }
    if (s.globally_paused) return;
    // The unsigned difference read as signed stays right when the clock wraps.
    int64_t t = int32_t(s.now - r.ramp_start);
    if (t < 0) t = 0;
    int64_t v = t * r.ramp_rate / 1024 + r.ramp_from;
    // A fade time of 0 reaches its target in the round that starts it.
    if (r.fade_ms <= 0 || (r.ramp_rate >= 0 && v >= r.ramp_to) || (r.ramp_rate < 0 && v <= r.ramp_to)) {
        v = r.ramp_to;
        r.ramp_done = stamp(s.now);
    }
    apply_volume(n, v);
    r.volume = int32_t(v);
    if (r.ramp_done) {
        r.ramp_done = 0;
        if (r.state == kSoundRamping) {
            r.state = kSoundPlaying;
        } else {
            // After a fade out the volume goes back to 256, so the next play does not start with a
            // target of 0.
            r.volume = r.ramp_to = r.base_volume = 256;
            r.ramp_from = 0;
            stop_node(r);
        }
    }
}

// Follows what is heard, while refill_half() follows what is decoded. The decoder runs ahead of
// the cursor, so passes are counted here separately, and a loop count that runs out stops the
// sound when its last pass has been heard.
int track_step(SoundRecord& r) {
    SoundSystem& s = sys();
    if (!sounding(r) || r.pause_time != 0 || s.globally_paused) return 0;
    if (!r.buffer) return -310;
    const uint32_t cursor = cursor_of(r);
    const int64_t d = cursor_distance(r, cursor);
    r.last_cursor = cursor;
    const int64_t bps = r.bytes_per_second;
    if (bps <= 0) return 0;
    const int64_t pass_end = r.pass_end_ms ? r.pass_end_ms : r.loop_end_ms;
    const int64_t pass_start = r.pass_start_ms ? r.pass_start_ms : r.loop_start_ms;
    const int64_t next = r.bytes_played + d;
    if (next * 1000 / bps < pass_end) {
        r.bytes_played = next;
        return 0;
    }
    r.pass_start_ms = 0;
    r.pass_end_ms = 0;
    const int32_t done = r.loops_done + 1;
    if (done == r.loop_count) {
        r.loop_count = 0;
        r.loops_done = 0;
        r.bytes_played = 0;
        stop_node(r);
        return 0;
    }
    r.loops_done = done;
    // The part of this round's advance that lies past the end belongs to
    // the new pass; dropping it would let the position fall behind by up
    // to a round at every wrap.
    const int64_t over = std::max<int64_t>(0, next - pass_end * bps / 1000);
    // With the end at 176400 bytes, a position of 175000 and an advance of 3528, next is 178528
    // and 2128 bytes carry over into the new pass.
    r.bytes_played = pass_start * bps / 1000 + over;
    return 0;
}

// Writes the half the cursor is not in. next_half changes at each refill, so a half is filled once
// per turn; start_stream() has filled the first half, and the first call that finds the cursor
// there fills the second.
int refill_step(SoundRecord& r) {
    SoundSystem& s = sys();
    if (!sounding(r) || r.pause_time != 0 || s.globally_paused) return 0;
    if (!r.buffer) return -330;
    const uint32_t cursor = cursor_of(r);
    const uint32_t half = uint32_t(r.buffer_bytes / 2);
    if (r.next_half == 1 && cursor < half) {
        r.refill_offset = int32_t(half);
        r.next_half = 2;
        return refill_half(r, *s.mixer);
    }
    if (r.next_half == 2 && cursor >= half) {
        r.refill_offset = 0;
        r.next_half = 1;
        return refill_half(r, *s.mixer);
    }
    return 0;
}

// Does its work once, at the end of the rounds. Setting finished releases script code waiting in
// wait_sound_command(), whose commands will no longer be executed.
void leave() {
    SoundSystem& s = sys();
    if (s.left) return;
    for_each_below(s.root, [](NamedNode* c) {
        if (SoundRecord* r = rec(c)) {
            silence(*r);
            release_all(*r);
        }
    });
    s.left = true;
    s.finished = true;
}

// One round of the sound thread (steps 3 to 8), under the global lock.
void round(uint32_t now) {
    SoundSystem& s = sys();
    s.now = now;
    s.rounds.fetch_add(1);
    // 3. The application's pause pauses everything and its end resumes it.
    const bool paused = s.app_paused.load();
    if (paused && !s.globally_paused) {
        s.globally_paused = true;
        for_each_below(s.root, [](NamedNode* c) {
            if (SoundRecord* r = rec(c)) pause_one(*r);
        });
    } else if (!paused && s.globally_paused) {
        // Cleared first, because may_resume() refuses while it is set.
        s.globally_paused = false;
        for_each_below(s.root, [](NamedNode* c) {
            if (SoundRecord* r = rec(c))
                if (int e = resume_one(c, *r); e < 0) fail_node(c, e);
        });
    }
    // 4. Commands, in order, until one asks to be tried again.
    while (!s.hold && s.read != s.write) {
        QueueEntry& e = s.queue[size_t(s.read)];
        int r = e.node ? execute(e) : 1;
        // The entry stays at the head and is executed again next round, which keeps later commands
        // from overtaking it.
        if (r == 0) break;
        if (r < 0) fail_node(e.node, r);
        e.done.store(1);
        s.read = (s.read + 1) % kSoundQueueEntries;
    }
    // 5-7. Ramps, positions, refills.
    for_each_below(s.root, [](NamedNode* c) {
        if (SoundRecord* r = rec(c); r && !c->is_folder) ramp_step(c, *r);
    });
    for_each_below(s.root, [](NamedNode* c) {
        if (SoundRecord* r = rec(c); r && !c->is_folder)
            if (int e = track_step(*r); e < 0) fail_node(c, e);
    });
    for_each_below(s.root, [](NamedNode* c) {
        if (SoundRecord* r = rec(c); r && !c->is_folder)
            if (int e = refill_step(*r); e < 0) fail_node(c, e);
    });
    s.queue_waiting = s.read != s.write;
    // 8.
    if (runtime_state().quit_requested || s.stop_requested) leave();
}

// Alternates between sleeping without the lock, so that other threads can post commands, and one
// round under it. The loop ends after the round in which leave() ran.
void thread_main() {
    // Below the other threads, as sound work is paced by its half-second of
    // slack rather than by the frame. Lowering one's own priority needs no
    // rights; a failure changes nothing.
    setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 1);
    SoundSystem& s = sys();
    for (;;) {
        bool waiting;
        {
            Lock lock(global_lock());
            waiting = s.read != s.write && !s.hold;
        }
        platform().sleep_ms(waiting ? 3 : 20);
        Lock lock(global_lock());
        round(platform().now_ms());
        if (s.left) break;
    }
}

// On the virtual clock: the rounds the thread would have run up to `now`,
// each after the mixer has produced the sound up to its time.
void on_virtual_time(uint32_t now) {
    static thread_local bool inside = false;
    if (inside) return;
    inside = true;
    {
        Lock lock(global_lock());
        SoundSystem& s = sys();
        if (s.started && !s.left) {
            for (;;) {
                // With the last round at 100, no commands waiting and now at 150, rounds run at
                // 120 and 140; 160 is left for a later call.
                const uint32_t next = s.last_round + (s.queue_waiting && !s.hold ? 3 : 20);
                if (int32_t(now - next) < 0) break;
                if (s.device_open) platform().advance_audio(next);
                s.last_round = next;
                round(next);
                if (s.left) break;
            }
        }
        if (s.device_open) platform().advance_audio(now);
    }
    inside = false;
}

void write_sound_section(JsonWriter& w) {
    Lock lock(global_lock());
    SoundSystem& s = sys();
    w.begin_object();
    w.member("enabled", s.on);
    w.key("output");
    w.begin_object();
    w.member("rate", s.spec.rate);
    w.member("channels", s.spec.channels);
    w.end_object();
    w.key("nodes");
    w.begin_array();
    for_each_below(s.root, [&w](NamedNode* c) {
        SoundRecord* r = rec(c);
        if (!r) return;
        w.begin_object();
        w.key("path");
        w.value_sjis(node_path(c));
        w.member("folder", c->is_folder != 0);
        w.member("order", static_cast<long long>(c->order_key));
        w.member("switch", int(r->switch_on));
        w.member("paused", int(r->paused));
        w.member("volume", r->volume);
        if (!c->is_folder) {
            w.key("file");
            w.value_sjis(r->file_name);
            w.member("kind", int(r->kind));
            w.member("format", int(r->format));
            w.member("state", int(r->state));
            w.member("pan", r->pan);
            w.member("speed", r->speed);
            w.member("loop_count", r->loop_count);
            w.member("loops_done", r->loops_done);
            w.member("start_ms", r->start_ms);
            w.member("loop_start_ms", r->loop_start_ms);
            w.member("loop_end_ms", r->loop_end_ms);
            w.member("duration_ms", static_cast<long long>(r->duration_ms));
            const int64_t bps = r->bytes_per_second;
            // sound_bytes_played() locks again, which the recursive mutex allows. A sound never
            // loaded has a byte rate of 0 and reports 0.
            w.member("position_ms", static_cast<long long>(bps > 0 ? sound_bytes_played(c) * 1000 / bps : 0));
            w.member("channels", int(r->wave_format.channels));
            w.member("bits", int(r->wave_format.bits));
            w.member("rate", static_cast<unsigned>(r->wave_format.rate));
        }
        w.end_object();
    });
    w.end_array();
    w.end_object();
}

}  // namespace

// ---- public: start-up and shutdown ----------------------------------------------

void set_sound_output_format(const AudioSpec& spec) {
    Lock lock(global_lock());
    AudioSpec s = spec;
    // Rate and channel count fall back separately, so a bad rate does not undo a valid channel
    // count. The device takes this format when it is opened.
    if (s.rate < 8000 || s.rate > 192000) s.rate = 44100;
    if (s.channels < 1 || s.channels > 2) s.channels = 2;
    sys().spec = s;
}

AudioSpec sound_output_format() {
    Lock lock(global_lock());
    return sys().spec;
}

int create_sound_tree() {
    // A second run in the same process (tests) starts from a fresh tree.
    if (sound_root()) destroy_sound_tree();
    // Taken only after destroy_sound_tree() has returned: that call may join the sound thread,
    // which needs this lock for its rounds and would wait forever if it were held here.
    Lock lock(global_lock());
    SoundSystem& s = sys();
    if (!s.root) {
        s.root = new_root_node();
        if (!s.root) {
            report_error(kErrOutOfMemory, true);
            return -1;
        }
        s.root->payload = new SoundRecord;
        if (!create_sound_node("S0", true)) return -1;
    }
    register_state_section("sounds", write_sound_section);
    set_system_variable_reader(4, [](int64_t) -> int64_t { return sound_on() ? 1 : 0; });
    return 0;
}

// A device that cannot be opened is reported and leaves sound off, but the result is still 0, so
// the caller sees no failure.
int create_sound_device(bool enabled) {
    Lock lock(global_lock());
    SoundSystem& s = sys();
    s.on = false;
    if (!enabled) return 0;
    auto mixer = std::make_unique<Mixer>(s.spec);
    // The callback keeps this raw pointer. Moving the unique_ptr into the shared state later does
    // not change the mixer's address, so it stays valid.
    Mixer* m = mixer.get();
    AudioSpec got;
    if (!platform().open_audio(s.spec, [m](int16_t* out, int frames) { m->render(out, frames); }, got)) {
        report_error(kErrSoundDevice, false);
        return 0;
    }
    if (got.rate != s.spec.rate || got.channels != s.spec.channels) {
        // The backend chose another format: mix in that one.
        platform().close_audio();
        s.spec = got;
        // Destroys the first mixer, which is why the device had to be closed before.
        mixer = std::make_unique<Mixer>(s.spec);
        m = mixer.get();
        if (!platform().open_audio(s.spec, [m](int16_t* out, int frames) { m->render(out, frames); }, got)) {
            report_error(kErrSoundDevice, false);
            return 0;
        }
    }
    s.mixer = std::move(mixer);
    s.device_open = true;
    s.virtual_clock = platform().audio_on_virtual_clock();
    s.on = true;
    return 0;
}

// Needs the tree and an open device, and does nothing when already started. The queue is emptied
// first, so commands posted before this call are not run.
int start_sound_thread() {
    SoundSystem& s = sys();
    {
        Lock lock(global_lock());
        if (!s.on || s.started || !s.root) return 0;
        s.started = true;
        s.left = false;
        s.finished = false;
        s.stop_requested = false;
        s.read = s.write = 0;
        s.queue_waiting = false;
        s.last_round = platform().now_ms();
        // The object "ROOT" keeps the output busy with silence.
        NamedNode* root_sound = create_leaf_node(s.root, std::string_view("S0/ROOT"), false, kRootSoundOrder);
        if (root_sound) {
            auto* r = new SoundRecord;
            r->kind = kSoundKindWav;
            r->volume = r->base_volume = r->ramp_to = 2;
            root_sound->payload = r;
            post_sound_command(root_sound, SND_PREPARE, 0);
            post_sound_command(root_sound, SND_PLAY, 0);
        }
        s.queue_waiting = s.read != s.write;
    }
    if (s.virtual_clock) {
        platform().set_time_listener(on_virtual_time);
    } else {
        s.thread = std::thread(thread_main);
    }
    return 0;
}

// Must be called without the global lock, since the thread needs it to finish its last round. On
// return no round runs any more.
void wait_sound_thread() {
    SoundSystem& s = sys();
    {
        Lock lock(global_lock());
        if (!s.started) return;
        s.stop_requested = true;
    }
    if (s.virtual_clock) {
        platform().set_time_listener(nullptr);
        Lock lock(global_lock());
        leave();
    } else if (s.thread.joinable()) {
        s.thread.join();
    }
    Lock lock(global_lock());
    s.started = false;
}

// The order matters: rounds end, streams give back their buffers, the device closes, and only then
// is the mixer destroyed that both of them used.
void stop_all_sound() {
    wait_sound_thread();
    SoundSystem& s = sys();
    {
        Lock lock(global_lock());
        if (s.mixer)
            for_each_below(s.root, [](NamedNode* c) {
                if (SoundRecord* r = rec(c)) release_all(*r);
            });
    }
    if (s.device_open) {
        // The device's thread must not be inside the mixer when it goes.
        if (s.virtual_clock) {
            Lock lock(global_lock());
            platform().advance_audio(platform().now_ms());
        }
        platform().close_audio();
        s.device_open = false;
    }
    Lock lock(global_lock());
    s.mixer.reset();
    s.on = false;
}

void destroy_sound_tree() {
    stop_all_sound();
    Lock lock(global_lock());
    SoundSystem& s = sys();
    if (s.root)
        free_subtree(s.root, [](NamedNode* n) {
            delete rec(n);
            n->payload = nullptr;
        });
    s.root = nullptr;
    for (auto& e : s.queue) {
        e.node = nullptr;
        e.done = 1;
    }
    s.read = s.write = 0;
    s.globally_paused = false;
    s.app_paused = false;
    s.hold = false;
    s.rounds = 0;
    std::lock_guard<std::mutex> m(s.messages_mutex);
    s.messages.clear();
}

bool sound_on() {
    Lock lock(global_lock());
    return sys().on;
}

// ---- public: the tree ---------------------------------------------------------

NamedNode* sound_root() { return sys().root; }

SoundRecord* sound_record(NamedNode* node) { return rec(node); }

// An object at 128 in a folder at 128 gives 128 * 128 / 256 = 64. A switch that is off contributes
// 0 and so silences everything below it.
int64_t sound_chain(const NamedNode* n) {
    if (!n) return 256;
    const SoundRecord* r = rec(n);
    const int64_t own = r ? (r->switch_on == 1 ? r->volume : 0) : 256;
    return own * parent_chain(n) / 256;
}

// Takes no lock itself, so the caller must hold the global lock, as rounds walk the same tree.
// Returns null before the tree exists.
NamedNode* create_sound_node(std::string_view path, bool is_folder) {
    SoundSystem& s = sys();
    if (!s.root) return nullptr;
    NamedNode* n = create_leaf_node(s.root, path, is_folder, 1);
    if (!n) return nullptr;
    n->payload = new SoundRecord;
    return n;
}

void free_sound_node(NamedNode* node) {
    if (!node || node == sys().root) return;
    unlink_node(node);
    free_subtree(node, [](NamedNode* n) {
        if (SoundRecord* r = rec(n)) {
            if (sys().mixer) release_all(*r);
            delete r;
        }
        n->payload = nullptr;
    });
}

// ---- public: the queue ---------------------------------------------------------

int post_sound_command(NamedNode* node, uint8_t code, int32_t value, std::string_view file_name) {
    // The result is the slot number for wait_sound_command(), or -1 when the queue is full, which
    // that function accepts and returns from at once.
    Lock lock(global_lock());
    SoundSystem& s = sys();
    const int next = (s.write + 1) % kSoundQueueEntries;
    if (next == s.read) {
        report_error(kErrSoundQueueFull, false);
        return -1;
    }
    QueueEntry& e = s.queue[size_t(s.write)];
    e.node = node;
    e.code = code;
    e.value = value;
    e.file_name.assign(file_name.substr(0, 259));
    e.done.store(0);
    const int index = s.write;
    s.write = next;
    return index;
}

// While the sound thread runs, the caller must not hold the global lock, or no round could
// complete the entry.
void wait_sound_command(int entry) {
    if (entry < 0 || entry >= kSoundQueueEntries) return;
    SoundSystem& s = sys();
    while (s.queue[size_t(entry)].done.load() == 0) {
        // Once the program quits or the rounds have ended, done may never be set, so waiting on
        // would not end.
        if (runtime_state().quit_requested || s.finished.load()) return;
        {
            Lock lock(global_lock());
            if (!s.started) return;
        }
        platform().sleep_ms(1);
    }
}

// A fade stop is complete as a command before the sound is silent, so this waits for the entry
// first and then for the stopped state. Checking the state first could see the sound as it was
// before the command.
void wait_sound_stopped(NamedNode* node, int entry) {
    wait_sound_command(entry);
    SoundSystem& s = sys();
    for (;;) {
        {
            Lock lock(global_lock());
            SoundRecord* r = rec(node);
            if (!r || r->state == kSoundStopped || !s.started || s.left) return;
        }
        if (runtime_state().quit_requested) return;
        platform().sleep_ms(1);
    }
}

void set_sound_application_paused(bool paused) { sys().app_paused.store(paused); }

void show_pending_sound_messages() {
    SoundSystem& s = sys();
    std::vector<std::string> texts;
    {
        std::lock_guard<std::mutex> lock(s.messages_mutex);
        // Swapped out under the mutex and shown without it, so the sound thread can queue messages
        // while a box is open.
        texts.swap(s.messages);
    }
    for (const std::string& t : texts)
        platform().message_box(kSoundErrorCaption, t, StandardButtons::Ok, MessageBoxIcon::Error);
}

std::string sound_error_text(int code) {
    struct Row {
        std::initializer_list<int> codes;
        const char* text;
    };
    static const Row rows[] = {
        {{-1, -310, -330, -410, -430, -1010}, "サウンドバッファがありませんでした。"},
        {{-110, -120, -440}, "サウンド再生エラーです。"},
        {{-320, -340, -420}, "サウンド再生位置取得エラーです。"},
        {{-1020}, "ファイルが開けませんでした。"},
        {{-1030}, "oggファイルとして正しく認識できませんでした。"},
        {{-1040}, "シークできないoggファイルでした。"},
        {{-1050}, "oggファイルの詳細を取得できませんでした。"},
        {{-1060, -1080}, "DirectSoundバッファエラーです。"},
        {{-1070, -1090}, "DirectSoundバッファが確保できませんでした。"},
        {{-1120}, "DirectSoundバッファ作成エラーです。"},
        {{-2010, -3010}, "oggファイルを正しく開けませんでした。"},
        {{-2020, -3020}, "oggファイルをシークできませんでした。"},
        {{-3030}, "サウンドバッファに書き込みできませんでした。"},
        {{-3040}, "サウンドバッファをロックできませんでした。"},
        {{-3050}, "サウンドバッファをアンロックできませんでした。"},
        {{-90001, -90002}, "oggデコードエラーです。"},
    };
    if (code == kSndErrOggChained) return utf8_to_cp932("複数曲連結OGGには対応していません。");
    const char* text =
        "サウンド関係で内部エラーが発生しました。処理を停止します。\n\n"
        "このエラーが発生した場合、宜しければエラー番号と一緒に\n"
        "システム制作者までご報告いただけますと非常に助かります。";
    for (const Row& r : rows)
        if (std::find(r.codes.begin(), r.codes.end(), code) != r.codes.end()) text = r.text;
    // Widened before the sign changes, since the lowest int has no positive counterpart in int.
    const long long number = code < 0 ? -static_cast<long long>(code) : code;
    return utf8_to_cp932("エラー番号：" + std::to_string(number) + "\n\n" + text);
}

// ---- public: queries ---------------------------------------------------------------

int64_t sound_bytes_played(NamedNode* node) {
    // The live position is worked out without changing the record, so a query between rounds does
    // not disturb track_step().
    Lock lock(global_lock());
    SoundSystem& s = sys();
    SoundRecord* r = rec(node);
    if (!r) return 0;
    if (!sounding(*r) || r->pause_time != 0 || !r->buffer || !s.mixer || r->bytes_per_second <= 0)
        return r->bytes_played;
    // The cursor has moved on since the thread's last round: count that too,
    // carried into the next pass the way the next round will.
    const int64_t bps = r->bytes_per_second;
    int64_t live = r->bytes_played + cursor_distance(*r, cursor_of(*r));
    const int64_t pass_end = r->pass_end_ms ? r->pass_end_ms : r->loop_end_ms;
    const int64_t pass_start = r->pass_start_ms ? r->pass_start_ms : r->loop_start_ms;
    if (live * 1000 / bps >= pass_end) {
        const int64_t end_bytes = pass_end * bps / 1000;
        // With loop_count 3 and loops_done 2 no pass follows, and the position is held at the end
        // instead of wrapping.
        if (r->loop_count == 0 || r->loops_done + 1 < r->loop_count)
            live = pass_start * bps / 1000 + (live - end_bytes);
        else
            live = end_bytes;
    }
    return live;
}

// Gives the size of the sample at the play cursor, 0 to 32768 for 16 bits and 0 to 128 for 8 bits,
// or -1 when there is nothing to read. The second channel is taken only when which is 1 and the
// sound is stereo.
int sound_level(NamedNode* node, int which) {
    Lock lock(global_lock());
    SoundSystem& s = sys();
    SoundRecord* r = rec(node);
    if (!r || !r->buffer || !s.mixer) return -1;
    const int ch = r->wave_format.channels, bits = r->wave_format.bits;
    if ((ch != 1 && ch != 2) || (bits != 8 && bits != 16)) return -1;
    const uint32_t frame = uint32_t(ch * bits / 8);
    uint8_t b[4] = {};
    if (!s.mixer->read(r->buffer, cursor_of(*r), b, frame)) return -1;
    const int sample = (which == 1 && ch == 2) ? 1 : 0;
    int v;
    if (bits == 16) {
        v = int16_t(uint16_t(b[sample * 2]) | uint16_t(b[sample * 2 + 1]) << 8);
    } else {
        v = int(b[sample]) - 128;
    }
    return v < 0 ? -v : v;
}

Mixer* sound_mixer() { return sys().mixer.get(); }
uint64_t sound_rounds() { return sys().rounds.load(); }

int sound_queue_length() {
    Lock lock(global_lock());
    const SoundSystem& s = sys();
    return (s.write - s.read + kSoundQueueEntries) % kSoundQueueEntries;
}

// Rounds go on while the queue is held; only the commands wait, and they run in order once it is
// released.
void hold_sound_queue(bool hold) {
    Lock lock(global_lock());
    sys().hold = hold;
}

}  // namespace qz
