/*
 * Pins the conversions between float, IEEE half and bfloat16 bit patterns. Tables of reference
 * bits fix chosen values, a walk over all 65,536 halves checks rounding against its definition,
 * and the bulk converters are compared with the scalar ones element by element. The scalar
 * functions thus serve as the reference for the bulk ones, so an error in them has to be caught by
 * the tables and the walk. NaNs are checked by class, as their payload bits are not pinned.
 */
#include "Platform/CoreML/Float16.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {
// A NaN has all five exponent bits set and a nonzero mantissa: 0x7e00 passes, while 0x7c00,
// infinity, does not.
bool isNaNBits(std::uint16_t h) { return (h & 0x7c00) == 0x7c00 && (h & 0x3ff); }

// The overflow edge lies at 65520, midway between 65504, the largest half, and 65536, the next
// step. The tie goes to the even side, which is infinity, so 65519 still gives 0x7bff and 65520
// gives 0x7c00.
TEST(Float16, PinnedConversions) {
    struct Case {
        float value;
        std::uint16_t bits;
    };
    // Reference bits as numpy.float16 gives them.
    const Case cases[] = {
        {0.0f, 0x0000},          {-0.0f, 0x8000},          {1.0f, 0x3c00},
        {-2.0f, 0xc000},         {0.5f, 0x3800},           {1.0f / 3.0f, 0x3555},
        {65504.0f, 0x7bff},      {65519.0f, 0x7bff},       {65520.0f, 0x7c00},
        {-10000.0f, 0xf0e2},     {-INFINITY, 0xfc00},      {INFINITY, 0x7c00},
        {6.103515625e-05f, 0x0400},  // smallest normal
        {5.960464477539063e-08f, 0x0001},  // smallest subnormal
        {2.98023223876953125e-08f, 0x0000},  // half of it: tie to even gives zero
        {2.9802326e-08f, 0x0001},  // just above the tie
        {1e-10f, 0x0000},        {0.1f, 0x2e66},           {3.14159f, 0x4248},
        {2049.0f, 0x6800},  // tie between 2048 and 2050: even mantissa wins
        {2051.0f, 0x6802},  // tie between 2050 and 2052
    };
    for (const auto& c : cases) {
        EXPECT_EQ(floatToHalfBits(c.value), c.bits) << c.value;
        std::uint16_t bulk = 0;
        convertFloatToHalf(&c.value, &bulk, 1);
        EXPECT_EQ(bulk, c.bits) << c.value;
    }
    EXPECT_TRUE(isNaNBits(floatToHalfBits(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_TRUE(std::isnan(halfBitsToFloat(0x7e00)));
    // -10000 comes back exactly because halves from 8192 to 16384 are 8 apart, and 10000 is 1250
    // times 8.
    EXPECT_EQ(static_cast<float>(Float16(-10000.0f)), -10000.0f);
}

// Every half survives a round trip, and every midpoint between neighbours rounds to the even one.
TEST(Float16, ExhaustiveRoundingMatchesDefinition) {
    // The counter is wider than 16 bits because a uint16_t would wrap to 0 and never reach
    // 0x10000.
    for (std::uint32_t h = 0; h < 0x10000; ++h) {
        const auto bits = static_cast<std::uint16_t>(h);
        const float f = halfBitsToFloat(bits);
        if (isNaNBits(bits)) {
            ASSERT_TRUE(std::isnan(f));
            continue;
        }
        ASSERT_EQ(floatToHalfBits(f), bits) << std::hex << h;
        if ((bits & 0x7fff) >= 0x7bff) continue;  // no finite upper neighbour
        // Adding one to the bits steps away from zero for either sign, so for negative halves
        // "upper" is the larger in magnitude.
        const auto next = static_cast<std::uint16_t>(bits + 1);
        const float upper = halfBitsToFloat(next);
        const float mid = (f + upper) / 2;  // exact in float
        // The neighbour with a clear lowest bit wins the tie: between 0x3c00 and 0x3c01 it is
        // 0x3c00, between 0x3c01 and 0x3c02 it is 0x3c02.
        const std::uint16_t even = (bits & 1) ? next : bits;
        ASSERT_EQ(floatToHalfBits(mid), even) << std::hex << h;
        // One float step to either side of the midpoint must already decide for the nearer half.
        ASSERT_EQ(floatToHalfBits(std::nextafter(mid, f)), bits) << std::hex << h;
        ASSERT_EQ(floatToHalfBits(std::nextafter(mid, 2 * upper)), next) << std::hex << h;
    }
}

TEST(Float16, BulkConversionsAgreeWithScalar) {
    std::mt19937 random(7);
    // 1003 is not a multiple of 8 or 16, so a loop that works in such blocks also has a remainder
    // to convert.
    std::vector<float> floats(1003);
    // Random bit patterns reach subnormals, infinities and NaNs, which random values in a range
    // would miss. The cast to 32 bits is needed because the generator's result type may be wider,
    // and bit_cast demands equal sizes.
    for (auto& f : floats) f = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
    std::vector<std::uint16_t> halves(floats.size());
    convertFloatToHalf(floats.data(), halves.data(), floats.size());
    for (std::size_t i = 0; i < floats.size(); ++i) {
        const auto expected = floatToHalfBits(floats[i]);
        if (isNaNBits(expected)) ASSERT_TRUE(isNaNBits(halves[i]));
        else ASSERT_EQ(halves[i], expected) << floats[i];
    }
    std::vector<std::uint16_t> all(0x10000);
    for (std::uint32_t h = 0; h < all.size(); ++h) all[h] = static_cast<std::uint16_t>(h);
    std::vector<float> widened(all.size());
    convertHalfToFloat(all.data(), widened.data(), all.size());
    for (std::uint32_t h = 0; h < all.size(); ++h) {
        // Bits are compared rather than floats, because 0.0f == -0.0f would hide a lost sign.
        if (isNaNBits(all[h])) ASSERT_TRUE(std::isnan(widened[h]));
        else ASSERT_EQ(std::bit_cast<std::uint32_t>(widened[h]), std::bit_cast<std::uint32_t>(halfBitsToFloat(all[h])));
    }
}
// Half floats narrowed to bfloat16 (as a model loads float16 weights for bfloat16 products): exactly
// the rounding of their float value, for every class of half and at every place of the bulk loop.
TEST(Float16, HalfToBfloat16RoundsAsThroughFloat) {
    struct Case {
        std::uint16_t half, bfloat16;
        const char* what;
    };
    // Reference bits from Python's struct half format and the round-to-nearest-even definition.
    const Case cases[] = {
        {0x0000, 0x0000, "zero"},
        {0x8000, 0x8000, "negative zero"},
        {0x3c00, 0x3f80, "one"},
        {0x3555, 0x3eab, "a third"},
        {0xc940, 0xc128, "-10.5"},
        {0x3c05, 0x3f81, "above a tie: up"},
        {0x3c04, 0x3f80, "tie to the even one below"},
        {0x3c0c, 0x3f82, "tie to the even one above"},
        {0x0001, 0x3380, "smallest subnormal"},
        {0x8001, 0xb380, "negative subnormal"},
        {0x03ff, 0x3880, "largest subnormal, rounded up to the smallest normal"},
        {0x0400, 0x3880, "smallest normal"},
        {0x7bff, 0x4780, "largest half, rounded up to 65536"},
        {0x7c00, 0x7f80, "infinity"},
        {0xfc00, 0xff80, "negative infinity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(floatToBfloat16Bits(halfBitsToFloat(c.half)), c.bfloat16);
        std::uint16_t bulk = 0;
        convertHalfToBfloat16(&c.half, &bulk, 1);
        EXPECT_EQ(bulk, c.bfloat16);
    }
    // The quiet bit must be set explicitly: bfloat16 keeps 7 of the half's 10 mantissa bits, so
    // cutting 0x7c01 short would drop its single payload bit and leave infinity.
    const auto quietNaN = [](std::uint16_t b) { return (b & 0x7f80) == 0x7f80 && (b & 0x40); };
    for (const std::uint16_t nan : {0x7e00, 0x7c01, 0xfe00, 0xfc01, 0x7fff}) {
        std::uint16_t bulk = 0;
        convertHalfToBfloat16(&nan, &bulk, 1);
        EXPECT_TRUE(quietNaN(bulk)) << std::hex << nan << " gave " << bulk;
        EXPECT_EQ(bulk & 0x8000, nan & 0x8000) << std::hex << nan;
    }

    // The 15 extra entries wrap round to halves 0 to 14, which leaves enough input to read from at
    // the largest offset.
    std::vector<std::uint16_t> all(0x10000 + 15);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint16_t>(i);
    std::vector<std::uint16_t> out(all.size());
    for (std::size_t offset = 0; offset < 16; ++offset) {  // every half at every lane, and short tails
        // Shortening the count by offset / 2 varies the tail: counts run from 65536 down to 65529,
        // so blocks of 16 leave 0 or 9 to 15 values over. Half 0x3c00 is converted at index 0x3c00
        // for offset 0 and at 0x3bff for offset 1, and so moves through the lanes.
        const std::size_t count = 0x10000 - offset / 2;
        convertHalfToBfloat16(all.data() + offset, out.data(), count);
        for (std::size_t i = 0; i < count; ++i)
            ASSERT_EQ(out[i], floatToBfloat16Bits(halfBitsToFloat(all[offset + i])))
                << "half " << std::hex << all[offset + i] << " at offset " << std::dec << offset;
    }
}
}  // namespace
