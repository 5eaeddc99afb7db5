#include <gtest/gtest.h>


#include "CloudFixture.h"
#include "Base/UnicodeText.h"

namespace {

const char* kAnswer = R"({"text":"Hello world","segments":[
  {"id":0,"text":"Hello","avg_logprob":-0.25},
  {"id":1,"text":" world","avg_logprob":-1.5},
  {"id":2,"avg_logprob":-0.1},
  {"id":3,"text":7,"avg_logprob":"high"},
  {"id":4,"text":"!","avg_logprob":true}]})";

const std::vector<API::Segment> kSegments = {
    {"Hello", -0.25}, {" world", -1.5}, {"", -0.1}, {"", 0}, {"!", 0}};

// "quillet-" and a random (version 4) UUID in upper case.
bool isBoundary(const std::string& b) {
    const std::string pattern = "quillet-XXXXXXXX-XXXX-4XXX-VXXX-XXXXXXXXXXXX";
    if (b.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const char p = pattern[i];
        const bool hex = std::isdigit(static_cast<unsigned char>(b[i])) || (b[i] >= 'A' && b[i] <= 'F');
        if ((p == 'X' && !hex) || (p == 'V' && std::string_view("89AB").find(b[i]) == std::string_view::npos) ||
            (p != 'X' && p != 'V' && p != b[i]))
            return false;
    }
    return true;
}

}  // namespace

class Transcription : public CloudTest {};

TEST_F(Transcription, OwnKeySendsTheMultipartFormByteForByte) {
    setKey("groq", "gsk_own");
    server->script({LoopbackHttp::json(200, kAnswer)});
    EXPECT_EQ(client->segments(recording, "de", {"Ferrandel", "C++"}), kSegments);

    const auto r = onlyRequest();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/groq/openai/v1/audio/transcriptions");
    EXPECT_EQ(r.header("Authorization"), "Bearer gsk_own");
    const std::string contentType = r.header("Content-Type").value_or("");
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_EQ(contentType.rfind(prefix, 0), 0u) << contentType;
    const std::string b = contentType.substr(prefix.size());
    ASSERT_TRUE(isBoundary(b)) << b;
    auto part = [&](const std::string& name, const std::string& value) {
        return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    const std::string expected = part("model", "whisper-large-v3-turbo") + part("response_format", "verbose_json") +
                                 part("temperature", "0") + part("language", "de") + part("prompt", "Ferrandel, C++") +
                                 "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.m4a\"\r\n" +
                                 "Content-Type: audio/mp4\r\n\r\n" + audio + "\r\n--" + b + "--\r\n";
    EXPECT_EQ(r.body, expected);
}

TEST_F(Transcription, OwnKeyLeavesOutLanguageAndPromptWhenThereAreNone) {
    setKey("groq", "gsk_own");
    server->script({LoopbackHttp::json(200, R"({"segments":[]})")});
    EXPECT_TRUE(client->segments(recording, std::nullopt, {}).empty());
    client->segments(recording, std::nullopt, {});
    const auto seen = server->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body.find("name=\"language\""), std::string::npos);
    EXPECT_EQ(seen[0].body.find("name=\"prompt\""), std::string::npos);
    EXPECT_NE(seen[0].body.find("name=\"temperature\"\r\n\r\n0\r\n--quillet-"), std::string::npos);
    EXPECT_NE(seen[0].header("Content-Type"), seen[1].header("Content-Type"));  // a new boundary each time
}

TEST_F(Transcription, RelaySendsTheRecordingUnchangedWithQueryItems) {
    setSource(CloudSource::hosted);
    setKey("invite", "TAVRO-1");
    setKey("groq", "gsk_unused");
    server->script({LoopbackHttp::json(200, kAnswer)});
    EXPECT_EQ(client->segments(recording, "en", {"C++", "Quist & co"}), kSegments);

    const auto r = onlyRequest();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/relay/v1/transcribe");
    EXPECT_EQ(r.queryNames(), (std::vector<std::string>{"language", "prompt"}));
    EXPECT_EQ(r.queryItem("language"), "en");
    EXPECT_EQ(r.queryItem("prompt"), "C++, Quist & co");
    EXPECT_EQ(r.header("Authorization"), "Bearer TAVRO-1");
    EXPECT_EQ(r.header("Content-Type"), "audio/mp4");
    EXPECT_EQ(r.body, audio);
}

TEST_F(Transcription, RelayWithoutLanguageOrHintsHasNoQuery) {
    setSource(CloudSource::hosted);
    setKey("invite", "TAVRO-1");
    server->script({LoopbackHttp::json(200, R"({"segments":[]})")});
    client->segments(recording, std::nullopt, {});
    EXPECT_EQ(onlyRequest().target, "/relay/v1/transcribe");
}

TEST_F(Transcription, HintsAreCutAtSixHundredCharacters) {
    setKey("groq", "gsk_own");
    server->script({LoopbackHttp::json(200, R"({"segments":[]})")});
    // 299 "é" (two bytes each), ", ", then a word that the cut splits.
    const std::string first = [] {
        std::string s;
        for (int i = 0; i < 299; ++i) s += "\xC3\xA9";
        return s;
    }();
    const std::string second = std::string(250, 'q') + "\xF0\x9F\x91\x8D" + std::string(100, 'z');
    client->segments(recording, std::nullopt, {first, second});
    const std::string body = onlyRequest().body;
    const std::string marker = "name=\"prompt\"\r\n\r\n";
    const auto at = body.find(marker) + marker.size();
    const std::string prompt = body.substr(at, body.find("\r\n", at) - at);
    EXPECT_EQ(text::graphemeCount(prompt), 600u);
    EXPECT_EQ(prompt, first + ", " + std::string(250, 'q') + "\xF0\x9F\x91\x8D" + std::string(48, 'z'));
}

TEST_F(Transcription, MissingCredentialsSendNothing) {
    struct Case {
        CloudSource source;
        const char* message;
    };
    for (const Case& c : {Case{CloudSource::hosted, "Add your invite code in Settings."},
                          Case{CloudSource::own, "Add your Groq key in Settings."}}) {
        setSource(c.source);
        const APIError e = apiErrorOf([&] { client->segments(scratch / "missing.m4a", "en", {"x"}); });
        EXPECT_EQ(std::string(e.what()), c.message);
        EXPECT_FALSE(e.transient);
    }
    EXPECT_EQ(server->connections(), 0u);
}

TEST_F(Transcription, UnreadableRecordingIsNoAPIError) {
    setKey("groq", "gsk_own");
    EXPECT_THROW(
        {
            try {
                client->segments(scratch / "missing.m4a", std::nullopt, {});
            } catch (const APIError&) {
                FAIL() << "an APIError";
            }
        },
        std::system_error);
    EXPECT_EQ(server->connections(), 0u);
}

TEST_F(Transcription, AnswerWithoutASegmentsArrayIsUnexpected) {
    setSource(CloudSource::hosted);
    setKey("invite", "TAVRO-1");
    for (const char* body : {"{}", R"({"segments":{}})", R"({"segments":[{"text":"a"},3]})", R"({"segments":null})"}) {
        server->script({LoopbackHttp::json(200, body)});
        const APIError e = apiErrorOf([&] { client->segments(recording, std::nullopt, {}); });
        EXPECT_EQ(std::string(e.what()), "Tavro Cloud sent back something unexpected.") << body;
        EXPECT_FALSE(e.transient);
    }
}

TEST(Accept, KeepsConfidentSegmentsAndDropsAnUnsureHintEcho) {
    using S = API::Segment;
    const std::vector<std::string> hints = {"Ferrandel", "Quist"};
    struct Case {
        std::vector<S> segments;
        std::vector<std::string> hints;
        const char* expected;
    };
    for (const Case& c : {
             Case{{{"Hello", -0.3}, {" world", -1.5}}, {}, "Hello"},
             Case{{{"Hello", -0.3}, {" there", -1.2}}, {}, "Hello"},
             Case{{{" a", -1.3}, {"b", -2.0}}, {}, ""},
             Case{{}, {}, ""},
             Case{{{"  Hi,\n", 0}, {" you. \n", -1.1}}, {}, "Hi,\n you."},
             Case{{{"Ferrandel", -0.7}, {" Quist", -0.9}}, hints, ""},
             Case{{{"Ferrandel", -0.3}, {" Quist", -0.5}}, hints, "Ferrandel Quist"},
             Case{{{"Call Ferrandel", -0.8}}, hints, "Call Ferrandel"},
             Case{{{"Ferrandel, Quist.", -0.8}}, {}, "Ferrandel, Quist."},
             Case{{{"Quist", -0.5}}, hints, "Quist"},
         }) {
        EXPECT_EQ(API::accept(c.segments, c.hints), c.expected) << c.expected;
    }
}
