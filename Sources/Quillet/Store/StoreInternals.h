#pragma once
// What the store's own files share: the history list's statement, times in milliseconds and a row's
// columns. Included by the store's sources alone.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

struct sqlite3;

namespace store_detail {

constexpr int64_t listLimit = 2000;
// How long a statement waits for another connection's lock; a transcript write waits less, then is owed.
constexpr int busyTimeoutMs = 2000;
constexpr int transcriptWaitMs = 200;

// The transcripts the store lists, newest first, as a statement's end: the user's, with a text id and a
// time, and not unfinished (its run updates it, or the next launch ends it); ?1 the user, ?2 how many.
// The list and the day pass of the purge both read it.
constexpr const char* listedTranscripts =
    " FROM transcripts WHERE user_id = ?1 AND typeof(id) = 'text' AND typeof(created_at) = 'integer' "
    "AND NOT (status = 'failed' AND typeof(error) <> 'text' AND typeof(audio_path) = 'text') "
    "ORDER BY created_at DESC LIMIT ?2";

inline int64_t millis(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A stored time as a clock time. The clock counts finer than milliseconds, so times more than about
// 292 years from 1970 (only another program writes those) are held at the clock's ends instead of
// overflowing.
inline std::chrono::system_clock::time_point fromMillis(int64_t ms) {
    using std::chrono::milliseconds, std::chrono::system_clock;
    constexpr auto latest = std::chrono::floor<milliseconds>(system_clock::duration::max()).count();
    constexpr auto earliest = std::chrono::ceil<milliseconds>(system_clock::duration::min()).count();
    return system_clock::time_point(milliseconds(std::clamp(ms, earliest, latest)));
}

template <class Row>
inline std::optional<std::string> textColumn(const Row& row, const char* column) {
    auto it = row.find(column);
    if (it == row.end()) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
    return std::nullopt;
}

template <class Row>
inline std::optional<int64_t> intColumn(const Row& row, const char* column) {
    auto it = row.find(column);
    if (it == row.end()) return std::nullopt;
    if (const auto* i = std::get_if<int64_t>(&it->second)) return *i;
    return std::nullopt;
}

// Opens a connection that can bring an earlier build's file up to date: it has "graphemes", which that
// file's checks call.
int openCounting(const std::string& name, int flags, sqlite3** db);

}  // namespace store_detail
