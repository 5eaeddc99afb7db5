/*
 * Checks which sentence, if any, explains why local text tidying is not working, and how that
 * answer is cached. The first test runs a table of server replies and settings through a one-off
 * probe. The second drives a caching probe with a hand-moved clock and a listener that counts
 * changes. Both pass the server address and model name through process environment variables, so
 * these must be set before the probe that is to see them.
 */
#include "Quillet/OnDevice/OnDevice.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "Support/LoopbackHttp.h"

using namespace std::chrono_literals;

namespace {

// Compared in full with the probe's result, so a change of wording there must be repeated here.
const std::string cannotRun = "This computer can't run the local language model, so text is pasted as spoken.";
const std::string turnOn = "Turn on the local language model to tidy text on this computer.";
const std::string downloading =
    "The local language model is still downloading. Text is pasted as spoken until it's ready.";
const std::string notAvailable = "The local language model isn't available, so text is pasted as spoken.";

// The name "tidy" has to match the entry "tidy:latest", while "qwen2.5:0.5b" matches with its tag
// written out; "llama3.2" matches neither and counts as absent.
constexpr const char* listing = R"({"models":[{"name":"qwen2.5:0.5b","model":"qwen2.5:0.5b"},
  {"name":"tidy:latest","model":"tidy:latest","size":12}]})";

void point(const std::string& url, const char* model) {
    setenv("QUILLET_LOCAL_LM_URL", url.c_str(), 1);
    // Null removes the variable and "" sets it to an empty value, which lets the table test a
    // missing name and an empty one separately.
    if (model)
        setenv("QUILLET_LOCAL_LM_MODEL", model, 1);
    else
        unsetenv("QUILLET_LOCAL_LM_MODEL");
}

class CleanupProblem : public ::testing::Test {
protected:
    // Environment variables outlive a test, so they are cleared here, which gtest does even after
    // a failed ASSERT.
    void TearDown() override {
        unsetenv("QUILLET_LOCAL_LM_URL");
        unsetenv("QUILLET_LOCAL_LM_MODEL");
    }
};

TEST_F(CleanupProblem, EachConditionGivesItsSentence) {
    LoopbackHttp::Reply html = LoopbackHttp::json(200, "<!doctype html><title>Router</title>");
    html.contentType = "text/html";
    LoopbackHttp::Reply endless = LoopbackHttp::json(200, std::string(4000, ' '));
    // 4000 pieces at 40 ms apart would take about 160 s, so only a limit on the whole exchange,
    // not on each read, ends this case within the 3 s allowed below.
    endless.dripGap = 40ms;
    endless.dripPieces = 4000;
    const std::string refused = "http://127.0.0.1:" + std::to_string(LoopbackHttp::refusedPort());
    struct Case {
        const char* name;
        std::optional<LoopbackHttp::Reply> reply;  // none: the address is not the scripted server's
        std::string url;
        const char* model;
        std::optional<std::string> sentence;
    } cases[] = {
        {"available", LoopbackHttp::json(200, listing), "", "tidy", std::nullopt},
        {"availableWithTag", LoopbackHttp::json(200, listing), "", "qwen2.5:0.5b", std::nullopt},
        {"noModelNamed", LoopbackHttp::json(200, listing), "", nullptr, cannotRun},
        {"emptyModelName", LoopbackHttp::json(200, listing), "", "", cannotRun},
        {"notLoopback", std::nullopt, "http://192.0.2.7:11434", "tidy", cannotRun},
        {"remoteHttps", std::nullopt, "https://models.example.com", "tidy", cannotRun},
        {"refused", std::nullopt, refused, "tidy", turnOn},
        {"modelAbsent", LoopbackHttp::json(200, listing), "", "llama3.2", downloading},
        {"noModelsYet", LoopbackHttp::json(200, R"({"models":[]})"), "", "tidy", downloading},
        {"serverError", LoopbackHttp::json(500, R"({"error":"boom"})"), "", "tidy", notAvailable},
        {"html", html, "", "tidy", notAvailable},
        {"listingNotAList", LoopbackHttp::json(200, R"({"models":"tidy"})"), "", "tidy", notAvailable},
        {"hangs", LoopbackHttp::hang(), "", "tidy", notAvailable},
        {"streamsForever", endless, "", "tidy", notAvailable},
        {"closes", LoopbackHttp::closeAtOnce(), "", "tidy", notAvailable},
    };
    for (const auto& c : cases) {
        // A new server for each row keeps one row's requests out of the next row's checks.
        LoopbackHttp server;
        if (c.reply) server.script({*c.reply});
        point(c.reply ? server.base() : c.url, c.model);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(OnDevice::probeCleanupProblem(), c.sentence) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.name;
        const auto requests = server.requests();
        for (const auto& request : requests) EXPECT_EQ(request.target, "/api/tags") << c.name;
        // In noModelNamed and emptyModelName the address does lead to this server, so an empty
        // list shows that the model name is judged before anything is sent.
        if (c.sentence == cannotRun) {
            EXPECT_TRUE(requests.empty()) << c.name << " asked a server";
        }
    }
}

TEST_F(CleanupProblem, ViewsReadTheLastAnswerWhileAFreshOneIsFetched) {
    LoopbackHttp server;
    server.script({LoopbackHttp::json(200, listing)});
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    // Atomic because the probe may call now from another thread while the test moves the time on.
    std::atomic<OnDevice::CleanupProbe::Clock::rep> clock{0};
    OnDevice::CleanupProbe probe({
        .listener =
            [&] {
                std::lock_guard lock(mutex);
                ++calls;
                changed.notify_all();
            },
        .now = [&] { return OnDevice::CleanupProbe::Clock::time_point(OnDevice::CleanupProbe::Clock::duration(clock)); },
    });
    point("http://127.0.0.1:" + std::to_string(LoopbackHttp::refusedPort()), "tidy");
    ASSERT_EQ(probe.probe(), turnOn);
    EXPECT_EQ(calls, 1) << "the first answer differs from \"isn't available\"";

    // Still fresh: answered from memory, the server is not asked.
    point(server.base(), "tidy");
    // The answer is now 4 s old and still counts as fresh; the next step makes it 6 s, which must
    // count as aged.
    clock += std::chrono::duration_cast<OnDevice::CleanupProbe::Clock::duration>(4s).count();
    EXPECT_EQ(probe.problem(), turnOn);
    EXPECT_TRUE(server.requests().empty());

    // Once it has aged, a read still answers at once with the old sentence, and the probe it starts tells
    // the listener when the answer has changed.
    clock += std::chrono::duration_cast<OnDevice::CleanupProbe::Clock::duration>(2s).count();
    EXPECT_EQ(probe.problem(), turnOn);
    std::unique_lock lock(mutex);
    // The predicate also covers a listener that ran before the wait began, and the 5 s limit turns
    // a missing call into a failure instead of a hang.
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return calls > 1; }));
    // Released before the next read because the listener locks the same non-recursive mutex.
    lock.unlock();
    EXPECT_EQ(probe.problem(), std::nullopt);
    EXPECT_EQ(calls, 2);
    // One request in total: the aged read caused it, and the last read reused its answer because
    // the clock had not moved.
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
