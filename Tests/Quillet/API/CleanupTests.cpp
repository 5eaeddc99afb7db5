#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CloudFixture.h"
#include "QuilletCore/TextRules/CleanupPrompt.h"

using json = nlohmann::json;

namespace {

const char* kDone = R"({"id":"m1","stop_reason":"end_turn","content":[
  {"type":"thinking","thinking":"hm"},{"type":"text","text":"Hello"},{"type":"text"},{"type":"text","text":" world.\n"}]})";

}  // namespace

class Cleanup : public CloudTest {};

TEST_F(Cleanup, OwnKeySendsTheMessagesRequest) {
    setKey("anthropic", "sk-ant-own");
    server->script({LoopbackHttp::json(200, kDone)});
    const std::vector<std::string> words = {"Ferrandel"};
    EXPECT_EQ(client->cleanup("um hello world", CleanupLevel::medium, Tone::casual, words), "Hello world.");

    const auto r = onlyRequest();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/anthropic/v1/messages");
    EXPECT_EQ(r.header("x-api-key"), "sk-ant-own");
    EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_FALSE(r.header("Authorization"));
    const json expected = {
        {"model", "claude-haiku-5-5"},
        {"max_tokens", 16000},
        {"thinking", {{"type", "disabled"}}},
        {"output_config", {{"effort", "low"}}},
        {"system", CleanupPrompt::system(CleanupLevel::medium, Tone::casual, words)},
        {"messages", json::array({{{"role", "user"}, {"content", "<transcript>\num hello world\n</transcript>"}}})},
    };
    EXPECT_EQ(json::parse(r.body), expected);
}

TEST_F(Cleanup, RelaySendsInstructionsAndTheRawTranscript) {
    setSource(CloudSource::hosted);
    setKey("invite", "TAVRO-2");
    setKey("anthropic", "sk-ant-unused");
    server->script({LoopbackHttp::json(200, kDone)});
    EXPECT_EQ(client->cleanup("um hello world", CleanupLevel::light, Tone::formal, {}), "Hello world.");

    const auto r = onlyRequest();
    EXPECT_EQ(r.target, "/relay/v1/cleanup");
    EXPECT_EQ(r.header("Authorization"), "Bearer TAVRO-2");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_FALSE(r.header("x-api-key"));
    EXPECT_EQ(json::parse(r.body),
              (json{{"system", CleanupPrompt::system(CleanupLevel::light, Tone::formal, {})}, {"transcript", "um hello world"}}));
}

TEST_F(Cleanup, ReadsOnlyAFinishedTurn) {
    setKey("anthropic", "sk-ant-own");
    struct Case {
        const char* body;
        const char* result;  // nullptr: "Cleanup didn't finish."
    };
    for (const Case& c : {
             Case{R"({"stop_reason":"end_turn","content":[]})", ""},
             Case{R"({"stop_reason":"end_turn","content":[{"type":"text","text":"  \n"}]})", ""},
             Case{R"({"stop_reason":"end_turn","content":[{"type":"tool_use"},{"type":"text","text":"Ok."}]})", "Ok."},
             Case{R"({"stop_reason":"max_tokens","content":[{"type":"text","text":"Half"}]})", nullptr},
             Case{R"({"content":[{"type":"text","text":"Hi"}]})", nullptr},
             Case{R"({"stop_reason":1,"content":[]})", nullptr},
             Case{R"({"stop_reason":"end_turn"})", nullptr},
             Case{R"({"stop_reason":"end_turn","content":{"type":"text"}})", nullptr},
             Case{R"({"stop_reason":"end_turn","content":[{"type":"text","text":"a"},"b"]})", nullptr},
         }) {
        server->script({LoopbackHttp::json(200, c.body)});
        if (c.result) {
            EXPECT_EQ(client->cleanup("hello", CleanupLevel::light, Tone::formal, {}), c.result) << c.body;
        } else {
            const APIError e = apiErrorOf([&] { client->cleanup("hello", CleanupLevel::light, Tone::formal, {}); });
            EXPECT_EQ(std::string(e.what()), "Cleanup didn't finish.") << c.body;
            EXPECT_FALSE(e.transient);
        }
    }
}

TEST_F(Cleanup, MissingCredentialsSendNothing) {
    setSource(CloudSource::hosted);
    EXPECT_EQ(std::string(apiErrorOf([&] { client->cleanup("hello", CleanupLevel::light, Tone::formal, {}); }).what()),
              "Add your invite code in Settings.");
    setSource(CloudSource::own);
    setKey("groq", "gsk_only");
    EXPECT_EQ(std::string(apiErrorOf([&] { client->cleanup("hello", CleanupLevel::light, Tone::formal, {}); }).what()),
              "Add your Anthropic key in Settings.");
    EXPECT_EQ(server->connections(), 0u);
}

TEST_F(Cleanup, TextThatIsNotUtf8FailsAsItselfNotAsAnAPIError) {
    setKey("anthropic", "sk-ant-own");
    try {
        client->cleanup("caf\xE9", CleanupLevel::light, Tone::formal, {});
        FAIL() << "no error";
    } catch (const APIError& e) {
        FAIL() << "an APIError: " << std::string(e.what());
    } catch (const json::type_error&) {
    }
    EXPECT_EQ(server->connections(), 0u);
}

TEST(CleanupTimeout, GrowsWithTheWordsUpToThirtySeconds) {
    struct Case {
        int words;
        long long ms;
    };
    for (const Case& c : {Case{0, 4000}, Case{12, 4300}, Case{400, 14000}, Case{1039, 29975}, Case{1040, 30000},
                          Case{100000, 30000}}) {
        EXPECT_EQ(API::cleanupTimeout(c.words).count(), c.ms) << c.words;
    }
}

class InviteCheck : public CloudTest {};

TEST_F(InviteCheck, AsksTheRelayWhateverTheSource) {
    setSource(CloudSource::own);
    setKey("invite", "STORED-CODE");
    struct Case {
        const char* body;
        const char* name;
    };
    for (const Case& c : {Case{R"({"name":"Ada"})", "Ada"}, Case{"{}", "there"}, Case{R"({"name":42})", "there"},
                          Case{R"({"name":null,"plan":"beta"})", "there"}}) {
        server->script({LoopbackHttp::json(200, c.body)});
        EXPECT_EQ(client->checkInvite("TAVRO-NEW"), c.name) << c.body;
    }
    const auto seen = server->requests();
    ASSERT_EQ(seen.size(), 4u);
    const auto& r = seen[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/relay/v1/check");
    EXPECT_EQ(r.header("Authorization"), "Bearer TAVRO-NEW");
    EXPECT_FALSE(r.header("Content-Type"));
    EXPECT_EQ(r.header("Content-Length"), "0");
    EXPECT_EQ(r.body, "");
}
