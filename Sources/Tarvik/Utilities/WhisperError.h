#pragma once
// The engine's one error type: a case and the message the raising stage gives.

#include <exception>
#include <string>

class WhisperError : public std::exception {
public:
    enum class Case {
        tokenizerUnavailable,
        modelsUnavailable,
        audioProcessingFailed,
        decodingLogitsFailed,
        segmentingFailed,
        loadAudioFailed,
        prepareDecoderInputsFailed,
        transcriptionFailed,
        decodingFailed,
        microphoneUnavailable,
        initializationError,
    };

    WhisperError(Case kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    static WhisperError tokenizerUnavailable(std::string m) { return {Case::tokenizerUnavailable, std::move(m)}; }
    static WhisperError modelsUnavailable(std::string m) { return {Case::modelsUnavailable, std::move(m)}; }
    static WhisperError audioProcessingFailed(std::string m) { return {Case::audioProcessingFailed, std::move(m)}; }
    static WhisperError decodingLogitsFailed(std::string m) { return {Case::decodingLogitsFailed, std::move(m)}; }
    static WhisperError segmentingFailed(std::string m) { return {Case::segmentingFailed, std::move(m)}; }
    static WhisperError loadAudioFailed(std::string m) { return {Case::loadAudioFailed, std::move(m)}; }
    static WhisperError prepareDecoderInputsFailed(std::string m) {
        return {Case::prepareDecoderInputsFailed, std::move(m)};
    }
    static WhisperError transcriptionFailed(std::string m) { return {Case::transcriptionFailed, std::move(m)}; }
    static WhisperError decodingFailed(std::string m) { return {Case::decodingFailed, std::move(m)}; }
    static WhisperError microphoneUnavailable(std::string m) { return {Case::microphoneUnavailable, std::move(m)}; }
    static WhisperError initializationError(std::string m) { return {Case::initializationError, std::move(m)}; }

    Case kind() const { return kind_; }
    const std::string& message() const { return message_; }

    // The message, without logging: the standard library and test frameworks call this on their own.
    const char* what() const noexcept override { return message_.c_str(); }

    // The message shown to a person. Every reading also writes the message to the engine log at
    // error level, so a shown error is logged once per showing.
    std::string errorDescription() const;

    bool operator==(const WhisperError& other) const { return kind_ == other.kind_ && message_ == other.message_; }

private:
    Case kind_;
    std::string message_;
};

// The text to show for any error: the error description of a WhisperError (which logs it), the
// what() text of any other.
std::string localizedDescription(const std::exception& error);
