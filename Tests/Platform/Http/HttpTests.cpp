/*
 * Runs the HTTP client against a loopback server inside the test process, so that a test can check
 * both what the client returns and what arrived at the other end. A test scripts replies or
 * installs a handler, sends a request whole or through a streaming sink, and then reads the
 * server's record of requests and connections. Failed transfers surface as a TransferError with a
 * kind, stopped ones as a CancellationError. The cancellation tests run the transfer on a second
 * thread and wait for bytes to move before they stop it, so that the stop lands in mid-transfer.
 */
#include "Platform/Http/Http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>
#include <future>
#include <thread>

#include "Base/Cancellation.h"
#include "Support/HangBound.h"
#include "Support/LoopbackHttp.h"

using namespace std::chrono_literals;

namespace {

// The method is left at the request's default, which the first test sees arrive as POST. The
// timeout bounds idle time, not the whole exchange.
http::Request post(const LoopbackHttp& server, std::string path, std::string body = {}) {
    http::Request r;
    r.url = server.base() + path;
    r.body = std::move(body);
    r.timeout = 5s;
    return r;
}

}  // namespace

TEST(Http, SendsMethodPathHeadersAndBodyExactly) {
    LoopbackHttp server;
    // The length is given because the literal contains a zero byte: without it the string would
    // end after the "a". The nine bytes also cover a line break, dashes like those of a multipart
    // boundary, and a byte that is not valid UTF-8.
    std::string body("a\0b\r\n--x\xff", 9);
    auto request = post(server, "/v1/x?a=1", body);
    request.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "audio/mp4"}};
    const auto response = http::perform(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{}");

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/x?a=1");
    EXPECT_EQ(seen[0].body, body);
    // Looked up in another case than it was sent in, since HTTP header names are case-insensitive.
    EXPECT_EQ(seen[0].header("authorization"), "Bearer k");
    EXPECT_EQ(seen[0].header("Content-Type"), "audio/mp4");
    EXPECT_EQ(seen[0].header("Content-Length"), "9");
    // With an Expect header a client may hold back the body until the server sends an interim 100
    // answer.
    EXPECT_FALSE(seen[0].header("Expect"));
}

TEST(Http, BarePostHasNoContentTypeAndZeroLength) {
    LoopbackHttp server;
    http::perform(post(server, "/check"));
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Content-Length"), "0");
    // The header must be absent, not empty: HTTP libraries may add a form type of their own to a
    // POST that names none.
    EXPECT_FALSE(seen[0].header("Content-Type"));
    EXPECT_EQ(seen[0].body, "");
}

TEST(Http, GetSendsNoBody) {
    LoopbackHttp server;
    server.script({LoopbackHttp::json(200, "[\"listing\"]")});
    http::Request request;
    request.method = "GET";
    request.url = server.base() + "/api/models/x?revision=main";
    EXPECT_EQ(http::perform(request).body, "[\"listing\"]");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/api/models/x?revision=main");
    // Unlike the bare POST above, which states a length of 0, a GET states none.
    EXPECT_FALSE(seen[0].header("Content-Length"));
    EXPECT_EQ(seen[0].body, "");
}

TEST(Http, ReturnsEveryStatusAndFollowsNoRedirect) {
    LoopbackHttp server;
    for (int status : {200, 204, 302, 401, 503}) {
        // HTTP allows no body with a 204, so that reply is scripted empty.
        auto reply = LoopbackHttp::json(status, status == 204 ? "" : "{\"s\":" + std::to_string(status) + "}");
        // Each reply carries a Location, so the 302 offers a real target, and the other statuses
        // show that the header alone causes no redirect.
        reply.headers = {{"Location", server.base() + "/elsewhere"}};
        server.script({reply});
        const auto response = http::perform(post(server, "/"));
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(response.body, reply.body);
    }
    EXPECT_EQ(server.connections(), 5u);  // the 302 led nowhere else
}

TEST(Http, ReadsAtMostTheCap) {
    LoopbackHttp server;
    server.script({LoopbackHttp::json(200, std::string(5000, 'x'))});
    auto request = post(server, "/");
    // Reaching the cap is not an error: the call returns the status and the first 100 bytes with
    // truncated set.
    request.maxResponseBytes = 100;
    auto response = http::perform(request);
    EXPECT_TRUE(response.truncated);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, std::string(100, 'x'));

    // A body of exactly the cap is complete, which pins the boundary. The single scripted reply
    // answers this second request too.
    request.maxResponseBytes = 5000;
    response = http::perform(request);
    EXPECT_FALSE(response.truncated);
    EXPECT_EQ(response.body.size(), 5000u);
}

TEST(Http, TimeOutCountsIdleTimeNotTheWholeTransfer) {
    LoopbackHttp server;
    auto drip = LoopbackHttp::json(200, "0123456789");
    drip.dripPieces = 5;
    drip.dripGap = 300ms;  // 1.5 s in all, never 1 s without a byte
    server.script({drip});
    auto request = post(server, "/");
    // Longer than each 300 ms gap but shorter than the 1.5 s total, so a timeout counted over the
    // whole transfer would fail here.
    request.timeout = 1s;
    EXPECT_EQ(http::perform(request).body, "0123456789");
}

// A server trickling its answer, a piece a fifth of a second, never idle for long: the limit ends the
// exchange all the same, fetched whole or streamed; and a redirect on the way counts towards it (each of
// the two answers takes 0.6 s, together more than the limit).
TEST(Http, TheLimitBoundsTheWholeExchangeHoweverSteadilyBytesMove) {
    LoopbackHttp server;
    server.handle([](const LoopbackHttp::Request& r) {
        if (r.path == "/moved") {
            auto moved = LoopbackHttp::json(307, "");
            moved.headers = {{"Location", "/short"}};
            moved.delay = 600ms;
            return moved;
        }
        auto trickle = LoopbackHttp::json(200, std::string(20, 'x'));
        // Three pieces make the short answer 0.6 s long, so alone it fits the 1 s limit; only
        // together with the 0.6 s delay of /moved does it pass it. Twenty pieces take 4 s and
        // exceed the limit without a redirect.
        trickle.dripPieces = r.path == "/short" ? 3 : 20;
        trickle.dripGap = 200ms;  // 0.6 s or 4 s in all
        return trickle;
    });
    for (const char* path : {"/", "/moved"}) {
        for (const bool streamed : {false, true}) {
            SCOPED_TRACE(std::string(path) + (streamed ? ", streamed" : ""));
            auto request = post(server, path, "payload");
            // The idle timeout is set far out so that it cannot be what ends the exchange; the 1 s
            // limit below must.
            request.timeout = testwait::kHangBound;
            request.maxRedirects = 1;
            request.limit = 1s;
            try {
                if (streamed) http::download(request, [](std::string_view) {});
                else http::perform(request);
                // Records the failure without returning, so the remaining paths and modes still
                // run.
                ADD_FAILURE() << "the whole answer came through";
            } catch (const http::TransferError& e) {
                EXPECT_EQ(e.failure, http::Failure::timedOut) << e.what();
                EXPECT_TRUE(e.answering) << "the server had begun its answer";
            }
        }
    }
    // Within its limit the same answer comes whole.
    auto request = post(server, "/moved", "payload");
    request.maxRedirects = 1;
    request.limit = testwait::kHangBound;
    EXPECT_EQ(http::perform(request).body, std::string(20, 'x'));
}

struct FailureCase {
    const char* name;
    LoopbackHttp::Reply reply;
    http::Failure failure;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name; otherwise
// it would dump the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class HttpFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(HttpFailure, EndsWithItsKind) {
    LoopbackHttp server;
    server.script({GetParam().reply});
    auto request = post(server, "/", "payload");
    // Well under the 1.5 s that late() waits, so a correct answer that comes too late still counts
    // as timed out.
    request.timeout = 300ms;
    try {
        http::perform(request);
        FAIL() << "no failure";
    } catch (const http::TransferError& e) {
        EXPECT_EQ(e.failure, GetParam().failure) << e.what();
        EXPECT_FALSE(e.answering) << "nothing of an answer came";
    }
}

// The reply itself is a normal 200; only its delay makes it a failure case.
LoopbackHttp::Reply late() {
    auto r = LoopbackHttp::json(200, "{}");
    r.delay = 1500ms;
    return r;
}

// The case names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores, so they are written without spaces.
INSTANTIATE_TEST_SUITE_P(Servers, HttpFailure,
                         testing::Values(FailureCase{"hangs", LoopbackHttp::hang(), http::Failure::timedOut},
                                         FailureCase{"answersTooLate", late(), http::Failure::timedOut},
                                         FailureCase{"closesAtOnce", LoopbackHttp::closeAtOnce(),
                                                     http::Failure::connectionLost}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Http, RefusedPortIsCannotConnect) {
    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(LoopbackHttp::refusedPort()) + "/";
    try {
        http::perform(request);
        FAIL() << "no failure";
    } catch (const http::TransferError& e) {
        EXPECT_EQ(e.failure, http::Failure::cannotConnect);
        // The system's own error code must come along with the general kind of failure.
        EXPECT_EQ(e.osErrno, ECONNREFUSED);
    }
}

TEST(Http, CancellationStopsAnUploadMidWay) {
    LoopbackHttp server;
    auto slowReader = LoopbackHttp::json(200, "{}");
    slowReader.readGap = 20ms;  // about 800 KB/s: a 16 MB upload would take 20 s
    server.script({slowReader});
    auto request = post(server, "/upload", std::string(16u << 20, 'a'));
    request.timeout = 10s;

    std::stop_source stop;
    // std::async keeps what the task throws until get() rethrows it. Its future also blocks on
    // destruction, and being declared after the request and the stop source it is destroyed before
    // them, so an early return cannot leave the task with dangling references.
    auto done = std::async(std::launch::async, [&] { http::perform(request, stop.get_token()); });
    const auto until = std::chrono::steady_clock::now() + testwait::kHangBound;
    while (server.bodyBytesRead() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    // Shows that the upload was under way; a stop before the first byte would test something else.
    ASSERT_GT(server.bodyBytesRead(), 0u);
    stop.request_stop();
    // Two seconds is far below both the 20 s upload and the 10 s timeout, so only the stop can
    // explain an end this soon.
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
    EXPECT_THROW(done.get(), CancellationError);
    // The server must not have read the whole body, or the stop would have come after the upload.
    EXPECT_LT(server.bodyBytesRead(), request.body.size());
}

TEST(Http, AStopRequestedBeforehandSendsNothing) {
    LoopbackHttp server;
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(http::perform(post(server, "/"), stop.get_token()), CancellationError);
    // No connection at all means the token is looked at before the client reaches for the network.
    EXPECT_EQ(server.connections(), 0u);
}

TEST(Http, RefusesPlainHttpBeyondLoopbackAndBrokenHeaders) {
    http::Request request;
    request.url = "http://example.com/v1/check";
    try {
        http::perform(request);
        FAIL() << "no failure";
    } catch (const http::TransferError& e) {
        EXPECT_EQ(e.failure, http::Failure::refusedUrl);
    }

    LoopbackHttp server;
    auto injected = post(server, "/");
    // A line break inside a value would end the header and start a second one chosen by the value.
    // That is a caller's mistake, so it is reported as invalid_argument and not as a transfer
    // failure, and no connection is made.
    injected.headers = {{"Authorization", "Bearer k\r\nX-Evil: 1"}};
    EXPECT_THROW(http::perform(injected), std::invalid_argument);
    EXPECT_EQ(server.connections(), 0u);
}

TEST(Http, UrlPolicy) {
    struct Case {
        const char* url;
        bool loopback;
        bool allowed;
    };
    for (const Case& c : {
             Case{"https://api.example.com", false, true},
             Case{"HTTPS://api.example.com/v1", false, true},
             Case{"http://api.example.com", false, false},
             Case{"http://127.0.0.1:8080", true, true},
             Case{"http://127.200.3.4", true, true},
             Case{"http://localhost:1", true, true},
             Case{"http://[::1]:9/x", true, true},
             Case{"http://128.0.0.1", false, false},
             Case{"http://127.0.0.1.example.com", false, false},
             Case{"http://localhost.example.com", false, false},
             Case{"ftp://127.0.0.1", false, false},
             Case{"not a url", false, false},
             Case{"", false, false},
         }) {
        EXPECT_EQ(http::isLoopbackUrl(c.url), c.loopback) << c.url;
        EXPECT_EQ(http::isAllowedUrl(c.url), c.allowed) << c.url;
    }
}

TEST(Http, PercentEncodingLeavesOnlyUnreservedBytes) {
    // The slash is encoded too, so a whole path must not be passed through in one go. The ä shows
    // that bytes are encoded, not characters: its two UTF-8 bytes become %C3%A4.
    EXPECT_EQ(http::percentEncode("C++, Quist & co/ä=~._-"), "C%2B%2B%2C%20Quist%20%26%20co%2F%C3%A4%3D~._-");
    EXPECT_EQ(http::percentEncode(""), "");
}

namespace {

http::Request get(std::string url) {
    http::Request r;
    r.method = "GET";
    r.url = std::move(url);
    r.timeout = 5s;
    return r;
}

std::string pattern(std::size_t size) {
    std::string body(size, '\0');
    // The i / 251 term shifts the 26-letter cycle by one more step every 251 bytes: index 250
    // gives "i" and 251 gives "q", 8 letters on where the usual step is 7. Lost or swapped pieces
    // are thus less likely to go unseen than with a plain repeat.
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return body;
}

// Only chunks may be read while a download runs on another thread. The body and the progress list
// are unsynchronised and must wait until it has ended.
struct Received {
    std::string body;
    std::atomic<std::size_t> chunks{0};  // read by a test while the download runs
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
};

// Both callbacks write through a reference, so the target must outlive the call. A chunk is
// counted after it has been appended, so a count above zero means that bytes were delivered.
http::Response downloadInto(Received& into, const http::Request& request, std::stop_token stop = {}) {
    return http::download(
        request,
        [&](std::string_view chunk) {
            into.body.append(chunk);
            ++into.chunks;
        },
        [&](std::uint64_t received, std::optional<std::uint64_t> expected) {
            into.progress.emplace_back(received, expected);
        },
        stop);
}

}  // namespace

TEST(HttpDownload, StreamsABodyArrivingInPiecesWithProgress) {
    const std::string body = pattern(200'000);
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
        LoopbackHttp server;
        auto reply = LoopbackHttp::json(200, body);
        reply.chunked = chunked;
        // Four pieces of 50,000 bytes with pauses between them, so a client that gathered the
        // whole body first would show up as too few sink calls.
        reply.dripPieces = 4;
        reply.dripGap = 50ms;
        server.script({reply});

        Received got;
        const auto response = downloadInto(got, get(server.base() + "/file.bin"));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(got.body, body);
        // A streamed body goes to the sink alone; the response keeps only the byte counts, status
        // and headers.
        EXPECT_TRUE(response.body.empty());
        EXPECT_EQ(response.received, body.size());
        EXPECT_GE(got.chunks.load(), 4u) << "each piece reaches the sink as it arrives";
        // Progress is reported once for each sink call, and the index loop below relies on the
        // list being complete.
        ASSERT_EQ(got.progress.size(), got.chunks.load());
        // Chunked transfer coding announces no total, so progress has no expected length then.
        const std::optional<std::uint64_t> expected =
            chunked ? std::nullopt : std::optional<std::uint64_t>(body.size());
        EXPECT_EQ(response.expectedLength, expected);
        for (std::size_t i = 0; i < got.progress.size(); ++i) {
            EXPECT_EQ(got.progress[i].second, expected);
            if (i > 0) {
                // Strictly greater: the count is a running total, and no report may repeat the one
                // before.
                EXPECT_GT(got.progress[i].first, got.progress[i - 1].first);
            }
        }
        EXPECT_EQ(got.progress.back().first, body.size());
        EXPECT_EQ(response.header("content-type"), "application/json");
    }
}

TEST(HttpDownload, AnErrorAnswerReachesNoSink) {
    LoopbackHttp server;
    server.script({LoopbackHttp::json(404, R"({"error":"Entry not found"})")});
    Received got;
    const auto response = downloadInto(got, get(server.base() + "/missing"));
    EXPECT_EQ(response.status, 404);
    // The sink stands for the wanted file, so the body of an error answer must not be written into
    // it.
    EXPECT_EQ(got.chunks.load(), 0u);
    EXPECT_TRUE(got.progress.empty());
    EXPECT_EQ(response.received, 0u);
}

TEST(HttpDownload, ABodyEndingBeforeItsLengthIsAFailure) {
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
        LoopbackHttp server;
        auto reply = LoopbackHttp::json(200, pattern(100'000));
        reply.chunked = chunked;
        reply.dripPieces = 4;
        // The server stops after 60,000 of 100,000 bytes. With a Content-Length the shortfall
        // shows in the count; with chunked coding the closing zero-length chunk is missing.
        reply.cutAfter = 60'000;
        server.script({reply});
        Received got;
        try {
            downloadInto(got, get(server.base() + "/file.bin"));
            FAIL() << "a short body counted as complete";
        } catch (const http::TransferError& e) {
            EXPECT_EQ(e.failure, http::Failure::connectionLost) << e.what();
        }
        // Not an equality, because bytes sent just before the connection broke may never reach the
        // sink.
        EXPECT_LE(got.body.size(), 60'000u);
    }
}

TEST(HttpDownload, CancellationAndASinkFailureStopMidBody) {
    LoopbackHttp server;
    auto slow = LoopbackHttp::json(200, pattern(100'000));
    slow.dripPieces = 20;
    slow.dripGap = 100ms;  // 2 s in all
    server.script({slow});

    std::stop_source stop;
    Received got;
    auto request = get(server.base() + "/file.bin");
    auto cancelled = std::async(std::launch::async, [&] { downloadInto(got, request, stop.get_token()); });
    // Stopped once part of the body has reached the sink.
    const auto until = std::chrono::steady_clock::now() + testwait::kHangBound;
    while (got.chunks == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    stop.request_stop();
    // The wait ends soon after the first piece, so most of the 2 s body is still to come when the
    // stop is requested.
    ASSERT_EQ(cancelled.wait_for(2s), std::future_status::ready);
    EXPECT_THROW(cancelled.get(), CancellationError);
    EXPECT_GT(got.body.size(), 0u);
    EXPECT_LT(got.body.size(), 100'000u);

    // A type of the test's own proves that the sink's exception reaches the caller as thrown, not
    // turned into a TransferError.
    struct DiskFull : std::runtime_error {
        DiskFull() : std::runtime_error("disk full") {}
    };
    std::size_t calls = 0;
    EXPECT_THROW(http::download(request,
                                [&](std::string_view) {
                                    // Fails on the second piece of twenty, so there is plenty left
                                    // that could wrongly be delivered afterwards.
                                    if (++calls == 2) throw DiskFull();
                                }),
                 DiskFull);
    EXPECT_EQ(calls, 2u) << "nothing more reaches a sink that failed";
}

TEST(HttpRedirects, CredentialsStayWithTheirOrigin) {
    LoopbackHttp other;  // another port on the same address: another origin
    struct Case {
        const char* name;
        // A function and not a string, because the server for each case, and with it the port,
        // exists only once the loop below has started it.
        std::function<std::string(const LoopbackHttp&)> location;
        bool credentialsKept;
    };
    // An origin is scheme, host and port together. The name localhost therefore counts as another
    // origin than the server's base address even though both lead to the same server.
    const std::vector<Case> cases = {
        {"same origin", [](const LoopbackHttp& s) { return s.base() + "/file"; }, true},
        {"relative", [](const LoopbackHttp&) { return std::string("/file"); }, true},
        {"another host", [](const LoopbackHttp& s) { return "http://localhost:" + std::to_string(s.port()) + "/file"; },
         false},
        {"another port", [&](const LoopbackHttp&) { return other.base() + "/file"; }, false},
        {"another host and back", [](const LoopbackHttp& s) { return "http://localhost:" + std::to_string(s.port()) + "/back"; },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttp server;
        const auto answer = [&](const LoopbackHttp::Request& r) {
            if (r.path == "/start") {
                auto moved = LoopbackHttp::json(302, "moved");
                moved.headers = {{"Location", c.location(server)}, {"X-Repo-Commit", "abc"}};
                return moved;
            }
            // Used by the last case only: a second hop, which leads from the localhost name back
            // to the server's own base address.
            if (r.path == "/back") {
                auto moved = LoopbackHttp::json(307, "");
                moved.headers = {{"Location", server.base() + "/file"}};
                return moved;
            }
            // Other paths get a 404, so a redirect resolved to the wrong path fails the status
            // check.
            return LoopbackHttp::json(r.path == "/file" ? 200 : 404, "the file");
        };
        server.handle(answer);
        other.handle(answer);

        auto request = get(server.base() + "/start");
        request.maxRedirects = 5;
        // Three headers that carry credentials and one that does not: User-Agent is expected at
        // the end of the chain whichever origin that is.
        request.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "s=1"}, {"x-api-key", "k"},
                           {"User-Agent", "Quillet-test/1"}};
        Received got;
        const auto response = downloadInto(got, request);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(got.body, "the file") << "no redirect body reaches the sink";
        ASSERT_FALSE(response.redirects.empty());
        EXPECT_EQ(response.redirects[0].status, 302);
        // The header of an intermediate answer must stay readable after the redirect was followed,
        // since the final answer does not repeat it.
        const auto& hopHeaders = response.redirects[0].headers;
        EXPECT_NE(std::find(hopHeaders.begin(), hopHeaders.end(), std::pair<std::string, std::string>("X-Repo-Commit", "abc")),
                  hopHeaders.end());

        auto seen = server.requests();
        for (const auto& r : other.requests()) seen.push_back(r);
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen.front().header("Authorization"), "Bearer secret");
        const auto& last = seen.back();
        EXPECT_EQ(last.path, "/file");
        EXPECT_EQ(last.header("User-Agent"), "Quillet-test/1");
        for (const char* credential : {"Authorization", "Cookie", "X-Api-Key"})
            EXPECT_EQ(last.header(credential).has_value(), c.credentialsKept) << credential;
    }
}

TEST(HttpRedirects, ALoopIsBoundedAndRefusedAddressesAreNotFollowed) {
    LoopbackHttp server;
    // Each answer points to /again, including the answer to /again itself, so only the client's
    // own count can end the chain.
    server.handle([&](const LoopbackHttp::Request&) {
        auto moved = LoopbackHttp::json(302, "");
        moved.headers = {{"Location", server.base() + "/again"}};
        return moved;
    });
    auto request = get(server.base() + "/start");
    request.maxRedirects = 3;
    try {
        http::perform(request);
        FAIL() << "the loop ended";
    } catch (const http::TransferError& e) {
        EXPECT_EQ(e.failure, http::Failure::tooManyRedirects) << e.what();
    }
    // The first request and the three redirects allowed after it; the fourth answer, again a
    // redirect, raises the failure.
    EXPECT_EQ(server.connections(), 4u);

    // A redirect target must pass the same policy as a first address: plain http beyond loopback
    // and schemes other than http and https are refused.
    for (const char* refused : {"http://example.com/file", "ftp://127.0.0.1/file", "file:///etc/passwd"}) {
        LoopbackHttp hop;
        auto moved = LoopbackHttp::json(301, "");
        moved.headers = {{"Location", refused}};
        hop.script({moved});
        auto toRefused = get(hop.base() + "/");
        toRefused.maxRedirects = 3;
        try {
            http::perform(toRefused);
            ADD_FAILURE() << "followed to " << refused;
        } catch (const http::TransferError& e) {
            EXPECT_EQ(e.failure, http::Failure::refusedUrl) << refused;
        }
        // One connection, for the redirect itself: the refused address is not tried.
        EXPECT_EQ(hop.connections(), 1u);
    }
}

TEST(HttpRedirects, SeeOtherContinuesAsAGetAndTemporaryRepeatsThePost) {
    struct Case {
        int status;
        const char* method;
        const char* body;
    };
    // After a 303 or 302 the POST continues as a GET without a body, while 307 and 308 require the
    // same method and body again.
    for (const Case c : {Case{303, "GET", ""}, Case{302, "GET", ""}, Case{307, "POST", "payload"},
                         Case{308, "POST", "payload"}}) {
        SCOPED_TRACE(c.status);
        LoopbackHttp server;
        auto moved = LoopbackHttp::json(c.status, "");
        // A relative Location is resolved against the address that sent it.
        moved.headers = {{"Location", "/result"}};
        server.script({moved, LoopbackHttp::json(200, "{\"ok\":true}")});
        auto request = post(server, "/submit", "payload");
        request.headers = {{"Content-Type", "application/json"}};
        request.maxRedirects = 1;
        const auto response = http::perform(request);
        EXPECT_EQ(response.body, "{\"ok\":true}");
        const auto seen = server.requests();
        // Fatal, because the checks below index the second request.
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].method, c.method);
        EXPECT_EQ(seen[1].target, "/result");
        EXPECT_EQ(seen[1].body, c.body);
        // Content-Type describes a body, so it must go when the body is dropped and stay when the
        // POST is repeated.
        EXPECT_EQ(seen[1].header("Content-Type").has_value(), std::string(c.method) == "POST");
    }
}
