/*
 * Turns call parameters into stored options, clip times into sample ranges, and options into JSON
 * and back. The constructor settles the parameters that may be missing, so the stored fields hold
 * final values and the JSON carries those rather than the original arguments. A new setting has to
 * be added in step to the field, the parameter, the constructor, toJson() and fromJson(); one left
 * out of the last two is lost when options are stored.
 */
#include "Tarvik/Core/DecodingOptions.h"

#include "Base/Json.h"
#include "Tarvik/Core/Constants.h"

#include <cmath>
#include <limits>

// With default parameters this gives the same values as the default constructor, so a default
// changed in one place must change in the other. Only a missing detectLanguage follows
// usePrefillPrompt: turning the prefill off turns detection on, but an explicit false stays false.
DecodingOptions::DecodingOptions(const Parameters& p)
    : verbose(p.verbose), task(p.task), language(p.language), temperature(p.temperature),
      temperatureIncrementOnFallback(p.temperatureIncrementOnFallback),
      temperatureFallbackCount(p.temperatureFallbackCount), sampleLength(p.sampleLength), topK(p.topK),
      usePrefillPrompt(p.usePrefillPrompt), detectLanguage(p.detectLanguage.value_or(!p.usePrefillPrompt)),
      skipSpecialTokens(p.skipSpecialTokens), withoutTimestamps(p.withoutTimestamps),
      wordTimestamps(p.wordTimestamps), maxInitialTimestamp(p.maxInitialTimestamp),
      maxWindowSeek(p.maxWindowSeek), clipTimestamps(p.clipTimestamps), windowClipTime(p.windowClipTime),
      promptTokens(p.promptTokens), prefixTokens(p.prefixTokens), suppressBlank(p.suppressBlank),
      suppressTokens(p.suppressTokens.value_or(std::vector<std::int64_t>{})),
      compressionRatioThreshold(p.compressionRatioThreshold), logProbThreshold(p.logProbThreshold),
      firstTokenLogProbThreshold(p.firstTokenLogProbThreshold), noSpeechThreshold(p.noSpeechThreshold),
      concurrentWorkerCount(p.concurrentWorkerCount.value_or(16)), chunkingStrategy(p.chunkingStrategy) {}

namespace {

std::int64_t samplePosition(float seconds) {
    float position = seconds * Constants::sampleRate;
    // Has to come before the cast below, since converting a NaN or an infinity to an integer is
    // undefined behaviour.
    if (!std::isfinite(position)) return 0;
    position = std::round(position);
    // 2^63 as a float; every float below it converts exactly.
    constexpr float limit = 9223372036854775808.0f;
    // The limit itself is one more than the largest int64, hence >=. For example, 1e15 seconds is
    // 1.6e19 samples, above about 9.22e18, and gives the maximum.
    if (position >= limit) return std::numeric_limits<std::int64_t>::max();
    // Strict this time, because -2^63 is itself a valid int64 and can go through the cast.
    if (position < -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(position);
}

}  // namespace

// Reads the times as alternating starts and ends. With times 1.5, 3 and 10 and contentFrames
// 480000, the positions are 24000, 48000 and 160000, the end is added, and the clips are 24000 to
// 48000 and 160000 to 480000.
std::vector<SeekClip> DecodingOptions::prepareSeekClips(std::int64_t contentFrames) const {
    std::vector<std::int64_t> positions;
    positions.reserve(clipTimestamps.size() + 1);
    for (float t : clipTimestamps) positions.push_back(samplePosition(t));
    // Must run before the odd-count step, which then closes this lone 0 with contentFrames to make
    // one clip over the whole audio.
    if (positions.empty()) positions.push_back(0);
    if (positions.size() % 2 == 1) positions.push_back(contentFrames);
    std::vector<SeekClip> clips;
    clips.reserve(positions.size() / 2);
    // The count is even by now, so no position is left over. Pairs keep the order of the times;
    // they are neither sorted nor merged.
    for (std::size_t i = 0; i + 1 < positions.size(); i += 2) clips.push_back({positions[i], positions[i + 1]});
    return clips;
}

// The keys must match those in fromJson() letter for letter, or stored options no longer read
// back.
Json DecodingOptions::toJson(const std::string& path) const {
    using JsonCoding::put;
    Json j = Json::object();
    put(j, "verbose", verbose, path);
    put(j, "task", task, path);
    put(j, "language", language, path);
    put(j, "temperature", temperature, path);
    put(j, "temperatureIncrementOnFallback", temperatureIncrementOnFallback, path);
    put(j, "temperatureFallbackCount", temperatureFallbackCount, path);
    put(j, "sampleLength", sampleLength, path);
    put(j, "topK", topK, path);
    put(j, "usePrefillPrompt", usePrefillPrompt, path);
    put(j, "detectLanguage", detectLanguage, path);
    put(j, "skipSpecialTokens", skipSpecialTokens, path);
    put(j, "withoutTimestamps", withoutTimestamps, path);
    put(j, "wordTimestamps", wordTimestamps, path);
    put(j, "maxInitialTimestamp", maxInitialTimestamp, path);
    put(j, "maxWindowSeek", maxWindowSeek, path);
    put(j, "clipTimestamps", clipTimestamps, path);
    put(j, "windowClipTime", windowClipTime, path);
    put(j, "promptTokens", promptTokens, path);
    put(j, "prefixTokens", prefixTokens, path);
    put(j, "suppressBlank", suppressBlank, path);
    put(j, "suppressTokens", suppressTokens, path);
    put(j, "compressionRatioThreshold", compressionRatioThreshold, path);
    put(j, "logProbThreshold", logProbThreshold, path);
    put(j, "firstTokenLogProbThreshold", firstTokenLogProbThreshold, path);
    put(j, "noSpeechThreshold", noSpeechThreshold, path);
    put(j, "concurrentWorkerCount", concurrentWorkerCount, path);
    put(j, "chunkingStrategy", chunkingStrategy, path);
    return j;
}

DecodingOptions DecodingOptions::fromJson(const Json& value, const std::string& path) {
    using JsonCoding::optional;
    using JsonCoding::required;
    using Tokens = std::vector<std::int64_t>;
    const Json& j = JsonCoding::requireObject(value, path);
    DecodingOptions o;
    o.verbose = required<bool>(j, "verbose", path);
    o.task = required<DecodingTask>(j, "task", path);
    o.language = optional<std::string>(j, "language", path);
    o.temperature = required<float>(j, "temperature", path);
    o.temperatureIncrementOnFallback = required<float>(j, "temperatureIncrementOnFallback", path);
    o.temperatureFallbackCount = required<std::int64_t>(j, "temperatureFallbackCount", path);
    o.sampleLength = required<std::int64_t>(j, "sampleLength", path);
    o.topK = required<std::int64_t>(j, "topK", path);
    o.usePrefillPrompt = required<bool>(j, "usePrefillPrompt", path);
    // Read as stored, not worked out again from usePrefillPrompt, so a saved pair of false and
    // false comes back unchanged.
    o.detectLanguage = required<bool>(j, "detectLanguage", path);
    o.skipSpecialTokens = required<bool>(j, "skipSpecialTokens", path);
    o.withoutTimestamps = required<bool>(j, "withoutTimestamps", path);
    o.wordTimestamps = required<bool>(j, "wordTimestamps", path);
    o.maxInitialTimestamp = optional<float>(j, "maxInitialTimestamp", path);
    o.maxWindowSeek = optional<std::int64_t>(j, "maxWindowSeek", path);
    o.clipTimestamps = required<std::vector<float>>(j, "clipTimestamps", path);
    o.windowClipTime = required<float>(j, "windowClipTime", path);
    o.promptTokens = optional<Tokens>(j, "promptTokens", path);
    o.prefixTokens = optional<Tokens>(j, "prefixTokens", path);
    o.suppressBlank = required<bool>(j, "suppressBlank", path);
    o.suppressTokens = required<Tokens>(j, "suppressTokens", path);
    // Assigning replaces the 2.4 that o started with, so a threshold that was switched off, and
    // therefore left out of the JSON, does not come back on. The same goes for the three
    // thresholds below.
    o.compressionRatioThreshold = optional<float>(j, "compressionRatioThreshold", path);
    o.logProbThreshold = optional<float>(j, "logProbThreshold", path);
    o.firstTokenLogProbThreshold = optional<float>(j, "firstTokenLogProbThreshold", path);
    o.noSpeechThreshold = optional<float>(j, "noSpeechThreshold", path);
    o.concurrentWorkerCount = required<std::int64_t>(j, "concurrentWorkerCount", path);
    o.chunkingStrategy = optional<ChunkingStrategy>(j, "chunkingStrategy", path);
    return o;
}
