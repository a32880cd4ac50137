/*
 * Feeds a mixer buffer that is used as a ring of two halves. Loading brings in the file bytes,
 * reads the format and creates the buffer; positioning then chooses where decoding starts, and
 * each refill writes one half at refill_offset and leaves the stream ready for the next. The
 * functions share nothing but the SoundRecord they are given, so a refill depends on the position
 * the last one left there. A buffer dropped with its file kept must be rebuilt and positioned
 * again before it can be refilled.
 */
#include "audio/sound_stream.h"

#include <algorithm>
#include <cstring>

#include "audio/mixer.h"
#include "audio/silent_wav.h"
#include "audio/sound_volume.h"
#include "base/named_tree.h"
#include "storage/file_source.h"

namespace qz {

namespace {

// The fallback of 1 keeps round_down() from dividing by zero while no format is known.
int64_t block_of(const SoundRecord& r) { return r.wave_format.block_align ? r.wave_format.block_align : 1; }

int64_t round_down(int64_t v, int64_t block) {
    // Toward minus infinity, so a negative value never rounds up to 0.
    int64_t m = v % block;
    return m < 0 ? v - m - block : v - m;
}

uint8_t silence_byte(const SoundRecord& r) { return r.wave_format.bits == 8 ? 128 : 0; }

// Fixes the format for as long as the file stays loaded: wave_format is what rebuild_buffer()
// reads later. A record that still holds a buffer is refused, as overwriting the pointer would
// lose it.
int create_buffer(SoundRecord& r, Mixer& mixer, const PcmFormat& f) {
    if (r.buffer) return kSndErrBufferExists;
    if ((f.channels != 1 && f.channels != 2) || (f.bits != 8 && f.bits != 16) || f.rate < kMinBufferFrequency ||
        f.rate > kMaxBufferFrequency)
        return kSndErrBufferCreate;
    r.wave_format.tag = kWaveTagPcm;
    r.wave_format.channels = uint16_t(f.channels);
    r.wave_format.rate = uint32_t(f.rate);
    r.wave_format.bits = uint16_t(f.bits);
    r.wave_format.block_align = uint16_t(f.block_align());
    r.wave_format.avg_bytes_per_second = uint32_t(f.bytes_per_second());
    r.bytes_per_second = f.bytes_per_second();
    r.buffer_bytes = f.bytes_per_second();
    r.buffer = mixer.create_buffer(f, uint32_t(r.buffer_bytes));
    if (!r.buffer) return kSndErrBufferCreate;
    // The last decoder read starts below the half and may deliver up to kRefillPiece bytes, so
    // staging needs that much room beyond the half. At 44100 Hz, 16-bit stereo, the half is 88200
    // bytes and staging 92296.
    r.staging.assign(size_t(r.buffer_bytes / 2 + kRefillPiece), 0);
    r.spill.assign(size_t(kRefillPiece), 0);
    r.spill_bytes = 0;
    return 0;
}

int open_ogg(SoundRecord& r, Mixer& mixer) {
    if (!r.decoder) r.decoder = std::make_unique<OggDecoder>();
    OggDecoder& d = *r.decoder;
    if (d.open(r.file_data.data(), r.file_data.size()) != 0) return kSndErrOggOpen;
    if (!d.seekable()) {
        d.close();
        return kSndErrOggNotSeekable;
    }
    // The buffer has one format, while each part of a chained stream may bring its own channel
    // count and rate.
    if (d.streams() > 1) {
        d.close();
        return kSndErrOggChained;
    }
    int channels = 0;
    long rate = 0;
    const double total = d.total_seconds();
    if (!d.info(channels, rate) || total < 0) {
        d.close();
        return kSndErrOggInfo;
    }
    r.duration_ms = int64_t(total * 1000.0);
    r.loop_end_ms = int32_t(std::min<int64_t>(r.duration_ms, INT32_MAX));
    r.format = kSoundFormatOgg;
    // The decoder stays open: the positioning that follows seeks it.
    if (rate > kMaxBufferFrequency) return kSndErrBufferCreate;
    return create_buffer(r, mixer, PcmFormat{channels, 16, int(rate)});
}

int open_wav_stream(SoundRecord& r, Mixer& mixer) {
    WavPcm pcm;
    if (int e = open_wav(r.file_data.data(), r.file_data.size(), pcm); e != 0) return e;
    r.format = pcm.format_code;
    if (pcm.format_code == kSoundFormatWavConverted) {
        // The converted PCM takes the place of the file.
        r.file_data.swap(pcm.converted);
        std::vector<uint8_t>().swap(pcm.converted);
    }
    r.pcm_offset = pcm.pcm_offset;
    r.pcm_size = pcm.pcm_size;
    const double per_second = double(pcm.format.block_align) * double(pcm.format.rate);
    r.duration_ms = per_second > 0 ? int64_t(double(r.pcm_size) / per_second * 1000.0) : 0;
    r.loop_end_ms = int32_t(std::min<int64_t>(r.duration_ms, INT32_MAX));
    return create_buffer(r, mixer, PcmFormat{pcm.format.channels, pcm.format.bits, int(pcm.format.rate)});
}

// Leaves the decoder open and at `sample`.
int seek_ogg(SoundRecord& r, int64_t sample, int open_error, int seek_error) {
    if (!r.decoder) r.decoder = std::make_unique<OggDecoder>();
    OggDecoder& d = *r.decoder;
    if (!d.is_open() && d.open(r.file_data.data(), r.file_data.size()) != 0) return open_error;
    if (d.sample_position() == sample) return 0;
    if (d.seek_sample(sample) != 0) return seek_error;
    return 0;
}

}  // namespace

// Fails while file data is still loaded, so release_stream() without keep_file has to come first.
// Apart from the built-in sound, the caller must have set kind, since it is not worked out from
// the name here.
int load_sound(SoundRecord& r, const NamedNode* node, Mixer& mixer) {
    if (!r.file_data.empty()) return kSndErrFileLoaded;
    if (node && node->order_key == kRootSoundOrder) {
        r.file_data = silent_wav();
        r.kind = kSoundKindWav;
    } else {
        FileRequest req;
        if (r.file_name.empty() || probe_sources(req, r.file_name, true) <= 0 || load_request(req, r.file_name) != 0) {
            release_request_data(req);
            return kSndErrFileNotFound;
        }
        r.file_data.assign(req.data, req.data + req.size);
        release_request_data(req);
    }
    return open_stream(r, mixer);
}

int open_stream(SoundRecord& r, Mixer& mixer) {
    if (r.kind == kSoundKindOgg) return open_ogg(r, mixer);
    if (r.kind == kSoundKindWav) return open_wav_stream(r, mixer);
    return kSndErrFileNotFound;
}

int rebuild_buffer(SoundRecord& r, Mixer& mixer) {
    if (r.file_data.empty()) return kSndErrNoBuffer;
    const WaveFormat f = r.wave_format;
    return create_buffer(r, mixer, PcmFormat{f.channels, f.bits, int(f.rate)});
}

int position_stream(SoundRecord& r, int64_t ms) {
    if (ms >= r.duration_ms) ms = r.duration_ms - 10;
    const int64_t block = block_of(r);
    if (ms < 0) {
        // For -500 ms at 176400 bytes a second this queues 88200 bytes of silence, and
        // decode_bytes starts at -88200, so it arrives at 0 when the silence has been written.
        r.silence_left += -ms * r.bytes_per_second / 1000;
        r.silence_left = round_down(r.silence_left, block);
    }
    r.decode_bytes = ms * r.bytes_per_second / 1000;
    const int64_t from = std::max<int64_t>(ms, 0);
    if (r.format == kSoundFormatOgg) {
        // A sample position rather than a time: the same rounding as the
        // byte position above.
        const int64_t sample = from * int64_t(r.wave_format.rate) / 1000;
        if (int e = seek_ogg(r, sample, kSndErrPositionOpen, kSndErrPositionSeek); e != 0) return e;
        r.decode_pos = r.decoder->sample_position();
    } else {
        int64_t pos = round_down(from * r.bytes_per_second / 1000, block);
        const int64_t last = int64_t(r.pcm_size) - block;
        r.decode_pos = std::max<int64_t>(0, std::min(pos, last));
    }
    return 0;
}

// Builds the half in staging from three sources in turn: the spill of the last call, pending
// silence, then sound up to the loop end. Each end of a pass either wraps to the loop start or
// pads with silence, so a successful call writes exactly half a buffer.
int refill_half(SoundRecord& r, Mixer& mixer) {
    const int64_t half = r.buffer_bytes / 2;
    if (!r.buffer || half <= 0 || r.staging.size() < size_t(half + kRefillPiece)) return kSndErrNoBuffer;
    const bool ogg = r.format == kSoundFormatOgg;
    if (ogg) {
        if (int e = seek_ogg(r, r.decode_pos, kSndErrRefillOpen, kSndErrRefillSeek); e != 0) return e;
    }
    const int64_t block = block_of(r);
    const uint8_t quiet = silence_byte(r);
    uint8_t* staging = r.staging.data();
    std::memcpy(staging, r.spill.data(), size_t(r.spill_bytes));
    int64_t filled = r.spill_bytes;
    // Spilled bytes are not counted here, as the call that decoded them already added them to
    // decode_bytes.
    int64_t decoded = 0;
    // Bytes (sound or silence) since the last wrap to the loop start; a
    // pass that ends without any means the loop is empty and would never
    // fill the half, so it ends the looping.
    bool wrapped_empty = false;
    while (filled < half) {
        if (r.silence_left > 0) {
            const int64_t n = std::min(r.silence_left, half - filled);
            std::memset(staging + filled, quiet, size_t(n));
            r.silence_left -= n;
            filled += n;
            decoded += n;
            wrapped_empty = false;
            continue;
        }
        const int64_t loop_end = int64_t(r.loop_end_ms) * r.bytes_per_second / 1000;
        const int64_t head = r.decode_bytes + decoded;
        // A read may not cross the loop end. With the end at 176400 and head at 174000 a full
        // piece would pass it, so 2400 bytes are asked for.
        int64_t limit = head + kRefillPiece < loop_end ? kRefillPiece : round_down(loop_end - head, block);
        if (limit < 0) limit = 0;
        int64_t got = 0;
        if (ogg) {
            // Fewer than 32 bytes before the loop end are not decoded; got stays 0 and the pass
            // ends here.
            if (limit >= 32) {
                long n = r.decoder->read(staging + filled, int(limit));
                if (n < 0) {
                    r.decoder->close();
                    return n == OV_HOLE ? kSndErrOggHole : n == OV_EBADLINK ? kSndErrOggBadLink : int(n);
                }
                got = n;
            }
        } else {
            const int64_t left = std::max<int64_t>(0, int64_t(r.pcm_size) - r.decode_pos);
            got = std::min(limit, left);
            if (got > 0) {
                std::memcpy(staging + filled, r.file_data.data() + r.pcm_offset + size_t(r.decode_pos), size_t(got));
                r.decode_pos += got;
            }
        }
        filled += got;
        decoded += got;
        if (got > 0) {
            wrapped_empty = false;
            continue;
        }
        // The end of a pass.
        if (r.loops_left == 1 || wrapped_empty) {
            r.loops_left = 1;
            std::memset(staging + filled, quiet, size_t(half - filled));
            filled = half;
            break;
        }
        // A count of 3 goes 3, 2, 1 and plays three passes; 0 stays 0 and never ends.
        r.loops_left = std::max(r.loops_left - 1, 0);
        // A loop start at or after the loop end loops back to 0; the pass
        // that begins here starts where the decoder really goes.
        if (r.loop_start_ms >= r.loop_end_ms) r.loop_start_ms = 0;
        // The cursor reaches this wrap later than the decoder. Keeping its bounds lets
        // track_step() use them even if the loop settings change in between.
        r.pass_end_ms = r.loop_end_ms;
        r.pass_start_ms = r.loop_start_ms;
        if (int e = position_stream(r, r.loop_start_ms); e != 0) return e;
        // position_stream() has set decode_bytes to the loop start, so bytes of the finished pass
        // must not be added to it.
        decoded = 0;
        wrapped_empty = true;
    }
    r.decode_bytes += decoded;
    if (ogg) r.decode_pos = r.decoder->sample_position();
    r.spill_bytes = int32_t(filled - half);
    if (r.spill_bytes > 0) std::memcpy(r.spill.data(), staging + half, size_t(r.spill_bytes));
    if (!mixer.write(r.buffer, uint32_t(r.refill_offset), staging, uint32_t(half))) return kSndErrBufferWrite;
    return 0;
}

void release_stream(SoundRecord& r, Mixer& mixer, bool keep_file) {
    if (r.buffer) mixer.release_buffer(r.buffer);
    r.buffer = nullptr;
    // Swapping with an empty vector frees the memory, which clear() would not do.
    std::vector<uint8_t>().swap(r.staging);
    std::vector<uint8_t>().swap(r.spill);
    r.spill_bytes = 0;
    if (!keep_file) {
        // The decoder is closed before the bytes it was opened on are freed.
        if (r.decoder) r.decoder->close();
        r.decoder.reset();
        std::vector<uint8_t>().swap(r.file_data);
        r.pcm_offset = 0;
        r.pcm_size = 0;
    }
}

}  // namespace qz
