#pragma once

#include <cstdint>
#include <vector>

// A piece of long audio and where it starts in the whole.
struct AudioChunk {
    std::int64_t seekOffsetIndex = 0;  // sample index of the first sample, at 16 kHz
    std::vector<float> audioSamples;   // 16 kHz mono
};
