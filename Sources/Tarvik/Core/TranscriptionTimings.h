#pragma once
// The per-run performance counters. Durations are seconds measured on steady_clock, counts whole
// numbers held as doubles, and the two clock fields are absolute times: seconds since the Unix epoch.

#include "Base/JsonFwd.h"

#include <array>
#include <cfloat>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

// A time of the system clock as the record's absolute fields hold it: seconds since 1970-01-01 00:00 UTC.
double secondsSinceEpoch(std::chrono::system_clock::time_point time);

struct TranscriptionTimings {
    // DBL_MAX stands for a time not yet recorded.
    double pipelineStart = DBL_MAX;
    double firstTokenTime = DBL_MAX;
    double inputAudioSeconds = 0.001;
    double modelLoading = 0;
    double prewarmLoadTime = 0;
    double encoderLoadTime = 0;
    double decoderLoadTime = 0;
    double encoderSpecializationTime = 0;
    double decoderSpecializationTime = 0;
    double tokenizerLoadTime = 0;
    double audioLoading = 0;
    double audioProcessing = 0;
    double logmels = 0;
    double encoding = 0;
    double decodingInit = 0;
    double decodingLoop = 0;
    double decodingPredictions = 0;
    double decodingFiltering = 0;
    double decodingSampling = 0;
    double decodingFallback = 0;
    double decodingWindowing = 0;
    double decodingKvCaching = 0;
    double decodingWordTimestamps = 0;
    double decodingNonPrediction = 0;
    double totalAudioProcessingRuns = 0;
    double totalLogmelRuns = 0;
    double totalEncodingRuns = 0;
    double totalDecodingLoops = 0;
    double totalKVUpdateRuns = 0;
    double totalTimestampAlignmentRuns = 0;
    double totalDecodingFallbacks = 0;
    double totalDecodingWindows = 0;
    double fullPipeline = 0;

    bool operator==(const TranscriptionTimings&) const = default;

    // Plain divisions, without guards.
    double tokensPerSecond() const { return totalDecodingLoops / fullPipeline; }
    double realTimeFactor() const { return fullPipeline / inputAudioSeconds; }
    double speedFactor() const { return inputAudioSeconds / fullPipeline; }

    // The multi-line timing report the engine logs after a verbose run; totalTokens is the number of
    // tokens of every segment. No final line break.
    std::string report(std::size_t totalTokens) const;

    // All thirty-three fields by name, in declared order; every one is required when reading.
    Json toJson(const std::string& path = "") const;
    static TranscriptionTimings fromJson(const Json& value, const std::string& path = "");

    using Field = double TranscriptionTimings::*;
    static const std::array<std::pair<const char*, Field>, 33>& fields();
};
