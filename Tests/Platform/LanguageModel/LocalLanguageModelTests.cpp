#include "Platform/LanguageModel/LocalLanguageModel.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Base/Cancellation.h"
#include "Support/LoopbackHttp.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

constexpr const char* answer = R"({"model":"tidy","message":{"role":"assistant","content":" Hello, world.\n"},"done":true})";

lm::ChatOptions quick() {
    lm::ChatOptions options;
    options.timeout = 600ms;
    options.maxAnswerBytes = 4096;
    return options;
}

TEST(LocalLanguageModel, RespondSendsOneChatRequestAndReturnsTheAnswer) {
    LoopbackHttp server;
    server.script({LoopbackHttp::json(200, answer)});
    const lm::Endpoint endpoint{server.base() + "/", "tidy"};
    EXPECT_EQ(lm::respond(endpoint, "Fix the punctuation.", "<transcript>\nhello world\n</transcript>"),
              " Hello, world.\n");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/chat");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    const json expected = {
        {"model", "tidy"},
        {"messages", json::array({{{"role", "system"}, {"content", "Fix the punctuation."}},
                                  {{"role", "user"}, {"content", "<transcript>\nhello world\n</transcript>"}}})},
        {"stream", false},
        {"options", {{"temperature", 0.0}}},
    };
    EXPECT_EQ(json::parse(requests[0].body), expected);
}

TEST(LocalLanguageModel, RespondFailuresAreOneSentenceAndBounded) {
    LoopbackHttp::Reply html = LoopbackHttp::json(200, "<html><body>Welcome</body></html>");
    html.contentType = "text/html";
    // An answer that never ends: a piece every 50 ms, far beyond the time allowed.
    LoopbackHttp::Reply endless = LoopbackHttp::json(200, std::string(4000, ' '));
    endless.dripGap = 50ms;
    endless.dripPieces = 4000;
    struct Case {
        const char* name;
        LoopbackHttp::Reply reply;
        const char* message;
    } cases[] = {
        {"serverError", LoopbackHttp::json(500, R"({"error":"model crashed"})"),
         "The local language model returned an error (500)."},
        {"html", html, "The local language model sent back something unexpected."},
        {"noMessage", LoopbackHttp::json(200, R"({"done":true})"),
         "The local language model sent back something unexpected."},
        {"contentNotText", LoopbackHttp::json(200, R"({"message":{"content":7}})"),
         "The local language model sent back something unexpected."},
        {"hangs", LoopbackHttp::hang(), "The local language model took too long to answer."},
        {"streamsForever", endless, "The local language model took too long to answer."},
        {"oversized", LoopbackHttp::json(200, R"({"message":{"content":")" + std::string(5000, 'a') + R"("}})"),
         "The local language model's answer was too long."},
    };
    for (const auto& c : cases) {
        LoopbackHttp server;
        server.script({c.reply});
        const auto started = std::chrono::steady_clock::now();
        try {
            lm::respond({server.base(), "tidy"}, "Fix it.", "hello", quick());
            ADD_FAILURE() << c.name << " gave an answer";
        } catch (const lm::LanguageModelError& error) {
            EXPECT_STREQ(error.what(), c.message) << c.name;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
    }
}

// 50,000 levels in 100 KB: a copy of the parsed answer recursed once per level and overflowed the stack.
TEST(LocalLanguageModel, ADeeplyNestedAnswerIsRefusedWithoutACrash) {
    const std::string deep = std::string(50'000, '[') + std::string(50'000, ']');
    lm::ChatOptions roomy = quick();
    roomy.maxAnswerBytes = 1 << 20;
    for (const std::string& body : {R"({"message":{"role":"assistant","content":"x"},"extra":)" + deep + "}",
                                    R"({"message":)" + deep + "}"}) {
        LoopbackHttp server;
        server.script({LoopbackHttp::json(200, body)});
        try {
            lm::respond({server.base(), "tidy"}, "Fix it.", "hello", roomy);
            ADD_FAILURE() << "gave an answer";
        } catch (const lm::LanguageModelError& error) {
            EXPECT_STREQ(error.what(), "The local language model sent back something unexpected.");
        }
    }
    LoopbackHttp server;
    server.script({LoopbackHttp::json(200, R"({"models":[{"name":"tidy"}],"extra":)" + deep + "}")});
    EXPECT_EQ(lm::availability({server.base(), "tidy"}, 2s), lm::Availability::unavailable);
}

TEST(LocalLanguageModel, RespondReachesOnlyALoopbackServer) {
    LoopbackHttp server;
    server.script({LoopbackHttp::json(200, answer)});
    const std::string port = std::to_string(server.port());
    for (const lm::Endpoint& endpoint : {lm::Endpoint{"http://10.0.0.2:" + port, "tidy"},
                                         lm::Endpoint{"https://models.example.com", "tidy"},
                                         lm::Endpoint{"file:///etc/passwd", "tidy"},
                                         lm::Endpoint{server.base(), ""}}) {
        EXPECT_FALSE(endpoint.usable()) << endpoint.url;
        EXPECT_THROW(lm::respond(endpoint, "Fix it.", "hello", quick()), lm::LanguageModelError) << endpoint.url;
    }
    EXPECT_TRUE(server.requests().empty());

    const lm::Endpoint refused{"http://127.0.0.1:" + std::to_string(LoopbackHttp::refusedPort()), "tidy"};
    try {
        lm::respond(refused, "Fix it.", "hello", quick());
        ADD_FAILURE() << "a refused port answered";
    } catch (const lm::LanguageModelError& error) {
        EXPECT_STREQ(error.what(), "Couldn't reach the local language model.");
    }
}

TEST(LocalLanguageModel, StopEndsAWaitingRequestAtOnce) {
    LoopbackHttp server;
    server.script({LoopbackHttp::hang()});
    std::stop_source stop;
    std::jthread stopper([&stop] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    lm::ChatOptions patient;
    patient.timeout = 30s;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(lm::respond({server.base(), "tidy"}, "Fix it.", "hello", patient, stop.get_token()),
                 CancellationError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(LocalLanguageModel, ListedModelNames) {
    struct Case {
        const char* listed;
        const char* wanted;
        bool match;
    } cases[] = {
        {"llama3.2:latest", "llama3.2", true}, {"llama3.2:latest", "llama3.2:latest", true},
        {"llama3.2:1b", "llama3.2:1b", true},  {"llama3.2:1b", "llama3.2", false},
        {"llama3.2", "llama3.2:latest", false}, {"llama3.20:latest", "llama3.2", false},
        {"Llama3.2:latest", "llama3.2", false},
    };
    for (const auto& c : cases) EXPECT_EQ(lm::listsModel(c.listed, c.wanted), c.match) << c.listed << " " << c.wanted;
}

}  // namespace
