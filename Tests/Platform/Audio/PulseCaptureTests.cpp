/*
 * Checks microphone classification, source listing and live capture through PulseClient, with
 * sources that PulseRig provides. Tests that use the shared client call PulseRig::get() first,
 * then open streams whose samples land in a Collected. Samples arrive while the test thread runs
 * on, so the tests poll with waitUntil for a state instead of sleeping a fixed time. The last test
 * needs no rig: it points its own clients at a socket that does not exist.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Audio/AudioError.h"
#include "Platform/Audio/PulseClient.h"
#include "Support/HangBound.h"
#include "Support/PulseRig.h"

using namespace audio;
using namespace std::chrono_literals;

namespace {

// Collects what a capture stream delivers.
struct Collected {
    // Guards samples, which the stream's callback appends to while the test thread polls size()
    // and peak().
    std::mutex mutex;
    std::vector<float> samples;
    // The returned function holds a pointer to this object, so a Collected must outlive the stream
    // it feeds; the tests declare it first, and the stream is therefore destroyed before it.
    PulseClient::SampleSink sink() {
        return [this](const float* frames, std::size_t count) {
            std::lock_guard lock(mutex);
            samples.insert(samples.end(), frames, frames + count);
        };
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return samples.size();
    }
    float peak() {
        std::lock_guard lock(mutex);
        float p = 0;
        for (float s : samples) p = std::max(p, std::abs(s));
        return p;
    }
};

// Polls every 10 ms. The condition is tested before the clock, so one that comes true during the
// last sleep still counts as success.
template <class Done>
bool waitUntil(Done done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace

// An "internal" form factor makes a source built in even on the usb bus; with no form factor
// given, the pci and platform buses are enough.
TEST(BuiltInMicrophone, FollowsBusAndFormFactor) {
    struct Case {
        const char* bus;
        const char* formFactor;
        bool builtIn;
    } cases[] = {
        {"pci", nullptr, true},         {"platform", nullptr, true}, {nullptr, "internal", true},
        {"usb", "internal", true},      {"usb", "microphone", false}, {"bluetooth", "headset", false},
        {nullptr, nullptr, false},      {"", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bus ? c.bus : "-") + "/" + (c.formFactor ? c.formFactor : "-"));
        EXPECT_EQ(isBuiltIn(c.bus, c.formFactor), c.builtIn);
    }
}

TEST(PulseClient, ListsMicrophonesWithoutMonitorsAndTheDefault) {
    PulseRig::get();
    SourceList list = PulseClient::shared()->sources();
    std::vector<Source> expected{{"usb_mic", "USB Microphone", false}, {"int_mic", "Built-in Microphone", true}};
    EXPECT_EQ(list.sources, expected);
    EXPECT_EQ(list.defaultSource, "usb_mic");
}

// Speech played into the USB microphone's sink is heard there; the other microphone hears exact zeros.
TEST(PulseClient, CapturesFromTheNamedSourceOnly) {
    const PulseRig& rig = PulseRig::get();
    auto client = PulseClient::shared();
    Collected usb, builtIn;
    // Both streams are open before the speech starts, so its beginning is captured too.
    auto usbStream = client->openCapture("usb_mic", 16000, 1, usb.sink());
    auto builtInStream = client->openCapture("int_mic", 16000, 1, builtIn.sink());
    rig.playSpeech("usb_sink");
    // The capture hands on its last buffers a little after the player ends.
    EXPECT_TRUE(waitUntil(
        [&] { return usb.size() > 16000u * 3 / 2 && builtIn.size() > 16000u && builtInStream->levelDB().has_value(); },
        testwait::kHangBound));
    ASSERT_TRUE(builtInStream->levelDB().has_value());
    // Exact zeros have no finite level in decibels; -160 is the value reported for them.
    EXPECT_EQ(*builtInStream->levelDB(), -160.0f);
    usbStream->close();
    builtInStream->close();
    EXPECT_FALSE(builtInStream->levelDB().has_value());
    // Taken after close() as the baseline: a stream still running would add about 1600 samples in
    // the 100 ms slept below.
    std::size_t delivered = usb.size();
    EXPECT_GT(delivered, 16000u * 3 / 2);  // the phrase lasts about 1.8 s
    EXPECT_GT(usb.peak(), 0.1f);
    EXPECT_GT(builtIn.size(), 16000u);
    EXPECT_EQ(builtIn.peak(), 0.0f);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(usb.size(), delivered) << "samples after close";
}

TEST(PulseClient, UnknownSourceIsRefused) {
    PulseRig::get();
    try {
        // The refusal has to come from openCapture itself, since no stream is kept to ask later.
        PulseClient::shared()->openCapture("no_such_mic", 16000, 1, nullptr);
        FAIL() << "opened a source that does not exist";
    } catch (const AudioError& e) {
        EXPECT_EQ(e.kind(), AudioError::Kind::noSuchSource) << e.what();
    }
}

TEST(PulseClient, VanishingSourceEndsItsStream) {
    PulseRig::get();
    std::string module = PulseRig::loadMicrophone("spare_mic", "usb_sink", "usb");
    auto client = PulseClient::shared();
    Collected got;
    auto stream = client->openCapture("spare_mic", 16000, 1, got.sink());
    // More than 0.1 s of sound proves the stream was running before its source is taken away.
    EXPECT_TRUE(waitUntil([&] { return got.size() > 1600; }, testwait::kHangBound));
    EXPECT_FALSE(stream->ended());
    PulseRig::unloadModule(module);
    EXPECT_TRUE(waitUntil([&] { return stream->ended(); }, testwait::kHangBound));
    EXPECT_FALSE(stream->levelDB().has_value());
    // The client is still usable afterwards.
    EXPECT_EQ(client->sources().sources.size(), 2u);
}

TEST(PulseClient, NoServerIsReportedAtOnce) {
    // Constructing the client must not throw: it stands outside the try block, and the failure is
    // expected from sources().
    PulseClient client("unix:/nonexistent/quillet/pulse/native");
    auto started = std::chrono::steady_clock::now();
    for (int attempt = 0; attempt < 2; ++attempt) {  // and again: a failed connection is retried cleanly
        try {
            client.sources();
            FAIL() << "listed sources without a server";
        } catch (const AudioError& e) {
            EXPECT_EQ(e.kind(), AudioError::Kind::noServer) << e.what();
        }
    }
    auto owned = std::make_shared<PulseClient>("unix:/nonexistent/quillet/pulse/native");
    EXPECT_THROW(owned->openCapture("usb_mic", 16000, 1, nullptr), AudioError);
    // One limit covers both listings and the openCapture attempt, so none of them may sit out a
    // long connection timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}
