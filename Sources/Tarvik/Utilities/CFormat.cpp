/*
 * Formats both widths through one template over std::to_chars, whose shortest form depends on the
 * argument's type.
 */
#include "Tarvik/Utilities/CFormat.h"

#include <charconv>

namespace {

template <class Number> std::string shortestText(Number value) {
    char text[64];
    auto end = std::to_chars(text, text + sizeof text, value).ptr;
    std::string out(text, end);
    // An "e" or "n" also prevents the suffix, so 1e+30, inf and nan get no ".0".
    if (out.find_first_of(".en") == std::string::npos) out += ".0";
    if (out == "-nan") out = "nan";
    return out;
}

}  // namespace

std::string shortestDoubleText(double value) { return shortestText(value); }

std::string shortestFloatText(float value) { return shortestText(value); }
