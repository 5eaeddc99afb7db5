#pragma once
// IEEE 754 half-precision float. Conversions from float round to nearest, ties to even; NaN stays
// NaN, values past the largest half become infinity.

#include <cstddef>
#include <cstdint>

std::uint16_t floatToHalfBits(float value);
float halfBitsToFloat(std::uint16_t bits);

// Bulk conversions (F16C where the processor has it, with the same rounding as above).
void convertHalfToFloat(const std::uint16_t* source, float* destination, std::size_t count);
void convertFloatToHalf(const float* source, std::uint16_t* destination, std::size_t count);

// bfloat16: the upper half of a float. From float rounds to nearest, ties to even; NaN stays NaN.
std::uint16_t floatToBfloat16Bits(float value);
float bfloat16BitsToFloat(std::uint16_t bits);
void convertBfloat16ToFloat(const std::uint16_t* source, float* destination, std::size_t count);
void convertFloatToBfloat16(const float* source, std::uint16_t* destination, std::size_t count);
// Half floats to bfloat16, as through float (exact) and then floatToBfloat16Bits.
void convertHalfToBfloat16(const std::uint16_t* source, std::uint16_t* destination, std::size_t count);

struct Float16 {
    std::uint16_t bits = 0;

    constexpr Float16() = default;
    explicit Float16(float value) : bits(floatToHalfBits(value)) {}
    static constexpr Float16 fromBits(std::uint16_t raw) {
        Float16 h;
        h.bits = raw;
        return h;
    }
    operator float() const { return halfBitsToFloat(bits); }
};
static_assert(sizeof(Float16) == 2);
