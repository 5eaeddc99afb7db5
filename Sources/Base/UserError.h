#pragma once
// The base of every error a person reads: what() is one whole sentence for the user, shown as it
// stands (no prefix, no code, never a secret). The error types add only what callers decide on (such
// as whether trying again may help), never a second copy of the text.

#include <exception>
#include <stdexcept>
#include <string>

class UserError : public std::runtime_error {
public:
    explicit UserError(const std::string& sentence) : std::runtime_error(sentence) {}
};

// The sentence for a caught failure (for a catch block: describe(std::current_exception())): what() of a
// std::exception, else a general sentence.
inline std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Something went wrong.";
    }
}
