/*
 * Checks, on a clock the tests move by hand, that recorded key events are matched by code and
 * direction, in order and once each, until they are skipped, expired or cleared.
 */
#include "Platform/Keys/SyntheticKeyLedger.h"

#include <gtest/gtest.h>

using keys::SyntheticKeyLedger;
using namespace std::chrono_literals;

namespace {

// X11 keycodes, which are evdev codes plus 8: V is 47 + 8 = 55.
constexpr uint8_t kCtrl = 37, kV = 55, kA = 38, kShift = 50;

struct FakeClock {
    std::chrono::steady_clock::time_point now{};
    SyntheticKeyLedger::Clock fn() {
        // Captures this, so the clock must outlive the ledger and stay in place; each test
        // declares it first.
        return [this] { return now; };
    }
};

}  // namespace

TEST(SyntheticKeyLedger, ConsumesThePastedSequenceInOrderAndNothingElse) {
    FakeClock clock;
    SyntheticKeyLedger ledger(clock.fn());
    ledger.record({{kCtrl, true}, {kV, true}, {kV, false}, {kCtrl, false}});

    // A miss must leave the entries alone, or the Ctrl press below would find nothing.
    EXPECT_FALSE(ledger.consume(kA, true)) << "a key the user typed meanwhile is not ours";
    EXPECT_TRUE(ledger.consume(kCtrl, true));
    EXPECT_FALSE(ledger.consume(kCtrl, true)) << "each entry is consumed once";
    EXPECT_TRUE(ledger.consume(kV, true));
    EXPECT_FALSE(ledger.consume(kV, true)) << "a second V press is the user's";
    EXPECT_TRUE(ledger.consume(kV, false));
    EXPECT_TRUE(ledger.consume(kCtrl, false));
    EXPECT_EQ(ledger.pending(), 0u);
    EXPECT_FALSE(ledger.consume(kCtrl, true));
}

TEST(SyntheticKeyLedger, AnEventThatNeverCameIsSkipped) {
    FakeClock clock;
    SyntheticKeyLedger ledger(clock.fn());
    // The release of a Shift that was not down produces no event.
    ledger.record({{kShift, false}, {kCtrl, true}, {kV, true}});
    EXPECT_TRUE(ledger.consume(kCtrl, true));
    // Matching Ctrl dropped the Shift release ahead of it, so only the V press remains.
    EXPECT_EQ(ledger.pending(), 1u);
    EXPECT_FALSE(ledger.consume(kShift, false));
}

TEST(SyntheticKeyLedger, EntriesExpireAfterOneSecond) {
    FakeClock clock;
    SyntheticKeyLedger ledger(clock.fn());
    ledger.record({{kCtrl, true}, {kV, true}});
    clock.now += 999ms;
    EXPECT_TRUE(ledger.consume(kCtrl, true));
    // 999 + 1 = 1000 ms: an entry exactly one second old has already expired.
    clock.now += 1ms;
    EXPECT_FALSE(ledger.consume(kV, true));
    EXPECT_EQ(ledger.pending(), 0u);

    ledger.record({{kV, true}});
    // The clock stands still here, so only clear() can explain the refusal.
    ledger.clear();
    EXPECT_FALSE(ledger.consume(kV, true));
}
