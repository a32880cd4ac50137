// Pictures for tests: an RGBA picture type, BMP files written by hand (24
// bits for opaque pictures, 32 bits with alpha) and a PNG reader and writer
// over bare libpng, so that test fixtures and screenshots never go through
// the runtime's own codecs.
#pragma once
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace qz::test {

// B, G, R, A bytes, rows top to bottom, as the runtime keeps pixels.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> bgra;
    Picture() = default;
    Picture(int w, int h) : width(w), height(h), bgra(size_t(w) * size_t(h) * 4, 0) {}
    uint8_t* at(int x, int y) { return &bgra[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
    const uint8_t* at(int x, int y) const { return &bgra[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
    void set(int x, int y, uint8_t b, uint8_t g, uint8_t r, uint8_t a = 255) {
        uint8_t* p = at(x, y);
        p[0] = b;
        p[1] = g;
        p[2] = r;
        p[3] = a;
    }
};

inline void put_le(std::vector<uint8_t>& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// A bottom-up BMP: 24 bits (alpha dropped) or 32 bits (B, G, R, A).
inline bool write_bmp_file(const std::string& path, const Picture& p, bool with_alpha) {
    const int bpp = with_alpha ? 4 : 3;
    const size_t row = (size_t(p.width) * bpp + 3) & ~size_t(3);
    std::vector<uint8_t> out;
    out.push_back('B');
    out.push_back('M');
    put_le(out, uint32_t(54 + row * size_t(p.height)), 4);
    put_le(out, 0, 4);
    put_le(out, 54, 4);
    put_le(out, 40, 4);
    put_le(out, uint32_t(p.width), 4);
    put_le(out, uint32_t(p.height), 4);
    put_le(out, 1, 2);
    put_le(out, uint32_t(bpp * 8), 2);
    for (int i = 0; i < 6; ++i) put_le(out, 0, 4);
    for (int y = p.height - 1; y >= 0; --y) {
        const size_t start = out.size();
        for (int x = 0; x < p.width; ++x)
            for (int c = 0; c < bpp; ++c) out.push_back(p.at(x, y)[c]);
        out.resize(start + row, 0);
    }
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
    return bool(f);
}

// An 8-bit RGB or RGBA PNG through libpng.
inline bool write_png_file(const std::string& path, const Picture& p, bool with_alpha) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, uint32_t(p.width), uint32_t(p.height), 8,
                 with_alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<uint8_t> row(size_t(p.width) * 4);
    for (int y = 0; y < p.height; ++y) {
        size_t o = 0;
        for (int x = 0; x < p.width; ++x) {
            const uint8_t* s = p.at(x, y);
            row[o++] = s[2];
            row[o++] = s[1];
            row[o++] = s[0];
            if (with_alpha) row[o++] = s[3];
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(f) == 0;
}

// Reads any PNG as B, G, R, A (alpha 255 where the file has none).
inline bool read_png_file(const std::string& path, Picture& out) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_BGRA;
    out = Picture(int(image.width), int(image.height));
    const bool ok = png_image_finish_read(&image, nullptr, out.bgra.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return ok;
}

}  // namespace qz::test
