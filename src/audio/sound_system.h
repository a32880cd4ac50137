// Sound channels: the sound tree ("S0" and the folders and objects below
// it), the 1024-entry command queue, the sound thread and the output
// device.
//
// Scripts never touch buffers: the sound commands post commands into the
// queue under the global lock, and the sound thread executes them, streams
// the files, ramps volumes and tracks play positions. The thread wakes
// every 3 ms while commands wait and every 20 ms otherwise.
//
// Two ways of running the thread:
// - on a device (SDL2): a real thread with real sleeps; the device pulls
//   the mixed sound on its own thread;
// - on the virtual clock (headless): no thread at all. Whenever the clock
//   advances, the rounds the thread would have run up to the new time run
//   at their exact times, and the mixer produces exactly the samples of
//   the time that passed. A run is then the same sound every time.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "audio/sound_record.h"
#include "platform/platform.h"

namespace qz {

struct NamedNode;
class Mixer;

// Sound command codes.
enum : uint8_t {
    SND_PREPARE = 1,
    SND_PLAY = 2,
    SND_PAUSE = 3,
    SND_FADE_STOP = 4,
    SND_SET_VOLUME = 5,
    SND_SET_TARGET_VOLUME = 6,
    SND_SET_LOOP_COUNT = 7,
    SND_SET_LOOP_END = 8,
    SND_SET_START = 9,
    SND_SET_LOOP_START = 10,
    SND_SET_PAN = 11,
    SND_SET_SPEED = 12,
    SND_SYNC = 13,
    SND_STOP_NOW = 14,
};

inline constexpr int kSoundQueueEntries = 1024;
inline constexpr int kErrSoundDevice = 110010;
inline constexpr int kErrSoundQueueFull = 110200;
// The caption of the sound thread's error messages.
inline constexpr const char* kSoundErrorCaption = "DEBUG Message";

// ---- Start-up and shutdown -------------------------------------------------

// The output format (the user configuration's sound format when it names
// one); 44100 Hz stereo unless set before init_sound().
void set_sound_output_format(const AudioSpec& spec);
AudioSpec sound_output_format();

// Creates the sound tree: the unnamed root and the folder "S0". Registers
// the "sounds" section of the state dump and the reader of system
// variable 4. 0, or -1 when out of memory.
int create_sound_tree();
// Creates the output device and the mixer when `enabled` (the compiled
// configuration's sound switch). A failure reports 110010 (not fatal) and
// leaves sound off for the run. Always returns 0: start-up goes on.
int create_sound_device(bool enabled);
// Starts the sound thread (or, on the virtual clock, its rounds) and
// creates the object "ROOT" that plays the built-in silent WAV. 0 always.
int start_sound_thread();
// Shutdown step 1: the thread leaves (quit_requested is set by then) and
// releases every buffer; returns once it has finished.
void wait_sound_thread();
// Shutdown step 4: stops every sound and closes the device.
void stop_all_sound();
// Frees the tree and everything in it (tests; the end of a run).
void destroy_sound_tree();

// True when sound is on: the configuration enables it and the device was
// set up.
bool sound_on();

// ---- The tree --------------------------------------------------------------

NamedNode* sound_root();
SoundRecord* sound_record(NamedNode* node);
// The effective volume of a node: (switch_on ? volume : 0) x chain(parent)
// / 256, up to the first node whose parent has no name.
int64_t sound_chain(const NamedNode* node);
// A node with a fresh record (the defaults of a new sound record), created
// under its parent folder with order value 1. Null after a reported error.
NamedNode* create_sound_node(std::string_view path, bool is_folder);
// Unlinks and frees one node (its subtree must be empty of sounds).
void free_sound_node(NamedNode* node);

// ---- The queue (script side) ----------------------------------------------

// Posts a command; takes the global lock itself. Returns the entry index,
// or -1 after reporting 110200 when the queue is full (nothing is stored).
int post_sound_command(NamedNode* node, uint8_t code, int32_t value, std::string_view file_name = {});
// Polls the entry's done flag every 1 ms without holding the lock. Returns
// early when quit is requested or the sound thread has ended.
void wait_sound_command(int entry);
// Waits for a STOP_NOW entry and then until the object's state is 0.
void wait_sound_stopped(NamedNode* node, int entry);

// The frame's input step tells whether the application counts as paused
// (paused, or inactive when running in the background is not allowed);
// the sound thread pauses and resumes every sound when this changes.
void set_sound_application_paused(bool paused);

// Messages of the sound thread wait here to be shown on the frame's
// thread (a message box must not come from the sound thread); the frame
// calls this once per frame.
void show_pending_sound_messages();
// The message text (Shift-JIS) of a sound thread error code.
std::string sound_error_text(int code);

// ---- Queries (under the global lock) --------------------------------------

// The play position in bytes of the stream, counting the distance the
// play cursor has moved since the thread's last round.
int64_t sound_bytes_played(NamedNode* node);
// The level of channel 0 or 1 at the play cursor, or -1.
int sound_level(NamedNode* node, int which);

// ---- Tests ------------------------------------------------------------------

Mixer* sound_mixer();
// Rounds the sound thread has run.
uint64_t sound_rounds();
// Entries waiting in the queue.
int sound_queue_length();
// Stops the thread from taking commands (tests of a full queue).
void hold_sound_queue(bool hold);

}  // namespace qz
