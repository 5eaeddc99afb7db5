#include "Tarvik/Utilities/WhisperError.h"

std::string WhisperError::errorDescription() const {
    return message_;
}

std::string localizedDescription(const std::exception& error) {
    if (auto* whisper = dynamic_cast<const WhisperError*>(&error)) return whisper->errorDescription();
    return error.what();
}
