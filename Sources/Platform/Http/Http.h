#pragma once
// The program's one HTTP client. Every transfer verifies TLS, speaks https (plain http only to a
// loopback host), follows no redirect, stops when no byte has moved for the request's time-out, stops
// at once when its stop token is requested (throwing CancellationError) and reads at most a capped
// number of answer bytes.

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

struct Request {
    std::string method = "POST";  // "POST" or "GET"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
    std::string body;                                          // POST only; may be empty
    // Idle time-out: the transfer fails when no byte has been sent or received for this long
    // (connecting included). It is no cap on the whole transfer, so a slow upload of a long
    // recording still goes through.
    std::chrono::milliseconds timeout{60'000};
    std::size_t maxResponseBytes = 32u << 20;
};

struct Response {
    long status = 0;
    std::string body;
    // The answer was longer than maxResponseBytes: body holds its first bytes only, and the rest
    // was never read.
    bool truncated = false;
};

enum class Failure {
    cannotResolve,   // the host name did not resolve
    cannotConnect,   // no connection (refused, unreachable)
    timedOut,        // nothing moved for the time-out
    tls,             // handshake or certificate failure
    connectionLost,  // closed early, nothing or a partial answer, send or receive error
    refusedUrl,      // not https, and not plain http to a loopback host; or malformed
    other,
};

// A transfer that did not produce an HTTP answer. The text names the failure; it never holds a
// header or a body, so no credential reaches it.
class TransferError : public std::runtime_error {
public:
    TransferError(Failure failure, int osErrno, const std::string& what)
        : std::runtime_error(what), failure(failure), osErrno(osErrno) {}
    Failure failure;
    int osErrno;  // the system's error of the failed connect, 0 when there is none
};

// Blocks until the answer is read. Throws TransferError, std::invalid_argument for a header that
// holds a line break or NUL, or CancellationError once `stop` is
// requested (checked before the transfer and at once while it runs).
Response perform(const Request& request, std::stop_token stop = {});

// True for http or https URLs whose host is "localhost", an address in 127.0.0.0/8 or ::1.
bool isLoopbackUrl(std::string_view url);
// True for https URLs, and for plain http URLs to a loopback host.
bool isAllowedUrl(std::string_view url);

// Percent-encodes every byte except the unreserved ones (letters, digits, "-", ".", "_", "~").
std::string percentEncode(std::string_view text);

}  // namespace http
