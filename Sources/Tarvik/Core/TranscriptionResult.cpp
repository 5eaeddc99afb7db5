/*
 * Keeps the text, segments, language, timings and seek time of a transcription behind one lock
 * each, and turns them into log lines and JSON. The getters, setters and modify methods go
 * straight to the lock of their field. Copying, logging and JSON writing are built on the getters,
 * so they take one copy after another, and a write from another thread can land between two of
 * them. The plain struct at the end carries the same five values without locks and differs in its
 * JSON only in how it treats an absent seek time.
 */
#include "Tarvik/Core/TranscriptionResult.h"

#include "Base/Json.h"
#include "Base/FormatC.h"
#include "PellarCore/Concurrency/Concurrency.h"
#include "PellarCore/Logging/Logging.h"

// Both constructors fill this by position, so the member order has to match their braces: text,
// segments, language, timings, seek time.
struct TranscriptionResult::Fields {
    PropertyLock<std::string> text;
    PropertyLock<std::vector<TranscriptionSegment>> segments;
    PropertyLock<std::string> language;
    PropertyLock<TranscriptionTimings> timings;
    PropertyLock<std::optional<float>> seekTime;
};

TranscriptionResult::TranscriptionResult(std::string text, std::vector<TranscriptionSegment> segments,
                                         std::string language, TranscriptionTimings timings,
                                         std::optional<float> seekTime)
    : fields_(std::make_unique<Fields>(Fields{std::move(text), std::move(segments), std::move(language), timings, seekTime})) {}

// Because this copy constructor is declared, the class gets no implicit move: moving a result
// copies it too, and the source keeps its fields.
TranscriptionResult::TranscriptionResult(const TranscriptionResult& other)
    : fields_(std::make_unique<Fields>(Fields{other.text(), other.segments(), other.language(), other.timings(),
                                              other.seekTime()})) {}

TranscriptionResult& TranscriptionResult::operator=(const TranscriptionResult& other) {
    // Each value is copied out of the other object first and stored here afterwards, field by
    // field, so a reader of this object may see new text beside old segments while the assignment
    // runs. Assigning an object to itself would only copy every field onto itself, so it is
    // skipped.
    if (this != &other) {
        setText(other.text());
        setSegments(other.segments());
        setLanguage(other.language());
        setTimings(other.timings());
        setSeekTime(other.seekTime());
    }
    return *this;
}

// Defined here rather than in the header because the unique_ptr can delete Fields only where that
// type is complete.
TranscriptionResult::~TranscriptionResult() = default;

std::string TranscriptionResult::text() const { return fields_->text.get(); }
void TranscriptionResult::setText(std::string value) { fields_->text.set(std::move(value)); }
// For changes that depend on the current value: calling text() and then setText() would lose
// whatever another thread wrote between the two calls.
void TranscriptionResult::modifyText(const std::function<void(std::string&)>& change) { fields_->text.modify(change); }

std::vector<TranscriptionSegment> TranscriptionResult::segments() const { return fields_->segments.get(); }
void TranscriptionResult::setSegments(std::vector<TranscriptionSegment> value) { fields_->segments.set(std::move(value)); }
void TranscriptionResult::modifySegments(const std::function<void(std::vector<TranscriptionSegment>&)>& change) {
    fields_->segments.modify(change);
}

std::string TranscriptionResult::language() const { return fields_->language.get(); }
void TranscriptionResult::setLanguage(std::string value) { fields_->language.set(std::move(value)); }
void TranscriptionResult::modifyLanguage(const std::function<void(std::string&)>& change) {
    fields_->language.modify(change);
}

TranscriptionTimings TranscriptionResult::timings() const { return fields_->timings.get(); }
void TranscriptionResult::setTimings(TranscriptionTimings value) { fields_->timings.set(value); }
void TranscriptionResult::modifyTimings(const std::function<void(TranscriptionTimings&)>& change) {
    fields_->timings.modify(change);
}

std::optional<float> TranscriptionResult::seekTime() const { return fields_->seekTime.get(); }
void TranscriptionResult::setSeekTime(std::optional<float> value) { fields_->seekTime.set(value); }
void TranscriptionResult::modifySeekTime(const std::function<void(std::optional<float>&)>& change) {
    fields_->seekTime.modify(change);
}

std::vector<WordTiming> TranscriptionResult::allWords() const {
    std::vector<WordTiming> words;
    // Walks the segments inside the lock instead of through segments(), which would copy all their
    // text and tokens just to reach the words. Segments with two words, no word list and three
    // words give five words in segment order.
    fields_->segments.withLock([&](const std::vector<TranscriptionSegment>& segments) {
        for (const auto& segment : segments) {
            if (segment.words) words.insert(words.end(), segment.words->begin(), segment.words->end());
        }
    });
    return words;
}

void TranscriptionResult::logSegments() const {
    // The level is checked first because segments() copies the whole list, which would be wasted
    // when nothing is logged.
    if (!Logging::loggingEnabled(Logging::LogLevel::debug)) return;
    const auto all = segments();
    for (std::size_t i = 0; i < all.size(); ++i) {
        // The number shown is the position in the list, not the segment's id. The text is appended
        // after formatting, so a percent sign in it is never read as a format specifier. A first
        // segment from 0 to 2.5 seconds starts with "[Segment 0] [0.00 --> 2.50] ".
        Logging::debug(formatC("[Segment %zu] [%.2f --> %.2f] ", i, static_cast<double>(all[i].start),
                               static_cast<double>(all[i].end)) +
                       all[i].text);
    }
}

void TranscriptionResult::logTimings() const {
    if (!Logging::loggingEnabled(Logging::LogLevel::info)) return;
    // The timings carry no token count, so it is summed from the segments and passed to the
    // report.
    std::size_t tokens = 0;
    for (const auto& segment : segments()) tokens += segment.tokens.size();
    Logging::info(timings().report(tokens));
}

Json TranscriptionResult::toJson(const std::string& path) const {
    using JsonCoding::put;
    Json j = Json::object();
    put(j, "text", text(), path);
    put(j, "segments", segments(), path);
    put(j, "language", language(), path);
    put(j, "timings", timings(), path);
    // Read once into a local, so the test and the dereference see the same value even if another
    // thread clears the field meanwhile. The null branch keeps the key present, which fromJson
    // insists on.
    const auto seek = seekTime();
    if (seek) put(j, "seekTime", *seek, path);
    else j["seekTime"] = nullptr;
    return j;
}

TranscriptionResult TranscriptionResult::fromJson(const Json& value, const std::string& path) {
    using JsonCoding::required;
    const Json& j = JsonCoding::requireObject(value, path);
    // The optional read further down cannot tell a missing key from a null one, so the missing key
    // is rejected here. This runs before the other fields are read, so its error wins when several
    // keys are missing.
    if (!j.contains("seekTime")) {
        throw JsonDecodingError(JsonDecodingError::Kind::keyNotFound, JsonCoding::member(path, "seekTime"),
                                "No value for the key \"seekTime\"");
    }
    // These are function arguments, whose evaluation order the language leaves open, so with two
    // bad fields either one may be the one reported.
    return TranscriptionResult(required<std::string>(j, "text", path),
                               required<std::vector<TranscriptionSegment>>(j, "segments", path),
                               required<std::string>(j, "language", path),
                               required<TranscriptionTimings>(j, "timings", path),
                               JsonCoding::optional<float>(j, "seekTime", path));
}

Json TranscriptionResultStruct::toJson(const std::string& path) const {
    using JsonCoding::put;
    Json j = Json::object();
    put(j, "text", text, path);
    put(j, "segments", segments, path);
    put(j, "language", language, path);
    put(j, "timings", timings, path);
    put(j, "seekTime", seekTime, path);
    return j;
}

// Accepts the JSON of both types, since a missing and a null seek time both read as absent. The
// reverse does not hold: TranscriptionResult::fromJson rejects what this struct writes without a
// seek time. Fields are read in statement order, so the first bad one is the one reported.
TranscriptionResultStruct TranscriptionResultStruct::fromJson(const Json& value, const std::string& path) {
    using JsonCoding::required;
    const Json& j = JsonCoding::requireObject(value, path);
    TranscriptionResultStruct r;
    r.text = required<std::string>(j, "text", path);
    r.segments = required<std::vector<TranscriptionSegment>>(j, "segments", path);
    r.language = required<std::string>(j, "language", path);
    r.timings = required<TranscriptionTimings>(j, "timings", path);
    r.seekTime = JsonCoding::optional<float>(j, "seekTime", path);
    return r;
}

std::string_view description(TranscriptionState state) {
    switch (state) {
    case TranscriptionState::convertingAudio: return "Converting Audio";
    case TranscriptionState::transcribing: return "Transcribing";
    // Leaves the switch for the shared return below, which also gives a value outside the
    // enumerators a text. Without a default case, compilers can warn when a new state is not
    // handled.
    case TranscriptionState::finished: break;
    }
    return "Finished";
}
