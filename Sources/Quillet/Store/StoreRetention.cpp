/*
 * Ages out transcripts and their recordings, and deletes recordings nothing refers to any more.
 * Rows and files are handled apart: purgeRows changes the rows in one transaction and returns the
 * paths they gave up, which removeRecordings can then delete, so a purge that rolls back costs no
 * recording. Leftover files are found from the other side: referencedAudio gathers the paths still
 * in use, from the table and the owed writes, and sweepAudio deletes old recordings in the audio
 * folder that aren't among them.
 */
#include "Quillet/Store/Store.h"

#include <set>
#include <system_error>

#include <sqlite3.h>

#include "Base/TemporaryFiles.h"
#include "Quillet/DataFolder/DataFolder.h"
#include "Quillet/DataFolder/DebugLog.h"
#include "Quillet/Store/StoreInternals.h"

namespace fs = std::filesystem;
using namespace store_detail;
using std::chrono::system_clock;

namespace {

constexpr std::chrono::seconds day{86'400};
constexpr int64_t audioKeptMs = 1'209'600'000;  // 14 days

// A folder entry's identity for comparing paths: its parent folders resolved, the name kept.
std::optional<fs::path> entryKey(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error || !absolute.has_filename()) return std::nullopt;
    fs::path parent = fs::canonical(absolute.parent_path(), error);
    if (error) return std::nullopt;
    return parent / absolute.filename();
}

}  // namespace

void Store::removeRecording(const std::optional<std::string>& audioPath) {
    if (audioPath && !audioPath->empty()) removeAudioFile(*audioPath);
}

std::vector<std::string> Store::purgeRows(bool rowsOlderThanADay) {
    const int64_t now = millis(system_clock::now());
    std::vector<std::string> released;
    try {
        // Takes the write lock before the first SELECT, so the paths collected belong to exactly
        // the rows changed below.
        exec("BEGIN IMMEDIATE");
        try {
            if (rowsOlderThanADay) {
                // With the clock at 200,000,000 ms, ?3 is 113,600,000: a row made exactly then
                // stays, one a millisecond older goes.
                const std::vector<Value> args = {user_, listLimit, now - std::chrono::duration_cast<std::chrono::milliseconds>(day).count()};
                // The day pass sees the listed transcripts only.
                const std::string listedAndOld =
                    std::string("user_id = ?1 AND created_at < ?3 AND id IN (SELECT id") + listedTranscripts + ")";
                for (const Row& row :
                     rows("SELECT audio_path FROM transcripts WHERE audio_path IS NOT NULL AND " + listedAndOld, args))
                    released.push_back(textColumn(row, "audio_path").value_or(""));
                rows("DELETE FROM transcripts WHERE " + listedAndOld, args);
            }
            // Every user's rows: the recordings are all in this data folder.
            const std::vector<Value> cutoff = {now - audioKeptMs};
            // Runs after the day pass, so rows deleted there aren't collected twice. These rows
            // keep their text and lose only the path.
            for (const Row& row :
                 rows("SELECT audio_path FROM transcripts WHERE audio_path IS NOT NULL AND created_at < ?1", cutoff))
                released.push_back(textColumn(row, "audio_path").value_or(""));
            rows("UPDATE transcripts SET audio_path = NULL WHERE audio_path IS NOT NULL AND created_at < ?1", cutoff);
            exec("COMMIT");
        } catch (const StoreError&) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    } catch (const StoreError& e) {
        debugLog("history not purged: " + e.message());
        // After a rollback the rows still refer to these files, so none may be handed out for
        // deletion.
        released.clear();
    }
    transcriptsWritten();
    return released;
}

// A stop takes effect between files. Empty paths, which purgeRows gives for a value that isn't
// text, are skipped.
void Store::removeRecordings(const std::vector<std::string>& audioPaths, std::stop_token stop) {
    for (const std::string& path : audioPaths) {
        if (stop.stop_requested()) return;
        if (!path.empty()) removeAudioFile(path);
    }
}

// No value means the references can't be known, which differs from an empty list: given an empty
// list, sweepAudio would treat every recording as unreferenced.
std::optional<std::vector<std::string>> Store::referencedAudio() {
    if (!keepsFiles_) return std::nullopt;  // the rows that refer to the recordings are in the file that didn't open
    if (journalUnreadable_) return std::nullopt;  // and owed writes may name any of them
    std::vector<std::string> referenced;
    try {
        for (const Row& row : rows("SELECT audio_path FROM transcripts WHERE audio_path IS NOT NULL", {}))
            referenced.push_back(textColumn(row, "audio_path").value_or(""));
    } catch (const StoreError&) {
        return std::nullopt;
    }
    // An owed write's row may not be in the table yet, so its recording would otherwise look
    // abandoned.
    for (const auto& [id, write] : owed_)
        if (write.row && write.row->audioPath) referenced.push_back(*write.row->audioPath);
    return referenced;
}

int Store::sweepAudio(const std::vector<std::string>& referencedPaths, fs::file_time_type changedBefore) {
    std::set<fs::path> referenced;
    for (const std::string& path : referencedPaths)
        if (auto key = entryKey(path); key) referenced.insert(*key);
    std::error_code error;
    fs::path audio = dataFolder() / "audio";
    // What recordings whose process died left half-written goes now, whatever its age.
    temporaryfiles::removeStale(audio);
    int removed = 0;
    // A folder that can't be opened gives an empty loop, and the result is 0.
    for (const fs::directory_entry& entry : fs::directory_iterator(audio, error)) {
        if (!entry.is_regular_file(error) || entry.is_symlink(error)) continue;
        // Only recordings: whatever else another program put in the folder is not ours to judge.
        if (entry.path().extension() != ".m4a") continue;
        std::optional<fs::path> key = entryKey(entry.path());
        if (!key || referenced.count(*key)) continue;
        fs::file_time_type changed = entry.last_write_time(error);
        // A file changed at or after the cutoff stays even when unreferenced, since its row may
        // not have been written yet.
        if (error || changed >= changedBefore) continue;
        if (removeAudioFile(entry.path())) ++removed;
    }
    return removed;
}
