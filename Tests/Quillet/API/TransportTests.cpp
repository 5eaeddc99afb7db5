#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <future>
#include <thread>

#include "CloudFixture.h"
#include "Base/Cancellation.h"
#include "Quillet/API/Transport.h"

using namespace std::chrono_literals;

TEST(CloudTransport, ClassifiesTransfersWithoutAnAnswer) {
    struct Case {
        http::Failure failure;
        int osErrno;
        bool noRoute;
        bool answering;
        const char* message;
        bool transient;
    };
    for (const Case& c : {
             Case{http::Failure::cannotResolve, 0, true, false, "You're offline.", false},
             Case{http::Failure::cannotConnect, ENETUNREACH, false, false, "You're offline.", false},
             Case{http::Failure::cannotConnect, 0, true, false, "You're offline.", false},
             Case{http::Failure::cannotResolve, 0, false, false, "Couldn't reach Groq.", true},
             Case{http::Failure::cannotConnect, ECONNREFUSED, false, false, "Couldn't reach Groq.", true},
             Case{http::Failure::timedOut, 0, true, false, "Couldn't reach Groq.", true},
             Case{http::Failure::tls, 0, false, false, "Couldn't reach Groq.", true},
             Case{http::Failure::connectionLost, 0, false, false, "Couldn't reach Groq.", true},
             Case{http::Failure::refusedUrl, 0, false, false, "Couldn't reach Groq.", true},
             Case{http::Failure::other, 0, false, false, "Couldn't reach Groq.", true},
             // Reached, and it began to answer: too slow, not out of reach.
             Case{http::Failure::timedOut, 0, false, true, "Groq took too long to answer.", true},
             Case{http::Failure::connectionLost, 0, false, true, "Couldn't reach Groq.", true},
         }) {
        const APIError e = cloud::classify(c.failure, c.osErrno, c.noRoute, c.answering, "Groq");
        EXPECT_EQ(std::string(e.what()), c.message) << static_cast<int>(c.failure) << " " << c.osErrno << " " << c.noRoute;
        EXPECT_EQ(e.transient, c.transient) << c.message;
        EXPECT_STREQ(e.what(), c.message);
    }
}

TEST(CloudTransport, FindsADefaultRouteBeyondLoopback) {
    const std::string v4Head = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    const std::string v4Default = "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
    const std::string v4Subnet = "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
    const std::string v4Down = "eth0\t00000000\t0102A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n";
    const std::string zeros(32, '0');
    const std::string v6Default = zeros + " 00 " + zeros + " 00 fe800000000000000000000000000001 00000400 00000001 "
                                  "00000000 00000003     eth0\n";
    const std::string v6Unreachable = zeros + " 00 " + zeros + " 00 " + zeros + " ffffffff 00000001 00000000 00200200       lo\n";
    const std::string v6Loopback = "00000000000000000000000000000001 80 " + zeros + " 00 " + zeros +
                                   " 00000000 00000002 00000000 80200001       lo\n";

    EXPECT_TRUE(cloud::hasDefaultRoute(v4Head + v4Subnet + v4Default, ""));
    EXPECT_TRUE(cloud::hasDefaultRoute(v4Head, v6Loopback + v6Default));
    EXPECT_FALSE(cloud::hasDefaultRoute(v4Head + v4Subnet, v6Loopback + v6Unreachable));
    EXPECT_FALSE(cloud::hasDefaultRoute(v4Head + v4Down, ""));
    EXPECT_FALSE(cloud::hasDefaultRoute("", ""));
}

// Every row of the error table, scripted on a loopback server and reached through the real calls:
// the invite check speaks to the relay, transcription to Groq and clean-up to Anthropic.
enum class Service { relay, groq, anthropic };

struct Row {
    const char* name;
    Service service;
    std::function<LoopbackHttp::Reply()> reply;  // made when the case runs: some bodies are large
    const char* message;
    bool transient;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class ErrorTable : public CloudTest, public testing::WithParamInterface<Row> {};

TEST_P(ErrorTable, GivesTheRowsMessage) {
    const Row& row = GetParam();
    const LoopbackHttp::Reply scripted = row.reply();
    server->script({scripted});
    setKey("groq", "gsk_secret");
    setKey("anthropic", "sk-ant-secret");
    if (scripted.kind == LoopbackHttp::Reply::Kind::hang) usingServer(server->base(), 300ms);
    const APIError e = apiErrorOf([&] {
        switch (row.service) {
        case Service::relay: client->checkInvite("INVITE-SECRET"); break;
        case Service::groq: client->segments(recording, std::nullopt, {}); break;
        case Service::anthropic: client->cleanup("hello there", CleanupLevel::light, Tone::formal, {}); break;
        }
    });
    EXPECT_EQ(std::string(e.what()), row.message);
    EXPECT_EQ(e.transient, row.transient);
    for (const char* secret : {"secret", "SECRET"}) EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos);
}

std::function<LoopbackHttp::Reply()> reply(int status, std::string body) {
    return [=] { return LoopbackHttp::json(status, body); };
}

std::function<LoopbackHttp::Reply()> reply(int status, std::function<std::string()> body) {
    return [=] { return LoopbackHttp::json(status, body()); };
}

const Row kRows[] = {
    {"relayErrorBody503", Service::relay, reply(503, R"({"error":"Busy, try later."})"), "Busy, try later.", true},
    {"relayErrorBody502", Service::relay, reply(502, R"({"error":"Busy, try later."})"), "Busy, try later.", false},
    {"relayErrorBody401", Service::relay, reply(401, R"({"error":"Invite revoked.","code":7})"), "Invite revoked.", false},
    {"relayErrorBody400", Service::relay, reply(400, R"({"error":"Bad invite."})"), "Bad invite.", false},
    {"relay500NotJson", Service::relay, reply(500, "<html>oops</html>"), "Tavro Cloud returned an error (500).", true},
    {"relayErrorNotString", Service::relay, reply(404, R"({"error":5})"), "Tavro Cloud returned an error (404).", false},
    {"relay401Plain", Service::relay, reply(401, ""), "Tavro Cloud rejected the API key. Check it in Settings.", false},
    {"relay200Array", Service::relay, reply(200, "[1,2]"), "Tavro Cloud sent back something unexpected.", false},
    // The invite check uploads nothing, so a 413 is no recording that was too large.
    {"relay413OnTheCheck", Service::relay, reply(413, ""), "Tavro Cloud returned an error (413).", false},
    {"groq401ErrorBody", Service::groq, reply(401, R"({"error":"x"})"), "Groq rejected the API key. Check it in Settings.",
     false},
    {"groq403", Service::groq, reply(403, "{}"), "Groq rejected the API key. Check it in Settings.", false},
    {"groq413", Service::groq, reply(413, ""), "That recording is too large for Groq.", false},
    {"groq429", Service::groq, reply(429, R"({"error":"slow down"})"), "Groq is rate limiting you. Try again in a moment.",
     false},
    {"groq204", Service::groq, reply(204, ""), "Groq returned an error (204).", false},
    {"groq302", Service::groq, reply(302, ""), "Groq returned an error (302).", false},
    {"groq500", Service::groq, reply(500, "{}"), "Groq returned an error (500).", true},
    {"groq503", Service::groq, reply(503, R"({"error":"Busy"})"), "Groq returned an error (503).", true},
    {"groq200Array", Service::groq, reply(200, "[1,2]"), "Groq sent back something unexpected.", false},
    {"groq200String", Service::groq, reply(200, "\"str\""), "Groq sent back something unexpected.", false},
    {"groq200Empty", Service::groq, reply(200, ""), "Groq sent back something unexpected.", false},
    {"groq200NotJson", Service::groq, reply(200, "{\"segments\": ["), "Groq sent back something unexpected.", false},
    {"groq200Huge", Service::groq, reply(200, [] { return "{\"segments\":[],\"x\":\"" + std::string(33u << 20, 'a') + "\"}"; }),
     "Groq sent back something unexpected.", false},
    {"groq200DeeplyNested", Service::groq, reply(200, [] { return std::string(1'000'000, '[') + std::string(1'000'000, ']'); }),
     "Groq sent back something unexpected.", false},
    {"groq200DeeplyNestedInAnObject", Service::groq,
     reply(200, [] { return R"({"text":"hi","segments":[],"x":)" + std::string(50'000, '[') + std::string(50'000, ']') + "}"; }),
     "Groq sent back something unexpected.", false},
    {"anthropic429", Service::anthropic, reply(429, ""), "Anthropic is rate limiting you. Try again in a moment.", false},
    {"anthropicHangs", Service::anthropic, LoopbackHttp::hang, "Couldn't reach Anthropic.", true},
    {"anthropicClosesAtOnce", Service::anthropic, LoopbackHttp::closeAtOnce, "Couldn't reach Anthropic.", true},
    {"relayHangs", Service::relay, LoopbackHttp::hang, "Couldn't reach Tavro Cloud.", true},
};

INSTANTIATE_TEST_SUITE_P(Replies, ErrorTable, testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

class CloudFailures : public CloudTest {};

TEST_F(CloudFailures, RefusedPortCannotBeReached) {
    usingServer("http://127.0.0.1:" + std::to_string(LoopbackHttp::refusedPort()));
    setKey("groq", "gsk_1");
    const APIError e = apiErrorOf([&] { client->segments(recording, std::nullopt, {}); });
    EXPECT_EQ(std::string(e.what()), "Couldn't reach Groq.");
    EXPECT_TRUE(e.transient);
}

TEST_F(CloudFailures, CancellingMidUploadEndsInCancellationNotAMessage) {
    std::ofstream(recording, std::ios::binary) << std::string(16u << 20, 'a');
    auto slowReader = LoopbackHttp::json(200, R"({"segments":[]})");
    slowReader.readGap = 20ms;
    server->script({slowReader});
    setKey("groq", "gsk_1");

    std::stop_source stop;
    auto done = std::async(std::launch::async, [&] { client->segments(recording, "en", {}, stop.get_token()); });
    // Generous wait: on a loaded machine the upload can take seconds to begin.
    for (int i = 0; i < 3000 && server->bodyBytesRead() == 0; ++i) std::this_thread::sleep_for(10ms);
    const auto readBeforeStop = server->bodyBytesRead();
    stop.request_stop();
    ASSERT_GT(readBeforeStop, 0u);
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
    EXPECT_THROW(done.get(), CancellationError);
}

// A server trickling a good answer (a piece every half second, so the idle time-out never comes) is given
// up on once the call's bound has passed, as the clean-up's own (4 s and a little for a short text) or as
// set for the test. The service was reached, so the failure says it took too long (a passing failure all
// the same: a dictation keeps its take for Retry, a clean-up pastes the text as transcribed); one that
// never began to answer stays one that could not be reached.
TEST_F(CloudFailures, ATricklingAnswerIsGivenUpOnAtTheCallsBound) {
    const auto trickle = [](std::string body) {
        auto reply = LoopbackHttp::json(200, std::move(body));
        reply.dripPieces = 40;
        reply.dripGap = 500ms;  // 20 s in all
        return reply;
    };
    setKey("groq", "gsk_1");
    setKey("anthropic", "sk-ant-1");

    server->script({trickle(R"({"stop_reason":"end_turn","content":[{"type":"text","text":"Hello there."}]})"
                            + std::string(200, ' '))});
    const APIError cleanup = apiErrorOf([&] { client->cleanup("hello there", CleanupLevel::light, Tone::formal, {}); });
    EXPECT_EQ(std::string(cleanup.what()), "Anthropic took too long to answer.");
    EXPECT_TRUE(cleanup.transient);

    usingServer(server->base(), 1s);
    server->script({trickle(R"({"segments":[{"text":"hello there","avg_logprob":-0.1}]})" + std::string(200, ' '))});
    const APIError transcription = apiErrorOf([&] { client->segments(recording, std::nullopt, {}); });
    EXPECT_EQ(std::string(transcription.what()), "Groq took too long to answer.");
    EXPECT_TRUE(transcription.transient);

    setSource(CloudSource::hosted);
    setKey("invite", "TAVRO-1");
    for (const bool check : {false, true}) {
        SCOPED_TRACE(check ? "invite check" : "relay transcription");
        server->script({trickle(check ? R"({"name":"Sam"})" + std::string(200, ' ')
                                      : R"({"segments":[]})" + std::string(200, ' '))});
        const APIError relay = apiErrorOf([&] {
            if (check) client->checkInvite("TAVRO-1");
            else client->segments(recording, std::nullopt, {});
        });
        EXPECT_EQ(std::string(relay.what()), "Tavro Cloud took too long to answer.");
        EXPECT_TRUE(relay.transient);
    }
}

TEST_F(CloudFailures, EndpointsMustBeHttpsOrLoopback) {
    const CloudEndpoints before = CloudEndpoints::defaults();
    auto with = [](CloudEndpoints endpoints) { return API::Client(API::Services{.endpoints = std::move(endpoints)}); };
    EXPECT_THROW(with({"http://relay.example.com", before.speech, before.cleanup}), std::invalid_argument);
    EXPECT_THROW(with({before.relay, "ftp://127.0.0.1", before.cleanup}), std::invalid_argument);
    EXPECT_EQ(with({"https://relay.example.com", "http://localhost:9", "http://[::1]:9"}).endpoints().speech,
              "http://localhost:9");
    EXPECT_EQ(API::shared()->endpoints().relay, before.relay);
    for (const auto& base : {CloudEndpoints::defaults().relay, CloudEndpoints::defaults().speech,
                             CloudEndpoints::defaults().cleanup})
        EXPECT_EQ(base.rfind("https://", 0), 0u) << base;
}

TEST_F(CloudFailures, KeyWithALineBreakIsRejectedWithoutSendingIt) {
    setKey("groq", "gsk_1\r\nX-Injected: 1");
    const APIError e = apiErrorOf([&] { client->segments(recording, std::nullopt, {}); });
    EXPECT_EQ(std::string(e.what()), "Groq rejected the API key. Check it in Settings.");
    EXPECT_EQ(server->connections(), 0u);
}

// An invite code is no API key: its refusal says what it is, wherever the code is used.
TEST_F(CloudFailures, InviteCodeWithALineBreakIsRefusedAsAnInviteCodeWithoutSendingIt) {
    setSource(CloudSource::hosted);
    setKey("invite", "TAVRO-1\nX-Injected: 1");
    const std::string expected = "Tavro Cloud rejected the invite code. Check it in Settings.";
    EXPECT_EQ(std::string(apiErrorOf([&] { client->checkInvite("TAVRO-1\r\nX-Injected: 1"); }).what()), expected);
    EXPECT_EQ(std::string(apiErrorOf([&] { client->segments(recording, std::nullopt, {}); }).what()), expected);
    EXPECT_EQ(std::string(apiErrorOf([&] { client->cleanup("hello there", CleanupLevel::light, Tone::formal, {}); }).what()), expected);
    EXPECT_EQ(server->connections(), 0u);
}

TEST_F(CloudFailures, DefaultsAreTheSettingsAndTheKeychain) {
    setKey("invite", "TAVRO-1");
    // The program's keys (the keychain, which answers nothing under QUILLET_HOME) and cloud source (the
    // settings, "hosted" until the user picks their own keys), on the test's server.
    API::Services program = API::Services::program();
    program.endpoints = client->endpoints();
    client = std::make_unique<API::Client>(std::move(program));
    EXPECT_TRUE(client->hosted());
    EXPECT_TRUE(API::hosted());  // the shared client is wired the same way
    EXPECT_EQ(std::string(apiErrorOf([&] { client->segments(recording, std::nullopt, {}); }).what()),
              "Add your invite code in Settings.");
    EXPECT_EQ(server->connections(), 0u);
}
