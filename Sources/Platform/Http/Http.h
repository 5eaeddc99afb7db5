#pragma once
// The program's one HTTP client. Every transfer verifies TLS, speaks https (plain http only to a
// loopback host), follows no redirect unless the request asks for it, stops when no byte has moved for
// the request's time-out or when its whole limit has passed, stops at once when its stop token is requested (throwing CancellationError)
// and either reads at most a capped number of answer bytes (perform) or streams the answer to a sink
// (download).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "POST";  // "POST" or "GET"
    std::string url;
    Headers headers;                                           // sent in this order
    std::string body;                                          // POST only; may be empty
    // Idle time-out: the transfer fails when no byte has been sent or received for this long
    // (connecting included). It is no cap on the whole transfer, so a slow upload of a long
    // recording still goes through.
    std::chrono::milliseconds timeout{60'000};
    // Bound on the whole exchange, redirects included: the transfer fails as timed out once this long
    // has passed since it began, however steadily bytes move (a server trickling its answer). None: the
    // idle time-out alone (a download of any size).
    std::optional<std::chrono::milliseconds> limit;
    std::size_t maxResponseBytes = 32u << 20;  // perform() only; a download hands every byte to its sink
    // How many redirects (301, 302, 303, 307, 308 with a Location) to follow; 0 follows none and hands
    // back the redirect answer itself. Each new address must pass isAllowedUrl. Once a redirect leads
    // to another origin (scheme, host or port), the credential headers (Authorization,
    // Proxy-Authorization, Cookie, X-Api-Key) are left out of every later request. 303, and 301 or 302
    // after a POST, continue as a GET without body; 307 and 308 repeat the request as it was.
    int maxRedirects = 0;
};

// A redirect passed on the way to the answer.
struct Redirect {
    long status = 0;
    Headers headers;
};

struct Response {
    long status = 0;
    std::string body;  // perform() only
    // The answer was longer than maxResponseBytes: body holds its first bytes only, and the rest
    // was never read.
    bool truncated = false;
    Headers headers;                  // of the answer, as received
    std::vector<Redirect> redirects;  // followed before it, oldest first
    // download() only: the body's announced length (Content-Length, when given and the body is not
    // re-encoded on the way), and the body bytes handed to the sink.
    std::optional<std::uint64_t> expectedLength;
    std::uint64_t received = 0;

    // The answer's first header of that name (names compare case-insensitively).
    std::optional<std::string> header(std::string_view name) const;
};

enum class Failure {
    cannotResolve,   // the host name did not resolve
    cannotConnect,   // no connection (refused, unreachable)
    timedOut,        // nothing moved for the time-out, or the exchange went past its limit
    tls,             // handshake or certificate failure
    connectionLost,  // closed early, nothing or a partial answer, send or receive error
    refusedUrl,      // not https, and not plain http to a loopback host; or malformed
    tooManyRedirects,
    other,
};

// A transfer that did not produce an HTTP answer. The text names the failure; it never holds a
// header or a body, so no credential reaches it.
class TransferError : public std::runtime_error {
public:
    TransferError(Failure failure, int osErrno, const std::string& what, std::string reason = {})
        : std::runtime_error(what), failure(failure), osErrno(osErrno), reason(std::move(reason)) {}
    Failure failure;
    int osErrno;         // the system's error of the failed connect, 0 when there is none
    std::string reason;  // a short phrase for the failure ("Timeout was reached"), no address in it
    // The server had begun its answer (a byte of it had come) when the transfer failed: it was reached,
    // and a time-out then means it answered too slowly.
    bool answering = false;
};

// Blocks until the answer is read. Throws TransferError, std::invalid_argument for a header that
// holds a line break or NUL, or CancellationError once `stop` is
// requested (checked before the transfer and at once while it runs).
Response perform(const Request& request, std::stop_token stop = {});

// Called with each piece of a 2xx answer's body as it arrives. An exception it throws stops the
// transfer and leaves download() as it was thrown.
using ChunkSink = std::function<void(std::string_view chunk)>;
// Called after each piece with the body bytes so far and the announced length when there is one.
// An exception it throws stops the transfer like the sink's.
using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> expected)>;

// Streams the answer of `request` to `sink` as it arrives, with the same address checks, redirect
// policy, time-out, cancellation and failures as perform(). The body of an answer that is not 2xx is
// read and dropped (the sink never sees it); look at the status. An answer that ends before its
// announced length is a TransferError (connectionLost), never a short success.
Response download(const Request& request, const ChunkSink& sink, const DownloadProgress& progress = {},
                  std::stop_token stop = {});

// True for http or https URLs whose host is "localhost", an address in 127.0.0.0/8 or ::1.
bool isLoopbackUrl(std::string_view url);
// True for https URLs, and for plain http URLs to a loopback host.
bool isAllowedUrl(std::string_view url);

// Percent-encodes every byte except the unreserved ones (letters, digits, "-", ".", "_", "~").
std::string percentEncode(std::string_view text);

}  // namespace http
