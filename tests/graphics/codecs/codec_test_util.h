// Helpers of the codec tests: fixture files, captured reports and message
// boxes, and picture comparison that leaves actual, expected and difference
// pictures beside each other when a comparison fails.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/report.h"
#include "graphics/codecs/image_codecs.h"

namespace qz::test {

namespace fs = std::filesystem;

inline fs::path image_fixture(const std::string& name) { return fs::path(QZ_TEST_FIXTURES) / "images" / name; }

inline std::vector<uint8_t> read_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Captures numbered reports and codec message boxes for one test.
class CodecTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_error_reporter(nullptr);
        clear_default_reports();
        boxes.clear();
        set_codec_message_sink([this](std::string_view, std::string_view text) { boxes.emplace_back(text); });
    }
    void TearDown() override { set_codec_message_sink(nullptr); }

    std::vector<int> reports() const {
        std::vector<int> v;
        for (const auto& r : default_reports()) v.push_back(r.number);
        return v;
    }

    std::vector<std::string> boxes;
};

// B, G, R, A pixels of an R, G, B, A buffer with the runtime's treatment of
// fully transparent pixels.
inline std::vector<uint8_t> expected_bgra(const std::vector<uint8_t>& rgba) {
    std::vector<uint8_t> out(rgba.size());
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
        if (rgba[i + 3] == 0) {
            out[i] = out[i + 1] = out[i + 2] = 128;
            out[i + 3] = 0;
        } else {
            out[i] = rgba[i + 2];
            out[i + 1] = rgba[i + 1];
            out[i + 2] = rgba[i];
            out[i + 3] = rgba[i + 3];
        }
    }
    return out;
}

// Writes a B, G, R, A picture as PNG for a person to look at.
inline void dump_picture(const fs::path& p, const uint8_t* bgra, int w, int h) {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> opaque(bgra, bgra + size_t(w) * h * 4);
    if (encode_png({opaque.data(), w, h}, 6, bytes)) {
        std::ofstream f(p, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
}

// Compares two B, G, R, A pictures channel by channel within `tolerance`.
// On a mismatch, writes <label>.actual.png, .expected.png and .diff.png to
// the temporary folder and names them in the failure.
inline ::testing::AssertionResult same_picture(const std::string& label, const uint8_t* actual,
                                               const uint8_t* expected, int w, int h, int tolerance = 0) {
    size_t bad = 0, first = 0;
    std::vector<uint8_t> diff(size_t(w) * h * 4, 0);
    for (size_t i = 0; i < size_t(w) * h * 4; ++i) {
        const int d = std::abs(int(actual[i]) - int(expected[i]));
        if (d > tolerance) {
            if (bad++ == 0) first = i;
            diff[(i & ~size_t(3))] = diff[(i & ~size_t(3)) + 1] = diff[(i & ~size_t(3)) + 2] = 255;
        }
        if ((i & 3) == 3) diff[i] = 255;
    }
    if (bad == 0) return ::testing::AssertionSuccess();
    const fs::path dir = fs::temp_directory_path();
    std::string safe = label;
    for (char& c : safe)
        if (c == '/' || c == ' ') c = '_';
    dump_picture(dir / (safe + ".actual.png"), actual, w, h);
    dump_picture(dir / (safe + ".expected.png"), expected, w, h);
    dump_picture(dir / (safe + ".diff.png"), diff.data(), w, h);
    const size_t px = first / 4;
    return ::testing::AssertionFailure() << label << ": " << bad << " channel values differ; first at pixel ("
                                         << px % size_t(w) << ", " << px / size_t(w) << ") channel " << first % 4
                                         << ": " << int(actual[first]) << " vs " << int(expected[first])
                                         << "; pictures in " << (dir / safe).string() << ".*.png";
}

}  // namespace qz::test
