#pragma once
// The model runtime's one error type: a bad model folder, manifest or weights file, an input that does
// not match the model, or a misused array. The message names the file or feature concerned.

#include <stdexcept>
#include <string>

class MLModelError : public std::runtime_error {
public:
    explicit MLModelError(const std::string& message) : std::runtime_error(message) {}
};
