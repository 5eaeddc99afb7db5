/*
 * Converts single values and arrays between 32-bit float, IEEE half and bfloat16 by integer
 * arithmetic on their bit patterns. On x86-64 the vector helpers take whole blocks of 8 or 16
 * values and return how many they did; the bulk function that called one finishes the rest value
 * by value, or does the whole array that way when the processor lacks the instructions. Both paths
 * have to give the same bits, or a result would depend on where a value sits in its array.
 */
#include "Platform/CoreML/Float16.h"

#include "Platform/CoreML/Whisper/CpuFeatures.h"

#include <bit>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Sorts the value by magnitude into NaN or infinity, overflow, normal half, and subnormal or zero,
// and puts the sign back last. The order matters: each branch relies on the larger magnitudes
// having returned already.
std::uint16_t floatToHalfBits(float value) {
    const std::uint32_t x = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t sign = (x >> 16) & 0x8000u;
    const std::uint32_t magnitude = x & 0x7fffffffu;
    if (magnitude >= 0x7f800000u) {  // infinity or NaN; a NaN keeps its top payload bits and is quiet
        if (magnitude == 0x7f800000u) return static_cast<std::uint16_t>(sign | 0x7c00u);
        return static_cast<std::uint16_t>(sign | 0x7e00u | ((magnitude >> 13) & 0x3ffu));
    }
    // The largest half is 65504 (0x7bff), and 65520 lies midway between it and 65536. The tie goes
    // to the even pattern, 0x7c00, which is infinity.
    if (magnitude >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // >= 65520
    if (magnitude >= 0x38800000u) {  // normal half: rebias the exponent, round the dropped 13 bits
        // The exponent biases are 127 and 15, hence 112. For 1.0f, 0x3f800000 >> 13 is 0x1fc00,
        // and taking off 0x1c000 leaves 0x3c00.
        std::uint32_t h = (magnitude >> 13) - (112u << 10);
        const std::uint32_t rest = magnitude & 0x1fffu;
        // A carry out of the fraction moves into the exponent, which is the right result:
        // 0x3fffffff, just under 2, gives 0x3fff and rounds up to 0x4000, exactly 2.
        if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;
        return static_cast<std::uint16_t>(sign | h);
    }
    const std::uint32_t exponent = magnitude >> 23;
    // Exponent 102 is 2^-25, exactly half the smallest subnormal. It passes this test and the tie
    // below rounds it to zero, while anything larger becomes 1.
    if (exponent < 102) return static_cast<std::uint16_t>(sign);  // below half the smallest subnormal
    const std::uint32_t mantissa = (magnitude & 0x7fffffu) | 0x800000u;
    // Counts the value in units of 2^-24, the step of a subnormal half. For 2^-15 the exponent is
    // 112 and the shift 14, so 0x800000 becomes 0x200, or 512 steps.
    const std::uint32_t shift = 126 - exponent;  // 14 ... 24
    std::uint32_t h = mantissa >> shift;
    const std::uint32_t rest = mantissa & ((1u << shift) - 1);
    const std::uint32_t halfway = 1u << (shift - 1);
    // Rounding 0x3ff up gives 0x400, which is already the pattern of the smallest normal half, so
    // the carry needs no special case.
    if (rest > halfway || (rest == halfway && (h & 1u))) ++h;
    return static_cast<std::uint16_t>(sign | h);
}

// Exact for every finite half, since a float has both more fraction bits and a wider exponent.
float halfBitsToFloat(std::uint16_t bits) {
    const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
    const std::uint32_t exponent = (bits >> 10) & 0x1fu;
    const std::uint32_t mantissa = bits & 0x3ffu;
    if (exponent == 0) {
        const float magnitude = static_cast<float>(mantissa) * 5.9604644775390625e-8f;  // 2^-24
        // Tests the sign bit rather than the number, so 0x8000 comes back as negative zero.
        return sign ? -magnitude : magnitude;
    }
    if (exponent == 31) {
        // Sets the quiet bit, so a signalling NaN comes out quiet with the rest of its payload
        // kept.
        const std::uint32_t x = sign | 0x7f800000u | (mantissa ? (0x400000u | (mantissa << 13)) : 0u);
        return std::bit_cast<float>(x);
    }
    // Undoes the rebiasing of floatToHalfBits: 0x3c00 has exponent 15, which becomes 127, giving
    // 1.0f.
    return std::bit_cast<float>(sign | ((exponent + 112u) << 23) | (mantissa << 13));
}

#if defined(__x86_64__)
namespace {
// The helpers are compiled for instruction sets that the rest of the file doesn't assume, so a
// feature test has to come before a call to them.
bool hasF16C() { return CpuFeatures::current().f16c; }

__attribute__((target("avx,f16c"))) std::size_t halfToFloatF16C(const std::uint16_t* source, float* destination,
                                                                 std::size_t count) {
    std::size_t i = 0;
    // Stops at the last full block so that nothing past either array is touched: for a count of 20
    // it converts 16 and leaves 4 to the caller.
    for (; i + 8 <= count; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(h));
    }
    return i;
}

bool hasAvx2() { return CpuFeatures::current().avx2; }

// Eight floats' bits to their bfloat16 bits, in the low half of each 32-bit lane.
__attribute__((target("avx2"))) inline __m256i bfloat16Lanes(__m256i x) {
    const __m256i upper = _mm256_srli_epi32(x, 16);
    const __m256i rounding = _mm256_add_epi32(_mm256_set1_epi32(0x7fff), _mm256_and_si256(upper, _mm256_set1_epi32(1)));
    const __m256i rounded = _mm256_srli_epi32(_mm256_add_epi32(x, rounding), 16);
    // The comparison is signed, which works because the mask has cleared the sign bit of both
    // kinds of operand.
    const __m256i nan =
        _mm256_cmpgt_epi32(_mm256_and_si256(x, _mm256_set1_epi32(0x7fffffff)), _mm256_set1_epi32(0x7f800000));
    return _mm256_blendv_epi8(rounded, _mm256_or_si256(upper, _mm256_set1_epi32(0x40)), nan);
}
__attribute__((target("avx2"))) inline __m256i bfloat16Lanes(const float* from) {
    return bfloat16Lanes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)));
}

// Two vectors of bfloat16 lanes packed into 16 values in order (packing works within 128-bit lanes:
// it gives values 0-3, 8-11, 4-7, 12-15).
__attribute__((target("avx2"))) inline __m256i inOrder(__m256i low, __m256i high) {
    // The pack saturates to 16 bits, but each lane was shifted right by 16 or is such a value with
    // bit 6 set, so nothing is clipped. 0xd8 picks the 64-bit quarters 0, 2, 1, 3.
    return _mm256_permute4x64_epi64(_mm256_packus_epi32(low, high), 0xd8);
}

// The rounding of floatToBfloat16Bits on 16 values at a time: the bfloat16 encoder narrows every
// attention weight it computes, about 1.4 billion a window at the largest model's size.
__attribute__((target("avx2"))) std::size_t floatToBfloat16Avx2(const float* source, std::uint16_t* destination,
                                                                std::size_t count) {
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i),
                            inOrder(bfloat16Lanes(source + i), bfloat16Lanes(source + i + 8)));
    return i;
}

// Loading a model whose file holds float16 for the bfloat16 products converts every such weight.
__attribute__((target("avx2,f16c"))) std::size_t halfToBfloat16Avx2(const std::uint16_t* source,
                                                                    std::uint16_t* destination, std::size_t count) {
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i + 8));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i),
                            inOrder(bfloat16Lanes(_mm256_castps_si256(_mm256_cvtph_ps(low))),
                                    bfloat16Lanes(_mm256_castps_si256(_mm256_cvtph_ps(high)))));
    }
    return i;
}

__attribute__((target("avx,f16c"))) std::size_t floatToHalfF16C(const float* source, std::uint16_t* destination,
                                                                 std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        // The rounding mode is given here rather than taken from the thread's floating-point
        // state, so ties go to even as in floatToHalfBits.
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(source + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), h);
    }
    return i;
}
}  // namespace
#endif

void convertHalfToFloat(const std::uint16_t* source, float* destination, std::size_t count) {
    std::size_t done = 0;
#if defined(__x86_64__)
    if (hasF16C()) done = halfToFloatF16C(source, destination, count);
#endif
    for (std::size_t i = done; i < count; ++i) destination[i] = halfBitsToFloat(source[i]);
}

void convertFloatToHalf(const float* source, std::uint16_t* destination, std::size_t count) {
    std::size_t done = 0;
#if defined(__x86_64__)
    if (hasF16C()) done = floatToHalfF16C(source, destination, count);
#endif
    for (std::size_t i = done; i < count; ++i) destination[i] = floatToHalfBits(source[i]);
}

std::uint16_t floatToBfloat16Bits(float value) {
    const std::uint32_t x = std::bit_cast<std::uint32_t>(value);
    // NaN must skip the rounding below: 0x7fffffff plus 0x8000 would carry into the sign bit and
    // come out as 0x8000, negative zero.
    if ((x & 0x7fffffffu) > 0x7f800000u) return static_cast<std::uint16_t>((x >> 16) | 0x40u);  // quiet NaN
    // Adds just under half a step, or exactly half when the kept part is odd, which sends ties to
    // even: 0x3f808000 gives 0x3f80 and 0x3f818000 gives 0x3f82. The largest finite floats carry
    // into infinity.
    const std::uint32_t rounding = 0x7fffu + ((x >> 16) & 1u);
    return static_cast<std::uint16_t>((x + rounding) >> 16);
}

float bfloat16BitsToFloat(std::uint16_t bits) { return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16); }

// Written without branches so that the compiler vectorises both loops.
void convertBfloat16ToFloat(const std::uint16_t* source, float* destination, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) destination[i] = bfloat16BitsToFloat(source[i]);
}

void convertFloatToBfloat16(const float* source, std::uint16_t* destination, std::size_t count) {
    std::size_t done = 0;
#if defined(__x86_64__)
    if (hasAvx2()) done = floatToBfloat16Avx2(source, destination, count);
#endif
    for (std::size_t i = done; i < count; ++i) {
        // The arithmetic of floatToBfloat16Bits, with both candidates computed before one is
        // chosen. A change to either has to be made in the other and in bfloat16Lanes.
        const std::uint32_t x = std::bit_cast<std::uint32_t>(source[i]);
        const std::uint32_t rounded = (x + 0x7fffu + ((x >> 16) & 1u)) >> 16;
        const std::uint32_t nan = (x >> 16) | 0x40u;
        destination[i] = static_cast<std::uint16_t>((x & 0x7fffffffu) > 0x7f800000u ? nan : rounded);
    }
}

void convertHalfToBfloat16(const std::uint16_t* source, std::uint16_t* destination, std::size_t count) {
    std::size_t done = 0;
#if defined(__x86_64__)
    if (hasAvx2() && hasF16C()) done = halfToBfloat16Avx2(source, destination, count);
#endif
    // Only the second step rounds: half 0x3c04 widens to 0x3f808000, a tie that goes to 0x3f80.
    for (std::size_t i = done; i < count; ++i) destination[i] = floatToBfloat16Bits(halfBitsToFloat(source[i]));
}
