#pragma once
// What a transcription produces and what its observers see while it runs.

#include "PellarCore/Concurrency/Concurrency.h"
#include "Tarvik/Core/TranscriptionSegment.h"
#include "Tarvik/Core/TranscriptionTimings.h"
#include "Base/JsonFwd.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The result of one audio array. Shared by reference (std::shared_ptr) and changed in place; each
// field sits behind its own lock, reads return copies, and no lock covers two fields together.
class TranscriptionResult {
public:
    explicit TranscriptionResult(std::string text = {}, std::vector<TranscriptionSegment> segments = {},
                                 std::string language = {}, TranscriptionTimings timings = {},
                                 std::optional<float> seekTime = std::nullopt);
    std::string text() const { return text_.get(); }
    void setText(std::string value) { text_.set(std::move(value)); }
    void modifyText(const std::function<void(std::string&)>& change) { text_.modify(change); }

    std::vector<TranscriptionSegment> segments() const { return segments_.get(); }
    void setSegments(std::vector<TranscriptionSegment> value) { segments_.set(std::move(value)); }
    void modifySegments(const std::function<void(std::vector<TranscriptionSegment>&)>& change) {
        segments_.modify(change);
    }

    std::string language() const { return language_.get(); }
    void setLanguage(std::string value) { language_.set(std::move(value)); }
    void modifyLanguage(const std::function<void(std::string&)>& change) { language_.modify(change); }

    TranscriptionTimings timings() const { return timings_.get(); }
    void setTimings(TranscriptionTimings value) { timings_.set(value); }
    void modifyTimings(const std::function<void(TranscriptionTimings&)>& change) { timings_.modify(change); }

    std::optional<float> seekTime() const { return seekTime_.get(); }
    void setSeekTime(std::optional<float> value) { seekTime_.set(value); }
    void modifySeekTime(const std::function<void(std::optional<float>&)>& change) { seekTime_.modify(change); }

    // The word timings of every segment that has them, in order.
    std::vector<WordTiming> allWords() const;

    // "text", "segments", "language", "timings", "seekTime" (null when absent); all five keys are
    // required when reading, and "seekTime" may be null.
    // One debug line per segment: "[Segment <position>] [<start> --> <end>] <text>".
    void logSegments() const;
    // The timing report at info level.
    void logTimings() const;

    Json toJson(const std::string& path = "") const;
    static TranscriptionResult fromJson(const Json& value, const std::string& path = "");

private:
    PropertyLock<std::string> text_;
    PropertyLock<std::vector<TranscriptionSegment>> segments_;
    PropertyLock<std::string> language_;
    PropertyLock<TranscriptionTimings> timings_;
    PropertyLock<std::optional<float>> seekTime_;
};

// The same five fields as a plain value; "seekTime" is left out when absent and may be missing.
struct TranscriptionResultStruct {
    std::string text;
    std::vector<TranscriptionSegment> segments;
    std::string language;
    TranscriptionTimings timings;
    std::optional<float> seekTime;

    bool operator==(const TranscriptionResultStruct&) const = default;
    Json toJson(const std::string& path = "") const;
    static TranscriptionResultStruct fromJson(const Json& value, const std::string& path = "");
};

// What a progress callback sees while a window decodes.
struct TranscriptionProgress {
    TranscriptionTimings timings;
    std::string text;  // decoded so far in the current window
    std::vector<std::int64_t> tokens;
    std::optional<float> temperature;
    std::optional<float> avgLogprob;
    std::optional<float> compressionRatio;
    std::int64_t windowId = 0;
};

// Receives the window's progress after each step, on a background thread of low priority, possibly
// after the window has finished. false asks the decoder to stop the window; true or none lets it go on.
using TranscriptionCallback = std::function<std::optional<bool>(const TranscriptionProgress&)>;

// The callback of a run whose caller asked for no progress: it answers nothing, and a decoder given
// it (as a TranscriptionCallback's target) makes no reports at all, sparing the text and compression
// ratio of every token for a report nobody reads.
struct SilentTranscriptionCallback {
    std::optional<bool> operator()(const TranscriptionProgress&) const { return std::nullopt; }
};

enum class TranscriptionState { convertingAudio, transcribing, finished };

// "Converting Audio", "Transcribing", "Finished".
std::string_view description(TranscriptionState state);
