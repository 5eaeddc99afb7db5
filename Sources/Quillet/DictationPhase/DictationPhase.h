#pragma once
// What the floating bar shows and the kind of a notice above it, without Qt: the dictation controller
// sets them, the pill and the toast (DictationPill.h, Toast.h) draw them. Use them by the names
// `DictationPill::Phase`, `Toast::Kind` and `ToastItem`.

#include <optional>
#include <string>

// The pill's phase. `error` carries the message shown in the pill; the others carry none.
//   DictationPill::Phase p = DictationPill::Phase::error("Microphone busy.");
//   if (p.kind == DictationPill::Phase::Kind::handsFree) ...
struct PillPhase {
    enum class Kind {
        idle,        // no dictation
        recording,   // recording while the key is held
        handsFree,   // recording hands-free
        processing,  // turning the recording into text
        error,       // a message in the pill
    };

    Kind kind = Kind::idle;
    std::string message;  // only for Kind::error

    static PillPhase idle() { return {Kind::idle, {}}; }
    static PillPhase recording() { return {Kind::recording, {}}; }
    static PillPhase handsFree() { return {Kind::handsFree, {}}; }
    static PillPhase processing() { return {Kind::processing, {}}; }
    static PillPhase error(std::string message) { return {Kind::error, std::move(message)}; }

    bool operator==(const PillPhase&) const = default;
};

// The kind of a notice, in this order.
enum class ToastKind { info, error, success };

// One notice above the pill. Equal when all three fields are equal (the bar animates when it changes).
struct ToastItem {
    ToastKind kind = ToastKind::info;
    std::string message;                // the text shown and announced
    std::optional<std::string> retryID; // the history entry the notice's Retry re-runs; none without Retry

    bool operator==(const ToastItem&) const = default;
};
