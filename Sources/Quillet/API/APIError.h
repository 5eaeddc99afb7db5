#pragma once
// The one error of the cloud client (and of the dictation pipeline's own transcribe and clean-up
// steps): a sentence for the user and whether trying again soon may help.

#include <stdexcept>
#include <string>

class APIError : public std::runtime_error {
public:
    APIError(std::string message, bool transient)
        : std::runtime_error(message), message(std::move(message)), transient(transient) {}

    std::string message;  // shown unchanged; what() returns it too
    bool transient;
};
