#pragma once
// What a transcription produces and what its observers see while it runs.

#include "Tarvik/Core/TranscriptionSegment.h"
#include "Tarvik/Core/TranscriptionTimings.h"
#include "Base/JsonFwd.h"

#include <cstdint>
#include <functional>
#include <memory>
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
    // A copy has fields of its own, with the values the original had.
    TranscriptionResult(const TranscriptionResult& other);
    TranscriptionResult& operator=(const TranscriptionResult& other);
    ~TranscriptionResult();

    std::string text() const;
    void setText(std::string value);
    void modifyText(const std::function<void(std::string&)>& change);

    std::vector<TranscriptionSegment> segments() const;
    void setSegments(std::vector<TranscriptionSegment> value);
    void modifySegments(const std::function<void(std::vector<TranscriptionSegment>&)>& change);

    std::string language() const;
    void setLanguage(std::string value);
    void modifyLanguage(const std::function<void(std::string&)>& change);

    TranscriptionTimings timings() const;
    void setTimings(TranscriptionTimings value);
    void modifyTimings(const std::function<void(TranscriptionTimings&)>& change);

    std::optional<float> seekTime() const;
    void setSeekTime(std::optional<float> value);
    void modifySeekTime(const std::function<void(std::optional<float>&)>& change);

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
    // The five fields, each behind its own lock.
    struct Fields;
    std::unique_ptr<Fields> fields_;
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
