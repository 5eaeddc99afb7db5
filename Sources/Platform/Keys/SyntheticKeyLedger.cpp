/*
 * Keeps a queue of self-posted key events in the order they were recorded. One record call gives
 * its whole sequence the same time, and consume takes the first match from the front. Each access
 * first drops expired entries under the mutex, which dropExpired expects its caller to hold.
 */
#include "Platform/Keys/SyntheticKeyLedger.h"

namespace keys {

SyntheticKeyLedger& SyntheticKeyLedger::shared() {
    static auto* ledger = new SyntheticKeyLedger();  // left on the heap: used by threads until exit
    return *ledger;
}

SyntheticKeyLedger::SyntheticKeyLedger(Clock clock) : clock_(std::move(clock)) {}

void SyntheticKeyLedger::record(std::span<const SyntheticKey> sequence) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    dropExpired(now);
    for (const auto& k : sequence) entries_.push_back({k, now});
}

bool SyntheticKeyLedger::consume(uint8_t keycode, bool press) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    dropExpired(now);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->key.keycode == keycode && it->key.press == press) {
            // With Ctrl down, V down, V up queued, consuming V up at index 2 erases all three,
            // leaving nothing stale to match a later key.
            entries_.erase(entries_.begin(), it + 1);
            return true;
        }
    }
    return false;
}

size_t SyntheticKeyLedger::pending() {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    dropExpired(now);
    return entries_.size();
}

void SyntheticKeyLedger::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

void SyntheticKeyLedger::dropExpired(std::chrono::steady_clock::time_point now) {
    while (!entries_.empty() && now - entries_.front().recorded >= expiry) entries_.pop_front();
}

}  // namespace keys
