/*
 * Gives the test process a data folder of its own and the store tests small builders for
 * transcripts and recordings. The environment variable is set while this unit's globals are
 * initialised, so it is in place before a test body asks for dataFolder(). The two retention
 * helpers join a query on the store with its static removal of files, in one call on the calling
 * thread.
 */
#include "Scratch.h"

#include <cstdlib>

#include "Quillet/DataFolder/DataFolder.h"

namespace fs = std::filesystem;

namespace {

// Set before main, so nothing in the process can fix the data folder elsewhere first.
ScratchFolder& processScratch() {
    static ScratchFolder* folder = new ScratchFolder();
    return *folder;
}

const fs::path home = [] {
    fs::path path = processScratch().path() / "home";
    // The 1 replaces a value inherited from the shell, which would otherwise decide where
    // recordings land.
    setenv("QUILLET_HOME", path.c_str(), 1);
    std::atexit([] { delete &processScratch(); });
    return path;
}();

}  // namespace

const fs::path& testHome() { return home; }

Transcript transcriptAt(const std::string& id, std::chrono::system_clock::time_point createdAt,
                        std::optional<std::string> audioPath) {
    Transcript t;
    t.id = id;
    t.createdAt = createdAt;
    t.rawText = "raw " + id;
    t.formattedText = "Formatted " + id + ".";
    t.wordCount = 2;
    t.durationMs = 1500;
    t.audioPath = std::move(audioPath);
    return t;
}

int64_t millisOf(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

fs::path makeRecording(const std::string& name) {
    fs::path path = dataFolder() / "audio" / name;
    writeFile(path, "m4a");
    return path;
}

void purge(Store& store, bool rowsOlderThanADay) { Store::removeRecordings(store.purgeRows(rowsOlderThanADay)); }

int removeUnreferencedAudio(Store& store) {
    const std::optional<std::vector<std::string>> referenced = store.referencedAudio();
    return referenced ? Store::sweepAudio(*referenced, store.openedAt()) : 0;
}
