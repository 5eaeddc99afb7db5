#pragma once
// What every cloud request shares: sending it, and turning each way it can fail into an APIError.
// Cancellation passes through as CancellationError, never as a message.

#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/Http/Http.h"
#include "Quillet/API/APIError.h"

namespace cloud {

// The service labels: they name the service in messages and pick the relay's error handling.
inline constexpr std::string_view relayLabel = "Tavro Cloud";
inline constexpr std::string_view speechLabel = "Groq";
inline constexpr std::string_view cleanupLabel = "Anthropic";

// Performs the request and returns the JSON object of a 200 answer. Throws APIError for every
// transport or HTTP failure, CancellationError once `stop` is requested.
nlohmann::ordered_json send(const http::Request& request, std::string_view label, std::stop_token stop);

// The error for a transfer that got no answer. `noRoute`: the machine has no network route beyond
// loopback (never true for a loopback target). `answering`: the service had begun to answer, so a
// time-out is one of a service too slow, not of one out of reach.
APIError classify(http::Failure failure, int osErrno, bool noRoute, bool answering, std::string_view label);

// The JSON object of an answer, or the APIError its status and body give. A 413 is "That recording is
// too large" only for a request that `uploaded` a body; one that sent nothing (the invite check) gets
// the plain status error instead.
nlohmann::ordered_json answerObject(const http::Response& response, std::string_view label, bool uploaded);

// True when a routing table (the text of /proc/net/route or /proc/net/ipv6_route) holds a usable
// default route through an interface other than loopback.
bool hasDefaultRoute(std::string_view ipv4Table, std::string_view ipv6Table);

}  // namespace cloud
