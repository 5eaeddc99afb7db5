#include "Platform/Keys/X11KeyBackend.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Keys/SyntheticKeyLedger.h"
#include "Support/XvfbTest.h"

using keys::KeyGrab;
using keys::KeyInput;
using testx::ProbeKey;
using Type = KeyInput::Type;
namespace kc = testx::kc;

namespace {

constexpr int64_t kMacA = 0, kMacV = 9, kMacSpace = 49, kMacZ = 6;
constexpr int64_t fn = keys::modifier::dictationKey, ctrl = keys::modifier::ctrl, opt = keys::modifier::alt,
                  shift = keys::modifier::shift, cmd = keys::modifier::super;

KeyInput flags(int64_t held, bool own = false) { return {Type::flagsChanged, 0, held, false, own}; }
KeyInput down(int64_t key, int64_t held, bool repeat = false, bool own = false) {
    return {Type::keyDown, key, held, repeat, own};
}
KeyInput up(int64_t key, int64_t held, bool own = false) { return {Type::keyUp, key, held, false, own}; }

bool swallowShortcuts(const KeyInput& in);

// Runs a backend against the fixture's Xvfb, recording what reaches the sink; `swallow` decides.
class X11KeyBackendTest : public testx::XvfbTest<> {
protected:
    void SetUp() override {
        XvfbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        keys::SyntheticKeyLedger::shared().clear();
        ASSERT_TRUE(backend.start(
            [this](const KeyInput& in) {
                std::lock_guard lock(mutex);
                inputs.push_back(in);
                return swallow ? swallow(in) : false;
            },
            [this](const std::string& line) {
                std::lock_guard lock(mutex);
                logged.push_back(line);
            },
            display));
    }

    // Everything the sink received up to the marker key `z` (the marker itself is dropped).
    std::vector<KeyInput> inputsUntilMarker() {
        client->tap(kc::z);
        client->sync();
        std::vector<KeyInput> out;
        EXPECT_TRUE(testx::waitUntil([&] {
            std::lock_guard lock(mutex);
            return !inputs.empty() && inputs.back() == up(kMacZ, inputs.back().held);
        })) << "the marker never reached the backend";
        std::lock_guard lock(mutex);
        for (const auto& in : inputs)
            if (in.key != kMacZ || in.type == Type::flagsChanged) out.push_back(in);
        inputs.clear();
        return out;
    }

    void grab(std::vector<KeyGrab> grabs) {
        backend.setGrabs(std::move(grabs));
        ASSERT_TRUE(backend.sync());
    }

    // Right Ctrl+Space caught and swallowed, and both keys left down.
    void holdCaughtDictationKeyAndSpace() {
        client->showProbe();
        swallow = swallowShortcuts;
        grab({{kMacSpace, fn}});
        client->press(testx::kc::controlR);
        client->press(testx::kc::space);
        client->sync();
    }

    keys::X11KeyBackend backend;
    std::mutex mutex;
    std::vector<KeyInput> inputs;
    std::vector<std::string> logged;
    std::function<bool(const KeyInput&)> swallow;
};

// Swallow the dictation key with Space, and Ctrl+V unless it is our own.
bool swallowShortcuts(const KeyInput& in) {
    if (in.type != Type::keyDown || in.own) return false;
    return (in.key == kMacSpace && in.held == fn) || (in.key == kMacV && in.held == ctrl) ||
           (in.key == kMacV && in.held == (ctrl | cmd));
}

}  // namespace

TEST(X11KeyBackendStart, FailsWithoutADisplay) {
    keys::X11KeyBackend backend;
    std::vector<std::string> logged;
    EXPECT_FALSE(backend.start([](const KeyInput&) { return false; },
                               [&](const std::string& l) { logged.push_back(l); }, ":9731"));
    EXPECT_FALSE(backend.running());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("no X display"), std::string::npos) << logged[0];
}

TEST_F(X11KeyBackendTest, ReportsKeysWithModifiersLeftAndRightApart) {
    client->chord({kc::controlR, kc::a});
    client->chord({kc::controlL, kc::a});
    client->chord({kc::shiftL, kc::superL, kc::altL});
    const std::vector<KeyInput> expected{
        flags(fn),   down(kMacA, fn),          up(kMacA, fn),     flags(0),
        flags(ctrl), down(kMacA, ctrl),        up(kMacA, ctrl),   flags(0),
        flags(shift), flags(shift | cmd),      flags(shift | cmd | opt),
        flags(shift | cmd), flags(shift),      flags(0),
    };
    EXPECT_EQ(inputsUntilMarker(), expected);
}

TEST_F(X11KeyBackendTest, SwallowedShortcutNeverReachesTheFocusedWindowWhilePassedKeysDo) {
    client->showProbe();
    swallow = swallowShortcuts;
    grab({{kMacSpace, fn}});

    client->chord({kc::controlR, kc::space});
    EXPECT_EQ(client->probeKeysUntilMarker(),
              (std::vector<ProbeKey>{{kc::controlR, true}, {kc::controlR, false}}));
    // The grab fires for Left Ctrl too; that one is replayed to the window.
    client->chord({kc::controlL, kc::space});
    EXPECT_EQ(client->probeKeysUntilMarker(),
              (std::vector<ProbeKey>{{kc::controlL, true}, {kc::space, true}, {kc::space, false}, {kc::controlL, false}}));
    // Num Lock on: still caught.
    client->tap(kc::numLock);
    client->chord({kc::controlR, kc::space});
    EXPECT_EQ(client->probeKeysUntilMarker(),
              (std::vector<ProbeKey>{{kc::numLock, true}, {kc::numLock, false}, {kc::controlR, true}, {kc::controlR, false}}));
    client->tap(kc::numLock);

    // Each press reached the sink once, the caught ones with their real modifiers.
    const auto got = inputsUntilMarker();
    const auto count = [&](const KeyInput& in) { return std::count(got.begin(), got.end(), in); };
    EXPECT_EQ(count(down(kMacSpace, fn)), 2);
    EXPECT_EQ(count(down(kMacSpace, ctrl)), 1);
    EXPECT_EQ(count(up(kMacSpace, fn)), 2);
    EXPECT_EQ(count(up(kMacSpace, ctrl)), 1);
}

TEST_F(X11KeyBackendTest, AHeldCaughtKeyRepeatsAsAutoRepeatAndReleasesOnce) {
    holdCaughtDictationKeyAndSpace();
    // Held until the server has repeated it a few times (from 150 ms on, every 30 ms; later on a busy machine).
    ASSERT_TRUE(testx::waitUntil([&] {
        std::lock_guard lock(mutex);
        return std::count(inputs.begin(), inputs.end(), down(kMacSpace, fn, true)) >= 3;
    })) << "the held key never repeated";
    client->release(kc::space);
    client->release(kc::controlR);

    const auto got = inputsUntilMarker();
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got.front(), flags(fn));
    EXPECT_EQ(got[1], down(kMacSpace, fn));
    const auto repeats = std::count(got.begin(), got.end(), down(kMacSpace, fn, true));
    EXPECT_GE(repeats, 3);
    EXPECT_EQ(long(got.size()), 4 + repeats) << "only presses repeat";
    EXPECT_EQ(got[got.size() - 2], up(kMacSpace, fn));
    EXPECT_EQ(got.back(), flags(0));
    EXPECT_EQ(client->probeKeysUntilMarker(),
              (std::vector<ProbeKey>{{kc::controlR, true}, {kc::controlR, false}}));
}

TEST_F(X11KeyBackendTest, AGrabTakenByAnotherClientIsLoggedAndTheRestStillWork) {
    testx::XTestClient other(display);
    ASSERT_TRUE(other.grabKey(kc::space, XCB_MOD_MASK_CONTROL));
    client->showProbe();
    swallow = swallowShortcuts;
    grab({{kMacSpace, fn}, {kMacV, ctrl | cmd}});

    EXPECT_EQ(backend.failedGrabs(), (std::vector<KeyGrab>{{kMacSpace, fn}}));
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_NE(logged[0].find("already taken by another program"), std::string::npos) << logged[0];
    }
    EXPECT_TRUE(backend.running());
    client->chord({kc::controlL, kc::superL, kc::v});
    EXPECT_EQ(client->probeKeysUntilMarker(),
              (std::vector<ProbeKey>{{kc::controlL, true}, {kc::superL, true}, {kc::superL, false}, {kc::controlL, false}}));
}

TEST_F(X11KeyBackendTest, OwnSyntheticKeysAreMarkedAndPassed) {
    client->showProbe();
    swallow = swallowShortcuts;
    grab({{kMacV, ctrl}});

    keys::SyntheticKeyLedger::shared().record(
        {{kc::controlL, true}, {kc::v, true}, {kc::v, false}, {kc::controlL, false}});
    client->chord({kc::controlL, kc::v});
    EXPECT_EQ(client->probeKeysUntilMarker(),
              (std::vector<ProbeKey>{{kc::controlL, true}, {kc::v, true}, {kc::v, false}, {kc::controlL, false}}));
    // The user's own Ctrl+V right after is not ours: caught and swallowed.
    client->chord({kc::controlL, kc::v});
    EXPECT_EQ(client->probeKeysUntilMarker(), (std::vector<ProbeKey>{{kc::controlL, true}, {kc::controlL, false}}));

    const std::vector<KeyInput> expected{
        flags(ctrl, true), down(kMacV, ctrl, false, true), up(kMacV, ctrl, true), flags(0, true),
        flags(ctrl),       down(kMacV, ctrl),              up(kMacV, ctrl),       flags(0),
    };
    EXPECT_EQ(inputsUntilMarker(), expected);
    EXPECT_EQ(keys::SyntheticKeyLedger::shared().pending(), 0u);
}

TEST_F(X11KeyBackendTest, EndingTheActiveGrabLetsKeysThroughWhileTheShortcutIsHeld) {
    holdCaughtDictationKeyAndSpace();
    ASSERT_TRUE(testx::waitUntil([&] {
        std::lock_guard lock(mutex);
        return !inputs.empty() && inputs.back() == down(kMacSpace, fn);
    }));
    ASSERT_TRUE(keys::X11KeyBackend::endActiveGrabs());
    client->tap(kc::a);
    client->release(kc::space);
    client->release(kc::controlR);
    EXPECT_EQ(client->probeKeysUntilMarker(),
              (std::vector<ProbeKey>{{kc::controlR, true}, {kc::a, true}, {kc::a, false}, {kc::space, false},
                                     {kc::controlR, false}}));
    const auto got = inputsUntilMarker();
    EXPECT_NE(std::find(got.begin(), got.end(), up(kMacSpace, fn)), got.end());
}
