// Fuzzes the WAV reader and the WAV streaming path.
#include <cstddef>
#include <cstdint>

#include "audio/sound_record.h"
#include "audio/wav_reader.h"
#include "stream_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qz::WavPcm pcm;
    if (qz::open_wav(data, size, pcm) == 0) {
        // Whatever was accepted lies inside the file or the converted block.
        const size_t limit = pcm.format_code == 2 ? pcm.converted.size() : size;
        if (pcm.pcm_offset + pcm.pcm_size > limit || pcm.format.block_align == 0) __builtin_trap();
    }
    qz::fuzz::stream_file(data, size, qz::kSoundKindWav);
    return 0;
}
