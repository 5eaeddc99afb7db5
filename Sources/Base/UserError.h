#pragma once
// The base of every error a person reads: what() is one whole sentence for the user, shown as it
// stands (no prefix, no code, never a secret). The error types add only what callers decide on (such
// as whether trying again may help), never a second copy of the text.

#include <stdexcept>
#include <string>

class UserError : public std::runtime_error {
public:
    explicit UserError(const std::string& sentence) : std::runtime_error(sentence) {}
};
