#pragma once
// The failure of a step done for the user, such as a dictation's transcription or clean-up: a sentence for
// the user (what()) and whether trying again soon may help. The cloud client's APIError is one; the steps
// that stay on this computer throw it as it stands.

#include <string>

#include "Base/UserError.h"

class StepError : public UserError {
public:
    StepError(const std::string& message, bool transient) : UserError(message), transient(transient) {}

    bool transient;
};
