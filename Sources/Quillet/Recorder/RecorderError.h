#pragma once
// Why a recording could not start or could not be saved, in the one sentence the user sees (what()).

#include <cctype>
#include <cerrno>
#include <cstring>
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
    // The recording's file could not be written; `systemError` is the system's reason (0: none known).
    static RecorderError notSaved(int systemError) {
        return RecorderError("Couldn't save the recording: " + whyNotSaved(systemError) + ".");
    }
    // The recording's file keeps what came before writing it failed, not the rest.
    static RecorderError partlySaved(int systemError) {
        return RecorderError("Couldn't save all of the recording: " + whyNotSaved(systemError) + ".");
    }

private:
    static std::string whyNotSaved(int systemError) {
        switch (systemError) {
            case ENOSPC: return "the disk is full";
            case EDQUOT: return "your disk quota is used up";
            case EFBIG: return "the file grew larger than this system allows";
            case EROFS: return "the disk is read-only";
            case EACCES: case EPERM: return "the audio folder can't be written to";
            case EIO: return "the disk reported an error";
            case 0: return "it couldn't be written";
            default: {
                std::string reason = std::strerror(systemError);
                if (!reason.empty()) reason[0] = char(std::tolower(static_cast<unsigned char>(reason[0])));
                return reason;
            }
        }
    }
};
