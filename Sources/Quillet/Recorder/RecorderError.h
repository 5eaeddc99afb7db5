#pragma once
// Why a recording could not start, in the one sentence the user sees (what()).

#include <string>

#include "Base/UserError.h"

class RecorderError : public UserError {
public:
    using UserError::UserError;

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
};
