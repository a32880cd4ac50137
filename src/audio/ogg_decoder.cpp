#include "audio/ogg_decoder.h"

#include <cstring>

namespace qz {

namespace {

size_t mem_read(void* ptr, size_t size, size_t count, void* source) {
    auto* r = static_cast<OggMemoryReader*>(source);
    if (size == 0 || count == 0 || r->read_pos >= r->size) return 0;
    const size_t left = r->size - r->read_pos;
    // Whole items only, like fread; libvorbisfile asks for single bytes, so
    // the result is the byte count. size x count may overflow: compare
    // without multiplying.
    const size_t items = count > left / size ? left / size : count;
    std::memcpy(ptr, r->data + r->read_pos, items * size);
    r->read_pos += items * size;
    return items;
}

int mem_seek(void* source, ogg_int64_t offset, int origin) {
    auto* r = static_cast<OggMemoryReader*>(source);
    int64_t base;
    switch (origin) {
        case SEEK_SET: base = 0; break;
        case SEEK_CUR: base = int64_t(r->read_pos); break;
        case SEEK_END: base = int64_t(r->size); break;
        default: return -1;
    }
    // Guard the addition against overflow before checking the range.
    if ((offset > 0 && base > INT64_MAX - offset) || (offset < 0 && base < -offset)) return -1;
    const int64_t target = base + offset;
    if (target > int64_t(r->size)) return -1;
    r->read_pos = size_t(target);
    return 0;
}

int mem_close(void*) { return 0; }

long mem_tell(void* source) { return long(static_cast<OggMemoryReader*>(source)->read_pos); }

}  // namespace

ov_callbacks ogg_memory_callbacks() {
    ov_callbacks cb;
    cb.read_func = mem_read;
    cb.seek_func = mem_seek;
    cb.close_func = mem_close;
    cb.tell_func = mem_tell;
    return cb;
}

int OggDecoder::open(const uint8_t* data, size_t size) {
    close();
    reader_.data = data;
    reader_.size = size;
    reader_.read_pos = 0;
    int r = ov_open_callbacks(&reader_, &vf_, nullptr, 0, ogg_memory_callbacks());
    // A failed open leaves nothing to clear.
    open_ = r == 0;
    return r;
}

void OggDecoder::close() {
    if (open_) ov_clear(&vf_);
    open_ = false;
}

bool OggDecoder::info(int& channels, long& rate) {
    vorbis_info* vi = ov_info(&vf_, -1);
    if (!vi) return false;
    channels = vi->channels;
    rate = vi->rate;
    return true;
}

long OggDecoder::read(uint8_t* out, int bytes) {
    int section = 0;
    return ov_read(&vf_, reinterpret_cast<char*>(out), bytes, 0, 2, 1, &section);
}

}  // namespace qz
