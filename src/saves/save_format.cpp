/*
 * Converts variables and layers to and from the bytes of a save file and merges finished blocks
 * into a file image in memory. For saving, a value becomes a payload, build_block compresses it
 * behind a 12-byte header, and compose_save_file puts the DNO in front and enters the block's
 * offset in the file's slot table. For loading, read_save_block follows the slot to the block, and
 * restore_block inflates it, checks it against its target and stores it. Variables and layers are
 * reached through the shared variable store and layer tree; file bytes come in through a reader
 * function or a vector, so no file is opened here.
 */
#include "saves/save_format.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "base/named_tree.h"
#include "graphics/image_load.h"
#include "graphics/layer.h"
#include "script/script_set.h"
#include "script/variables.h"

namespace qz {

namespace {

// ---- little-endian fields ---------------------------------------------------

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

// Shifts put the low byte first whatever the machine's byte order: 0x01020304 is appended as 04 03
// 02 01.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(uint8_t(v >> (8 * k)));
}

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
    for (int k = 0; k < 8; ++k) out.push_back(uint8_t(v >> (8 * k)));
}

// Overwrites four bytes already in place. The writers use it to fill in sizes and offsets that are
// known only after the data behind them has been added.
void set_u32(uint8_t* p, uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = uint8_t(v >> (8 * k));
}

uint32_t get_u32(const uint8_t* p) {
    // Built from single bytes, so `p` needs no alignment; the caller makes sure that four bytes
    // are there.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t get_u16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

uint64_t get_u64(const uint8_t* p) {
    uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = v << 8 | p[k];
    return v;
}

// Copies the bits unchanged, so negative zero, infinities and NaNs are saved as they are.
uint64_t double_bits(double d) {
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}

double bits_double(uint64_t b) {
    double d;
    std::memcpy(&d, &b, 8);
    return d;
}

SaveError damaged() { return SaveError{kErrSaveDamaged, {}}; }

std::string command_name_of(int opcode) {
    const auto& cmds = script_set().commands;
    // An opcode outside the command table gives an empty name.
    return (opcode >= 0 && size_t(opcode) < cmds.size()) ? cmds[size_t(opcode)].name : std::string();
}

int declaration_opcode(VarType t) {
    switch (t) {
        case VarType::Int: return kOpDeclareIntArray;
        case VarType::Float: return kOpDeclareFloatArray;
        default: return kOpDeclareTextArray;
    }
}

// ---- the variable as the payload describes it ------------------------------------

struct VariableShape {
    VarType type = VarType::None;
    int dim_count = 0;
    std::array<uint32_t, kMaxDimensions> dims{};
    int64_t element_count = 0;
};

// Describes a variable for saving or for checking a payload. Script variables are described by
// their record, the lower numbers by asking the store. False means there is nothing to save or
// restore into, and `s` may then be partly filled.
bool shape_of(int32_t number, VariableShape& s) {
    VariableStore& store = variable_store();
    if (number >= kFirstScriptVariable) {
        const Variable* v = store.record(number);
        if (!v || v->var_type == VarType::None || v->element_count <= 0) return false;
        s.type = v->var_type;
        s.dim_count = v->dim_count;
        s.dims = v->dims;
        s.element_count = v->element_count;
        return true;
    }
    if (number < 0) return false;
    // A computed system variable: its declared type and the elements a
    // subscript may address.
    s.type = store.type(number);
    if (s.type == VarType::None) return false;
    s.dim_count = std::min(store.dimension_count(number), kMaxDimensions);
    // Starts at 1 so that a variable without dimensions counts as one element; dimensions 3 and 4
    // give 12. The limit is tested after each factor, before the product can grow further.
    s.element_count = 1;
    for (int i = 0; i < s.dim_count; ++i) {
        int64_t d = store.dimension(number, i);
        if (d <= 0 || d > kMaxElements) return false;
        s.dims[size_t(i)] = uint32_t(d);
        s.element_count *= d;
        if (s.element_count > kMaxElements) return false;
    }
    return true;
}

void put_text(std::vector<uint8_t>& out, const std::string& t) {
    // The length comes first and no terminator follows, so zero bytes inside a text survive. "abc"
    // takes 4 + 3 = 7 bytes.
    put_u32(out, uint32_t(t.size()));
    out.insert(out.end(), t.begin(), t.end());
}

// ---- zlib -----------------------------------------------------------------------

bool compress_level1(const uint8_t* data, size_t size, std::vector<uint8_t>& out, size_t at) {
    // Makes room for the worst case behind the first `at` bytes, which hold the caller's header,
    // then cuts the vector to the length compress2 hands back in `capacity`.
    uLongf capacity = compressBound(uLong(size));
    out.resize(at + capacity);
    if (compress2(out.data() + at, &capacity, data, uLong(size), 1) != Z_OK) return false;
    out.resize(at + capacity);
    return true;
}

// ---- checking a payload against its target -------------------------------------

// A variable payload taken apart and checked against the variable it is
// restored into; applying it can no longer fail.
struct DecodedVariable {
    int32_t target = 0;
    bool whole = true;
    // Used only when `whole` is false.
    int64_t element = 0;
    VarType type = VarType::None;
    int64_t count = 0;          // values in the payload
    // Points into the inflated payload and is no copy, so that buffer must live until
    // apply_variable has run.
    const uint8_t* data = nullptr;  // the D bytes
    uint32_t data_size = 0;
};

// Takes a payload apart: type, dimension count, the dimensions, data size, data. Nothing is stored
// here. A whole array of 2 by 3 numbers has a head of 12 + 2 * 4 = 20 bytes and 6 * 8 = 48 bytes
// of data, so `size` must be 68.
SaveError decode_variable(const uint8_t* p, size_t size, int32_t target, bool whole, int64_t element,
                          DecodedVariable& out) {
    if (size < 8) return damaged();
    const uint32_t saved_type = get_u32(p);
    VariableShape shape;
    const bool exists = shape_of(target, shape);
    // The type is asked for even when the variable has no usable shape, so that the error below
    // can name the right declaration.
    const VarType target_type = exists ? shape.type : variable_store().type(target);
    if (!exists || saved_type != uint32_t(target_type)) {
        // A known saved type means a mismatch, not damage. The error names the command that
        // declares the target's type, or the saved type when the target has none.
        if (saved_type >= 1 && saved_type <= 3) {
            const VarType named = target_type == VarType::None ? VarType(saved_type) : target_type;
            return SaveError{kErrSavedType, {command_name_of(declaration_opcode(named))}};
        }
        return damaged();
    }
    const uint32_t dim_count = get_u32(p + 4);
    // Bounded before it is used to work out `head`, and `head` is tested before the data size
    // behind the dimensions is read.
    if (dim_count > uint32_t(kMaxDimensions)) return damaged();
    const size_t head = 12 + size_t(dim_count) * 4;
    if (size < head) return damaged();
    const uint32_t data_size = get_u32(p + 8 + size_t(dim_count) * 4);
    if (data_size > kMaxSavedDataSize) return SaveError{kErrSavedTooLarge, {}};
    // A whole array goes back only into a variable with the same number and sizes of dimensions. A
    // single element is saved with a dimension count of 0, so another count means that the block
    // holds an array.
    if (whole) {
        if (int(dim_count) != shape.dim_count) return SaveError{kErrSavedDimCount, {}};
        for (uint32_t i = 0; i < dim_count; ++i)
            if (get_u32(p + 8 + 4 * i) != shape.dims[i]) return SaveError{kErrSavedDims, {}};
    } else if (dim_count != 0) {
        return SaveError{kErrSavedDimCount, {}};
    }
    // The data must reach exactly to the end of the payload, with neither missing nor spare bytes.
    if (size - head != data_size) return damaged();
    const uint8_t* data = p + head;
    const int64_t count = whole ? shape.element_count : 1;
    if (shape.type == VarType::Text) {
        // Every text must lie inside the data, and the texts must fill it.
        size_t at = 0;
        // `at` stays at or below data_size, so the subtractions cannot wrap; `len` is compared
        // with what is left before it is added.
        for (int64_t k = 0; k < count; ++k) {
            if (data_size - at < 4) return damaged();
            const uint32_t len = get_u32(data + at);
            at += 4;
            if (len > data_size - at) return damaged();
            at += len;
        }
        if (at != data_size) return damaged();
    } else if (uint64_t(data_size) != uint64_t(count) * 8) {
        return damaged();
    }
    out.target = target;
    out.whole = whole;
    out.element = element;
    out.type = shape.type;
    out.count = count;
    out.data = data;
    out.data_size = data_size;
    return {};
}

// Stores a payload that decode_variable has accepted, without checking it again. A single element
// is the case of one value starting at d.element.
void apply_variable(const DecodedVariable& d) {
    VariableStore& store = variable_store();
    const int64_t first = d.whole ? 0 : d.element;
    if (d.type == VarType::Text) {
        size_t at = 0;
        for (int64_t k = 0; k < d.count; ++k) {
            const uint32_t len = get_u32(d.data + at);
            at += 4;
            store.store_text(d.target, first + k,
                             std::string_view(reinterpret_cast<const char*>(d.data + at), len));
            at += len;
        }
        return;
    }
    // Null for variables below kFirstScriptVariable. Their numbers, like single elements, go
    // through the store's own functions in the last loop.
    Variable* v = d.target >= kFirstScriptVariable ? store.record(d.target) : nullptr;
    if (v && d.whole) {
        // Whole arrays are copied straight into the variable's storage.
        for (int64_t k = 0; k < d.count; ++k) {
            const uint64_t bits = get_u64(d.data + 8 * k);
            if (d.type == VarType::Int)
                v->int_data[size_t(k)] = int64_t(bits);
            else
                v->float_data[size_t(k)] = bits_double(bits);
        }
        return;
    }
    for (int64_t k = 0; k < d.count; ++k) {
        const uint64_t bits = get_u64(d.data + 8 * k);
        if (d.type == VarType::Int)
            store.store_int(d.target, first + k, int64_t(bits));
        else
            store.store_float(d.target, first + k, bits_double(bits));
    }
}

// ---- layers -------------------------------------------------------------------

SaveError restore_layer(const LoadedBlock& block, NamedNode* node) {
    // The payload is two 32-bit sizes, of the record and of the pixels, then the record, then the
    // pixels.
    constexpr size_t kHead = 8 + kLayerRecordSize;
    if (block.unpacked < kHead) return damaged();
    // The record is inflated first, alone, so that the pixel size is known
    // and checked before the pixels get any memory.
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return SaveError{kErrSaveMemory, {}};
    // Ends the zlib stream on each of the returns below.
    struct Ender {
        z_stream* z;
        ~Ender() { inflateEnd(z); }
    } ender{&z};
    uint8_t head[kHead];
    z.next_in = const_cast<Bytef*>(block.data.data());
    z.avail_in = uInt(block.data.size());
    z.next_out = head;
    // With room for the head alone, inflate stops there and keeps its state, so the second call
    // goes on with the first pixel byte.
    z.avail_out = uInt(kHead);
    int rc = inflate(&z, Z_SYNC_FLUSH);
    // A full head is what counts: Z_BUF_ERROR is accepted as long as no output room is left.
    if (z.avail_out != 0 || (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)) return damaged();
    if (get_u32(head) != kLayerRecordSize) return SaveError{kErrLayerRecordSize, {}};
    const uint32_t pixel_size = get_u32(head + 4);
    const int32_t width = int32_t(get_u32(head + 8 + kLayerRecordWidthOffset));
    const int32_t height = int32_t(get_u32(head + 8 + kLayerRecordHeightOffset));
    // The sizes must agree in three places. A 640 by 480 layer needs a pixel size of 640 * 480 * 4
    // = 1228800 and an unpacked size of that plus the head. The signs are tested first, and the
    // product is taken in 64 bits so that it cannot wrap.
    if (width < 0 || height < 0 || uint64_t(width) * uint64_t(height) * 4 != pixel_size ||
        uint64_t(block.unpacked) != kHead + uint64_t(pixel_size))
        return damaged();
    // A stream that ends with the head is right only for a layer without pixels.
    if (rc == Z_STREAM_END && pixel_size != 0) return damaged();
    // The new surface takes the pixels straight from the stream; the old
    // layer stays until they have all arrived.
    size_t block_size = 0;
    uint8_t* pixels = allocate_surface_block(width, height, node->name, block_size);
    // The number -1 tells the caller that the failure has been reported already, so no second
    // report follows.
    if (!pixels) return SaveError{-1, {}};
    if (pixel_size != 0) {
        z.next_out = pixels;
        z.avail_out = uInt(pixel_size);
        rc = inflate(&z, Z_FINISH);
        // The stream has to end just as the pixels are full; too few or too many bytes both count
        // as damage.
        if (rc != Z_STREAM_END || z.avail_out != 0) {
            std::free(pixels);
            return damaged();
        }
    }
    // The surface block can be larger than the pixels; the rest of it is cleared.
    std::memset(pixels + pixel_size, 0, block_size - pixel_size);
    // Taken before the node is deleted, since the new layer is created under the same path.
    const std::string path = node_path(node);
    // Has to run while the node is still in the tree, as its parents are found through it.
    invalidate_in_parents(node);
    delete_layer_node(node);
    Layer* fresh = create_layer(path, 1);
    if (!fresh) {
        // The pixels belong to this function until install_surface_block takes them over, so each
        // earlier way out frees them.
        std::free(pixels);
        return SaveError{-1, {}};
    }
    install_surface_block(*fresh, pixels, block_size, width, height);
    // The new layer has a node of its own, so it is looked up by path and its parents are told
    // again, now about the new picture.
    if (NamedNode* made = find_node(layer_root(), path, kFindLeaf)) invalidate_in_parents(made);
    note_image_load();
    return {};
}

}  // namespace

// ---- building ---------------------------------------------------------------------

bool serialise_whole_variable(int32_t number, std::vector<uint8_t>& out) {
    // Appends the payload that decode_variable reads back, leaving what `out` already holds. An
    // Int array of 2 by 3 takes 4 + 4 + 8 + 4 bytes of head and 48 of data, 68 in all.
    VariableShape s;
    if (!shape_of(number, s)) return false;
    VariableStore& store = variable_store();
    const size_t start = out.size();
    put_u32(out, uint32_t(s.type));
    put_u32(out, uint32_t(s.dim_count));
    for (int i = 0; i < s.dim_count; ++i) put_u32(out, s.dims[size_t(i)]);
    // Remembers where the data size belongs. A zero holds the place until the data has been
    // written and counted.
    const size_t size_at = out.size();
    put_u32(out, 0);
    const Variable* v = number >= kFirstScriptVariable ? store.record(number) : nullptr;
    if (s.type == VarType::Text) {
        for (int64_t k = 0; k < s.element_count; ++k) {
            // Texts are read through the store, so that computed texts give
            // their value.
            put_text(out, v ? v->text_data[size_t(k)] : store.read_text(number, k));
            // Stops soon after the limit is passed instead of collecting the remaining texts; the
            // test after the loops then refuses the variable.
            if (out.size() - size_at - 4 > kMaxSavedDataSize) break;
        }
    } else {
        out.reserve(out.size() + size_t(s.element_count) * 8);
        for (int64_t k = 0; k < s.element_count; ++k) {
            if (s.type == VarType::Int)
                put_u64(out, uint64_t(v ? v->int_data[size_t(k)] : store.read_int(number, k)));
            else
                put_u64(out, double_bits(v ? v->float_data[size_t(k)] : store.read_float(number, k)));
        }
    }
    const uint64_t data_size = out.size() - size_at - 4;
    // A save that could never be loaded back is refused when it is made.
    if (data_size > kMaxSavedDataSize) {
        // Hands the buffer back as the caller gave it.
        out.resize(start);
        return false;
    }
    set_u32(out.data() + size_at, uint32_t(data_size));
    return true;
}

// Appends one element in the same layout, with a dimension count of 0 as the mark of a single
// value. The text "abc" gives a data size of 7, its length field included, and 19 bytes in total.
bool serialise_element(int32_t number, int64_t element, std::vector<uint8_t>& out) {
    VariableStore& store = variable_store();
    const VarType t = store.type(number);
    if (t == VarType::None) return false;
    put_u32(out, uint32_t(t));
    put_u32(out, 0);
    if (t == VarType::Text) {
        const std::string text = store.read_text(number, element);
        put_u32(out, uint32_t(text.size() + 4));
        put_text(out, text);
    } else {
        put_u32(out, 8);
        if (t == VarType::Int)
            put_u64(out, uint64_t(store.read_int(number, element)));
        else
            put_u64(out, double_bits(store.read_float(number, element)));
    }
    return true;
}

bool serialise_layer(const Layer& layer, std::vector<uint8_t>& out) {
    const uint64_t pixel_size = uint64_t(std::max(layer.width, 0)) * uint64_t(std::max(layer.height, 0)) * 4;
    // The sum of both size fields, the record and the pixels has to fit the 32-bit unpacked size
    // in the block header.
    if (pixel_size > std::numeric_limits<uint32_t>::max() - kLayerRecordSize - 8) return false;
    const size_t start = out.size();
    out.reserve(start + 8 + kLayerRecordSize + size_t(pixel_size));
    put_u32(out, kLayerRecordSize);
    put_u32(out, uint32_t(pixel_size));
    // The record area: the reader takes only the width and the height, the
    // rest stays zero.
    out.resize(out.size() + kLayerRecordSize, 0);
    // Taken after the resize and used before the vector grows again, since growth may move the
    // bytes.
    uint8_t* record = out.data() + start + 8;
    set_u32(record + kLayerRecordWidthOffset, uint32_t(layer.width));
    set_u32(record + kLayerRecordHeightOffset, uint32_t(layer.height));
    // A layer without pixel memory, or with less than its size calls for, is saved as zero bytes,
    // so that the payload still has the length its head states.
    if (layer.pixels && layer.pixels_block_size >= pixel_size)
        out.insert(out.end(), layer.pixels, layer.pixels + pixel_size);
    else
        out.resize(out.size() + size_t(pixel_size), 0);
    return true;
}

// Builds a block without its DNO, which compose_save_file adds. The header is kind, a byte of 1,
// the number, the stored size and the unpacked size: 1 + 1 + 2 + 4 + 4 = 12 bytes, followed by the
// compressed payload.
bool build_block(uint8_t kind, uint16_t number, const std::vector<uint8_t>& payload, PendingBlock& block) {
    if (payload.size() > std::numeric_limits<uint32_t>::max()) return false;
    block.clear();
    block.reserve(12 + payload.size() + payload.size() / 2);
    block.push_back(kind);
    block.push_back(1);
    put_u16(block, number);
    put_u32(block, 0);
    put_u32(block, uint32_t(payload.size()));
    if (!compress_level1(payload.data(), payload.size(), block, 12)) return false;
    // The stored size is known only after compression; it leaves out the 12 header bytes.
    set_u32(block.data() + 4, uint32_t(block.size() - 12));
    return true;
}

// Builds one block out of the script variables with this type and sub-kind. The group itself is
// not compressed: each variable becomes a sub-record with its own 12-byte header and its own
// compressed payload. When none matches, the block is just the header with both sizes 0, and
// restoring it changes nothing.
bool build_group_block(VarType type, int sub_kind, PendingBlock& block, SaveError& error) {
    VariableStore& store = variable_store();
    block.clear();
    block.push_back(kBlockGroup);
    block.push_back(1);
    put_u16(block, 0);
    put_u32(block, 0);
    put_u32(block, 0);
    uint64_t unpacked_total = 0;
    std::vector<uint8_t> payload;
    // Going up by number matters: restore_block takes sub-records in ascending order only.
    for (int32_t n = kFirstScriptVariable; n < store.size(); ++n) {
        const Variable* v = store.record(n);
        if (!v || v->var_type != type || v->sub_kind != sub_kind || v->element_count <= 0) continue;
        payload.clear();
        // One variable that cannot be saved ends the whole group; SAVE then drops the unfinished
        // block.
        if (!serialise_whole_variable(n, payload)) {
            error = SaveError{kErrSavedTooLarge, {}};
            return false;
        }
        // Kept as an index because the block may move in memory while it grows.
        const size_t at = block.size();
        block.push_back(kBlockVariable);
        block.push_back(1);
        put_u16(block, uint16_t(n));
        put_u32(block, 0);
        put_u32(block, uint32_t(payload.size()));
        if (!compress_level1(payload.data(), payload.size(), block, at + 12)) {
            error = SaveError{kErrSaveMemory, {}};
            return false;
        }
        set_u32(block.data() + at + 4, uint32_t(block.size() - at - 12));
        // Counts each payload plus its sub-header, the sum restore_block works out again: payloads
        // of 20 and 68 bytes give 32 + 80 = 112.
        unpacked_total += payload.size() + 12;
        // Both totals end up in 32-bit header fields, so they are tested after each variable.
        if (unpacked_total > std::numeric_limits<uint32_t>::max() ||
            block.size() - 12 > std::numeric_limits<uint32_t>::max()) {
            error = SaveError{kErrSavedTooLarge, {}};
            return false;
        }
    }
    set_u32(block.data() + 4, uint32_t(block.size() - 12));
    set_u32(block.data() + 8, uint32_t(unpacked_total));
    return true;
}

// ---- whole files ------------------------------------------------------------------

SaveError check_save_header(const uint8_t* header, uint64_t size) {
    // `size` is the length of the whole file, while `header` may hold just its first bytes;
    // nothing beyond byte 8 is read. Each length test stands before the read it guards.
    if (size < 4 || std::memcmp(header, kSaveMagic, 4) != 0) return SaveError{kErrSaveMagic, {}};
    if (size < 8 || get_u32(header + 4) != kSaveVersion) return SaveError{kErrSaveVersion, {}};
    if (size < kSaveHeaderSize) return damaged();
    return {};
}

// Makes the new file image in `out` in one of three ways: from an empty header when there is no
// old file, by appending to a copy when no pending DNO is in use there, or by rebuilding block by
// block when one is. `old` and `pending` stay unchanged, so a failure costs the caller nothing but
// `out`.
bool compose_save_file(const std::vector<uint8_t>* old, const PendingBlocks& pending, std::vector<uint8_t>& out,
                       SaveError& error, int64_t& bad_dno) {
    error = {};
    bad_dno = 0;
    out.clear();
    auto append_block = [&](std::vector<uint8_t>& file, int dno, const PendingBlock& b) {
        // The slot is set before the block is added, while the file's length is still the offset
        // where the block will start. The slot of DNO 3 lies at 12 + 4 * 3 = 24; DNOs begin at 1
        // because offset 12 itself holds the slot count.
        set_u32(file.data() + 12 + 4 * size_t(dno), uint32_t(file.size()));
        put_u32(file, uint32_t(dno));
        file.insert(file.end(), b.begin(), b.end());
    };
    uint32_t appended = 0;
    if (!old) {
        out.assign(kSaveHeaderSize, 0);
        std::memcpy(out.data(), kSaveMagic, 4);
        set_u32(out.data() + 4, kSaveVersion);
        set_u32(out.data() + 12, uint32_t(kSaveSlots));
        for (int d = 1; d <= kSaveSlots; ++d)
            if (!pending[size_t(d)].empty()) {
                append_block(out, d, pending[size_t(d)]);
                ++appended;
            }
        set_u32(out.data() + 8, appended);
        set_u32(out.data() + 12, uint32_t(kSaveSlots));
    } else {
        const std::vector<uint8_t>& f = *old;
        if ((error = check_save_header(f.data(), f.size()))) return false;
        bool replaces = false;
        // A non-zero slot means that the old file has a block for this DNO. One clash is enough to
        // need the rebuild.
        for (int d = 1; d <= kSaveSlots && !replaces; ++d)
            replaces = !pending[size_t(d)].empty() && get_u32(f.data() + 12 + 4 * size_t(d)) != 0;
        std::vector<bool> written(kSaveSlots + 1, false);
        if (!replaces) {
            out = f;
        } else {
            // The blocks in file order: a pending DNO's block is replaced,
            // every other block is copied as it stands; each slot follows
            // its block.
            out.assign(f.begin(), f.begin() + 16);
            out.resize(kSaveHeaderSize, 0);
            std::memcpy(out.data() + 16, f.data() + 16, kSaveHeaderSize - 16);
            size_t at = kSaveHeaderSize;
            while (at < f.size()) {
                // `at` does not pass the end of the file, so the subtraction cannot wrap. The
                // stored size is then compared with what is left, which keeps `end` inside the
                // file too.
                if (f.size() - at < kBlockHeaderSize) {
                    error = damaged();
                    return false;
                }
                const uint32_t dno = get_u32(f.data() + at);
                const uint32_t stored = get_u32(f.data() + at + 8);
                if (stored > f.size() - at - kBlockHeaderSize) {
                    error = damaged();
                    return false;
                }
                if (dno < 1 || dno > uint32_t(kSaveSlots)) {
                    bad_dno = int64_t(int32_t(dno));
                    return false;
                }
                const size_t end = at + kBlockHeaderSize + stored;
                // The new block takes the old one's place in the order. Its length may differ, and
                // so the offsets of the blocks behind it change.
                if (!pending[dno].empty() && !written[dno]) {
                    append_block(out, int(dno), pending[dno]);
                    written[dno] = true;
                } else {
                    set_u32(out.data() + 12 + 4 * size_t(dno), uint32_t(out.size()));
                    out.insert(out.end(), f.begin() + ptrdiff_t(at), f.begin() + ptrdiff_t(end));
                }
                at = end;
            }
        }
        // Adds the pending blocks that the rebuild did not place; after a plain copy, that means
        // each pending one.
        for (int d = 1; d <= kSaveSlots; ++d)
            if (!pending[size_t(d)].empty() && !written[size_t(d)]) {
                append_block(out, d, pending[size_t(d)]);
                ++appended;
            }
        // Replacing a block leaves the count alone. An old count of 5, with two blocks replaced
        // and one new, becomes 6.
        set_u32(out.data() + 8, get_u32(out.data() + 8) + appended);
        set_u32(out.data() + 12, uint32_t(kSaveSlots));
    }
    if (out.size() > std::numeric_limits<uint32_t>::max()) {
        // Slots hold 32-bit offsets: a file this large could not be read.
        error = SaveError{kErrSavedTooLarge, {}};
        return false;
    }
    return true;
}

// ---- reading -----------------------------------------------------------------------

uint64_t inflate_limit(uint64_t stored) {
    // Deflate cannot expand data by more than 1032 times; a little room is
    // left for the stream's own header and trailer.
    return stored * 1040 + 4096;
}

// True only when the stream ends and has filled `out` exactly: for 100 expected bytes, a stream of
// 99 leaves room over and one of 101 does not reach its end.
bool inflate_block(const uint8_t* data, size_t size, uint8_t* out, size_t unpacked) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = uInt(size);
    z.next_out = out;
    z.avail_out = uInt(unpacked);
    int rc = inflate(&z, Z_FINISH);
    const bool ok = rc == Z_STREAM_END && z.avail_out == 0;
    inflateEnd(&z);
    return ok;
}

// Finds the block of one DNO and reads its stored bytes, still compressed. The header, the slot,
// the block header and the data are read in turn, each used to check the next.
SaveError read_save_block(const SaveFileReader& read, uint64_t file_size, int dno, LoadedBlock& block) {
    uint8_t header[16];
    // A file shorter than 16 bytes is read as far as it goes, so that check_save_header can tell
    // which part is wrong.
    if (file_size < 4 || !read(0, header, std::min<uint64_t>(16, file_size))) return SaveError{kErrSaveMagic, {}};
    if (SaveError e = check_save_header(header, file_size)) return e;
    // Tested before the slot's place is worked out from the number.
    if (dno < 1 || dno > kSaveSlots) return SaveError{kErrNoBlock, {}};
    uint8_t slot[4];
    if (!read(12 + 4 * uint64_t(dno), slot, 4)) return damaged();
    const uint32_t offset = get_u32(slot);
    // An empty slot holds 0, which cannot be a block's offset because the file header is there.
    if (offset == 0) return SaveError{kErrNoBlock, {}};
    // The sum is taken in 64 bits, so an offset close to the 32-bit limit does not wrap round.
    if (offset < kSaveHeaderSize || uint64_t(offset) + kBlockHeaderSize > file_size) return damaged();
    uint8_t head[kBlockHeaderSize];
    if (!read(offset, head, sizeof head)) return damaged();
    // The slot must lead to the block of its own DNO.
    if (get_u32(head) != uint32_t(dno)) return damaged();
    block.kind = head[4];
    block.number = get_u16(head + 6);
    const uint32_t stored = get_u32(head + 8);
    block.unpacked = get_u32(head + 12);
    if (block.kind > kBlockGroup) return damaged();
    // Compared with the bytes left in the file, so that a wrong size is caught before memory is
    // taken for it.
    if (stored > file_size - offset - kBlockHeaderSize) return damaged();
    // A group's unpacked size is a sum over its sub-records, so restore_block checks it there, one
    // sub-record at a time.
    if (block.kind != kBlockGroup && block.unpacked > inflate_limit(stored)) return damaged();
    try {
        block.data.resize(stored);
    } catch (const std::bad_alloc&) {
        return SaveError{kErrSaveMemory, {}};
    }
    if (stored != 0 && !read(offset + kBlockHeaderSize, block.data.data(), stored)) return damaged();
    return {};
}

// Picks the way back by the block's kind. A group ignores the target, since its sub-records carry
// their variable numbers; a layer block needs target.layer, and a variable block needs the target
// variable.
SaveError restore_block(const LoadedBlock& block, const LoadTarget& target) {
    try {
        if (block.kind == kBlockGroup) {
            // Every sub-record is inflated and checked before the first
            // variable changes.
            // First the sub-record headers alone: each inside the block,
            // variables in ascending number order as the writer puts them,
            // and sizes that add up, before any memory is taken for them.
            struct Sub {
                int32_t number;
                size_t at;
                uint32_t stored, unpacked;
            };
            std::vector<Sub> subs;
            const std::vector<uint8_t>& d = block.data;
            size_t at = 0;
            uint64_t unpacked_total = 0;
            // Lies below any real number, so the first sub-record passes the order test. Numbers
            // must then rise strictly, which also rules out the same variable twice.
            int32_t last_number = -1;
            while (at < d.size()) {
                if (d.size() - at < 12) return damaged();
                const int32_t number = get_u16(d.data() + at + 2);
                const uint32_t stored = get_u32(d.data() + at + 4);
                const uint32_t unpacked = get_u32(d.data() + at + 8);
                if (stored > d.size() - at - 12) return damaged();
                if (number < kFirstScriptVariable || number >= variable_store().size() || number <= last_number)
                    return damaged();
                // The largest payload is the data limit plus a head of 12 bytes and 4 for each
                // possible dimension. The second test refuses a size that the stored bytes could
                // not inflate to.
                if (unpacked > kMaxSavedDataSize + 12 + 4 * kMaxDimensions || unpacked > inflate_limit(stored))
                    return damaged();
                subs.push_back({number, at + 12, stored, unpacked});
                last_number = number;
                unpacked_total += uint64_t(unpacked) + 12;
                at += 12 + size_t(stored);
            }
            if (unpacked_total != block.unpacked) return damaged();
            std::vector<std::vector<uint8_t>> payloads;
            std::vector<DecodedVariable> decoded;
            payloads.reserve(subs.size());
            for (const Sub& s : subs) {
                // The decoded entries point into these buffers, so `payloads` has to stay alive
                // until the loop that applies them is done.
                payloads.emplace_back(s.unpacked);
                std::vector<uint8_t>& p = payloads.back();
                if (!inflate_block(d.data() + s.at, s.stored, p.data(), p.size())) return damaged();
                DecodedVariable v;
                if (SaveError e = decode_variable(p.data(), p.size(), s.number, true, 0, v)) return e;
                decoded.push_back(v);
            }
            // By now the sub-records have passed their checks, so a damaged one cannot leave the
            // group half restored.
            for (const DecodedVariable& v : decoded) apply_variable(v);
            return {};
        }
        if (target.layer) {
            if (block.kind != kBlockLayer) return SaveError{kErrVariableBlockWithLayer, {}};
            // Both limits are tested before restore_layer asks for surface memory.
            if (uint64_t(block.unpacked) > 8 + uint64_t(kLayerRecordSize) + kMaxSurfacePixelBytes ||
                block.unpacked > inflate_limit(block.data.size()))
                return damaged();
            return restore_layer(block, target.layer);
        }
        if (block.kind == kBlockLayer) return SaveError{kErrLayerBlockNoLayer, {}};
        // LOAD recognises this number and reports its variable argument as the missing one.
        if (!target.has_variable) return SaveError{kErrArgumentMissing, {}};
        // The same upper limit as for a sub-record, tested before the payload buffer is made.
        if (block.unpacked > kMaxSavedDataSize + 12 + 4 * kMaxDimensions) return damaged();
        std::vector<uint8_t> payload(block.unpacked);
        if (!inflate_block(block.data.data(), block.data.size(), payload.data(), payload.size())) return damaged();
        DecodedVariable v;
        if (SaveError e = decode_variable(payload.data(), payload.size(), target.variable, target.whole,
                                          target.element, v))
            return e;
        apply_variable(v);
        return {};
    } catch (const std::bad_alloc&) {
        return SaveError{kErrSaveMemory, {}};
    }
}

}  // namespace qz
