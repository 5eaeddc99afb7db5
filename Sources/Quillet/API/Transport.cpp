/*
 * Performs one HTTP request and reduces its outcome to either a JSON object or an APIError with a
 * sentence for the user and a hint whether retrying may help. A failed transfer goes through
 * classify, which tells being offline from an unreachable or slow service. A completed one goes
 * through answerObject, which judges status and body. The kernel's routing tables are read only
 * after a failure to resolve or connect to a host beyond loopback.
 */
#include "Quillet/API/Transport.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "Base/JsonNesting.h"

namespace cloud {
namespace {

// Reads to the end of the stream because files under /proc report no useful size. A file that
// cannot be opened gives an empty string.
std::string readProcFile(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool noRouteBeyondLoopback() {
    const std::string v4 = readProcFile("/proc/net/route");
    const std::string v6 = readProcFile("/proc/net/ipv6_route");
    if (v4.empty() && v6.empty()) return false;  // no tables to read: do not guess "offline"
    return !hasDefaultRoute(v4, v6);
}

// Splits on runs of whitespace, so column padding does not matter. A blank line gives no fields
// and fails the callers' size checks.
std::vector<std::string> fieldsOf(std::string_view line) {
    std::vector<std::string> fields;
    std::istringstream in{std::string(line)};
    for (std::string f; in >> f;) fields.push_back(f);
    return fields;
}

template <typename Visit>
void forEachLine(std::string_view text, Visit visit) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        visit(text.substr(0, end));
        // A last line without a newline is still visited, and a closing newline adds no empty
        // line.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

constexpr unsigned long routeUp = 0x0001;
constexpr unsigned long routeReject = 0x0200;

// Flags are hexadecimal without a prefix. "0003" has the up bit and counts; "00200200" has the
// reject bit and not the up bit, so it does not.
bool usable(const std::string& iface, const std::string& flagsHex) {
    if (iface == "lo") return false;
    const unsigned long flags = std::strtoul(flagsHex.c_str(), nullptr, 16);
    return (flags & routeUp) && !(flags & routeReject);
}

}  // namespace

bool hasDefaultRoute(std::string_view ipv4Table, std::string_view ipv6Table) {
    bool found = false;
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    forEachLine(ipv4Table, [&](std::string_view line) {
        const auto f = fieldsOf(line);
        // Destination and mask must both be zero for a default route. The heading line needs no
        // special case, as its second word is not "00000000".
        if (f.size() >= 8 && f[1] == "00000000" && f[7] == "00000000" && usable(f[0], f[3])) found = true;
    });
    // destination prefix-length source source-length next-hop metric refcount use flags iface
    forEachLine(ipv6Table, [&](std::string_view line) {
        const auto f = fieldsOf(line);
        if (f.size() >= 10 && f[0] == std::string(32, '0') && f[1] == "00" && usable(f[9], f[8])) found = true;
    });
    return found;
}

// Being offline is not marked transient, unlike the other two outcomes. ENETUNREACH is proof
// enough even when the tables show a route.
APIError classify(http::Failure failure, int osErrno, bool noRoute, bool answering, std::string_view label) {
    const bool reachingOut = failure == http::Failure::cannotResolve || failure == http::Failure::cannotConnect;
    if (reachingOut && (osErrno == ENETUNREACH || noRoute)) return APIError("You're offline.", false);
    if (failure == http::Failure::timedOut && answering)
        return APIError(std::string(label) + " took too long to answer.", true);
    return APIError("Couldn't reach " + std::string(label) + ".", true);
}

nlohmann::ordered_json answerObject(const http::Response& response, std::string_view label, bool uploaded) {
    const std::string name(label);
    auto parsed = [&response] {
        // A truncated body is not parsed at all; the discarded value is no object, so it is
        // handled like malformed JSON.
        return response.truncated ? nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded)
                                  : parseBoundedJson<nlohmann::ordered_json>(response.body);
    };
    if (response.status == 200) {
        auto object = parsed();
        if (object.is_object()) return object;
        throw APIError(name + " sent back something unexpected.", false);
    }
    const long status = response.status;
    // The relay's own sentence takes precedence over the status texts below. With one, a 503 is
    // transient and a 502 is not; a 502 without one reaches the last line and is transient.
    if (label == relayLabel) {
        const auto object = parsed();
        if (object.is_object()) {
            const auto error = object.find("error");
            if (error != object.end() && error->is_string())
                throw APIError(error->get<std::string>(), status >= 500 && status != 502);
        }
    }
    switch (status) {
    case 401:
    case 403:
        throw APIError(name + " rejected the API key. Check it in Settings.", false);
    case 413:
        if (uploaded) throw APIError("That recording is too large for " + name + ".", false);
        break;
    case 429:
        throw APIError(name + " is rate limiting you. Try again in a moment.", false);
    default:
        break;
    }
    throw APIError(name + " returned an error (" + std::to_string(status) + ").", status >= 500);
}

nlohmann::ordered_json send(const http::Request& request, std::string_view label, std::stop_token stop) {
    http::Response response;
    try {
        // Only TransferError is translated, so a cancellation passes through to the caller
        // unchanged.
        response = http::perform(request, stop);
    } catch (const http::TransferError& e) {
        const bool reachingOut =
            e.failure == http::Failure::cannotResolve || e.failure == http::Failure::cannotConnect;
        const bool noRoute = reachingOut && !http::isLoopbackUrl(request.url) && noRouteBeyondLoopback();
        throw classify(e.failure, e.osErrno, noRoute, e.answering, label);
    }
    return answerObject(response, label, !request.body.empty());
}

}  // namespace cloud
