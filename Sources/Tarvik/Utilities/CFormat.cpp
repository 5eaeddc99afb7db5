#include "Tarvik/Utilities/CFormat.h"

#include <charconv>

std::string shortestDoubleText(double value) {
    char text[64];
    auto end = std::to_chars(text, text + sizeof text, value).ptr;
    std::string out(text, end);
    if (out.find_first_of(".en") == std::string::npos) out += ".0";
    if (out == "-nan") out = "nan";
    return out;
}
