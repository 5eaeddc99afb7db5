/*
 * Stores the timing fields to JSON, loads them back and prints them as a readable report. One
 * table pairs each JSON key with a pointer to its member, and both JSON directions walk that
 * table, so they cannot disagree on names. The report names its fields directly and does not use
 * the table, so a new field has to be added there by hand if it should be shown.
 */
#include "Tarvik/Core/TranscriptionTimings.h"

#include "Base/Json.h"
#include "PellarCore/Logging/Logging.h"
#include "Base/FormatC.h"

#include <algorithm>

// Keeps the fraction: a time 1500 ms after the epoch gives 1.5.
double secondsSinceEpoch(std::chrono::system_clock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// The strings are the JSON keys, so renaming one makes earlier JSON unreadable. A new field needs
// a row here and a higher count in each place the array type is spelled out. Too many rows fail to
// compile, but too few would leave a null name and a null member pointer at the end, which the
// loops below would then use.
const std::array<std::pair<const char*, TranscriptionTimings::Field>, 33>& TranscriptionTimings::fields() {
    using T = TranscriptionTimings;
    // Built once, on the first call, and shared by all later ones; the language makes that first
    // initialization thread-safe.
    static const std::array<std::pair<const char*, Field>, 33> table{{
        {"pipelineStart", &T::pipelineStart},
        {"firstTokenTime", &T::firstTokenTime},
        {"inputAudioSeconds", &T::inputAudioSeconds},
        {"modelLoading", &T::modelLoading},
        {"prewarmLoadTime", &T::prewarmLoadTime},
        {"encoderLoadTime", &T::encoderLoadTime},
        {"decoderLoadTime", &T::decoderLoadTime},
        {"encoderSpecializationTime", &T::encoderSpecializationTime},
        {"decoderSpecializationTime", &T::decoderSpecializationTime},
        {"tokenizerLoadTime", &T::tokenizerLoadTime},
        {"audioLoading", &T::audioLoading},
        {"audioProcessing", &T::audioProcessing},
        {"logmels", &T::logmels},
        {"encoding", &T::encoding},
        {"decodingInit", &T::decodingInit},
        {"decodingLoop", &T::decodingLoop},
        {"decodingPredictions", &T::decodingPredictions},
        {"decodingFiltering", &T::decodingFiltering},
        {"decodingSampling", &T::decodingSampling},
        {"decodingFallback", &T::decodingFallback},
        {"decodingWindowing", &T::decodingWindowing},
        {"decodingKvCaching", &T::decodingKvCaching},
        {"decodingWordTimestamps", &T::decodingWordTimestamps},
        {"decodingNonPrediction", &T::decodingNonPrediction},
        {"totalAudioProcessingRuns", &T::totalAudioProcessingRuns},
        {"totalLogmelRuns", &T::totalLogmelRuns},
        {"totalEncodingRuns", &T::totalEncodingRuns},
        {"totalDecodingLoops", &T::totalDecodingLoops},
        {"totalKVUpdateRuns", &T::totalKVUpdateRuns},
        {"totalTimestampAlignmentRuns", &T::totalTimestampAlignmentRuns},
        {"totalDecodingFallbacks", &T::totalDecodingFallbacks},
        {"totalDecodingWindows", &T::totalDecodingWindows},
        {"fullPipeline", &T::fullPipeline},
    }};
    return table;
}

Json TranscriptionTimings::toJson(const std::string& path) const {
    Json j = Json::object();
    for (const auto& [name, field] : fields()) JsonCoding::put(j, name, this->*field, path);
    return j;
}

TranscriptionTimings TranscriptionTimings::fromJson(const Json& value, const std::string& path) {
    const Json& j = JsonCoding::requireObject(value, path);
    TranscriptionTimings t;
    // Every key in the table is required, so JSON written before a field was added no longer
    // loads. Errors come up in table order.
    for (const auto& [name, field] : fields()) t.*field = JsonCoding::required<double>(j, name, path);
    return t;
}

std::string TranscriptionTimings::report(std::size_t totalTokens) const {
    // The whole that the percentages refer to, in milliseconds. Taking the larger value keeps it
    // usable while the full pipeline time is still 0: with a decoding loop of 2.5 seconds it is
    // 2500.
    const double full = std::max(fullPipeline, decodingLoop) * 1000;
    auto line = [full](double seconds, double runs) { return Logging::formatTimeWithPercentage(seconds, runs, full); };
    auto fixed2 = [](double v) { return formatC("%.2f", v); };
    std::string r;
    // Audio loading, like the matrices row below, has no run counter among the fields, so it is
    // shown as a single run.
    r += "---- Transcription Timings ----\nAudio Load:          " + line(audioLoading, 1);
    r += "\nAudio Processing:    " + line(audioProcessing, totalAudioProcessingRuns);
    r += "\nMels:                " + line(logmels, totalLogmelRuns);
    r += "\nEncoding:            " + line(encoding, totalEncodingRuns);
    r += "\nMatrices Init:       " + line(decodingInit, 1);
    r += "\nDecoding:            " + line(decodingPredictions, totalDecodingLoops);
    r += "\nNon-inference:       " + line(decodingNonPrediction, totalDecodingLoops);
    r += "\n- Logit Filtering:   " + line(decodingFiltering, totalDecodingLoops);
    r += "\n- Sampling:          " + line(decodingSampling, totalDecodingLoops);
    r += "\n- Kv Caching:        " + line(decodingKvCaching, totalKVUpdateRuns);
    r += "\n- Word Timestamps:   " + line(decodingWordTimestamps, totalTimestampAlignmentRuns);
    // Word timestamps have a row of their own just above, so their time is taken out here to avoid
    // showing it twice: 0.5 s of windowing with 0.3 s of word timestamps prints 0.2 s.
    r += "\n- Windowing:         " + line(decodingWindowing - decodingWordTimestamps, totalDecodingWindows);
    r += "\nFallbacks:           " + line(decodingFallback, totalDecodingFallbacks);
    r += "\nDecoding Full Loop:  " + line(decodingLoop, totalDecodingLoops);
    r += "\n-------------------------------\nModel Load Time:               " + fixed2(modelLoading);
    r += " seconds\n- Prewarm:                     " + fixed2(prewarmLoadTime);
    r += " seconds\n- Encoder:                     " + fixed2(encoderLoadTime);
    r += " seconds\n- Decoder:                     " + fixed2(decoderLoadTime);
    r += " seconds\n- Tokenizer:                   " + fixed2(tokenizerLoadTime);
    r += " seconds\nInference Duration (Global):   " + fixed2(fullPipeline);
    // The number of audio processing runs serves as the number of windows, here and in the next
    // row: a 12 s loop over 4 runs gives 3.00.
    r += " seconds\n- Decoding Loop (Avg/window):  " + fixed2(decodingLoop / totalAudioProcessingRuns);
    r += " seconds\n- Audio Windows:               " + fixed2(totalAudioProcessingRuns);
    // Both values are points in time, not durations, so they have to come from the same clock for
    // the difference to mean anything.
    r += "\nTime to first token:           " + fixed2(firstTokenTime - pipelineStart);
    r += " seconds\nTotal Tokens:                  " + std::to_string(totalTokens);
    // The rate comes from decoding loops, not from the token total printed above it, so the two
    // need not match: 200 loops in 4 s print 50.00 even if the segments hold 180 tokens.
    r += "\nTokens per Second:             " + fixed2(totalDecodingLoops / fullPipeline);
    // Processing time per second of audio, with the speed factor below as its inverse: 6 s of work
    // on 60 s of audio gives 0.100 and 10.000.
    r += " tok/s\nReal Time Factor:              " + formatC("%.3f", fullPipeline / inputAudioSeconds);
    r += "\nSpeed Factor:                  " + formatC("%.3f", 1 / (fullPipeline / inputAudioSeconds));
    r += "\nFallbacks:                     " + shortestDoubleText(totalDecodingFallbacks);
    return r;
}
