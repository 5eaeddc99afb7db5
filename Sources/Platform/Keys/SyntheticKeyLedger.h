#pragma once
// The key events this program posts itself (the paster's Ctrl+V), so that the shortcut listener can tell
// them from the user's: X events carry no sender tag.
//
// Paster, before posting through XTest:
//     keys::SyntheticKeyLedger::shared().record({{37, true}, {55, true}, {55, false}, {37, false}});
//     keys::X11KeyBackend::endActiveGrabs();   // else a grab of ours that is still active takes the keys
//     ...post exactly those events...
// Listener, for each key event it sees: `consume(keycode, press)` answers true (and removes the entry)
// when the event is one that was recorded and is not yet expired.
//
// Entries are matched in order: an event that matches a later entry also drops the earlier ones
// (an event the server never delivered, such as the release of a key that was not down). Entries expire
// one second after they were recorded. Thread-safe; every call is short and never blocks on I/O.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <span>

namespace keys {

struct SyntheticKey {
    uint8_t keycode;  // X11 keycode
    bool press;       // press or release
};

class SyntheticKeyLedger {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::milliseconds expiry{1000};

    // The process-wide ledger the paster and the listener share.
    static SyntheticKeyLedger& shared();

    explicit SyntheticKeyLedger(Clock clock = std::chrono::steady_clock::now);

    void record(std::span<const SyntheticKey> sequence);
    void record(std::initializer_list<SyntheticKey> sequence) { record(std::span(sequence.begin(), sequence.size())); }
    bool consume(uint8_t keycode, bool press);
    // Number of entries not yet consumed or expired.
    size_t pending();
    void clear();

private:
    struct Entry {
        SyntheticKey key;
        std::chrono::steady_clock::time_point recorded;
    };
    void dropExpired(std::chrono::steady_clock::time_point now);

    Clock clock_;
    std::mutex mutex_;
    std::deque<Entry> entries_;
};

}  // namespace keys
