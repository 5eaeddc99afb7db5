#include "Platform/Http/Http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "Base/Cancellation.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

void ensureGlobalInit() {
    // curl_global_init is thread-safe in this libcurl; main may also have called it already.
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)init;
}

struct Url {
    bool valid = false;
    std::string scheme;
    std::string host;
};

Url parseUrl(std::string_view text) {
    Url url;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK)
        return url;
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        url.valid = true;
        url.scheme = scheme;
        url.host = host;
        std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::transform(url.host.begin(), url.host.end(), url.host.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    curl_free(scheme);
    curl_free(host);
    return url;
}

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
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

struct Sink {
    std::string body;
    std::size_t cap = 0;
    bool truncated = false;
    curl_off_t headerBytes = 0;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    const size_t room = sink->cap - sink->body.size();
    if (n > room) {
        sink->body.append(data, room);
        sink->truncated = true;
        return 0;  // stops the transfer with CURLE_WRITE_ERROR
    }
    sink->body.append(data, n);
    return n;
}

size_t onHeader(char*, size_t size, size_t count, void* user) {
    static_cast<Sink*>(user)->headerBytes += static_cast<curl_off_t>(size * count);
    return size * count;
}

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
    default:
        return Failure::other;
    }
}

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

bool isLoopbackUrl(std::string_view url) {
    const Url parsed = parseUrl(url);
    return parsed.valid && (parsed.scheme == "http" || parsed.scheme == "https") && isLoopbackHost(parsed.host);
}

bool isAllowedUrl(std::string_view url) {
    const Url parsed = parseUrl(url);
    if (!parsed.valid || parsed.host.empty()) return false;
    return parsed.scheme == "https" || (parsed.scheme == "http" && isLoopbackHost(parsed.host));
}

std::string percentEncode(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (std::isalnum(c) && c < 0x80) {
            out += static_cast<char>(c);
        } else if (c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

Response perform(const Request& request, std::stop_token stop) {
    throwIfCancelled(stop);
    if (!isAllowedUrl(request.url))
        throw TransferError(Failure::refusedUrl, 0, "http: refused address (https, or http to loopback only)");
    ensureGlobalInit();

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) throw TransferError(Failure::other, 0, "http: could not start a transfer");
    CURL* e = easy.get();

    const bool loopback = isLoopbackUrl(request.url);
    Sink sink;
    sink.cap = request.maxResponseBytes;
    char errorText[CURL_ERROR_SIZE] = {};

    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto addHeader = [&headers](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) throw TransferError(Failure::other, 0, "http: out of memory");
        headers.release();
        headers.reset(grown);
    };
    bool hasContentType = false;
    for (const auto& [name, value] : request.headers) {
        if ((name + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            throw std::invalid_argument("http: a header holds a line break or NUL");
        addHeader(name + ": " + value);
        if (iequals(name, "Content-Type")) hasContentType = true;
    }
    addHeader("Expect:");  // no 100-continue round trip before an upload
    if (!hasContentType) addHeader("Content-Type:");  // no form-encoded guess for a bare POST

    const long timeoutMs = std::max<long>(1, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, loopback ? "http,https" : "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    if (loopback) curl_easy_setopt(e, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
    if (request.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    } else {
        throw TransferError(Failure::other, 0, "http: unsupported method " + request.method);
    }

    CURLM* m = multi.get();
    curl_multi_add_handle(m, e);
    struct Detach {
        CURLM* m;
        CURL* e;
        ~Detach() { curl_multi_remove_handle(m, e); }
    } detach{m, e};
    // Wakes the poll below the moment a stop is requested; destroyed before the handles.
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });

    const auto timeout = std::chrono::milliseconds(timeoutMs);
    auto lastMove = Clock::now();
    curl_off_t moved = -1;
    for (;;) {
        int running = 0;
        const CURLMcode mc = curl_multi_perform(m, &running);
        if (mc != CURLM_OK) throw TransferError(Failure::other, 0, std::string("http: ") + curl_multi_strerror(mc));
        throwIfCancelled(stop);

        curl_off_t up = 0;
        curl_off_t down = 0;
        curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &up);
        curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &down);
        const curl_off_t now = up + down + sink.headerBytes;
        if (now != moved) {
            moved = now;
            lastMove = Clock::now();
        }
        if (!running) break;

        const auto idle = Clock::now() - lastMove;
        if (idle >= timeout) throw TransferError(Failure::timedOut, 0, "http: no data moved within the time-out");
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(timeout - idle);
        curl_multi_poll(m, nullptr, 0, static_cast<int>(std::min<long long>(left.count(), 1000)), nullptr);
    }

    CURLcode result = CURLE_OK;
    int pending = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &pending)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
    }

    Response response;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
    if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && sink.truncated)) {
        response.body = std::move(sink.body);
        response.truncated = sink.truncated;
        return response;
    }
    long osErrno = 0;
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
    std::string what = std::string("http: ") + curl_easy_strerror(result);
    if (errorText[0]) what += std::string(" (") + errorText + ")";
    throw TransferError(failureOf(result), static_cast<int>(osErrno), what);
}

}  // namespace http
