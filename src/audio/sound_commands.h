// The script commands that drive all sound: SOUND (opcode 87) creates a
// sound object or folder and controls it, SOUND_DELETE (88) removes an
// object or a whole folder, SOUND_GET (89) reads one property into a
// variable. They run on the script thread and talk to the sound thread
// through the queue (sound_system.h).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qz {

inline constexpr int kOpSound = 87;
inline constexpr int kOpSoundDelete = 88;
inline constexpr int kOpSoundGet = 89;

inline constexpr int kErrFileForSoundFolder = 101292;
inline constexpr int kErrNotASoundFile = 100030;

// What one SOUND instruction asks for; absent parameters are empty.
struct SoundSetArgs {
    std::string path;
    std::optional<int32_t> switch_on;     // 1
    std::optional<std::string> file;      // 2
    std::optional<int32_t> play;          // 3: 1 play, else fade-out stop
    std::optional<int32_t> pause;         // 4: 1 pause, else resume
    int32_t fade = 0;                     // 5
    std::optional<int32_t> start;         // 6
    std::optional<int32_t> loop_start;    // 7
    std::optional<int32_t> loop_end;      // 8
    std::optional<int32_t> loops;         // 9
    std::optional<int32_t> volume;        // 10
    std::optional<int32_t> pan;           // 11
    std::optional<int32_t> speed;         // 12
};

// The work of SOUND and SOUND_DELETE after the arguments are known.
// 0, or -1 after a reported error. Both do nothing while sound is off.
int sound_set(const SoundSetArgs& args);
int sound_delete(std::string_view path);

// The command handlers of the opcode table.
int SOUND();
int SOUND_DELETE();
int SOUND_GET();

}  // namespace qz
