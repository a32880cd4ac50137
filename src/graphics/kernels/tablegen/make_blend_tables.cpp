// Build-time generator: computes the blend lookup tables from the formulas
// and writes them as the raw bytes of BlendTables, which the kernels
// library links in as read-only data (blend_tables_data.S).
#include <cstdio>
#include <memory>

#include "graphics/kernels/blend_tables.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_blend_tables OUTPUT\n");
        return 2;
    }
    auto t = std::make_unique<qz::BlendTables>();
    qz::build_blend_tables(*t);
    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    const bool ok = std::fwrite(t.get(), sizeof *t, 1, f) == 1;
    if (std::fclose(f) != 0 || !ok) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
