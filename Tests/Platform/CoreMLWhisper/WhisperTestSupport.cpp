/*
 * Supplies a tiny model shape, runs the Python reference as a child process and measures how far
 * float results lie from reference values.
 */
#include "WhisperTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

WhisperDimensions tinyTestDimensions(int vocabularySize, int melBins) {
    WhisperDimensions d;
    d.melBins = melBins;
    d.width = 64;
    d.encoderLayers = d.decoderLayers = 2;
    d.encoderHeads = d.decoderHeads = 2;
    d.encoderFfnWidth = d.decoderFfnWidth = 256;
    d.vocabularySize = vocabularySize;
    d.alignmentHeads = {{0, 1}, {1, 0}};
    return d;
}

namespace {
std::string quoted(const std::string& text) {
    std::string out = "'";
    // A quote inside the word closes it, adds an escaped quote and reopens it: a'b becomes
    // 'a'\''b'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}
}  // namespace

void runReference(const std::vector<std::string>& arguments) {
    std::string command = quoted(WHISPER_REFERENCE_PYTHON) + " " + quoted(WHISPER_REFERENCE_SCRIPT);
    for (const auto& argument : arguments) command += " " + quoted(argument);
    const int status = std::system(command.c_str());
    ASSERT_EQ(status, 0) << "reference failed: " << command;
}

double relativeError(const std::vector<float>& actual, const std::vector<float>& reference) {
    if (actual.size() != reference.size()) return INFINITY;
    double worst = 0.0;
    double scale = 0.0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        // std::max would silently drop a NaN, so it is caught here.
        if (!std::isfinite(actual[i])) return INFINITY;
        worst = std::max(worst, std::fabs(static_cast<double>(actual[i]) - reference[i]));
        scale = std::max(scale, std::fabs(static_cast<double>(reference[i])));
    }
    // The floor keeps an all-zero reference from causing 0/0; two zero vectors give 0.
    return worst / std::max(scale, 1e-30);
}
