// Feeds arbitrary bytes to LOAD as a save file: the block of several DNOs is
// read and restored into variables of every type and shape and into a
// layer, and the bytes are taken as the old file of a SAVE that rewrites
// it. Whatever the bytes, nothing crashes, nothing is read or written out
// of bounds, and the variables and the layer keep the shapes their
// declarations give them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/report.h"
#include "graphics/layer.h"
#include "platform/headless/headless_platform.h"
#include "saves/save_format.h"
#include "script/script_set.h"
#include "script/variables.h"

using namespace qz;

namespace {

struct Shape {
    int32_t number;
    VarType type;
    std::vector<int64_t> dims;
    int sub_kind;
};

const Shape kShapes[] = {
    {1000, VarType::Int, {}, 1},     {1001, VarType::Int, {4}, 1},   {1002, VarType::Float, {2, 3}, 2},
    {1003, VarType::Text, {3}, 1},   {1004, VarType::Int, {2}, 2},   {1005, VarType::Float, {}, 1},
    {1006, VarType::Text, {}, 3},
};

void setup() {
    static HeadlessPlatform* headless = [] {
        auto* p = new HeadlessPlatform();
        p->set_echo_message_boxes(false);
        set_platform(p);
        set_error_reporter([](const ErrorReport&) {});
        return p;
    }();
    (void)headless;
    variable_store().reset(1010);
    set_variable_access(&variable_store());
    for (const Shape& s : kShapes) {
        InitialValue v;
        v.i = 7;
        v.f = 0.5;
        v.text = "x";
        if (variable_store().create(s.number, s.type, s.dims, v) != 0) std::abort();
        variable_store().record(s.number)->sub_kind = uint8_t(s.sub_kind);
    }
    create_layer_tree(16, 16);
    Layer* l = create_layer("W0/bg", 3);
    if (!l || allocate_surface(*l, 2, 2) != 0) std::abort();
}

void check_shapes() {
    for (const Shape& s : kShapes) {
        const Variable* v = variable_store().record(s.number);
        int64_t n = 1;
        for (int64_t d : s.dims) n *= d;
        if (!v || v->var_type != s.type || v->element_count != n) std::abort();
        const size_t have = s.type == VarType::Int     ? v->int_data.size()
                            : s.type == VarType::Float ? v->float_data.size()
                                                       : v->text_data.size();
        if (int64_t(have) != n) std::abort();
    }
    NamedNode* node = find_node(layer_root(), "W0/bg", kFindLeaf);
    if (!node) std::abort();
    const Layer* l = layer_of(node);
    if (l->pixels && l->pixels_block_size < size_t(l->width) * size_t(l->height) * 4) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setup();
    const SaveFileReader reader = [&](uint64_t offset, void* out, size_t n) {
        if (offset > size || n > size - offset) return false;
        std::memcpy(out, data + offset, n);
        return true;
    };
    const LoadTarget targets[] = {
        {true, 1001, true, 0, nullptr}, {true, 1001, false, 2, nullptr}, {true, 1003, true, 0, nullptr},
        {true, 1002, true, 0, nullptr}, {true, 1006, false, 0, nullptr}, {false, 0, true, 0, nullptr},
    };
    for (int dno = 1; dno <= 3; ++dno) {
        LoadedBlock block;
        if (read_save_block(reader, size, dno, block)) continue;
        for (const LoadTarget& t : targets) {
            restore_block(block, t);
            check_shapes();
        }
        LoadTarget layer;
        layer.layer = find_node(layer_root(), "W0/bg", kFindLeaf);
        restore_block(block, layer);
        check_shapes();
    }
    // The same bytes as the file a SAVE rewrites.
    std::vector<uint8_t> old(data, data + size);
    PendingBlocks pending;
    if (!build_block(kBlockVariable, 1000, {1, 2, 3, 4}, pending[2])) std::abort();
    std::vector<uint8_t> out;
    SaveError e;
    int64_t bad = 0;
    if (compose_save_file(&old, pending, out, e, bad)) {
        // The new file starts with a header the reader accepts.
        if (out.size() < kSaveHeaderSize || check_save_header(out.data(), out.size())) std::abort();
    }
    destroy_layer_tree();
    return 0;
}
