/*
 * Keeps transcripts, dictionary words and snippets in an SQLite database and mirrors them in lists
 * whose changes observers hear of. Statements run through rows or exec, which turn a refusal into
 * a StoreError. Words and snippets are saved through write, which moves the one record within its
 * sorted list. Transcripts go through writeOrOwe: when the file is locked or the disk full, the
 * write joins owed_ and the journal, and writeOwed makes it later in the same order. After a
 * write, SQLite's data_version tells whether another connection wrote too, and then all three
 * lists are read again.
 */
#include "Quillet/Store/Store.h"

#include <algorithm>
#include <cstring>

#include <sqlite3.h>

#include "Base/UnicodeText.h"
#include "Quillet/DataFolder/DebugLog.h"
#include "Quillet/Store/StoreInternals.h"

using namespace store_detail;
using std::chrono::system_clock;

namespace {

// Spaces of every kind and tabs; line breaks stay.
std::string trimmed(const std::string& s) { return text::trim(s, text::TrimSet::whitespace); }

// The lengths the store keeps, in characters as the eye sees them (grapheme clusters), as the forms count
// them. The tables' own checks ask only for a text that is not empty: another tool can write them too.
void checkLength(const std::string& text, std::size_t most, const char* field) {
    const std::size_t characters = text::graphemeCount(text);
    if (characters >= 1 && characters <= most) return;
    // Carries SQLite's own CHECK code, so reason() words it like a refusal by the table, though no
    // statement has run yet.
    throw StoreError("CHECK constraint failed: " + std::string(field) + " of 1 to " + std::to_string(most) +
                         " characters",
                     false, SQLITE_CONSTRAINT_CHECK);
}

// The dictionary's and the snippets' order, as "ORDER BY key COLLATE NOCASE, key" sorts them: byte by byte
// with ASCII letters taken without their case, a text before the longer ones it begins; texts that differ
// only in case by their bytes.
bool listedBefore(std::string_view a, std::string_view b) {
    // Bytes are compared unsigned, as SQLite does, so those of non-ASCII letters sort after ASCII.
    // "apple" comes before "Banana" because 97 is less than 98, the folded B, although a plain B
    // is 66.
    const auto folded = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u;
    };
    for (std::size_t i = 0, n = std::min(a.size(), b.size()); i < n; ++i)
        if (folded(a[i]) != folded(b[i])) return folded(a[i]) < folded(b[i]);
    if (a.size() != b.size()) return a.size() < b.size();
    // Reached only when the texts are equal but for case: "Work" goes before "work", since W is 87
    // and w is 119.
    return a < b;
}

}  // namespace

// How the dictionary and the snippets are listed: the rows' statement (?1 the user) and its order, the key
// the order follows, and a record from a row (none for a row another program wrote in a shape not ours).
template <>
struct Store::Listing<DictEntry> {
    static constexpr StoreChange::List list = StoreChange::List::words;
    // Ends inside the WHERE clause on purpose: reread appends the order to it, and listed appends
    // a condition on the id.
    static constexpr const char* select = "SELECT id, word, replacement FROM dictionary_entries WHERE user_id = ?1";
    static constexpr const char* order = " ORDER BY word COLLATE NOCASE, word";
    static const std::string& key(const DictEntry& e) { return e.word; }
    static std::optional<DictEntry> from(const Row& row) {
        std::optional<std::string> id = textColumn(row, "id"), word = textColumn(row, "word");
        // A row without a text id or word is left out of the list; a missing replacement is normal
        // and stays empty.
        if (!id || !word) return std::nullopt;
        return DictEntry{*id, *word, textColumn(row, "replacement")};
    }
};

template <>
struct Store::Listing<Snippet> {
    static constexpr StoreChange::List list = StoreChange::List::snippets;
    static constexpr const char* select = "SELECT id, trigger, expansion FROM snippets WHERE user_id = ?1";
    static constexpr const char* order = " ORDER BY trigger COLLATE NOCASE, trigger";
    static const std::string& key(const Snippet& s) { return s.trigger; }
    static std::optional<Snippet> from(const Row& row) {
        std::optional<std::string> id = textColumn(row, "id"), trigger = textColumn(row, "trigger"),
                                   expansion = textColumn(row, "expansion");
        // Unlike a word's replacement, the expansion is required here.
        if (!id || !trigger || !expansion) return std::nullopt;
        return Snippet{*id, *trigger, *expansion};
    }
};

std::string StoreError::reason() const {
    // The low byte of an extended code is its primary code: SQLITE_CONSTRAINT_CHECK is 275, and
    // 275 & 0xff gives 19, SQLITE_CONSTRAINT.
    switch (code_ & 0xff) {
        case SQLITE_FULL: return "the disk is full.";
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_CANTOPEN: return "the history is read-only here, so nothing new can be kept.";
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return "another program is using the history. Try again in a moment.";
        case SQLITE_IOERR: return "the disk couldn't be written.";
        case SQLITE_CONSTRAINT:
            // Compared with the full code, since other constraints, such as a duplicate key, share
            // the low byte; those fall through to the general sentence with SQLite's message.
            if (code_ == SQLITE_CONSTRAINT_CHECK) return "it's longer than the history keeps.";
            break;
        default: break;
    }
    return "the history couldn't be written (" + message() + ").";
}

void Store::exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errmsg(db_);
        // SQLite allocated this text, so it is freed here, after the copy above; freeing null does
        // nothing.
        sqlite3_free(error);
        throw StoreError(message, false, sqlite3_extended_errcode(db_));
    }
}

Store::~Store() { sqlite3_close_v2(db_); }

// Runs one statement with the args bound in order to ?1, ?2 and so on, and returns its rows as
// maps from column name to value. Writes use it too and get no rows back. Text after the first
// statement in `sql` is not run, so several statements need several calls.
std::vector<Store::Row> Store::rows(const std::string& sql, const std::vector<Value>& args) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr) !=
        SQLITE_OK) {
        const std::string message = sqlite3_errmsg(db_);
        sqlite3_finalize(statement);
        throw StoreError(message, false, sqlite3_extended_errcode(db_));
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        // SQLite numbers parameters from 1, so args[0] is bound to ?1.
        int index = static_cast<int>(i) + 1;
        std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                // SQLITE_TRANSIENT makes SQLite copy the text, so the binding doesn't depend on
                // how long the argument lives. A bool is stored as 0 or 1, and an empty variant as
                // NULL.
                if constexpr (std::is_same_v<T, std::string>)
                    sqlite3_bind_text(statement, index, value.data(), static_cast<int>(value.size()),
                                      SQLITE_TRANSIENT);
                else if constexpr (std::is_same_v<T, int64_t>)
                    sqlite3_bind_int64(statement, index, value);
                else if constexpr (std::is_same_v<T, bool>)
                    sqlite3_bind_int64(statement, index, value ? 1 : 0);
                else
                    sqlite3_bind_null(statement, index);
            },
            args[i]);
    }
    std::vector<Row> result;
    int status;
    while ((status = sqlite3_step(statement)) == SQLITE_ROW) {
        Row row;
        for (int column = 0, count = sqlite3_column_count(statement); column < count; ++column) {
            const char* name = sqlite3_column_name(statement, column);
            switch (sqlite3_column_type(statement, column)) {
                case SQLITE_TEXT: {
                    // The text is fetched before its byte count, because fetching may convert it
                    // and change the count. Using the count keeps zero bytes inside the text.
                    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
                    row.emplace(name, std::string(bytes, sqlite3_column_bytes(statement, column)));
                    break;
                }
                case SQLITE_INTEGER:
                    row.emplace(name, static_cast<int64_t>(sqlite3_column_int64(statement, column)));
                    break;
                default:
                    break;  // real, blob and NULL columns are left out
            }
        }
        result.push_back(std::move(row));
    }
    if (status != SQLITE_DONE) {
        // Message and code are taken before the statement is finalized, as later calls on the
        // connection may replace them.
        std::string message = sqlite3_errmsg(db_);
        const int code = sqlite3_extended_errcode(db_);
        sqlite3_finalize(statement);
        throw StoreError(message, false, code);
    }
    sqlite3_finalize(statement);
    return result;
}

// Tells whether another connection has committed since the last call; data_version doesn't move
// for this connection's own writes. The new version is remembered at once, so the answer comes
// only once: with 5 known and 6 read it is true, and the next call compares 6 with 6 and says
// false. A caller that gets true must therefore reload. A version that can't be read is -1 and
// counts as changed.
bool Store::othersWrote() {
    int64_t version = -1;
    try {
        const std::vector<Row> found = rows("PRAGMA data_version", {});
        if (!found.empty()) version = intColumn(found.front(), "data_version").value_or(-1);
    } catch (const StoreError&) {
    }
    const bool changed = version < 0 || version != dataVersion_;
    dataVersion_ = version;
    return changed;
}

bool Store::followOthers() {
    // Kept before othersWrote overwrites it. Without the comparison below, a version that stays
    // unreadable would cause a full reload on each call.
    const int64_t known = dataVersion_;
    if (!othersWrote()) return false;
    if (known < 0 && dataVersion_ < 0) return false;  // a version that can't be read has nothing to follow
    reload();
    return true;
}

// The version is noted before the lists are read. A write that lands in between is then still seen
// as a change by the next check; noted afterwards, it would be missed.
void Store::reload() {
    othersWrote();  // what is read now mirrors the file as of this version
    rereadTranscripts();
    reread(words_);
    reread(snippets_);
}

void Store::rereadTranscripts() {
    std::vector<Row> found;
    try {
        found = rows(std::string("SELECT *") + listedTranscripts, {user_, listLimit});
    } catch (const StoreError&) {
        // A history that can't be read shows as empty, and observers are told as for any other
        // reread.
        found.clear();
    }
    transcripts_.clear();
    for (const Row& row : found) {
        Transcript t;
        // Missing or mistyped columns fall back to defaults, so a row another program wrote oddly
        // is still listed.
        t.id = textColumn(row, "id").value_or("");
        t.createdAt = fromMillis(intColumn(row, "created_at").value_or(0));
        t.rawText = textColumn(row, "raw_text").value_or("");
        t.formattedText = textColumn(row, "formatted_text").value_or("");
        // Only a stored 1 means true; a missing value or another number reads as false.
        t.useRaw = intColumn(row, "use_raw") == 1;
        t.wordCount = intColumn(row, "word_count").value_or(0);
        t.durationMs = intColumn(row, "duration_ms").value_or(0);
        t.language = textColumn(row, "language");
        t.appBundleID = textColumn(row, "app_bundle_id");
        t.appName = textColumn(row, "app_name");
        // A text outside the set reads as the default, as a missing one does.
        t.appCategory = fromText<AppCategory>(textColumn(row, "app_category").value_or("")).value_or(AppCategory::other);
        t.status = fromText<TranscriptStatus>(textColumn(row, "status").value_or("")).value_or(TranscriptStatus::unknown);
        t.error = textColumn(row, "error");
        t.audioPath = textColumn(row, "audio_path");
        transcripts_.push_back(std::move(t));
    }
    notify({StoreChange::List::transcripts, StoreChange::Kind::reread});
}

// Brings the list up to date after a transcript write. If another connection wrote as well, the
// words and snippets may be stale too, so all three are reread; otherwise the transcripts alone
// are.
void Store::transcriptsWritten() {
    if (othersWrote()) reload();
    else rereadTranscripts();
}

// Fills a list from its table in the SQL order. That order must agree with listedBefore, because
// write later runs binary searches over this list.
template <class Record>
void Store::reread(std::vector<Record>& list) {
    using L = Listing<Record>;
    std::vector<Row> found;
    try {
        found = rows(std::string(L::select) + L::order, {user_});
    } catch (const StoreError&) {
        found.clear();
    }
    list.clear();
    for (const Row& row : found)
        if (std::optional<Record> r = L::from(row)) list.push_back(std::move(*r));
    notify({L::list, StoreChange::Kind::reread});
}

// Reads one record by its id for this user. None means that there is no such row or that its shape
// isn't ours; a failed read throws.
template <class Record>
std::optional<Record> Store::listed(const std::string& id) {
    using L = Listing<Record>;
    const std::vector<Row> found = rows(std::string(L::select) + " AND id = ?2", {user_, id});
    return found.empty() ? std::nullopt : L::from(found.front());
}

// Runs the statement and carries its effect over to the sorted list. The change is worked out from
// what the table holds before and after, not from what the caller meant, so a statement that did
// nothing changes nothing here. A refused statement throws on to the caller.
template <class Record>
void Store::write(std::vector<Record>& list, const std::string& id, const std::function<void()>& statement) {
    using L = Listing<Record>;
    // The record's row before and after the write, read by its id: what moves in the list is that record
    // alone, whatever the list's length.
    bool known = true;
    std::optional<Record> was, now;
    try {
        was = listed<Record>(id);
    } catch (const StoreError&) {
        // Without both readings the move in the list can't be worked out; the write still runs,
        // and a full reload follows it.
        known = false;
    }
    try {
        statement();
    } catch (const StoreError&) {
        // Refused for a record another connection wrote (a duplicate, say): the list shows it, so the
        // refusal speaks of what the user can see.
        if (othersWrote()) reload();
        throw;
    }
    try {
        now = listed<Record>(id);
    } catch (const StoreError&) {
        known = false;
    }
    // If others wrote, rows besides this one may have changed, and positions worked out from the
    // old list would be wrong.
    if (othersWrote() || !known) return reload();

    const auto before = [](const Record& r, const std::string& key) { return listedBefore(L::key(r), key); };
    std::optional<std::size_t> from;
    if (was) {
        auto at = std::lower_bound(list.begin(), list.end(), L::key(*was), before);
        // The search by key can land on another record with an equal key, or miss if the list
        // doesn't hold the key as the table did; the id then decides.
        if (at == list.end() || at->id != id)
            at = std::find_if(list.begin(), list.end(), [&](const Record& r) { return r.id == id; });
        if (at != list.end()) from = std::size_t(at - list.begin());
    }
    if (!from && !now) return;
    // Saving a record unchanged tells the observers nothing.
    if (from && now && list[*from] == *now) return;
    StoreChange change{L::list, StoreChange::Kind::edited, id};
    if (from) {
        change.before = *from;
        list.erase(list.begin() + std::ptrdiff_t(*from));
    }
    if (now) {
        const auto to = std::lower_bound(list.begin(), list.end(), L::key(*now), before);
        // `before` counts in the old list, `after` in the list without the record. Changing a to d
        // in a, c, e gives before 0, then c, e is searched and after is 1, which leaves c, d, e.
        change.after = std::size_t(to - list.begin());
        list.insert(to, std::move(*now));
    }
    if (!from) change.kind = StoreChange::Kind::added;
    else if (!now) change.kind = StoreChange::Kind::removed;
    notify(change);
}

void Store::notify(const StoreChange& change) {
    // Going through a copy also means that an observer removed by another during the round is
    // still called this once, and one added hears only of the next change.
    auto observers = observers_;  // an observer may remove itself
    for (auto& [token, observer] : observers) observer(change);
}

namespace {

// No text is bound as NULL, which is kept apart from an empty text.
std::variant<std::monostate, std::string, int64_t, bool> optionalText(const std::optional<std::string>& s) {
    if (s) return *s;
    return std::monostate{};
}

std::variant<std::monostate, std::string, int64_t, bool> knownText(TranscriptStatus status) {
    std::string_view text = toText(status);
    // NULL here makes the coalesce in writeTranscript keep the status the row already has.
    if (text.empty()) return std::monostate{};
    return std::string(text);
}

}  // namespace

// A transcript's columns as the statements below number them: ?1 id, ?2 user, ?3 created, ?4 updated (now),
// then the texts and numbers in the table's order to ?16 the audio path.
std::vector<Store::Value> Store::transcriptValues(const Transcript& t) const {
    // Both the UPDATE and the INSERT in writeTranscript bind this list, so a column added or moved
    // here must get the same number in both.
    return {t.id, user_, millis(t.createdAt), millis(system_clock::now()), t.rawText, t.formattedText,
            t.useRaw, t.wordCount, t.durationMs, optionalText(t.language), optionalText(t.appBundleID),
            optionalText(t.appName), std::string(toText(t.appCategory)), knownText(t.status),
            optionalText(t.error), optionalText(t.audioPath)};
}

namespace {

bool lockRefused(const StoreError& e) {
    // Masked so that the extended codes count too: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is
    // 5, SQLITE_BUSY.
    const int code = e.code() & 0xff;
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

// A refusal that passes by itself: another program's lock, or a disk with no room left for now.
bool refusedForNow(const StoreError& e) { return lockRefused(e) || (e.code() & 0xff) == SQLITE_FULL; }

}  // namespace

// Makes one write now: without a row it is a removal, with onlyIfThere an update, and otherwise an
// insert or replacement. False comes back only from an update that found no row; a removal counts
// as done even when nothing was there. Refusals throw.
bool Store::writeTranscript(const std::string& id, const Owed& write) {
    if (!write.row) {
        rows("DELETE FROM transcripts WHERE id = ?1 AND user_id = ?2", {id, user_});
        return true;
    }
    const Transcript& t = *write.row;
    if (write.onlyIfThere) {
        rows("UPDATE transcripts SET created_at = ?3, updated_at = ?4, raw_text = ?5, formatted_text = ?6, "
             "use_raw = ?7, word_count = ?8, duration_ms = ?9, language = ?10, app_bundle_id = ?11, app_name = ?12, "
             "app_category = ?13, status = coalesce(?14, status), error = ?15, audio_path = ?16 "
             "WHERE id = ?1 AND user_id = ?2",
             transcriptValues(t));
        // SQLite counts the rows the UPDATE matched, even if no value differs, so 0 means that the
        // row is gone.
        return sqlite3_changes(db_) > 0;
    }
    // Such a row would have neither a status of its own nor a stored one for the coalesce to fall
    // back on.
    if (t.status == TranscriptStatus::unknown && rows("SELECT 1 FROM transcripts WHERE id = ?1", {t.id}).empty())
        throw StoreError("a new row needs a status this program knows");
    // REPLACE deletes the old row before inserting the new one, but the inner SELECT has by then
    // read the old status.
    rows("INSERT OR REPLACE INTO transcripts (id, user_id, created_at, updated_at, raw_text, "
         "formatted_text, use_raw, word_count, duration_ms, language, app_bundle_id, app_name, "
         "app_category, status, error, audio_path) "
         // A status this program doesn't know (no text) stays the one the row has.
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
         "coalesce(?14, (SELECT status FROM transcripts WHERE id = ?1)), ?15, ?16)",
         transcriptValues(t));
    return true;
}

// A plain search, because owed_ stays in the order the writes were owed, which writeOwed follows.
Store::OwedWrites::iterator Store::findOwed(const std::string& id) {
    return std::find_if(owed_.begin(), owed_.end(), [&](const auto& entry) { return entry.first == id; });
}

Store::OwedWrites::const_iterator Store::findOwed(const std::string& id) const {
    return std::find_if(owed_.begin(), owed_.end(), [&](const auto& entry) { return entry.first == id; });
}

bool Store::owes(const std::string& id) const { return findOwed(id) != owed_.end(); }

// None can mean that nothing is owed or that a removal is; owes() tells the two apart.
std::optional<Transcript> Store::owedRow(const std::string& id) const {
    const auto found = findOwed(id);
    if (found == owed_.end()) return std::nullopt;
    return found->second.row;
}

// Makes a transcript write now or queues it. `written` means it is in the table, `owed` that it
// waits in the journal, `gone` that an update had no row to change, and `failed` that it was
// refused for good and dropped. While a write for the same id is owed, the database isn't tried at
// all.
Store::Update Store::writeOrOwe(const std::string& id, Owed write, const std::string& failure) {
    if (auto pending = findOwed(id); pending != owed_.end()) {
        // Behind a write still owed for this row, merged into it, so the row's writes keep their order.
        Owed& owed = pending->second;
        if (write.row && write.onlyIfThere) {
            if (!owed.row) return Update::gone;  // its removal is owed
            // Only the row is exchanged. If a save is owed, its onlyIfThere stays false, so the
            // merged write still inserts a row that never reached the table.
            owed.row = std::move(write.row);
        } else {
            // A save or a removal decides the row's final state by itself, so it takes the place
            // of whatever was owed.
            owed = std::move(write);
        }
        writeJournal();
        return Update::owed;
    }
    Update result = Update::written;
    // A wait of its own for transcript writes; the usual timeout must be set back below on success
    // and refusal alike.
    sqlite3_busy_timeout(db_, transcriptWaitMs);
    try {
        if (!writeTranscript(id, write)) result = Update::gone;
        else loggedKept(id, write);
        lastWriteProblem_.reset();
    } catch (const StoreError& e) {
        // Set for an owed write as well as a failed one, and cleared by the next write that
        // succeeds.
        lastWriteProblem_ = e.reason();
        if (refusedForNow(e)) {
            debugLog(failure + (lockRefused(e) ? ", tried again once the file is free: " : ", tried again once the disk has room: ") +
                     e.message());
            // The memory queue is filled first, since the journal is written from it.
            owed_.emplace_back(id, std::move(write));
            writeJournal();
            result = Update::owed;
        } else {
            debugLog(failure + ": " + e.message());
            result = Update::failed;
        }
    }
    sqlite3_busy_timeout(db_, busyTimeoutMs);
    // Runs after a refusal too, so the list shows what the table really holds.
    transcriptsWritten();
    return result;
}

// Makes the owed writes in order, waiting up to `wait` for a lock, and returns whether nothing is
// owed any more. A refusal that may pass stops the round, so later writes don't overtake; a
// lasting one is dropped, so it doesn't block those behind it. With five owed, the third refused
// for good and the fifth locked out, done is 4 and made is 3: four leave the queue and one stays.
bool Store::writeOwed(std::chrono::milliseconds wait) {
    // A read-only store writes nothing: what is owed waits in the journal for a launch that can.
    if (owed_.empty() || readOnly_) return owed_.empty();
    sqlite3_busy_timeout(db_, int(wait.count()));
    std::size_t made = 0, done = 0;
    for (; done < owed_.size(); ++done) {
        const auto& [id, write] = owed_[done];
        try {
            writeTranscript(id, write);
            loggedKept(id, write);
            lastWriteProblem_.reset();
            ++made;
        } catch (const StoreError& e) {
            lastWriteProblem_ = e.reason();
            if (refusedForNow(e)) break;
            debugLog("owed transcript write dropped: " + e.message());
        }
    }
    sqlite3_busy_timeout(db_, busyTimeoutMs);
    if (done > 0) {
        // Made and dropped writes leave together. When the first one is locked out, done is 0 and
        // the journal stays as it is.
        owed_.erase(owed_.begin(), owed_.begin() + std::ptrdiff_t(done));
        writeJournal();
    }
    if (made > 0) {
        debugLog("owed transcript writes made: " + std::to_string(made));
        transcriptsWritten();
    }
    return owed_.empty();
}

// An update never creates a row, so a late one can't bring back a transcript that was removed.
Store::Update Store::update(const Transcript& t) { return writeOrOwe(t.id, Owed{t, true}, "transcript not updated"); }

// Gives the error to failed transcripts that have a recording but no error yet, first in the table
// and then among the owed writes, and returns how many there were. If the table refuses, that is
// logged and the owed ones are still handled.
int Store::endUnfinished(const std::string& error) {
    int ended = 0;
    try {
        rows("UPDATE transcripts SET error = ?1, updated_at = ?2 "
             "WHERE status = 'failed' AND error IS NULL AND audio_path IS NOT NULL",
             {error, millis(system_clock::now())});
        ended = sqlite3_changes(db_);
    } catch (const StoreError& e) {
        debugLog("unfinished transcripts not ended: " + e.message());
    }
    // What an earlier run still owed: its unfinished rows end the same way once written.
    bool journalChanged = false;
    for (auto& [id, owed] : owed_) {
        // Rows owed by the present run are left alone, as are owed removals, which have no row.
        if (!owed.earlierRun || !owed.row || !owed.row->unfinished()) continue;
        owed.row->error = error;
        journalChanged = true;
        ++ended;
    }
    if (journalChanged) writeJournal();
    if (ended > 0) {
        debugLog("unfinished transcripts ended: " + std::to_string(ended));
        transcriptsWritten();
    }
    return ended;
}

bool Store::save(const Transcript& t) {
    // An owed save counts as saved, because it waits in the queue and the journal; only a lasting
    // refusal gives false.
    return writeOrOwe(t.id, Owed{t, false}, "transcript not saved") != Update::failed;
}

void Store::save(const DictEntry& entry) {
    std::string word = trimmed(entry.word);
    std::optional<std::string> replacement;
    if (entry.replacement) {
        std::string r = trimmed(*entry.replacement);
        // A replacement of spaces alone counts as none and is stored as NULL, so it never reaches
        // the length check.
        if (!r.empty()) replacement = std::move(r);
    }
    checkLength(word, 60, "word");
    if (replacement) checkLength(*replacement, 60, "replacement");
    write(words_, entry.id, [&] {
        const int64_t now = millis(system_clock::now());
        // For an id already there, only the word, replacement and update time change; the row
        // keeps its creation time.
        rows("INSERT INTO dictionary_entries (id, user_id, created_at, updated_at, word, replacement) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
             "ON CONFLICT (id) DO UPDATE SET word = excluded.word, replacement = excluded.replacement, "
             "updated_at = excluded.updated_at",
             {entry.id, user_, now, now, word, optionalText(replacement)});
    });
}

void Store::save(const Snippet& snippet) {
    const std::string trigger = trimmed(snippet.trigger);
    checkLength(trigger, 60, "trigger");
    // The expansion is checked and stored untrimmed, so spaces at its ends are kept as part of
    // what is inserted.
    checkLength(snippet.expansion, 4000, "expansion");
    write(snippets_, snippet.id, [&] {
        const int64_t now = millis(system_clock::now());
        rows("INSERT INTO snippets (id, user_id, created_at, updated_at, trigger, expansion) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
             "ON CONFLICT (id) DO UPDATE SET trigger = excluded.trigger, expansion = excluded.expansion, "
             "updated_at = excluded.updated_at",
             {snippet.id, user_, now, now, trigger, snippet.expansion});
    });
}

void Store::remove(const Transcript& transcript) {
    // The recording goes at once, even if the removal of the row ends up owed.
    removeRecording(transcript.audioPath);
    writeOrOwe(transcript.id, Owed{}, "transcript not removed");
}

void Store::remove(const DictEntry& entry) {
    write(words_, entry.id, [&] {
        // Caught in here so that write sees no refusal: it reads the row again, finds it
        // unchanged, and leaves the word in the list.
        try {
            rows("DELETE FROM dictionary_entries WHERE id = ?1 AND user_id = ?2", {entry.id, user_});
        } catch (const StoreError& e) {
            debugLog("dictionary word not removed: " + e.message());
        }
    });
}

void Store::remove(const Snippet& snippet) {
    write(snippets_, snippet.id, [&] {
        // As for a word, a refused removal is only logged, and the snippet stays listed because
        // its row is still there.
        try {
            rows("DELETE FROM snippets WHERE id = ?1 AND user_id = ?2", {snippet.id, user_});
        } catch (const StoreError& e) {
            debugLog("snippet not removed: " + e.message());
        }
    });
}

// Deletes the user's transcripts and their recordings, except rows held for runs. The database
// goes first, in one transaction, and files only after the commit, so a refusal leaves rows and
// recordings together. Returns the refusal, or none when the deletion went through.
std::optional<StoreError> Store::deleteAll() {
    // Every row's recording, not only the listed newest ones, so none is left behind; the rows runs hold
    // are theirs.
    std::string held;
    std::vector<Value> args = {user_};
    // The set drops repeated ids, so an id held more than once takes one parameter.
    for (const std::string& id : std::set<std::string>(heldForRuns_.begin(), heldForRuns_.end())) {
        args.push_back(id);
        // The user is ?1, so the held ids start at ?2: two of them give "?2, ?3".
        held += (held.empty() ? "?" : ", ?") + std::to_string(args.size());
    }
    const std::string rowsToGo = "user_id = ?1" + (held.empty() ? "" : " AND id NOT IN (" + held + ")");
    std::vector<std::string> recordings;
    std::optional<StoreError> refused;
    // A moment for another program's lock, not the two seconds of other statements: the user waits.
    sqlite3_busy_timeout(db_, transcriptWaitMs);
    try {
        // Takes the write lock at the start, so no other connection can change the rows between
        // reading their paths and deleting them.
        exec("BEGIN IMMEDIATE");
        try {
            for (const Row& row : rows("SELECT audio_path FROM transcripts WHERE audio_path IS NOT NULL AND " + rowsToGo, args))
                recordings.push_back(textColumn(row, "audio_path").value_or(""));
            rows("DELETE FROM transcripts WHERE " + rowsToGo, args);
            exec("COMMIT");
        } catch (const StoreError&) {
            // Called directly, because exec could throw and hide the first error. It is needed
            // after a refused COMMIT too, which can leave the transaction open.
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    } catch (const StoreError& e) {
        debugLog("history not deleted: " + e.message());
        refused = e;
        // The rows are still there after the rollback, so their recordings must stay.
        recordings.clear();
    }
    sqlite3_busy_timeout(db_, busyTimeoutMs);
    if (!refused) {
        // What was owed for the rows that went would bring them back; the recordings they name go too.
        const auto gone = std::remove_if(owed_.begin(), owed_.end(), [&](const auto& entry) {
            // What is owed for a held row stays owed, just as the row itself stays in the table.
            if (heldForRuns_.count(entry.first)) return false;
            if (entry.second.row && entry.second.row->audioPath) recordings.push_back(*entry.second.row->audioPath);
            return true;
        });
        if (gone != owed_.end()) {
            owed_.erase(gone, owed_.end());
            writeJournal();
        }
        for (const std::string& path : recordings) removeRecording(path);
    }
    transcriptsWritten();
    return refused;
}

void Store::holdForRun(const std::string& id) { heldForRuns_.insert(id); }

void Store::releaseFromRun(const std::string& id) {
    // Takes away a single entry through its iterator; an id that isn't held is ignored.
    if (auto it = heldForRuns_.find(id); it != heldForRuns_.end()) heldForRuns_.erase(it);
}

// Takes the first good one in list order, and looks only at the rows loaded under listLimit, not
// the whole table.
std::optional<Transcript> Store::lastGood() const {
    for (const Transcript& t : transcripts_)
        if (t.status == TranscriptStatus::ok) return t;
    return std::nullopt;
}

std::vector<std::string> Store::vocabulary() const {
    std::vector<std::string> hints;
    // The hint is the spelling wanted in the end: "gooey" with the replacement "GUI" gives "GUI",
    // and a word without a replacement gives itself.
    for (const DictEntry& e : words_) hints.push_back(e.replacement.value_or(e.word));
    return hints;
}

// Words without a replacement are skipped, as they serve only as hints in vocabulary().
std::vector<std::pair<std::string, std::string>> Store::corrections() const {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const DictEntry& e : words_)
        if (e.replacement) pairs.emplace_back(e.word, *e.replacement);
    return pairs;
}

std::vector<std::pair<std::string, std::string>> Store::snippetPairs() const {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const Snippet& s : snippets_) pairs.emplace_back(s.trigger, s.expansion);
    return pairs;
}

int Store::addObserver(std::function<void(const StoreChange&)> observer) {
    // Tokens count up and aren't handed out again, so an old one can't remove a later observer.
    int token = nextObserver_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

// A token that is unknown or already removed does nothing.
void Store::removeObserver(int token) { observers_.erase(token); }
