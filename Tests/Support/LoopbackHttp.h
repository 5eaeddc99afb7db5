#pragma once
// The tests' one HTTP/1.1 server on 127.0.0.1 (ephemeral port). It records each request byte for byte
// and answers from a script or from a handler that looks at the request, and it can misbehave the ways
// real servers do: answer late, trickle the answer, read the upload slowly, hang, close the connection
// at once, or cut the answer short. One request per connection ("Connection: close").

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

class LoopbackHttp {
public:
    struct Request {
        std::string method;
        std::string target;  // path and query, as sent
        std::string path;
        std::string query;   // after "?", still encoded; empty without one
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;

        // The first header of that name (names compare case-insensitively).
        std::optional<std::string> header(std::string_view name) const;
        // The query item of that name, percent-decoded ("+" stays "+").
        std::optional<std::string> queryItem(std::string_view name) const;
        std::vector<std::string> queryNames() const;
        // The path, percent-decoded.
        std::string decodedPath() const;
    };

    struct Reply {
        enum class Kind {
            answer,       // read the request, then answer
            hang,         // read the request, then say nothing until the server is destroyed
            closeAtOnce,  // close the connection before reading anything
        };
        Kind kind = Kind::answer;
        int status = 200;
        std::string body;
        std::string contentType = "application/json";
        std::vector<std::pair<std::string, std::string>> headers;  // further answer headers
        std::chrono::milliseconds delay{0};  // before the answer starts
        // When set, the body goes out in `dripPieces` pieces with this pause before each one.
        std::chrono::milliseconds dripGap{0};
        int dripPieces = 1;
        // When set, the upload is read at most `readChunk` bytes per `readGap`.
        std::chrono::milliseconds readGap{0};
        std::size_t readChunk = 16 * 1024;
        // When set, only this many body bytes go out (the full length announced), then the connection closes.
        std::optional<std::size_t> cutAfter;
        // Sends the body in chunked transfer coding (no Content-Length), one chunk per drip piece; with
        // cutAfter the closing chunk never goes out.
        bool chunked = false;
    };
    using Handler = std::function<Reply(const Request&)>;

    static Reply json(int status, std::string body);
    static Reply hang();
    static Reply closeAtOnce();

    LoopbackHttp();
    ~LoopbackHttp();
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    // "http://127.0.0.1:<port>".
    std::string base() const;
    int port() const { return port_; }

    // Each new connection takes the front reply; the last one stays for every later connection.
    void script(std::vector<Reply> replies);
    // From now on every request is answered by `handler`, on the connection's own thread, once the
    // request is read in full (the reading options of a reply do not apply).
    void handle(Handler handler);

    // The requests read in full, in arrival order.
    std::vector<Request> requests() const;
    std::size_t connections() const { return connections_.load(); }
    // Body bytes read so far of the request in progress (or the last one).
    std::size_t bodyBytesRead() const { return bodyBytes_.load(); }

    // A loopback port on which nothing listens: connecting is refused.
    static int refusedPort();

private:
    void acceptLoop();
    void serve(int fd, std::optional<Reply> scripted, Handler handler);
    bool waitReadable(int fd, std::chrono::milliseconds limit) const;
    bool pause(std::chrono::milliseconds d) const;  // false when the server is stopping

    int listenFd_ = -1;
    int stopFd_ = -1;  // eventfd, readable once the server stops
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::size_t> bodyBytes_{0};
    mutable std::mutex mutex_;
    std::deque<Reply> script_;
    Handler handler_;
    std::vector<Request> requests_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};
