#pragma once
// The model runtime's one error type: a bad model folder, manifest or weights file, an input that does
// not match the model, or a misused array. The message names the file or feature concerned.

#include <cerrno>
#include <stdexcept>
#include <string>

class MLModelError : public std::runtime_error {
public:
    // What a failure comes from: the files or inputs themselves (missing, cut, malformed), or what the
    // system could not give at the time (memory, address space, open files), which a later try may find.
    enum class Cause { model, system };

    explicit MLModelError(const std::string& message, Cause cause = Cause::model)
        : std::runtime_error(message), cause_(cause) {}

    Cause cause() const { return cause_; }

    // The cause of a failed open, read or map of a model file, from its errno.
    static Cause causeOf(int error) {
        switch (error) {
            case EMFILE: case ENFILE: case ENOMEM: case EAGAIN: case EINTR: case ENOBUFS: return Cause::system;
            default: return Cause::model;
        }
    }

private:
    Cause cause_;
};
