/*
 * Runs a small HTTP server on threads inside the test process. One acceptor thread takes
 * connections and gives each its own worker thread, which reads a single request, records it,
 * sends the reply and closes the socket. A scripted reply is picked when the connection is
 * accepted, a handler's only once the request has been read. mutex_ guards the script, the
 * handler, the recorded requests and the list of workers, while the counters and the stop flag are
 * atomic. stopFd_ is written once and never read back, so it stays readable and ends every poll on
 * it, which lets the destructor join the threads.
 */
#include "Support/LoopbackHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace {

constexpr auto kLongestWait = std::chrono::seconds(10);  // no wait in a test is unbounded

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// A '%' without two hex digits after it is kept as it stands: "%41b" gives "Ab", "100%" stays
// "100%".
std::string percentDecode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Returns a socket that is bound but not yet listening, and that the caller must close. Binding to
// port 0 lets the kernel pick a free port, which getsockname then reads back into `port`.
int listenOnLoopback(int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("loopback server: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        throw std::runtime_error("loopback server: bind failed");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// send may take only part of the data, so it loops until nothing is left. MSG_NOSIGNAL turns a
// client that has gone away into a false return; without it SIGPIPE would end the test process.
bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::optional<std::string> LoopbackHttp::Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    return std::nullopt;
}

std::string LoopbackHttp::Request::decodedPath() const { return percentDecode(path); }

// Names come in the order sent, duplicates included; an item without '=' counts as a name, so
// "a=1&b" gives "a" and "b".
std::vector<std::string> LoopbackHttp::Request::queryNames() const {
    std::vector<std::string> names;
    std::string_view rest = query;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view item = rest.substr(0, amp);
        names.push_back(percentDecode(item.substr(0, item.find('='))));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return names;
}

// Splits at '&' and '=' before decoding, so an encoded "%26" inside a value does not end it. The
// first match wins; an item without '=' gives an empty string, which differs from nullopt for an
// absent name.
std::optional<std::string> LoopbackHttp::Request::queryItem(std::string_view name) const {
    std::string_view rest = query;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view item = rest.substr(0, amp);
        const auto eq = item.find('=');
        if (percentDecode(item.substr(0, eq)) == name)
            return eq == std::string_view::npos ? std::string() : percentDecode(item.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

LoopbackHttp::Reply LoopbackHttp::json(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

LoopbackHttp::Reply LoopbackHttp::hang() {
    Reply r;
    r.kind = Reply::Kind::hang;
    return r;
}

LoopbackHttp::Reply LoopbackHttp::closeAtOnce() {
    Reply r;
    r.kind = Reply::Kind::closeAtOnce;
    return r;
}

LoopbackHttp::LoopbackHttp() {
    listenFd_ = listenOnLoopback(port_);
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0 || listen(listenFd_, 16) != 0) throw std::runtime_error("loopback server: listen failed");
    // The script is never left empty, because acceptLoop takes its front without checking.
    script_.push_back(json(200, "{}"));
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters: the acceptor is joined first so that no worker can be added afterwards, and
// the descriptors are closed last because workers still poll stopFd_. The workers are joined
// without the lock, since serve takes mutex_ to record its request.
LoopbackHttp::~LoopbackHttp() {
    stopping_ = true;
    const uint64_t one = 1;
    (void)!write(stopFd_, &one, sizeof one);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    close(listenFd_);
    close(stopFd_);
}

std::string LoopbackHttp::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackHttp::script(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    script_.assign(replies.begin(), replies.end());
    if (script_.empty()) script_.push_back(json(200, "{}"));
}

void LoopbackHttp::handle(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<LoopbackHttp::Request> LoopbackHttp::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

int LoopbackHttp::refusedPort() {
    int port = 0;
    close(listenOnLoopback(port));  // bound, never listened on, then released
    return port;
}

// False on timeout, on a failed poll and when the server is stopping, even if `fd` has data too. A
// hang-up or error counts as readable, so that the following recv reports it.
bool LoopbackHttp::waitReadable(int fd, std::chrono::milliseconds limit) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    const int n = poll(fds, 2, static_cast<int>(limit.count()));
    return n > 0 && !(fds[1].revents & POLLIN) && (fds[0].revents & (POLLIN | POLLHUP | POLLERR));
}

bool LoopbackHttp::pause(std::chrono::milliseconds d) const {
    if (d.count() <= 0) return !stopping_;
    pollfd fds[1] = {{stopFd_, POLLIN, 0}};
    return poll(fds, 1, static_cast<int>(d.count())) == 0;
}

void LoopbackHttp::acceptLoop() {
    while (!stopping_) {
        // A timeout is no failure here: the loop just checks stopping_ again.
        if (!waitReadable(listenFd_, kLongestWait)) continue;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Bounds a blocking send to a client that stops reading; the polls cover only reads and
        // pauses.
        const timeval sendLimit{static_cast<time_t>(kLongestWait.count()), 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
        ++connections_;
        std::lock_guard lock(mutex_);
        std::optional<Reply> reply;
        if (!handler_) {
            reply = script_.front();
            // With replies A and B, the first connection gets A, the second and all later ones B.
            if (script_.size() > 1) script_.pop_front();
        }
        // The worker gets its own copies of the reply and handler, so a later script() or handle()
        // does not change a connection already accepted.
        workers_.emplace_back([this, fd, reply, handler = handler_] {
            serve(fd, reply, handler);
            close(fd);
        });
    }
}

void LoopbackHttp::serve(int fd, std::optional<Reply> scripted, Handler handler) {
    if (scripted && scripted->kind == Reply::Kind::closeAtOnce) return;
    // A handler's reply is not known until the request is read, so the default reading options
    // apply to it.
    const Reply reading = scripted.value_or(Reply{});

    std::string data;
    char buf[64 * 1024];
    std::size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > 64 * 1024 || !waitReadable(fd, kLongestWait)) return;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        data.append(buf, static_cast<std::size_t>(n));
    }

    Request request;
    std::string_view head(data.data(), headEnd);
    const auto firstEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, firstEnd);
    // The target lies between the first and the last space of the request line.
    const auto sp1 = requestLine.find(' ');
    const auto sp2 = requestLine.rfind(' ');
    request.method = requestLine.substr(0, sp1);
    request.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto q = request.target.find('?');
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    std::size_t contentLength = 0;
    for (std::string_view rest = firstEnd == std::string_view::npos ? "" : head.substr(firstEnd + 2); !rest.empty();) {
        const auto end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            request.headers.emplace_back(line.substr(0, colon), value);
            if (iequals(line.substr(0, colon), "Content-Length")) contentLength = std::stoull(std::string(value));
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 2);
    }

    // The reads for the head may already have brought in the start of the body.
    request.body = data.substr(headEnd + 4);
    bodyBytes_ = request.body.size();
    while (request.body.size() < contentLength) {
        if (!waitReadable(fd, kLongestWait)) return;
        // Never asks for more than is missing. With a readGap, a 40000-byte body and the default
        // chunk take at least three reads: 16384, 16384 and 7232 bytes.
        const std::size_t want = std::min(contentLength - request.body.size(),
                                          reading.readGap.count() > 0 ? std::min(reading.readChunk, sizeof buf) : sizeof buf);
        const ssize_t n = recv(fd, buf, want, 0);
        if (n <= 0) return;
        request.body.append(buf, static_cast<std::size_t>(n));
        bodyBytes_ = request.body.size();
        if (!pause(reading.readGap)) return;
    }
    {
        std::lock_guard lock(mutex_);
        // Recorded before the reply goes out, so a test that has its answer finds the request in
        // requests().
        requests_.push_back(request);
    }
    // Called without mutex_ held, so a handler may itself call requests() or script().
    const Reply reply = scripted ? *scripted : handler(request);
    if (reply.kind == Reply::Kind::closeAtOnce) return;

    if (reply.kind == Reply::Kind::hang) {
        // Ends when the server stops or after kLongestWait, whichever comes first.
        pause(kLongestWait);
        return;
    }
    if (!pause(reply.delay)) return;
    std::string answer = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
    if (!reply.contentType.empty()) answer += "Content-Type: " + reply.contentType + "\r\n";
    for (const auto& [name, value] : reply.headers) answer += name + ": " + value + "\r\n";
    if (reply.chunked) answer += "Transfer-Encoding: chunked\r\n";
    else answer += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    answer += "Connection: close\r\n\r\n";
    if (!sendAll(fd, answer)) return;
    const std::string_view body = std::string_view(reply.body).substr(0, reply.cutAfter.value_or(reply.body.size()));
    const int pieces = std::max(1, reply.dripPieces);
    // Rounds up, so the pieces never exceed dripPieces but may be fewer: 10 bytes in 3 pieces go
    // out as 4, 4 and 2, while 2 bytes in 5 pieces go out as two single bytes.
    const std::size_t step = std::max<std::size_t>(1, (body.size() + pieces - 1) / pieces);
    for (std::size_t at = 0; at < body.size(); at += step) {
        if (reply.dripGap.count() > 0 && !pause(reply.dripGap)) return;
        const std::string_view piece = body.substr(at, step);
        if (reply.chunked) {
            char size[32];
            // Chunk sizes are written in hex: a 20-byte piece is announced as "14".
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            if (!sendAll(fd, size) || !sendAll(fd, piece) || !sendAll(fd, "\r\n")) return;
        } else if (!sendAll(fd, piece)) {
            return;
        }
    }
    // The zero-length chunk marks the end of the body; leaving it out after a cut lets the client
    // see that the answer is incomplete.
    if (reply.chunked && !reply.cutAfter) sendAll(fd, "0\r\n\r\n");
}
