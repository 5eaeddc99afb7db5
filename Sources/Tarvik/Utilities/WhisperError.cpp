/*
 * Gets display text by runtime type: a WhisperError, even behind a base reference, takes the
 * logging route, others skip it.
 */
#include "Tarvik/Utilities/WhisperError.h"

#include "PellarCore/Logging/Logging.h"

std::string WhisperError::errorDescription() const {
    Logging::error(message_);
    return message_;
}

std::string localizedDescription(const std::exception& error) {
    if (auto* whisper = dynamic_cast<const WhisperError*>(&error)) return whisper->errorDescription();
    return error.what();
}
