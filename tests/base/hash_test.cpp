#include <gtest/gtest.h>

#include <cstring>

#include "base/hash.h"
#include "base/random.h"

using namespace qz;

TEST(Crc32, StandardCheckValues) {
    EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc32("", 0), 0u);
    // Feeding in pieces gives the same result as one call.
    uint32_t c = crc32("12345", 5);
    EXPECT_EQ(crc32("6789", 4, c), 0xCBF43926u);
}

TEST(Murmur2, ReferenceValues) {
    // Values of the reference MurmurHash2 (seed 0), tails of 0-3 bytes.
    struct Case { const char* text; uint32_t hash; };
    const Case cases[] = {
        {"", 0x00000000u},
        {"a", 0x92685f5eu},
        {"ab", 0x1aa14063u},
        {"abc", 0x13577c9bu},
        {"abcd", 0x26873021u},
        {"Hello, world!", 0x403c1e05u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(murmur_hash2(c.text, std::strlen(c.text)), c.hash) << c.text;
    }
}

TEST(Mt19937, ReferenceTenThousandthOutput) {
    Mt19937 g(5489u);
    uint32_t v = 0;
    for (int i = 0; i < 10000; ++i) v = g();
    EXPECT_EQ(v, 4123659995u);
}
