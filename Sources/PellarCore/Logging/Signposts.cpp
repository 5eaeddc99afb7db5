/*
 * Times named intervals and writes their length to the debug log. Beginning an interval stores the
 * start time in a state the caller keeps, and ending it with that same state closes it and logs
 * the elapsed time under the signposter's category. The level is checked at both ends, so an
 * interval is logged only if debug was on when it began and when it ended.
 */
#include "PellarCore/Logging/Logging.h"

#include "Base/FormatC.h"

namespace {

const Logging::Signposter& signposterFor(const char* category) {
    // One per category for the life of the process; never destroyed, so late users at exit are safe.
    static const auto* audio = new Logging::Signposter{"com.pellar.tarvik", "AudioEncoding"};
    static const auto* features = new Logging::Signposter{"com.pellar.tarvik", "FeatureExtractor"};
    static const auto* task = new Logging::Signposter{"com.pellar.tarvik", "TranscribeTask"};
    // The view makes the comparisons below go by content rather than by pointer. A category that
    // matches neither gets the TranscribeTask signposter.
    const std::string_view c(category);
    if (c == "AudioEncoding") return *audio;
    if (c == "FeatureExtractor") return *features;
    return *task;
}

std::atomic<std::uint64_t> nextSignpostId{1};

}  // namespace

bool Logging::Signposter::enabled() const { return Logging::shared().logLevel() == Logging::LogLevel::debug; }

const Logging::Signposter& Logging::AudioEncoding::signposter() { return signposterFor("AudioEncoding"); }
const Logging::Signposter& Logging::FeatureExtractor::signposter() { return signposterFor("FeatureExtractor"); }
const Logging::Signposter& Logging::TranscribeTask::signposter() { return signposterFor("TranscribeTask"); }

Logging::SignpostIntervalState Logging::beginSignpost(std::string_view, const Signposter& signposter) {
    SignpostIntervalState state;
    // Relaxed order is enough because the ids need only differ from each other. One is used up
    // even when signposts are off, and counting from 1 leaves 0 to a default state.
    state.id = nextSignpostId.fetch_add(1, std::memory_order_relaxed);
    if (signposter.enabled()) {
        state.began = std::chrono::steady_clock::now();
        state.open = true;
    }
    return state;
}

void Logging::endSignpost(std::string_view name, SignpostIntervalState& interval, const Signposter& signposter) {
    if (!interval.open) return;
    // Closed before the level check, so an interval ended while debug is off stays closed if debug
    // is turned on again.
    interval.open = false;
    if (!signposter.enabled()) return;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - interval.began).count();
    // debug() puts a space between items, so the colon is joined to the name first: "AudioEncoding
    // encode: 12.50 ms".
    debug(signposter.category, std::string(name) + ":", formatC("%.2f", ms), "ms");
}
