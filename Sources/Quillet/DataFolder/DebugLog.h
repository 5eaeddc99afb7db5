#pragma once
// The diagnostic log, debug.log in the data folder. Lines read "HH:MM:SS message". Safe to call from any
// thread: each line is appended by a single write in append mode, so concurrent lines land whole.
// Needs no Qt.

#include <cstdint>
#include <filesystem>
#include <string_view>

// Appends "<local time of day> <line>\n" to debug.log; a failure to write is ignored.
void debugLog(std::string_view line);

// Path of debug.log inside the data folder.
std::filesystem::path debugLogPath();

// Deletes debug.log when it is larger than `limit` bytes (exactly `limit` stays). Run at launch.
void capDebugLog(std::uintmax_t limit = 1'000'000);
