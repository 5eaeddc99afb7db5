#pragma once
// Scratch folders for the store tests. Each test process gets its own data folder (QUILLET_HOME points
// into a fresh mkdtemp folder before the first test runs), since the data folder is fixed per process.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "Quillet/Store/Store.h"
#include "Support/TempFolder.h"

using ScratchFolder = TempFolder;

// The folder QUILLET_HOME was set to for this process (not created until the store asks for it).
const std::filesystem::path& testHome();

// A transcript with every text field filled from its id.
Transcript transcriptAt(const std::string& id, std::chrono::system_clock::time_point createdAt,
                        std::optional<std::string> audioPath = std::nullopt);

// Milliseconds since 1970, as the store keeps times.
int64_t millisOf(std::chrono::system_clock::time_point t);

// An empty recording in the data folder's audio/ folder; returns its path.
std::filesystem::path makeRecording(const std::string& name);

// The retention pass as the program runs it, the recordings it releases removed on this thread.
void purge(Store& store, bool rowsOlderThanADay);
// The launch's sweep of audio/ as the program runs it (what changed before the store opened), on this
// thread: how many unreferenced recordings went (none when the rows' recordings cannot be known).
int removeUnreferencedAudio(Store& store);
