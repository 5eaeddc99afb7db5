// The journal of the transcript writes another program's lock held back: a small JSON file beside the
// data file, so that what a run still owed when it ended is made by the next one.
//
//   {"writes": [{"id": "…", "onlyIfThere": false, "row": {…} or null (the row's removal)}, …]}

#include "Quillet/Store/Store.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "Base/AtomicFile.h"
#include "Base/Json.h"
#include "Quillet/DataFolder/DebugLog.h"
#include "Quillet/Store/StoreInternals.h"

namespace fs = std::filesystem;
using namespace store_detail;
using JsonCoding::optional;
using JsonCoding::required;

namespace {

constexpr const char* keptLine = "recording kept in the history: ";

// A missing text is written as null, so the file keeps it apart from an empty one.
Json optionalJson(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The keys and value types here have to match what rowFrom reads. The creation time is cut to
// whole milliseconds, and a status whose text is empty becomes null, which rowFrom turns back into
// unknown.
Json rowJson(const Transcript& t) {
    const std::string_view status = toText(t.status);
    return Json{{"id", t.id},
                {"createdAt", millis(t.createdAt)},
                {"rawText", t.rawText},
                {"formattedText", t.formattedText},
                {"useRaw", t.useRaw},
                {"wordCount", t.wordCount},
                {"durationMs", t.durationMs},
                {"language", optionalJson(t.language)},
                {"appBundleID", optionalJson(t.appBundleID)},
                {"appName", optionalJson(t.appName)},
                {"appCategory", std::string(toText(t.appCategory))},
                {"status", status.empty() ? Json(nullptr) : Json(std::string(status))},
                {"error", optionalJson(t.error)},
                {"audioPath", optionalJson(t.audioPath)}};
}

// Builds a row from rowJson's form. `path` says where in the journal the row sits, for error
// messages. An exception from here ends readJournal's whole read, not just this row.
Transcript rowFrom(const Json& json, const std::string& path) {
    JsonCoding::requireObject(json, path);
    Transcript t;
    t.id = required<std::string>(json, "id", path);
    t.createdAt = fromMillis(required<int64_t>(json, "createdAt", path));
    t.rawText = required<std::string>(json, "rawText", path);
    t.formattedText = required<std::string>(json, "formattedText", path);
    t.useRaw = required<bool>(json, "useRaw", path);
    t.wordCount = required<int64_t>(json, "wordCount", path);
    t.durationMs = required<int64_t>(json, "durationMs", path);
    t.language = optional<std::string>(json, "language", path);
    t.appBundleID = optional<std::string>(json, "appBundleID", path);
    t.appName = optional<std::string>(json, "appName", path);
    // A category this build doesn't know becomes other, and an unknown or null status becomes
    // unknown, instead of costing the whole journal. The unfamiliar text is gone once writeJournal
    // rewrites the file.
    t.appCategory = fromText<AppCategory>(required<std::string>(json, "appCategory", path)).value_or(AppCategory::other);
    const std::optional<std::string> status = optional<std::string>(json, "status", path);
    t.status = status ? fromText<TranscriptStatus>(*status).value_or(TranscriptStatus::unknown) : TranscriptStatus::unknown;
    t.error = optional<std::string>(json, "error", path);
    t.audioPath = optional<std::string>(json, "audioPath", path);
    return t;
}

}  // namespace

// Fills owed_ from the journal, entirely or not at all. Both opening constructors set journal_
// just before calling this; a store kept in memory leaves it empty and returns at once.
// symlink_status doesn't follow links, so a dangling link counts as a journal that can't be read,
// not as none.
void Store::readJournal() {
    std::error_code error;
    if (journal_.empty() || !fs::exists(fs::symlink_status(journal_, error))) return;
    std::ifstream in(journal_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    try {
        if (!in) throw std::runtime_error(std::strerror(errno));
        const Json json = JsonCoding::parse(text.str());
        JsonCoding::requireObject(json, "");
        const Json& writes = json.at("writes");
        if (!writes.is_array()) JsonCoding::throwTypeMismatch(writes, "writes", "an array");
        // Entries gather in a local list, so a bad third entry doesn't leave the first two owed on
        // their own.
        OwedWrites read;
        for (std::size_t i = 0; i < writes.size(); ++i) {
            const std::string at = JsonCoding::element("writes", i);
            JsonCoding::requireObject(writes[i], at);
            Owed owed;
            owed.onlyIfThere = required<bool>(writes[i], "onlyIfThere", at);
            // The file doesn't hold this flag: whatever is read from it was owed by a run before
            // this one.
            owed.earlierRun = true;
            // A "row" that is null or absent leaves owed.row empty, which means the transcript's
            // removal.
            if (auto row = writes[i].find("row"); row != writes[i].end() && !row->is_null())
                owed.row = rowFrom(*row, JsonCoding::member(at, "row"));
            read.emplace_back(required<std::string>(writes[i], "id", at), std::move(owed));
        }
        owed_ = std::move(read);
        debugLog("owed transcript writes read from " + journal_.filename().string() + ": " + std::to_string(owed_.size()));
    } catch (const std::exception& e) {
        // What it names can't be known: no recording may go this launch, and the file stays for a person.
        journalUnreadable_ = true;
        owed_.clear();
        // A read-only store leaves the journal where it is and only notes the failure.
        if (readOnly_) {
            debugLog("owed transcript writes unreadable: " + std::string(e.what()));
            return;
        }
        // The unread file has to give up its name: with owed_ now empty, the next writeJournal
        // would delete whatever stands at journal_.
        const fs::path aside = journal_.string() + ".unreadable";
        fs::rename(journal_, aside, error);
        debugLog("owed transcript writes unreadable (" + std::string(e.what()) + "); moved to " + aside.string());
    }
}

// Writes all of owed_ anew each time, so it has to run after a change to the list. journalKept_
// then tells whether the file on disk matches the list in memory; a store without a journal, or a
// read-only one, leaves that flag as it was.
void Store::writeJournal() {
    if (journal_.empty() || readOnly_) return;
    try {
        if (owed_.empty()) {
            std::error_code error;
            // With nothing owed the file must go, or the next launch would make its writes a
            // second time. remove returns false without an error when there was no file, and that
            // counts as success.
            if (!fs::remove(journal_, error) && error) throw fs::filesystem_error("Can't remove", journal_, error);
            journalKept_ = true;
            return;
        }
        Json writes = Json::array();
        // The id stands beside the row because a removal has no row to take it from. The array
        // keeps the order of owed_, which readJournal restores.
        for (const auto& [id, owed] : owed_)
            writes.push_back(Json{{"id", id}, {"onlyIfThere", owed.onlyIfThere},
                                  {"row", owed.row ? rowJson(*owed.row) : Json(nullptr)}});
        writeFileAtomically(journal_, JsonCoding::dump(Json{{"writes", std::move(writes)}}));
        journalKept_ = true;
    } catch (const std::exception& e) {
        // Still owed in memory: made in this run once the lock goes, lost only if it ends first.
        journalKept_ = false;
        debugLog("owed transcript writes not kept for the next launch: " + std::string(e.what()));
    }
}

// Logs only an unconditional write whose row has a recording; removals and writes meant for rows
// still there pass silently.
void Store::loggedKept(const std::string& id, const Owed& write) {
    if (!write.onlyIfThere && write.row && write.row->audioPath) debugLog(keptLine + id);
}
