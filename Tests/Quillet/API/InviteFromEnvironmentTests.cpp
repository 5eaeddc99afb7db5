// Runs with TAVRO_INVITE=ENV-CODE in the environment (see CMakeLists.txt): the code is read once
// per process, so these cases live in their own program.
#include <gtest/gtest.h>

#include <cstdlib>

#include "CloudFixture.h"

class InviteFromEnvironment : public CloudTest {};

TEST_F(InviteFromEnvironment, ForcesTheRelayAndWinsOverTheKeychain) {
    setSource(CloudSource::own);
    setKey("groq", "gsk_own");
    setKey("anthropic", "sk-ant-own");
    setKey("invite", "KEYCHAIN-CODE");
    EXPECT_TRUE(client->hosted());

    server->script({LoopbackHttp::json(200, R"({"segments":[{"text":"Hi","avg_logprob":-0.1}]})"),
                    LoopbackHttp::json(200, R"({"stop_reason":"end_turn","content":[{"type":"text","text":"Hi."}]})")});
    EXPECT_EQ(client->segments(recording, std::nullopt, {}).size(), 1u);
    setenv("TAVRO_INVITE", "CHANGED-LATER", 1);  // read once: no effect until the next launch
    EXPECT_EQ(client->cleanup("hi", CleanupLevel::light, Tone::formal, {}), "Hi.");

    const auto seen = server->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/relay/v1/transcribe");
    EXPECT_EQ(seen[1].path, "/relay/v1/cleanup");
    for (const auto& r : seen) EXPECT_EQ(r.header("Authorization"), "Bearer ENV-CODE");
}
