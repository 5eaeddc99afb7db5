/*
 * Sends GET and POST requests through libcurl and either collects the body up to a cap (perform)
 * or streams it to a sink (download). Both pass a body handler to run, which checks the address,
 * follows redirects itself and calls exchange once per hop; exchange drives one curl transfer
 * until it ends, stalls, passes the deadline or is cancelled. The handler gets each chunk together
 * with that hop's Wire, so it can tell by status and headers whether the bytes are wanted.
 * Transport failures leave as TransferError, while an HTTP error status is an ordinary Response.
 */
#include "Platform/Http/Http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include "Base/Cancellation.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

// The function-local static makes the call run once, even when several threads start their first
// exchange together.
void ensureGlobalInit() {
    // curl_global_init is thread-safe in this libcurl; main may also have called it already.
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)init;
}

// The parts that make up an origin. parseUrl lower-cases scheme and host, so a plain == compares
// them.
struct Url {
    bool valid = false;
    std::string scheme;
    std::string host;
    std::string port;  // the scheme's default when the address names none
};

std::string lowered(std::string text) {
    // The lambda takes unsigned char because tolower is undefined for the negative values a plain
    // char may have for non-ASCII bytes.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Empty both for a part the address lacks and for a failed read. curl allocates the text, so it is
// copied and then given back with curl_free.
std::string urlPart(CURLU* handle, CURLUPart part, unsigned int flags = 0) {
    char* text = nullptr;
    if (curl_url_get(handle, part, &text, flags) != CURLUE_OK) return {};
    std::string out(text);
    curl_free(text);
    return out;
}

// Parses with curl's own parser, so the host that is checked is read by the rules of the library
// that connects to it. With flags 0 curl does not guess a scheme: an address without one stays
// invalid.
Url parseUrl(std::string_view text) {
    Url url;
    UrlHandle handle(curl_url(), curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK)
        return url;
    url.scheme = lowered(urlPart(handle.get(), CURLUPART_SCHEME));
    url.host = lowered(urlPart(handle.get(), CURLUPART_HOST));
    // The default port is filled in so that an https address with :443 written out and one without
    // it compare equal in sameOrigin.
    url.port = urlPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    url.valid = !url.scheme.empty() && !url.host.empty();
    return url;
}

// The absolute address a Location names, relative ones taken against `base`; empty when it is none.
std::string resolveLocation(const std::string& base, const std::string& location) {
    // Setting a second URL on a handle that already holds one makes curl resolve it against the
    // first: with a base path of /a/b, the location "c" gives /a/c, while an absolute location
    // replaces the base.
    UrlHandle handle(curl_url(), curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
        return {};
    curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0);  // never sent
    return urlPart(handle.get(), CURLUPART_URL);
}

// An address that does not parse matches nothing, not even itself, so in doubt run drops the
// credentials. The same host under http and https counts as two origins.
bool sameOrigin(const std::string& a, const std::string& b) {
    const Url x = parseUrl(a);
    const Url y = parseUrl(b);
    return x.valid && y.valid && x.scheme == y.scheme && x.host == y.host && x.port == y.port;
}

// Expects the lower-cased host from parseUrl, where an IPv6 address keeps its brackets. Nothing is
// looked up: of names only "localhost" itself counts.
bool isLoopbackHost(std::string host) {
    if (host == "localhost") return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr v6{};
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1 &&
               std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    }
    in_addr v4{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool iequals(std::string_view a, std::string_view b) {
    // The size test comes first because std::equal reads as many characters from b as a holds.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// Folds curl's codes into the few kinds a caller can act on: certificate and handshake trouble is
// tls, an exchange that broke off or came garbled is connectionLost. A stop asked for by the body
// handler is not passed here.
Failure failureOf(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return Failure::cannotResolve;
    case CURLE_COULDNT_CONNECT:
        return Failure::cannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
        return Failure::timedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
        return Failure::tls;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
        return Failure::connectionLost;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return Failure::refusedUrl;
    case CURLE_TOO_MANY_REDIRECTS:
        return Failure::tooManyRedirects;
    default:
        return Failure::other;
    }
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // The end also loses CR and LF, since curl hands over header lines with their line ending.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return std::string(text);
}

// The first match wins when a name is repeated. The value is returned as a copy, independent of
// the list.
std::optional<std::string> findHeader(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    return std::nullopt;
}

// What one exchange on the wire learned.
struct Wire {
    // 0 until the first body chunk or the end of the exchange fills it in.
    long status = 0;
    Headers headers;
    curl_off_t contentLength = -1;  // -1 when not announced
    bool stoppedByReader = false;   // the body handler asked to stop
    // Counted here because curl's download size covers the body alone; without it a server still
    // sending headers would look idle.
    curl_off_t headerBytes = 0;
};

// Sees each piece of the body; false stops the transfer.
using BodyHandler = std::function<bool(const Wire& wire, std::string_view chunk)>;

// What curl's C callbacks reach through their user pointer. It owns neither the handle nor the
// body handler.
struct Exchange {
    CURL* easy = nullptr;
    Wire wire;
    const BodyHandler* onBody = nullptr;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    Wire& wire = exchange->wire;
    // Status and length are refreshed before the handler runs, because handlers decide by them
    // whether to keep, drop or stop.
    curl_easy_getinfo(exchange->easy, CURLINFO_RESPONSE_CODE, &wire.status);
    curl_easy_getinfo(exchange->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &wire.contentLength);
    if (!(*exchange->onBody)(wire, std::string_view(data, size * count))) {
        wire.stoppedByReader = true;
        return 0;  // stops the transfer with CURLE_WRITE_ERROR
    }
    return size * count;
}

// curl calls this once per complete header line, the status line and the closing blank line
// included; the blank one has no colon and is skipped.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    Wire& wire = static_cast<Exchange*>(user)->wire;
    const std::string_view line(data, size * count);
    wire.headerBytes += static_cast<curl_off_t>(line.size());
    if (line.rfind("HTTP/", 0) == 0) {
        wire.headers.clear();  // an interim (1xx) answer's headers are not the answer's
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        // The split is at the first colon, so a value with colons of its own, such as an absolute
        // Location, stays whole.
        wire.headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    }
    // Any other count would make curl abort the transfer, so skipped lines report their full size
    // too.
    return line.size();
}

// Names the headers run removes when a redirect changes origin. A secret sent under a name not
// listed here would travel on.
bool isCredentialHeader(std::string_view name) {
    for (const char* credential : {"Authorization", "Proxy-Authorization", "Cookie", "X-Api-Key"})
        if (iequals(name, credential)) return true;
    return false;
}

// The three deleters let unique_ptr release curl's objects when exchange returns and when it
// throws.
struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Judged from the text alone: another name that happens to resolve to this machine gives false.
bool isLoopbackUrl(std::string_view url) {
    const Url parsed = parseUrl(url);
    return parsed.valid && (parsed.scheme == "http" || parsed.scheme == "https") && isLoopbackHost(parsed.host);
}

bool isAllowedUrl(std::string_view url) {
    const Url parsed = parseUrl(url);
    if (!parsed.valid || parsed.host.empty()) return false;
    // Decides on the parsed parts, so a scheme in capitals passes and user info before an @ is not
    // taken for the host.
    return parsed.scheme == "https" || (parsed.scheme == "http" && isLoopbackHost(parsed.host));
}

// Keeps the unreserved characters of URLs and writes each other byte as %XX, "/" and space
// included, so the result fits a single path segment or query value.
std::string percentEncode(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        // isalnum follows the locale and may accept bytes above 0x7F; the second test keeps them
        // encoded.
        if (std::isalnum(c) && c < 0x80) {
            out += static_cast<char>(c);
        } else if (c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High half first: byte 0xC3 has the halves 12 and 3 and becomes %C3.
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::optional<std::string> Response::header(std::string_view name) const { return findHeader(headers, name); }

namespace {

// One request and its answer, no redirect followed: the body goes to `body` as it arrives.
Wire exchange(const std::string& method, const std::string& url, const Headers& requestHeaders,
              const std::string& requestBody, std::chrono::milliseconds timeout,
              std::optional<Clock::time_point> deadline, const BodyHandler& body, std::stop_token stop) {
    // Checked on each hop, so a stop that comes between two redirects opens no further connection.
    throwIfCancelled(stop);
    ensureGlobalInit();

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) throw TransferError(Failure::other, 0, "http: could not start a transfer");
    CURL* e = easy.get();

    const bool loopback = isLoopbackUrl(url);
    Exchange state;
    state.easy = e;
    state.onBody = &body;
    char errorText[CURL_ERROR_SIZE] = {};

    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto addHeader = [&headers](const std::string& line) {
        // Append returns the list's head, or null with the old list untouched. The old pointer is
        // therefore released only after success: on failure unique_ptr still frees it, and a reset
        // without release would free the list just grown.
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) throw TransferError(Failure::other, 0, "http: out of memory");
        headers.release();
        headers.reset(grown);
    };
    bool hasContentType = false;
    for (const auto& [name, value] : requestHeaders) {
        addHeader(name + ": " + value);
        if (iequals(name, "Content-Type")) hasContentType = true;
    }
    // To curl, a name with nothing after the colon means leaving out a header it would otherwise
    // add.
    addHeader("Expect:");  // no 100-continue round trip before an upload
    if (!hasContentType) addHeader("Content-Type:");  // no form-encoded guess for a bare POST

    // At least 1, because curl reads 0 as its own default connect time-out and the loop below
    // would count the transfer as late at once.
    const long timeoutMs = std::max<long>(1, static_cast<long>(timeout.count()));
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    // Backs up run's address check: for a host other than loopback curl itself refuses anything
    // but https.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, loopback ? "http,https" : "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are ours to follow, address checks included
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps curl from using signals for its time-outs, which would act on the whole process and
    // not just this thread.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    // Keeps a proxy set in the environment from being used for these hosts; to a proxy, localhost
    // would mean its own machine.
    if (loopback) curl_easy_setopt(e, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
    if (method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        // The size is given so that a body with NUL bytes goes out whole. curl does not copy the
        // body, so requestBody must stay unchanged until the transfer ends.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(requestBody.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, requestBody.data());
    } else {
        throw TransferError(Failure::other, 0, "http: unsupported method " + method);
    }

    CURLM* m = multi.get();
    curl_multi_add_handle(m, e);
    // Locals go in reverse order: the stop callback, this removal, the header list, then both
    // handles. curl wants an easy handle removed from its multi handle before either is cleaned
    // up, also when the loop below throws.
    struct Detach {
        CURLM* m;
        CURL* e;
        ~Detach() { curl_multi_remove_handle(m, e); }
    } detach{m, e};
    // Wakes the poll below the moment a stop is requested; destroyed before the handles.
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });

    const auto limit = std::chrono::milliseconds(timeoutMs);
    auto lastMove = Clock::now();
    // No real count is -1, so the first round counts as movement and the idle clock starts after
    // the first perform.
    curl_off_t moved = -1;
    // Each round does what can be done without blocking, notes whether bytes moved, checks both
    // time limits and then sleeps in poll.
    for (;;) {
        int running = 0;
        const CURLMcode mc = curl_multi_perform(m, &running);
        if (mc != CURLM_OK) throw TransferError(Failure::other, 0, std::string("http: ") + curl_multi_strerror(mc));
        throwIfCancelled(stop);

        curl_off_t up = 0;
        curl_off_t down = 0;
        curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &up);
        curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &down);
        // The time-out measures silence, not duration: a download may run for hours as long as
        // some byte moves within each limit.
        const curl_off_t now = up + down + state.wire.headerBytes;
        if (now != moved) {
            moved = now;
            lastMove = Clock::now();
        }
        // Stands before the time checks, so a transfer that finished in this round is not reported
        // as timed out.
        if (!running) break;

        const auto at = Clock::now();
        const auto idle = at - lastMove;
        const bool late = idle >= limit, over = deadline && at >= *deadline;
        if (late || over) {
            TransferError error(Failure::timedOut, 0,
                                late ? "http: no data moved within the time-out"
                                     : "http: the exchange took longer than its limit",
                                "Timeout was reached");
            // Bytes sent are left out: a large upload that got no reply stays false, while one
            // header line received makes it true.
            error.answering = down + state.wire.headerBytes > 0;
            throw error;
        }
        // Rounded up, so that 1.6 ms waits 2 and the next round finds the limit reached, not just
        // short of it.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - idle);
        if (deadline) left = std::min(left, std::chrono::ceil<std::chrono::milliseconds>(*deadline - at));
        // Sleeps for 1 ms to 1 s, less when a socket is ready or a stop wakes it. With 29800 ms of
        // idle time left it waits 1000; with a deadline 450 ms away, 450.
        curl_multi_poll(m, nullptr, 0, static_cast<int>(std::clamp<long long>(left.count(), 1, 1000)), nullptr);
    }

    // A good return from perform speaks only for the multi handle; the transfer's own outcome
    // arrives as a message.
    CURLcode result = CURLE_OK;
    int pending = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &pending)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
    }

    Wire wire = std::move(state.wire);
    // Read again because onBody does not run for an answer without a body, such as a 204.
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &wire.status);
    curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &wire.contentLength);
    // A write error counts as success only when the handler asked for the stop; the caller then
    // sees it in stoppedByReader.
    if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && wire.stoppedByReader)) return wire;
    long osErrno = 0;
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
    std::string what = std::string("http: ") + curl_easy_strerror(result);
    if (errorText[0]) what += std::string(" (") + errorText + ")";
    throw TransferError(failureOf(result), static_cast<int>(osErrno), what, curl_easy_strerror(result));
}

// The body's length as it reaches us: Content-Length, unless the body was re-encoded on the way
// (decompressing changes its length).
std::optional<std::uint64_t> announcedLength(const Wire& wire) {
    if (wire.contentLength < 0) return std::nullopt;
    const auto encoding = findHeader(wire.headers, "Content-Encoding");
    // A gzip answer announced as 1000 bytes may reach the handler as 5000, and download would take
    // the difference for a broken transfer.
    if (encoding && !iequals(*encoding, "identity")) return std::nullopt;
    return static_cast<std::uint64_t>(wire.contentLength);
}

// Other 3xx answers, such as 304, go to the caller as they are.
bool isRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A redirect this request follows: a redirect status with a Location, when redirects are asked for.
bool isFollowed(const Request& request, const Wire& wire) {
    // Gives the same verdict during the body and after the exchange, as the headers are complete
    // before the first chunk. With maxRedirects 0 the redirect itself is the final answer.
    return request.maxRedirects > 0 && isRedirectStatus(wire.status) && findHeader(wire.headers, "Location");
}

// Runs `request`, following its redirects: the body of a followed redirect is dropped, every other
// answer's body goes to `finalBody`.
Response run(const Request& request, const BodyHandler& finalBody, std::stop_token stop) {
    throwIfCancelled(stop);
    // A line break would let a value add header lines of its own. The length 3 is spelled out
    // because the literal would otherwise end at its NUL.
    for (const auto& [name, value] : request.headers)
        if ((name + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            throw std::invalid_argument("http: a header holds a line break or NUL");
    if (!isAllowedUrl(request.url))
        throw TransferError(Failure::refusedUrl, 0, "http: refused address (https, or http to loopback only)",
                            "the address is neither https nor plain http to this machine");

    // Working copies: redirects change them, while the limits are still read from the request.
    std::string method = request.method;
    std::string url = request.url;
    std::string requestBody = request.body;
    Headers headers = request.headers;
    Response response;
    const BodyHandler body = [&](const Wire& wire, std::string_view chunk) {
        // The body of a followed redirect is read to its end without reaching finalBody, so it
        // does not use up perform's cap.
        return isFollowed(request, wire) || finalBody(wire, chunk);
    };
    std::optional<Clock::time_point> deadline;
    // One deadline spans all hops, whereas request.timeout starts afresh on each.
    if (request.limit) deadline = Clock::now() + *request.limit;
    for (;;) {
        Wire wire = exchange(method, url, headers, requestBody, request.timeout, deadline, body, stop);
        if (!isFollowed(request, wire)) {
            response.status = wire.status;
            response.expectedLength = announcedLength(wire);
            response.headers = std::move(wire.headers);
            response.truncated = wire.stoppedByReader;
            return response;
        }
        // The list holds the redirects already followed: with a maximum of 3 the fourth one
        // throws.
        if (static_cast<int>(response.redirects.size()) >= request.maxRedirects)
            throw TransferError(Failure::tooManyRedirects, 0,
                                "http: more than " + std::to_string(request.maxRedirects) + " redirects",
                                "Number of redirects hit maximum amount");
        // isFollowed has made sure that Location is there. It is resolved against the current
        // hop's address, not the first one.
        const std::string next = resolveLocation(url, *findHeader(wire.headers, "Location"));
        if (next.empty() || !isAllowedUrl(next))
            throw TransferError(Failure::refusedUrl, 0,
                                "http: refused redirect address (https, or http to loopback only)",
                                "a redirect led to an address that is neither https nor plain http to this machine");
        // A credential meant for one origin never travels on to another, nor back after it.
        if (!sameOrigin(url, next))
            std::erase_if(headers, [](const auto& header) { return isCredentialHeader(header.first); });
        // These cases go on as a GET without a body, and so without its Content-Type; 307 and 308
        // repeat method and body unchanged.
        if (wire.status == 303 || ((wire.status == 301 || wire.status == 302) && method == "POST")) {
            method = "GET";
            requestBody.clear();
            std::erase_if(headers, [](const auto& header) { return iequals(header.first, "Content-Type"); });
        }
        // The headers are moved out only now, after Location was read from them.
        response.redirects.push_back({wire.status, std::move(wire.headers)});
        url = next;
    }
}

}  // namespace

Response perform(const Request& request, std::stop_token stop) {
    std::string collected;
    const BodyHandler keep = [&](const Wire&, std::string_view chunk) {
        // Cannot wrap, since collected never grows past the cap. With a cap of 1000 and 900 held,
        // a chunk of 300 adds 100 and stops the transfer as truncated; a chunk of exactly 100 fits
        // and does not.
        const std::size_t room = request.maxResponseBytes - collected.size();
        if (chunk.size() > room) {
            collected.append(chunk.substr(0, room));
            return false;
        }
        collected.append(chunk);
        return true;
    };
    Response response = run(request, keep, stop);
    response.body = std::move(collected);
    // Only download reports an expected length.
    response.expectedLength.reset();
    return response;
}

Response download(const Request& request, const ChunkSink& sink, const DownloadProgress& progress,
                  std::stop_token stop) {
    std::uint64_t received = 0;
    std::exception_ptr failure;
    const BodyHandler stream = [&](const Wire& wire, std::string_view chunk) {
        if (wire.status < 200 || wire.status >= 300) return true;  // an error page is read and dropped
        // An exception must not unwind through curl's C frames, so it is kept, the transfer is
        // stopped, and it is thrown again once run has returned.
        try {
            sink(chunk);
            // Counted after the sink returns, so progress reports only bytes it has taken.
            received += chunk.size();
            if (progress) progress(received, announcedLength(wire));
            return true;
        } catch (...) {
            failure = std::current_exception();
            return false;
        }
    };
    Response response = run(request, stream, stop);
    // Comes before the length check, which would otherwise report a sink's failure as a lost
    // connection.
    if (failure) std::rethrow_exception(failure);
    response.received = received;
    response.truncated = false;
    // Only for 2xx: an error page of 300 bytes is dropped with received still 0, and would look
    // cut short.
    if (response.status >= 200 && response.status < 300 && response.expectedLength &&
        received != *response.expectedLength)
        throw TransferError(Failure::connectionLost, 0, "http: the answer ended before its announced length",
                            "Transferred a partial file");
    return response;
}

}  // namespace http
