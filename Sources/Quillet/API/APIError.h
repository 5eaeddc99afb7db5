#pragma once
// The one error of the cloud client: a sentence for the user (what()) and whether trying again soon may help.

#include <string>

#include "Base/StepError.h"

class APIError : public StepError {
public:
    APIError(const std::string& message, bool transient) : StepError(message, transient) {}
};
