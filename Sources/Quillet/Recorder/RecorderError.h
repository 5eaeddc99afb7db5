#pragma once
// Why a recording could not start. Carries the one message the user sees.

#include <exception>
#include <string>

class RecorderError : public std::exception {
public:
    explicit RecorderError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    // The sound server refused us.
    static RecorderError accessOff() {
        return RecorderError("Microphone access is off. Turn it on in your sound settings.");
    }
    // No sound server, or no input to record from.
    static RecorderError noMicrophone() { return RecorderError("No microphone found."); }
    // The microphone's capture stream could not be opened.
    static RecorderError cantUse(const std::string& device) {
        return RecorderError("Can't use " + device + ". Another app may be holding it.");
    }
    // No file could be written in the recording format.
    static RecorderError cantRecord(const std::string& device) {
        return RecorderError("Can't record from " + device + ".");
    }

private:
    std::string message_;
};
