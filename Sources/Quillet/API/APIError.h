#pragma once
// The one error of the cloud client (and of the dictation pipeline's own transcribe and clean-up
// steps): a sentence for the user (what()) and whether trying again soon may help.

#include <string>

#include "Base/UserError.h"

class APIError : public UserError {
public:
    APIError(const std::string& message, bool transient) : UserError(message), transient(transient) {}

    bool transient;
};
