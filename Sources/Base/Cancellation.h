#pragma once
// The one cancellation signal of the program. Work that is cancelled (a stop token requested, a
// superseded dictation, a transfer aborted by its caller) throws this; it is never shown as a message.

#include <exception>
#include <stdexcept>
#include <stop_token>

class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("cancelled") {}
};

// Throws CancellationError when a stop has been requested.
inline void throwIfCancelled(const std::stop_token& token) {
    if (token.stop_requested()) throw CancellationError();
}

// Whether a caught failure is a cancellation.
inline bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}
