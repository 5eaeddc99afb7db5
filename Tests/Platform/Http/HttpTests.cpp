#include "Platform/Http/Http.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <thread>

#include "Base/Cancellation.h"
#include "Support/LoopbackHttp.h"

using namespace std::chrono_literals;

namespace {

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
    EXPECT_EQ(seen[0].header("authorization"), "Bearer k");
    EXPECT_EQ(seen[0].header("Content-Type"), "audio/mp4");
    EXPECT_EQ(seen[0].header("Content-Length"), "9");
    EXPECT_FALSE(seen[0].header("Expect"));
}

TEST(Http, BarePostHasNoContentTypeAndZeroLength) {
    LoopbackHttp server;
    http::perform(post(server, "/check"));
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Content-Length"), "0");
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
    EXPECT_FALSE(seen[0].header("Content-Length"));
    EXPECT_EQ(seen[0].body, "");
}

TEST(Http, ReturnsEveryStatusAndFollowsNoRedirect) {
    LoopbackHttp server;
    for (int status : {200, 204, 302, 401, 503}) {
        auto reply = LoopbackHttp::json(status, status == 204 ? "" : "{\"s\":" + std::to_string(status) + "}");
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
    request.maxResponseBytes = 100;
    auto response = http::perform(request);
    EXPECT_TRUE(response.truncated);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, std::string(100, 'x'));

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
    request.timeout = 1s;
    EXPECT_EQ(http::perform(request).body, "0123456789");
}

struct FailureCase {
    const char* name;
    LoopbackHttp::Reply reply;
    http::Failure failure;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class HttpFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(HttpFailure, EndsWithItsKind) {
    LoopbackHttp server;
    server.script({GetParam().reply});
    auto request = post(server, "/", "payload");
    request.timeout = 300ms;
    try {
        http::perform(request);
        FAIL() << "no failure";
    } catch (const http::TransferError& e) {
        EXPECT_EQ(e.failure, GetParam().failure) << e.what();
    }
}

LoopbackHttp::Reply late() {
    auto r = LoopbackHttp::json(200, "{}");
    r.delay = 1500ms;
    return r;
}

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
    auto done = std::async(std::launch::async, [&] { http::perform(request, stop.get_token()); });
    for (int i = 0; i < 500 && server.bodyBytesRead() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(server.bodyBytesRead(), 0u);
    stop.request_stop();
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
    EXPECT_THROW(done.get(), CancellationError);
    EXPECT_LT(server.bodyBytesRead(), request.body.size());
}

TEST(Http, AStopRequestedBeforehandSendsNothing) {
    LoopbackHttp server;
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(http::perform(post(server, "/"), stop.get_token()), CancellationError);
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
    EXPECT_EQ(http::percentEncode("C++, Quist & co/ä=~._-"), "C%2B%2B%2C%20Quist%20%26%20co%2F%C3%A4%3D~._-");
    EXPECT_EQ(http::percentEncode(""), "");
}
