/*
 * Renders a transcription result as JSON, SubRip or WebVTT text and stores it as one file in the
 * writer's folder. The write methods hand writeResultFile a lambda that builds the text, so
 * rendering runs inside its try block and a rendering error comes back as a failure outcome. The
 * two subtitle writers share renderCues, which decides between word cues and a segment cue; they
 * differ in the opening text and in the cue formatter they pass. Both formatters build their times
 * with formatTime.
 */
#include "Tarvik/Utilities/ResultWriting.h"

#include "Tarvik/Core/TranscriptionResult.h"
#include "Base/AtomicFile.h"
#include "Base/Json.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace {

// Casting a float outside int's range is undefined, so both bounds are tested first. The negated
// comparison is also true for NaN, which then gives 0.
int clampedInt(float value) {
    if (!(value > static_cast<float>(INT_MIN))) return std::isnan(value) ? 0 : INT_MIN;
    // INT_MAX is not a float; 2^31 is the first float past it.
    if (value >= 2147483648.0f) return INT_MAX;
    return static_cast<int>(value);
}

// Works on bytes, so a two-byte UTF-8 character becomes two escapes: bytes C3 A9 give "%C3%A9",
// and "a b" gives "a%20b". The separator "/" stays plain and "%" itself is escaped.
std::string percentEncodedPath(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes from 0x80 up stay positive and c >> 4 stays within the 16 digits.
    for (unsigned char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Builds the target, writes the bytes that `render` gives, and reports the outcome.
template <class Render>
Outcome<std::string> writeResultFile(const std::string& outputDir, const std::string& file, const char* extension,
                                     Render&& render) {
    try {
        // A "/" could lead out of the folder, and a leading one would make the path operator drop
        // outputDir altogether.
        if (file.find('/') != std::string::npos || file.find('\0') != std::string::npos) {
            throw std::invalid_argument("A result file name must not contain \"/\": " + file);
        }
        // The extension is appended, not substituted: "talk.v2" becomes "talk.v2.srt".
        const std::filesystem::path target = std::filesystem::path(outputDir) / (file + extension);
        // render() is evaluated before the call begins, so a rendering error leaves the disk
        // untouched.
        writeFileAtomically(target, render());
        return Outcome<std::string>::success("file://" + percentEncodedPath(std::filesystem::absolute(target).string()));
    } catch (...) {
        return Outcome<std::string>::failure(std::current_exception());
    }
}

// The text comes in holding the file's opening and grows cue by cue, in segment and word order,
// which the SubRip numbering relies on. An absent and an empty word list both fall back to the
// segment.
template <class Cue> std::string renderCues(const TranscriptionResult& result, std::string text, Cue&& cue) {
    for (const auto& segment : result.segments()) {
        if (segment.words && !segment.words->empty()) {
            for (const auto& word : *segment.words) text += cue(word.start, word.end, word.word);
        } else {
            text += cue(segment.start, segment.end, segment.text);
        }
    }
    return text;
}

}  // namespace

std::string ResultWriting::formatTime(float seconds, bool alwaysIncludeHours, const std::string& decimalMarker) const {
    if (!std::isfinite(seconds)) seconds = 0;
    // For 3661.5 the fields are 1 hour, 61.5 / 60 = 1 minute, 1 second and 500 milliseconds:
    // "01:01:01.500" with "." as marker.
    const int hours = clampedInt(seconds / 3600.0f);
    const int minutes = clampedInt(std::fmod(seconds, 3600.0f) / 60.0f);
    const int wholeSeconds = clampedInt(std::fmod(seconds, 60.0f));
    // Truncation keeps 1.9996 at 999 instead of carrying into the next second.
    const int milliseconds = clampedInt((seconds - std::floor(seconds)) * 1000.0f);
    char text[96];
    if (alwaysIncludeHours || hours > 0) {
        std::snprintf(text, sizeof text, "%02d:%02d:%02d", hours, minutes, wholeSeconds);
    } else {
        std::snprintf(text, sizeof text, "%02d:%02d", minutes, wholeSeconds);
    }
    char millis[16];
    std::snprintf(millis, sizeof millis, "%03d", milliseconds);
    return text + decimalMarker + millis;
}

std::string ResultWriting::formatSegment(long long index, float start, float end, const std::string& text) const {
    return std::to_string(index) + "\n" + formatTime(start, true, ",") + " --> " + formatTime(end, true, ",") + "\n" +
           text + "\n\n";
}

std::string ResultWriting::formatTiming(float start, float end, const std::string& text) const {
    return formatTime(start, false, ".") + " --> " + formatTime(end, false, ".") + "\n" + text + "\n\n";
}

Outcome<std::string> WriteJSON::write(const TranscriptionResult& result, const std::string& file,
                                      const ResultWritingOptions&) {
    return writeResultFile(outputDir_, file, ".json", [&] { return JsonCoding::dump(result.toJson(), true); });
}

Outcome<std::string> WriteSRT::write(const TranscriptionResult& result, const std::string& file,
                                     const ResultWritingOptions&) {
    return writeResultFile(outputDir_, file, ".srt", [&] {
        // Lives in the render lambda, so numbering restarts at 1 with each write.
        long long index = 1;
        return renderCues(result, "", [&](float start, float end, const std::string& text) {
            return formatSegment(index++, start, end, text);
        });
    });
}

Outcome<std::string> WriteVTT::write(const TranscriptionResult& result, const std::string& file,
                                     const ResultWritingOptions&) {
    return writeResultFile(outputDir_, file, ".vtt", [&] {
        // The header is the initial text, so a result without segments still gives a file with it.
        return renderCues(result, "WEBVTT\n\n", [&](float start, float end, const std::string& text) {
            return formatTiming(start, end, text);
        });
    });
}
