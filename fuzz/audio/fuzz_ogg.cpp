// Fuzzes the Ogg Vorbis path: the in-memory callbacks under libvorbisfile,
// the stream checks, seeking and decoding into half buffers.
#include <ogg/ogg.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/ogg_decoder.h"
#include "audio/sound_record.h"
#include "stream_harness.h"

namespace {

// Ogg pages carry a CRC: a mutated page would be thrown away before the
// decoder ever saw it. Recomputing the CRC of every whole page lets the
// mutations reach the Vorbis packets.
std::vector<uint8_t> with_page_crcs(const uint8_t* data, size_t size) {
    std::vector<uint8_t> v(data, data + size);
    size_t pos = 0;
    while (pos + 27 <= v.size()) {
        if (v[pos] != 'O' || v[pos + 1] != 'g' || v[pos + 2] != 'g' || v[pos + 3] != 'S') {
            ++pos;
            continue;
        }
        const size_t segments = v[pos + 26];
        if (pos + 27 + segments > v.size()) break;
        size_t body = 0;
        for (size_t i = 0; i < segments; ++i) body += v[pos + 27 + i];
        const size_t header = 27 + segments;
        if (pos + header + body > v.size()) break;
        ogg_page page;
        page.header = v.data() + pos;
        page.header_len = long(header);
        page.body = v.data() + pos + header;
        page.body_len = long(body);
        ogg_page_checksum_set(&page);
        pos += header + body;
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t raw_size) {
    const std::vector<uint8_t> fixed = with_page_crcs(raw, raw_size);
    const uint8_t* data = fixed.data();
    const size_t size = fixed.size();
    {
        qz::OggDecoder d;
        if (d.open(data, size) == 0) {
            int channels = 0;
            long rate = 0;
            d.info(channels, rate);
            d.total_samples();
            uint8_t buf[4096];
            for (int i = 0; i < 64 && d.read(buf, sizeof buf) > 0; ++i) {
            }
        }
    }
    qz::fuzz::stream_file(data, size, qz::kSoundKindOgg);
    return 0;
}
