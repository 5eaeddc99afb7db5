/*
 * Scales up, rounds, scales down: 1.25 to 1 place gives 1.3.
 */
#include "PellarCore/Numbers/Rounding.h"

#include <cmath>

float rounded(float value, int places) {
    const float factor = std::pow(10.0f, static_cast<float>(places));
    return std::round(value * factor) / factor;
}
