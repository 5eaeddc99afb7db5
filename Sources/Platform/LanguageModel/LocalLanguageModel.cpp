/*
 * Asks a model server whether a model is installed and gets chat answers from it. Both
 * availability and respond check the stop token and Endpoint::usable before any traffic, then send
 * their request through performWithin and read the body through parsedObject. They part on
 * failure: availability turns it into an enum value, while respond throws LanguageModelError; a
 * CancellationError passes through both. Nothing is kept between calls, and the timer thread of an
 * exchange ends before performWithin returns.
 */
#include "Platform/LanguageModel/LocalLanguageModel.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "Base/Cancellation.h"
#include "Base/JsonNesting.h"
#include "Platform/Http/Http.h"

namespace lm {

namespace {

using json = nlohmann::ordered_json;

constexpr const char* defaultUrl = "http://127.0.0.1:11434";
constexpr std::size_t maxListingBytes = 1u << 20;

// A variable that is set but empty counts as unset, so it gives the fallback too.
std::string environment(const char* name, std::string fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

std::string join(std::string base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + std::string(path);
}

// The HTTP client's time-out counts idle time only, so a server that trickles its answer byte by byte
// would hold the caller for ever. This bounds the whole exchange: once `limit` has passed the transfer is
// stopped with a time-out failure. The caller's own stop still ends it at once, as CancellationError.
http::Response performWithin(http::Request request, std::chrono::milliseconds limit, const std::stop_token& stop) {
    // The transfer gets its own stop source because two parties may end it, the caller and the
    // timer. If the caller has already stopped, the callback runs during its construction and the
    // transfer starts out stopped.
    std::stop_source transfer;
    std::stop_callback forward(stop, [&transfer] { transfer.request_stop(); });
    std::atomic<bool> expired{false};
    std::mutex mutex;
    std::condition_variable_any wake;
    // Declared last, so on every way out it is stopped and joined before the mutex, flag and stop
    // source it refers to are destroyed.
    std::jthread timer([&](std::stop_token finished) {
        std::unique_lock lock(mutex);
        // The predicate is always false, so a spurious wake-up can't end the wait: only the limit
        // or the timer's own stop does.
        wake.wait_for(lock, finished, limit, [] { return false; });
        if (finished.stop_requested()) return;
        // Set before the stop is requested, so that whoever sees the transfer cancelled by the
        // timer also finds the flag set.
        expired = true;
        transfer.request_stop();
    });
    request.timeout = std::min(request.timeout, limit);
    try {
        http::Response response = http::perform(request, transfer.get_token());
        timer.request_stop();
        return response;
    } catch (const CancellationError&) {
        timer.request_stop();
        // After the join the timer can't change the flag any more. If the caller's stop and the
        // limit both came, the caller's stop wins and the cancellation is rethrown.
        timer.join();
        if (stop.stop_requested() || !expired) throw;
        throw http::TransferError(http::Failure::timedOut, 0, "the exchange took too long");
    }
}

// The answer's object, moved out (a copy would recurse once per level); null for anything else.
json parsedObject(const http::Response& response) {
    // A cut-off body is not parsed at all. The null returned here fails the callers' is_object
    // test like any other malformed answer.
    if (response.truncated) return json();
    json answer = parseBoundedJson<json>(response.body);
    if (!answer.is_object()) return json();
    return answer;
}

}  // namespace

Endpoint Endpoint::fromEnvironment() {
    return {environment("QUILLET_LOCAL_LM_URL", defaultUrl), environment("QUILLET_LOCAL_LM_MODEL", "")};
}

bool Endpoint::usable() const { return !model.empty() && http::isLoopbackUrl(url); }

// With "abc" wanted, "abc:latest" matches (3 + 7 = 10 characters), but "abc:8b" and "abcd:latest"
// fail the length test. A wanted name that has its own tag must match exactly.
bool listsModel(std::string_view listed, std::string_view wanted) {
    if (listed == wanted) return true;
    constexpr std::string_view latest = ":latest";
    return wanted.find(':') == std::string_view::npos && listed.size() == wanted.size() + latest.size() &&
           listed.starts_with(wanted) && listed.ends_with(latest);
}

Availability availability(const Endpoint& endpoint, std::chrono::milliseconds timeout, std::stop_token stop) {
    throwIfCancelled(stop);
    if (!endpoint.usable()) return Availability::notEligible;
    http::Request request;
    request.method = "GET";
    request.url = join(endpoint.url, "/api/tags");
    request.maxResponseBytes = maxListingBytes;
    http::Response response;
    try {
        response = performWithin(request, timeout, stop);
    } catch (const http::TransferError& error) {
        // Only a refused or failed connection says that no server is there; a time-out or any
        // other transfer failure is reported as unavailable.
        return error.failure == http::Failure::cannotConnect ? Availability::notEnabled : Availability::unavailable;
    }
    if (response.status != 200) return Availability::unavailable;
    const json listing = parsedObject(response);
    // The contains test must come before the indexing: on a const json object, operator[] with a
    // missing key is undefined behaviour.
    if (!listing.is_object() || !listing.contains("models") || !listing["models"].is_array())
        return Availability::unavailable;
    for (const auto& entry : listing["models"]) {
        // An odd entry is passed over, so it doesn't hide a valid one later in the list.
        if (!entry.is_object()) continue;
        for (const char* key : {"name", "model"})
            if (entry.contains(key) && entry[key].is_string() &&
                listsModel(entry[key].get_ref<const std::string&>(), endpoint.model))
                return Availability::available;
    }
    return Availability::modelNotReady;
}

std::string respond(const Endpoint& endpoint, std::string_view instructions, std::string_view prompt,
                    const ChatOptions& options, std::stop_token stop) {
    throwIfCancelled(stop);
    if (!endpoint.usable()) throw LanguageModelError("The local language model isn't set up.");
    // With "stream" off the answer comes as one JSON object, which is what parsedObject expects,
    // not as a series of chunks.
    json body = {{"model", endpoint.model},
                 {"messages",
                  json::array({{{"role", "system"}, {"content", instructions}}, {{"role", "user"}, {"content", prompt}}})},
                 {"stream", false},
                 {"options", {{"temperature", options.temperature}}}};
    http::Request request;
    request.url = join(endpoint.url, "/api/chat");
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body.dump();
    request.maxResponseBytes = options.maxAnswerBytes;
    http::Response response;
    try {
        response = performWithin(request, options.timeout, stop);
    } catch (const http::TransferError& error) {
        if (error.failure == http::Failure::timedOut)
            throw LanguageModelError("The local language model took too long to answer.");
        throw LanguageModelError("Couldn't reach the local language model.");
    }
    // Tested before parsing, since parsedObject would turn a truncated body into null and the user
    // would get the vaguer message at the end.
    if (response.truncated) throw LanguageModelError("The local language model's answer was too long.");
    if (response.status != 200)
        throw LanguageModelError("The local language model returned an error (" + std::to_string(response.status) +
                                 ").");
    const json answer = parsedObject(response);
    if (answer.is_object() && answer.contains("message") && answer["message"].is_object()) {
        const json& message = answer["message"];
        if (message.contains("content") && message["content"].is_string())
            return message["content"].get<std::string>();
    }
    throw LanguageModelError("The local language model sent back something unexpected.");
}

}  // namespace lm
