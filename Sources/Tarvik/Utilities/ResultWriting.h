#pragma once
// Writers that store one transcription result as a JSON, SubRip or WebVTT file in a folder.

#include "Tarvik/Utilities/Outcome.h"

#include <any>
#include <map>
#include <optional>
#include <string>

class TranscriptionResult;

using ResultWritingOptions = std::optional<std::map<std::string, std::any>>;

class ResultWriting {
public:
    virtual ~ResultWriting() = default;

    // The folder files go to; never created by the writers.
    virtual const std::string& outputDir() const = 0;

    // Writes outputDir / (file + extension), replacing any file there atomically: a failed write
    // leaves the previous file as it was. Success carries the file's location as a "file://" URL;
    // failure carries the error (a name holding "/" or NUL, a JSON number that is not finite, or the
    // file system's error). Never throws. No option has any effect.
    virtual Outcome<std::string> write(const TranscriptionResult& result, const std::string& file,
                                       const ResultWritingOptions& options = std::nullopt) = 0;

    // [HH:]MM:SS<marker>mmm in 32-bit arithmetic, milliseconds truncated; hours show when asked or
    // when there are any. A time that is not finite counts as 0, and every field is clamped to int.
    std::string formatTime(float seconds, bool alwaysIncludeHours, const std::string& decimalMarker) const;

    // "<index>\n<HH:MM:SS,mmm> --> <HH:MM:SS,mmm>\n<text>\n\n"
    std::string formatSegment(long long index, float start, float end, const std::string& text) const;
    // "<[HH:]MM:SS.mmm> --> <[HH:]MM:SS.mmm>\n<text>\n\n"
    std::string formatTiming(float start, float end, const std::string& text) const;
};

class WriteJSON : public ResultWriting {
public:
    explicit WriteJSON(std::string outputDir) : outputDir_(std::move(outputDir)) {}
    const std::string& outputDir() const override { return outputDir_; }
    // The result's JSON, pretty-printed.
    Outcome<std::string> write(const TranscriptionResult& result, const std::string& file,
                               const ResultWritingOptions& options = std::nullopt) override;

private:
    std::string outputDir_;
};

class WriteSRT : public ResultWriting {
public:
    explicit WriteSRT(std::string outputDir) : outputDir_(std::move(outputDir)) {}
    const std::string& outputDir() const override { return outputDir_; }
    // One numbered cue per word of a segment with words, else one for the segment; numbers run over
    // the whole file from 1.
    Outcome<std::string> write(const TranscriptionResult& result, const std::string& file,
                               const ResultWritingOptions& options = std::nullopt) override;

private:
    std::string outputDir_;
};

class WriteVTT : public ResultWriting {
public:
    explicit WriteVTT(std::string outputDir) : outputDir_(std::move(outputDir)) {}
    const std::string& outputDir() const override { return outputDir_; }
    // "WEBVTT\n\n", then cues as for SubRip, without numbers.
    Outcome<std::string> write(const TranscriptionResult& result, const std::string& file,
                               const ResultWritingOptions& options = std::nullopt) override;

private:
    std::string outputDir_;
};
