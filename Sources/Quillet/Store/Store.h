#pragma once
// The history store: dictation history, personal dictionary and snippets in data.sqlite in the data
// folder. One connection, used on the main thread; every write commits on its own. The three lists mirror
// the database: a write to a word or a snippet reads back only that record and moves it into its place in
// the list, so its cost does not follow the list's length; a write to the history reads the history list
// again (at most 2000 rows). When another connection has written to the file since (a developer mode, a
// tool), the next write, or a refused one, reads the three lists again, as followOthers does when asked.
// Observers hear what each write changed.
//
// Needs no Qt.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Base/EnumText.h"
#include "QuilletCore/AppCategory.h"

struct sqlite3;

// A failed database operation. The message is SQLite's own error text for the connection, word for word
// (a duplicate word or trigger contains "UNIQUE"); a failed open names the file first. A word or snippet
// of more characters than the store keeps is refused by the store itself, with code
// SQLITE_CONSTRAINT_CHECK and a message in SQLite's form naming the rule ("CHECK constraint failed: word of
// 1 to 60 characters").
class StoreError : public std::runtime_error {
public:
    explicit StoreError(const std::string& message, bool unusableFile = false, int code = 0)
        : std::runtime_error(message), unusableFile_(unusableFile), code_(code) {}
    std::string message() const { return what(); }
    // SQLite's extended result code of the failed statement; 0 when the failure is not SQLite's.
    int code() const { return code_; }
    // Why a change was not stored, as the end of a sentence after "Couldn't save: " ("the disk is full.").
    std::string reason() const;
    // True for a failed open when the file itself is the cause: not a database, damaged, a header SQLite
    // will not read or write, or tables that cannot be brought up to date. False when the folder, the
    // disk or another process is.
    bool unusableFile() const { return unusableFile_; }

private:
    bool unusableFile_;
    int code_;
};

// `unknown` is a status text this program does not write (another version's "cancelled"): such a row
// is not ok, and saving it keeps the text it has on disk.
enum class TranscriptStatus { ok, failed, unknown };
constexpr std::array<EnumText<TranscriptStatus>, 2> enumTexts(TranscriptStatus) {
    return {{{TranscriptStatus::ok, "ok"}, {TranscriptStatus::failed, "failed"}}};
}

struct Transcript {
    std::string id;
    std::chrono::system_clock::time_point createdAt;  // stored as whole milliseconds since 1970
    std::string rawText;
    std::string formattedText;
    bool useRaw = false;
    int64_t wordCount = 0;
    int64_t durationMs = 0;
    std::optional<std::string> language;
    std::optional<std::string> appBundleID;
    std::optional<std::string> appName;
    AppCategory appCategory = AppCategory::other;
    TranscriptStatus status = TranscriptStatus::ok;
    std::optional<std::string> error;
    std::optional<std::string> audioPath;

    bool operator==(const Transcript&) const = default;

    // Saved as soon as its recording was whole, before its text came: failed, with the recording and no
    // error yet. The store keeps such a row out of its list until the run updates it.
    bool unfinished() const { return status == TranscriptStatus::failed && !error && audioPath; }
};

// Without a replacement the word is a spelling to keep; with one, `word` is what transcription wrongly
// says and `replacement` what is written instead.
struct DictEntry {
    std::string id;
    std::string word;
    std::optional<std::string> replacement;

    bool operator==(const DictEntry&) const = default;
};

struct Snippet {
    std::string id;
    std::string trigger;
    std::string expansion;

    bool operator==(const Snippet&) const = default;
};

// What one write changed in one of the store's lists, as its observers hear it: one record added, edited
// or removed, with its places in the list before and after the write, or the whole list read again.
struct StoreChange {
    enum class List { transcripts, words, snippets };
    enum class Kind { added, edited, removed, reread };
    List list;
    Kind kind;
    // The record's id; empty for reread.
    std::string id = {};
    // Its index in the list before the write (edited, removed) and after it (added, edited).
    std::size_t before = 0, after = 0;

    bool operator==(const StoreChange&) const = default;
};

class Store {
public:
    // The process's store on data.sqlite in `dataFolder()`, made on first use by `openSettingAside`. When even
    // that fails (the folder cannot be written, another process holds a lock), the store lives in memory
    // for this run, keeps no file and removes no recording. Never throws.
    static Store& shared();
    // The one sentence the user must be told about how `shared()` opened (the old file moved aside, or
    // history kept in memory only); none when it opened normally. The first call takes it.
    static std::optional<std::string> takeNotice();

    // Opens the store at `path`. A file that is not a database, is damaged, has a header SQLite will not
    // read or write, or holds tables that cannot be brought up to date is first renamed beside itself with
    // the date and time in its name (with its -wal, -shm and -journal companions; nothing is deleted), and
    // an empty store is made in its place; `notice` then says where the old file went. Other failures
    // throw StoreError.
    static std::unique_ptr<Store> openSettingAside(const std::filesystem::path& path,
                                                   std::optional<std::string>& notice);

    // The history as the program opens it: openSettingAside, and when that fails for a cause outside the
    // file (a read-only folder, a -shm another user owns...), the file opened read-only, so the history
    // that is there shows; new rows are then not kept and `notice` says why and what would fix it, naming
    // the folder. Only when the file cannot even be read is the history kept in memory for this run.
    static std::unique_ptr<Store> openForHistory(const std::filesystem::path& path, std::optional<std::string>& notice);

    // The file opened read-only (nothing is written to it or beside it); throws StoreError when it cannot be
    // read. Every change then fails as a write to a read-only database does.
    static std::unique_ptr<Store> openReadOnly(const std::filesystem::path& path);
    // Opened by openReadOnly.
    bool readOnly() const { return readOnly_; }

    // Opens (creating when missing) the database at `path`, sets up its tables and loads the lists. Tables
    // an older version made get the columns they lack, with their defaults; every row stays. Throws
    // StoreError when the file is not a SQLite database, is damaged, is in a format SQLite refuses or cannot
    // be brought up to date; the file is then left as it was.
    explicit Store(const std::filesystem::path& path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // At most the newest 2000 transcripts, newest first; unfinished ones are not listed.
    const std::vector<Transcript>& transcripts() const { return transcripts_; }
    // Ordered by word, ASCII letter case ignored (words that differ only in case cannot both be there).
    const std::vector<DictEntry>& words() const { return words_; }
    // Ordered by trigger, ASCII letter case ignored; triggers that differ only in case by their bytes.
    const std::vector<Snippet>& snippets() const { return snippets_; }

    // Inserts or replaces the row with this id. A write another program's lock refuses past a short wait
    // (a backup, a sync tool, the sqlite3 shell), or a full disk refuses, is owed: kept here and in the journal beside the file
    // (data.sqlite-owed.json, written atomically at each change), listed nowhere yet, made by writeOwed
    // once the lock is gone, and answered as saved; so are the row's later writes, after it. What a run
    // still owed when it ended (a quit, a kill, a crash) the next open reads from the journal and makes,
    // in the order it was owed. Any other failure is logged and answered with false, never thrown. The
    // debug log says "recording kept in the history" once a row naming a recording is written.
    bool save(const Transcript& transcript);
    // Writes the transcript over its row only while that row is there, so a row deleted meanwhile (its
    // Delete, or Delete all) stays deleted. A failure is logged, never thrown; a lock's refusal is owed.
    enum class Update { written, gone, failed, owed };
    Update update(const Transcript& transcript);
    // Why the latest transcript write was refused or failed, as StoreError::reason words it ("the disk is
    // full."); none once one is written again.
    const std::optional<std::string>& lastWriteProblem() const { return lastWriteProblem_; }
    // Whether every owed write is in the journal, so that it outlives the program (not while the journal
    // can't be written: a full disk, a folder that refuses it).
    bool owedKept() const { return owed_.empty() || journalKept_; }
    // Whether transcript writes a lock refused are still to be made; for this row.
    bool owes() const { return !owed_.empty(); }
    bool owes(const std::string& id) const;
    // The row as it will be once its owed writes are made: none when nothing is owed for it, or when its
    // removal is. A row held back this way is listed nowhere, yet its Retry can run.
    std::optional<Transcript> owedRow(const std::string& id) const;
    // Makes the owed writes, in order per row, waiting at most `wait` for the lock (not at all unless
    // asked, so the main thread can try every second); answers whether none is owed any more. A write
    // refused for another cause than the lock is logged and dropped.
    bool writeOwed(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    // The rows an earlier run left unfinished (the program ended before their text came) become failed
    // rows with this error, keeping their recordings for Retry, those of the journal too. Answers how
    // many there were.
    int endUnfinished(const std::string& error);
    // Trims the word and the replacement (an empty replacement becomes none), inserts or updates by id.
    // Throws StoreError on a broken rule (empty or over 60 characters as the eye counts them, a word
    // already there in another letter case); the list is then left alone.
    void save(const DictEntry& entry);
    // Trims the trigger, keeps the expansion as it is, inserts or updates by id. Throws StoreError (a
    // trigger of 1 to 60 characters, an expansion of 1 to 4000).
    void save(const Snippet& snippet);

    // A removal the database refuses is not thrown: it leaves a line in debug.log, the rows stay listed.
    // Removes the transcript's recording (only inside the data folder's audio/) and its row (owed when a
    // lock refuses it).
    void remove(const Transcript& transcript);
    // Removes the row with this id.
    void remove(const DictEntry& entry);
    void remove(const Snippet& snippet);
    // Removes every transcript of the user with its recording, except the rows a dictation's run holds;
    // the dictionary and snippets stay. The rows go first, in one transaction, waiting only a moment for
    // another program's lock; the recordings after, once no row names them. Refused, nothing is deleted
    // and the error says why (StoreError::reason).
    std::optional<StoreError> deleteAll();
    // A run in progress on this row (a new dictation's, a retry's): Delete all leaves the row and its
    // recording to it. The row's own Delete still removes it. Counted: each hold wants its release.
    void holdForRun(const std::string& id);
    void releaseFromRun(const std::string& id);

    // The retention pass's rows, in one transaction: with true, listed transcripts older than a day are
    // removed; always, rows older than 14 days forget their audio path. Answers the recordings no row
    // refers to any more, for removeRecordings. A pass the database refuses changes nothing and releases
    // nothing.
    std::vector<std::string> purgeRows(bool rowsOlderThanADay);
    // Removes these recordings, only inside the data folder's audio/, until `stop` is asked. Safe on any
    // thread: it touches no store, so a long list can go on a worker while the main thread goes on.
    static void removeRecordings(const std::vector<std::string>& audioPaths, std::stop_token stop = {});

    // The launch's sweep of audio/, in two steps so the files can go on a worker. First the recordings
    // the rows refer to, owed rows' included (none when that can't be known: the in-memory store, a failed
    // read, a journal of owed writes that could not be read; then nothing may go). Then, safe on any thread, the removal of files in audio/ that none of them is and that were
    // last changed before `changedBefore` (recordings a quit or a crash abandoned), and, whatever their
    // age, the temporary files of recordings whose process no longer runs. The program sweeps what was
    // last changed before its store opened (`openedAt`): only one program runs on a data folder, and its
    // store opens before anything records, so such a file no row names is an earlier run's; a take of
    // this run is changed later. Answers how many unreferenced recordings were removed.
    std::optional<std::vector<std::string>> referencedAudio();
    static int sweepAudio(const std::vector<std::string>& referenced, std::filesystem::file_time_type changedBefore);
    // When this store was opened, on the clock of files' times.
    std::filesystem::file_time_type openedAt() const { return openedAt_; }

    // The newest listed transcript whose status is `ok`.
    std::optional<Transcript> lastGood() const;
    // Per listed dictionary entry: the replacement if it has one, else the word (transcription hints).
    std::vector<std::string> vocabulary() const;
    // Per listed entry with a replacement: (word, replacement).
    std::vector<std::pair<std::string, std::string>> corrections() const;
    // Every listed snippet: (trigger, expansion).
    std::vector<std::pair<std::string, std::string>> snippetPairs() const;

    // Reads the three lists again, telling the observers, when another connection has committed to the file
    // since they were read (a tool, another program on the same file); answers whether it did. One small
    // query when nothing changed, so a window can ask every second and on every page it shows.
    bool followOthers();

    // Called on the main thread after every write that changed a list, once per change; a write that
    // changed nothing (refused, or removing what was not there) calls none.
    int addObserver(std::function<void(const StoreChange&)> observer);
    void removeObserver(int token);

private:
    using Value = std::variant<std::monostate, std::string, int64_t, bool>;
    using Row = std::map<std::string, std::variant<std::string, int64_t>, std::less<>>;

    std::vector<Row> rows(const std::string& sql, const std::vector<Value>& args);
    std::vector<Value> transcriptValues(const Transcript& t) const;
    void exec(const std::string& sql);
    void bringTablesUpToDate();
    // Makes the table again, rows and all, with these columns when its definition lacks `todaysCheck`.
    void remakeWithChecks(const std::string& table, const std::vector<std::pair<std::string, std::string>>& columns,
                          const std::string& todaysCheck);
    // Reads the three lists again, telling the observers of each.
    void reload();
    void rereadTranscripts();
    // After a write to the history: the history list read again, or all three when another connection
    // wrote too.
    void transcriptsWritten();
    // Whether another connection has committed to the file since the last call (or a read failed).
    bool othersWrote();
    template <class Record>
    struct Listing;
    template <class Record>
    void reread(std::vector<Record>& list);
    // The listed record of this id as the file holds it now; none when there is none.
    template <class Record>
    std::optional<Record> listed(const std::string& id);
    // Runs `statement`, a write to the record `id` alone, and moves that record into its place in `list`
    // (or out of it). A StoreError out of `statement` leaves the list as it is.
    template <class Record>
    void write(std::vector<Record>& list, const std::string& id, const std::function<void()>& statement);
    void notify(const StoreChange& change);
    // A transcript write as it may be owed: a row to insert or replace, or only to update while it is
    // there; none: the row's removal.
    struct Owed {
        std::optional<Transcript> row;
        bool onlyIfThere = false;
        bool earlierRun = false;  // read from the journal: owed by a run before this one
    };
    using OwedWrites = std::vector<std::pair<std::string, Owed>>;  // by row id, in the order first owed
    OwedWrites::iterator findOwed(const std::string& id);
    OwedWrites::const_iterator findOwed(const std::string& id) const;
    // The journal of owed writes beside the file: read at the open, written (or removed, when nothing is
    // owed) after every change. A journal that cannot be read is moved aside and keeps every recording
    // from this launch's sweep.
    void readJournal();
    void writeJournal();
    // Logs that the row's recording is kept in the history, when the write just made names one.
    static void loggedKept(const std::string& id, const Owed& write);
    // Runs one such write (throws StoreError); false when an update found no row.
    bool writeTranscript(const std::string& id, const Owed& write);
    // Runs it at once, or owes it behind a write still owed for that row or when the lock refuses it.
    Update writeOrOwe(const std::string& id, Owed write, const std::string& failure);
    void removeRecording(const std::optional<std::string>& audioPath);

    sqlite3* db_ = nullptr;
    bool keepsFiles_ = true;  // false for the in-memory store of a run whose file could not be opened
    bool readOnly_ = false;
    struct ReadOnlyTag {};
    Store(const std::filesystem::path& path, ReadOnlyTag);
    const std::string user_ = "local";
    std::vector<Transcript> transcripts_;
    std::vector<DictEntry> words_;
    std::vector<Snippet> snippets_;
    std::filesystem::file_time_type openedAt_ = std::filesystem::file_time_type::clock::now();
    int64_t dataVersion_ = 0;  // PRAGMA data_version when the lists were last known to mirror the file
    std::map<int, std::function<void(const StoreChange&)>> observers_;
    std::multiset<std::string> heldForRuns_;
    OwedWrites owed_;  // the rows' merged writes still to be made
    std::filesystem::path journal_;  // none for the in-memory store
    bool journalUnreadable_ = false;
    bool journalKept_ = true;  // the last write of the journal was made
    std::optional<std::string> lastWriteProblem_;
    int nextObserver_ = 1;
};
