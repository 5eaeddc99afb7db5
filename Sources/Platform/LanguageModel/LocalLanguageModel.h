#pragma once
// The local language model: a server on this computer that speaks the Ollama-style HTTP API
// (GET /api/tags lists the installed models, POST /api/chat answers). Its address and model name come
// from QUILLET_LOCAL_LM_URL (default http://127.0.0.1:11434) and QUILLET_LOCAL_LM_MODEL. Only a loopback
// address is ever contacted, whatever the environment says: the text is private and must not leave the
// machine. Every call blocks on the caller's worker thread, is bounded in time and in the bytes it
// reads, and ends with CancellationError once its stop token is requested.

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include "Base/UserError.h"

namespace lm {

struct Endpoint {
    std::string url;    // the server's base address
    std::string model;  // the model to ask; empty when none is configured

    // From QUILLET_LOCAL_LM_URL and QUILLET_LOCAL_LM_MODEL, read on every call.
    static Endpoint fromEnvironment();
    // A model is named and the address is a plain-http or https loopback address.
    bool usable() const;
};

enum class Availability {
    available,
    notEligible,    // no model named, or an address that is not on this computer
    notEnabled,     // nothing listens at the address
    modelNotReady,  // the server runs, but the model is not among its installed ones
    unavailable,    // anything else: no answer in time, an HTTP error, an answer that is not the listing
};

// Asks the server for its installed models. The whole exchange takes at most `timeout`.
Availability availability(const Endpoint& endpoint, std::chrono::milliseconds timeout, std::stop_token stop = {});

// The model name as the server lists it, allowing for the tag "latest" the server adds to a bare name.
bool listsModel(std::string_view listed, std::string_view wanted);

// A failed answer, in one sentence for the user (no address, no server text).
class LanguageModelError : public UserError {
public:
    using UserError::UserError;
};

struct ChatOptions {
    double temperature = 0;
    std::chrono::milliseconds timeout{120'000};  // the whole exchange, waiting for the model included
    std::size_t maxAnswerBytes = 1u << 20;
};

// The model's answer to `prompt` under the system `instructions`, as the server sent it (not trimmed).
// Throws LanguageModelError (endpoint not usable, no connection, time-out, HTTP error, oversized or
// malformed answer), CancellationError.
std::string respond(const Endpoint& endpoint, std::string_view instructions, std::string_view prompt,
                    const ChatOptions& options = {}, std::stop_token stop = {});

}  // namespace lm
