/*
 * Exercises the store's transcripts, dictionary words and snippets by writing through one Store
 * and checking its lists, a second Store opened on the same file, or plain SQL on a separate
 * connection. Rows put in by SQL alone are read by opening another Store or by having the first
 * one read again. Refusals differ by call: a transcript's save answers false, a word's or
 * snippet's throws StoreError, and a refused removal leaves a line in the debug log.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "Quillet/DataFolder/DebugLog.h"
#include "Quillet/Store/Store.h"
#include "Scratch.h"
#include "Sql.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

class StoreRecords : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: the store creates the tables
    // before plain SQL needs them, and both connections close before the folder's destructor runs.
    ScratchFolder scratch;
    fs::path path = scratch / "data.sqlite";
    Store store{path};
    Sql sql{path};
};

}  // namespace

TEST_F(StoreRecords, TranscriptsRoundTripEveryField) {
    // The last 456 microseconds are there to be lost: the file keeps 1700000000123 milliseconds,
    // so the row read back equals cut, not full.
    Transcript full = transcriptAt("A", system_clock::time_point(microseconds(1'700'000'000'123'456)),
                                   "/some/file.m4a");
    full.useRaw = true;
    full.language = "de";
    full.appBundleID = "org.gnome.Evolution";
    full.appName = "Evolution";
    full.appCategory = AppCategory::email;
    full.status = TranscriptStatus::failed;
    full.error = "The network is down.";
    Transcript bare = transcriptAt("B", system_clock::time_point(milliseconds(1'700'000'001'000)));

    EXPECT_TRUE(store.save(full));
    EXPECT_TRUE(store.save(bare));
    Store reopened(path);
    Transcript cut = full;
    cut.createdAt = system_clock::time_point(milliseconds(1'700'000'000'123));  // whole milliseconds
    EXPECT_EQ(reopened.transcripts(), (std::vector<Transcript>{bare, cut}));
    EXPECT_EQ(sql.query("SELECT created_at, use_raw, language IS NULL, audio_path, app_category, status "
                        "FROM transcripts ORDER BY id"),
              (Sql::Rows{{"1700000000123", "1", "0", "/some/file.m4a", "email", "failed"},
                         {"1700000001000", "0", "1", std::nullopt, "other", "ok"}}));
}

TEST_F(StoreRecords, ResavingATranscriptReplacesItWhole) {
    auto created = system_clock::time_point(milliseconds(1'600'000'000'000));
    Transcript t = transcriptAt("A", created, "/a.m4a");
    t.status = TranscriptStatus::failed;
    t.error = "No speech.";
    store.save(t);
    t.status = TranscriptStatus::ok;
    // Fields emptied for the second save must end as NULL; a save that wrote only the fields with
    // a value would leave the old error and recording in the row.
    t.error.reset();
    t.audioPath.reset();
    t.formattedText = "Retried.";
    // Taken on both sides of the save, since the store reads the clock itself and the exact
    // updated_at can't be known.
    int64_t before = millisOf(system_clock::now());
    store.save(t);
    int64_t after = millisOf(system_clock::now());

    EXPECT_EQ(store.transcripts(), std::vector<Transcript>{t});
    Sql::Rows rows = sql.query("SELECT created_at, updated_at, error, audio_path FROM transcripts");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], std::to_string(millisOf(created)));
    int64_t updated = std::stoll(*rows[0][1]);
    EXPECT_GE(updated, before);
    EXPECT_LE(updated, after);
    EXPECT_EQ(rows[0][2], std::nullopt);
    EXPECT_EQ(rows[0][3], std::nullopt);
}

TEST_F(StoreRecords, ListsTheNewest2000AndFindsTheLastGoodOne) {
    sql.exec("BEGIN");
    for (int i = 1; i <= 2001; ++i)
        sql.query("INSERT INTO transcripts (id, created_at, updated_at, status) VALUES (?1, ?2, ?2, ?3)",
                  {"T" + std::to_string(i), std::to_string(i * 1000), i == 2001 ? "failed" : "ok"});
    // Another user's row, newer than the rest (9999999 against 2001000 at most): if the list did
    // not filter by user, it would come first.
    sql.exec("INSERT INTO transcripts (id, user_id, created_at, updated_at) VALUES ('X', 'other', 9999999, 1)");
    sql.exec("COMMIT");
    Store reopened(path);

    // T1, the oldest of the 2001 rows, falls off the end. The newest, T2001, has failed, so the
    // last good one is T2000.
    ASSERT_EQ(reopened.transcripts().size(), 2000u);
    EXPECT_EQ(reopened.transcripts().front().id, "T2001");
    EXPECT_EQ(reopened.transcripts().back().id, "T2");
    ASSERT_TRUE(reopened.lastGood());
    EXPECT_EQ(reopened.lastGood()->id, "T2000");

    Store empty(scratch / "empty.sqlite");
    EXPECT_FALSE(empty.lastGood());
}

// "cancelled" is allowed by the table but never written by this program.
TEST_F(StoreRecords, AStatusThisProgramDoesNotKnowIsNotOkAndIsKeptOnSave) {
    sql.exec("INSERT INTO transcripts (id, created_at, updated_at, status) VALUES ('good', 1000, 1, 'ok'), "
             "('cancelled', 2000, 1, 'cancelled')");
    Store reopened(path);
    ASSERT_EQ(reopened.transcripts().size(), 2u);
    Transcript t = reopened.transcripts()[0];
    // The row is read as unknown instead of being dropped or taken for ok; although it is the
    // newer one, lastGood() passes over it.
    EXPECT_EQ(t.status, TranscriptStatus::unknown);
    ASSERT_TRUE(reopened.lastGood());
    EXPECT_EQ(reopened.lastGood()->id, "good");

    t.useRaw = true;
    // With unknown there is no status to write, so saving over the row changes its other fields
    // and leaves the word cancelled in the column.
    EXPECT_TRUE(reopened.save(t));
    EXPECT_EQ(sql.query("SELECT status, use_raw FROM transcripts WHERE id = 'cancelled'"),
              (Sql::Rows{{"cancelled", "1"}}));
    EXPECT_EQ(reopened.transcripts()[0], t);

    // A new row needs a status of its own.
    Transcript fresh = transcriptAt("fresh", system_clock::now());
    fresh.status = TranscriptStatus::unknown;
    // Without a row to keep a status from, the save answers false and inserts nothing.
    EXPECT_FALSE(reopened.save(fresh));
    EXPECT_EQ(sql.value("SELECT count(*) FROM transcripts WHERE id = 'fresh'"), "0");
}

// Rows written by another program may carry any integer as their time; the clock counts nanoseconds,
// so one more than 292 years from 1970 is held at the clock's end, and the rows keep their order.
TEST_F(StoreRecords, TimesCenturiesAwayReadAtTheClocksEnds) {
    const struct {
        const char* id;
        int64_t createdAt;
    } rows[] = {
        {"far future", INT64_MAX}, {"year 33658", 1'000'000'000'000'000}, {"now", 1'700'000'000'000},
        {"far past", INT64_MIN},
    };
    for (const auto& row : rows)
        sql.query("INSERT INTO transcripts (id, created_at, updated_at) VALUES (?1, ?2, 1)",
                  {row.id, std::to_string(row.createdAt)});
    Store reopened(path);
    const auto& listed = reopened.transcripts();
    ASSERT_EQ(listed.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(listed[i].id, rows[i].id);
    // The clock's ends aren't whole milliseconds, so each is rounded inward: down at the latest
    // and up at the earliest. Rounding the earliest down would step outside what the clock can
    // hold.
    const auto latest = floor<milliseconds>(system_clock::time_point::max());
    // The first two rows read as the same time and still keep their places, so the times as read
    // would not be enough to sort by.
    EXPECT_EQ(listed[0].createdAt, latest);
    EXPECT_EQ(listed[1].createdAt, latest);
    EXPECT_EQ(listed[2].createdAt, system_clock::time_point(milliseconds(1'700'000'000'000)));
    EXPECT_EQ(listed[3].createdAt, ceil<milliseconds>(system_clock::time_point::min()));
}

TEST_F(StoreRecords, DictionaryEntriesAreTrimmedAndUpdatedInPlace) {
    // Trimming takes Unicode spaces too: a replacement of U+3000 alone becomes none. The limit of
    // 60 counts characters, not bytes: an accented letter and 59 plain ones are 61 bytes in UTF-8
    // and are kept whole.
    struct Case {
        std::string word;
        std::optional<std::string> replacement;
        std::string storedWord;
        std::optional<std::string> storedReplacement;
    } cases[] = {
        {"  Ferrandel ", std::nullopt, "Ferrandel", std::nullopt},
        {"line\n", std::nullopt, "line\n", std::nullopt},  // line breaks stay
        {"\t\u00a0nbsp\u2003", "\u3000", "nbsp", std::nullopt},
        {"kubernetes", "   ", "kubernetes", std::nullopt},  // a blank replacement becomes none
        {"cue bernetty", " Kubernetes ", "cue bernetty", "Kubernetes"},
        {std::string(60, 'w'), std::nullopt, std::string(60, 'w'), std::nullopt},
        {"\u00e9" + std::string(59, 'e'), std::nullopt, "\u00e9" + std::string(59, 'e'), std::nullopt},
    };
    for (const Case& c : cases) {
        // The same id each time, so each save after the first edits the one row; a replacement
        // left over from the case before would show.
        store.save(DictEntry{"D", c.word, c.replacement});
        EXPECT_EQ(store.words(), (std::vector<DictEntry>{{"D", c.storedWord, c.storedReplacement}})) << c.word;
        EXPECT_EQ(sql.value("SELECT replacement FROM dictionary_entries"), c.storedReplacement);
    }

    // A mark that only plain SQL could have put there: the edit must keep the row's first
    // created_at.
    sql.exec("UPDATE dictionary_entries SET created_at = 5");
    store.save(DictEntry{"D", "other", "Other"});
    EXPECT_EQ(sql.query("SELECT id, created_at, word, replacement, source FROM dictionary_entries"),
              (Sql::Rows{{"D", "5", "other", "Other", "manual"}}));
}

TEST_F(StoreRecords, OrdersIgnoringCaseAndAnswersThePipelinesQuestions) {
    store.save(DictEntry{"1", "zeta", std::nullopt});
    store.save(DictEntry{"2", "Alpha", "Alfa"});
    store.save(DictEntry{"3", "beta", std::nullopt});
    store.save(DictEntry{"4", "Gamma", "Gama"});
    store.save(Snippet{"s1", "sign off", "Best,\nAda"});
    store.save(Snippet{"s2", "Address", "1 Main St"});
    store.save(Snippet{"s3", "Sign off", "Cheers"});  // differs only in case: allowed

    std::vector<std::string> words;
    for (const DictEntry& e : store.words()) words.push_back(e.word);
    EXPECT_EQ(words, (std::vector<std::string>{"Alpha", "beta", "Gamma", "zeta"}));
    // The vocabulary gives a word's replacement when there is one, in the order of the words
    // themselves; corrections() lists only the words that have one.
    EXPECT_EQ(store.vocabulary(), (std::vector<std::string>{"Alfa", "beta", "Gama", "zeta"}));
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(store.corrections(), (Pairs{{"Alpha", "Alfa"}, {"Gamma", "Gama"}}));
    Pairs snippets = store.snippetPairs();
    ASSERT_EQ(snippets.size(), 3u);
    EXPECT_EQ(snippets[0], (std::pair<std::string, std::string>{"Address", "1 Main St"}));
    // The two triggers are equal when case is ignored, so this leaves their order open and checks
    // only what follows the first letter.
    EXPECT_EQ(snippets[1].first.substr(1), "ign off");
    EXPECT_EQ(snippets[2].first.substr(1), "ign off");

    store.save(Snippet{"s2", "  Home address\t", "  kept as typed  "});
    EXPECT_EQ(store.snippets().front(), (Snippet{"s2", "Home address", "  kept as typed  "}));
    // Removal goes by the id alone: the other fields are left empty here and the record still
    // goes.
    store.remove(DictEntry{"2", "", std::nullopt});
    store.remove(Snippet{"s1", "", ""});
    EXPECT_EQ(store.words().size(), 3u);
    EXPECT_EQ(store.snippets().size(), 2u);
}

TEST_F(StoreRecords, BrokenRulesThrowSqlitesOwnTextAndLeaveTheListsAlone) {
    store.save(DictEntry{"D1", "Ferrandel", std::nullopt});
    store.save(Snippet{"S1", "Sign off", "Cheers"});
    const std::string wordCheck = "CHECK constraint failed: word of 1 to 60 characters";
    const std::string expansionCheck = "CHECK constraint failed: expansion of 1 to 4000 characters";
    // Words are unique whatever their case, so ferrandel collides, while triggers collide only
    // when spelled the same. Blank words and triggers are trimmed to nothing first and then fail
    // the lower limit; 61 and 4001 characters are one past the upper ones.
    struct Case {
        std::function<void()> save;
        std::string message;
    } cases[] = {
        {[&] { store.save(DictEntry{"D2", "ferrandel", std::nullopt}); },
         "UNIQUE constraint failed: dictionary_entries.user_id, dictionary_entries.word"},
        {[&] { store.save(DictEntry{"D2", "Ferrandel", "Other"}); },
         "UNIQUE constraint failed: dictionary_entries.user_id, dictionary_entries.word"},
        {[&] { store.save(DictEntry{"D2", " \t ", std::nullopt}); }, wordCheck},
        {[&] { store.save(DictEntry{"D2", std::string(61, 'w'), std::nullopt}); }, wordCheck},
        {[&] { store.save(DictEntry{"D2", "word", std::string(61, 'r')}); },
         "CHECK constraint failed: replacement of 1 to 60 characters"},
        {[&] { store.save(Snippet{"S2", "Sign off", "Again"}); },
         "UNIQUE constraint failed: snippets.user_id, snippets.trigger"},
        {[&] { store.save(Snippet{"S2", "  ", "x"}); },
         "CHECK constraint failed: trigger of 1 to 60 characters"},
        {[&] { store.save(Snippet{"S2", "t", ""}); }, expansionCheck},
        {[&] { store.save(Snippet{"S2", "t", std::string(4001, 'x')}); }, expansionCheck},
    };
    int notified = 0;
    // Added after the two saves above, so the count starts with the refused ones.
    store.addObserver([&](const StoreChange&) { ++notified; });
    std::vector<DictEntry> words = store.words();
    std::vector<Snippet> snippets = store.snippets();
    for (const Case& c : cases) {
        try {
            c.save();
            ADD_FAILURE() << "saved, expected " << c.message;
        } catch (const StoreError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
    EXPECT_EQ(notified, 0);
    EXPECT_EQ(store.words(), words);
    EXPECT_EQ(store.snippets(), snippets);
    EXPECT_EQ(sql.value("SELECT count(*) FROM dictionary_entries"), "1");
    EXPECT_EQ(sql.value("SELECT count(*) FROM snippets"), "1");

    // At 4000 characters, the limit itself, the save goes through and the observer hears of it
    // once.
    store.save(Snippet{"S2", "t", std::string(4000, 'x')});
    EXPECT_EQ(notified, 1);
}

TEST_F(StoreRecords, RemovalsTheDatabaseRefusesLeaveALineInTheDebugLog) {
    const Transcript t = transcriptAt("T1", system_clock::now());
    store.save(t);
    store.save(DictEntry{"D1", "Ferrandel", std::nullopt});
    store.save(Snippet{"S1", "Sign off", "Cheers"});
    // A trigger that aborts deletes makes the database refuse each removal, while saves and reads
    // work as before; its text, rows kept, is what the log must carry.
    for (const char* table : {"transcripts", "dictionary_entries", "snippets"})
        sql.exec(std::string("CREATE TRIGGER keep_") + table + " BEFORE DELETE ON " + table +
                 " BEGIN SELECT RAISE(ABORT, 'rows kept'); END");
    fs::remove(debugLogPath());
    struct Case {
        std::function<void()> remove;
        std::string line;
    } cases[] = {
        {[&] { store.remove(t); }, "transcript not removed: rows kept"},
        {[&] { store.remove(DictEntry{"D1", "", std::nullopt}); }, "dictionary word not removed: rows kept"},
        {[&] { store.remove(Snippet{"S1", "", ""}); }, "snippet not removed: rows kept"},
        {[&] { store.deleteAll(); }, "history not deleted: rows kept"},
    };
    for (const Case& c : cases) {
        EXPECT_NO_THROW(c.remove());
        const std::string log = readFile(debugLogPath());
        // The space before and the line break after pin the whole message, whatever stands at the
        // start of the line.
        EXPECT_NE(log.find(" " + c.line + "\n"), std::string::npos) << c.line << " in:\n" << log;
    }
    // A refused removal must leave the record in memory as well, or the lists would disagree with
    // the file until the next read.
    EXPECT_EQ(store.transcripts().size(), 1u);
    EXPECT_EQ(store.words().size(), 1u);
    EXPECT_EQ(store.snippets().size(), 1u);
}

TEST_F(StoreRecords, ObserversHearOfEveryWrite) {
    int calls = 0;
    int token = store.addObserver([&](const StoreChange&) { ++calls; });
    Transcript t = transcriptAt("A", system_clock::now());
    store.save(t);
    store.save(DictEntry{"D", "w", std::nullopt});
    store.save(Snippet{"S", "t", "x"});
    store.remove(t);
    store.deleteAll();
    purge(store, false);
    // Three saves, a removal, deleteAll() and purge() make six; deleteAll() tells its observers
    // although the only transcript is already gone.
    EXPECT_EQ(calls, 6);
    store.removeObserver(token);
    store.save(t);
    EXPECT_EQ(calls, 6);
}

// A write to a word or a snippet tells which record it changed and where, before and after: what the pages
// need to change one row. A write that changed nothing (refused, the same values, a removal of what is
// not there) tells nothing.
TEST_F(StoreRecords, ObserversHearWhichRecordAWriteChangedAndWhere) {
    using K = StoreChange::Kind;
    using L = StoreChange::List;
    store.save(DictEntry{"b", "Birke", std::nullopt});
    store.save(DictEntry{"d", "Distel", std::nullopt});
    store.save(Snippet{"s", "sign off", "Cheers"});
    std::vector<StoreChange> heard;
    store.addObserver([&](const StoreChange& change) { heard.push_back(change); });
    // The cases run in order, each on the lists the last one left. Words start as Birke 0 and
    // Distel 1; amsel goes in at 0 and pushes them to 1 and 2. Distel renamed Aal then moves from
    // 2 to 0, which puts amsel at 1, where its removal finds it. The two numbers are the places
    // before and after; an addition has none before and a removal none after, and 0 stands there.
    const struct {
        const char* name;
        std::function<void()> write;
        std::vector<StoreChange> told;
    } cases[] = {
        {"a word that sorts first", [&] { store.save(DictEntry{"a", "amsel", std::nullopt}); },
         {{L::words, K::added, "a", 0, 0}}},
        {"an edit in place", [&] { store.save(DictEntry{"b", "Birke", "Birch"}); }, {{L::words, K::edited, "b", 1, 1}}},
        {"an edit that moves it", [&] { store.save(DictEntry{"d", "Aal", std::nullopt}); },
         {{L::words, K::edited, "d", 2, 0}}},
        {"the same values again", [&] { store.save(DictEntry{"d", " Aal ", std::nullopt}); }, {}},
        {"a duplicate, refused", [&] { EXPECT_THROW(store.save(DictEntry{"x", "BIRKE", std::nullopt}), StoreError); }, {}},
        {"a removal", [&] { store.remove(DictEntry{"a", "", std::nullopt}); }, {{L::words, K::removed, "a", 1, 0}}},
        {"a removal of what is not there", [&] { store.remove(DictEntry{"a", "amsel", std::nullopt}); }, {}},
        {"a snippet differing only in case", [&] { store.save(Snippet{"S", "Sign off", "Best"}); },
         {{L::snippets, K::added, "S", 0, 0}}},
        {"a transcript", [&] { store.save(transcriptAt("T", system_clock::now())); }, {{L::transcripts, K::reread}}},
        {"another connection's row, then a write",
         [&] {
             // This row comes from outside, so places counted from the list in memory may no
             // longer hold. The store reads again and tells of all three lists, instead of the one
             // snippet it removed.
             sql.exec("INSERT INTO dictionary_entries (id, created_at, updated_at, word) VALUES ('o', 0, 0, 'Other')");
             store.remove(Snippet{"s", "", ""});
         },
         {{L::transcripts, K::reread}, {L::words, K::reread}, {L::snippets, K::reread}}},
    };
    for (const auto& c : cases) {
        heard.clear();
        c.write();
        EXPECT_EQ(heard, c.told) << c.name;
    }
    std::vector<std::string> words;
    for (const DictEntry& e : store.words()) words.push_back(e.id + " " + e.word);
    EXPECT_EQ(words, (std::vector<std::string>{"d Aal", "b Birke", "o Other"}));
    EXPECT_EQ(store.snippets(), (std::vector<Snippet>{{"S", "Sign off", "Best"}}));
}

// A record moved into its place by a write stands where a fresh read of the file puts it, whatever its
// letters: the order ignores ASCII case only ("_" falls between the capitals and the small letters), a
// text comes before the longer ones it begins, and two triggers differing only in case go by their bytes.
TEST_F(StoreRecords, AWrittenRecordStandsWhereAFreshReadPutsIt) {
    const std::vector<std::string> keys = {"zebra", "a_b", "aBc", "ab", "a", "\u00e9t\u00e9", "Eta", "eta",
                                           "\u00c9t\u00e9", "Z", "a b", "A1", "[x]", "~"};
    int n = 0;
    for (const std::string& key : keys) {
        // The id is the key's place in the list, so the edits below can name records: 0 is zebra,
        // 3 is ab, 5 is the small accented word and 9 is Z.
        const std::string id = std::to_string(n++);
        store.save(Snippet{id, key, "x"});
        // Saving eta as a word would throw, as it equals Eta without case. The two accented words
        // both go in, since only ASCII letters are matched that way.
        if (key != "eta") store.save(DictEntry{id, key, std::nullopt});  // "Eta" is there already
    }
    // Edits that move records, and removals, among them.
    store.save(Snippet{"0", "Aardvark", "x"});
    store.save(DictEntry{"0", "Aardvark", std::nullopt});
    store.save(Snippet{"3", "zz", "x"});
    store.remove(Snippet{"5", "", ""});
    store.remove(DictEntry{"9", "", std::nullopt});
    Store reopened(path);
    // One side was kept in order write by write, the other is read whole from the file, so a
    // record put in the wrong place makes them differ.
    EXPECT_EQ(store.words(), reopened.words());
    EXPECT_EQ(store.snippets(), reopened.snippets());
    // Of 14 keys the words lack eta and the removed Z, which leaves 12; the snippets lack only the
    // removed id 5, which leaves 13. Edits change neither count.
    EXPECT_EQ(store.words().size(), keys.size() - 2);
    EXPECT_EQ(store.snippets().size(), keys.size() - 1);
}

// A row saved before its text came is on disk (naming its recording) but not listed; the launch that finds
// it makes it a failed row with the error given, keeping the recording, and leaves every other row alone.
TEST_F(StoreRecords, AnUnfinishedRowIsUnlistedUntilItsRunOrTheNextLaunchEndsIt) {
    // Cut to milliseconds, as the file keeps no more; otherwise the rows read back would not equal
    // these.
    const system_clock::time_point now = time_point_cast<milliseconds>(system_clock::now());
    Transcript unfinished = transcriptAt("U", now, "/audio/u.m4a");
    unfinished.rawText = unfinished.formattedText = "";
    unfinished.status = TranscriptStatus::failed;
    Transcript failed = transcriptAt("F", now - hours(1), "/audio/f.m4a");
    failed.status = TranscriptStatus::failed;
    failed.error = "You're offline.";
    Transcript noRecording = transcriptAt("N", now - hours(2));  // failed, no error, nothing to retry
    // With no recording this row is not taken as unfinished though its error is missing too, so it
    // is listed at once and gets no error later.
    noRecording.status = TranscriptStatus::failed;
    ASSERT_TRUE(store.save(unfinished));
    ASSERT_TRUE(store.save(failed));
    ASSERT_TRUE(store.save(noRecording));
    ASSERT_TRUE(unfinished.unfinished());

    EXPECT_EQ(store.transcripts(), (std::vector<Transcript>{failed, noRecording}));
    // The answer has no value when what is referenced can't be known, so that is ruled out first.
    // An unlisted row's recording must be in it, or a sweep could delete the file before the row
    // is ended.
    const std::optional<std::vector<std::string>> referenced = store.referencedAudio();
    ASSERT_TRUE(referenced);
    EXPECT_EQ(std::count(referenced->begin(), referenced->end(), "/audio/u.m4a"), 1);

    Store relaunched(path);
    EXPECT_EQ(relaunched.endUnfinished("Ended."), 1);
    Transcript ended = unfinished;
    ended.error = "Ended.";
    ASSERT_EQ(relaunched.transcripts().size(), 3u);
    EXPECT_EQ(relaunched.transcripts()[0], ended);
    // The row now carries an error, so a second call finds none to end.
    EXPECT_EQ(relaunched.endUnfinished("Ended."), 0);
    EXPECT_EQ(sql.query("SELECT id, error FROM transcripts ORDER BY id"),
              (Sql::Rows{{"F", "You're offline."}, {"N", std::nullopt}, {"U", "Ended."}}));
}

// An update writes over the row while it is there and never brings back a row that was deleted.
TEST_F(StoreRecords, AnUpdateNeverBringsBackADeletedRow) {
    const auto created = system_clock::time_point(milliseconds(1'700'000'000'000));
    Transcript t = transcriptAt("A", created, "/audio/a.m4a");
    t.status = TranscriptStatus::failed;
    t.error = "You're offline.";
    const std::function<void()> deletes[] = {[&] { store.remove(t); }, [&] { store.deleteAll(); }};
    for (const auto& remove : deletes) {
        // On the second pass save() puts the row back under the same id, which is just what
        // update() must not do.
        ASSERT_TRUE(store.save(t));
        Transcript done = t;
        done.status = TranscriptStatus::ok;
        done.error.reset();
        done.audioPath.reset();
        done.formattedText = "Retried.";
        EXPECT_EQ(store.update(done), Store::Update::written);
        EXPECT_EQ(store.transcripts(), std::vector<Transcript>{done});

        remove();
        // The answer tells the caller that the row is gone instead of throwing, and the count
        // below shows that none was inserted.
        EXPECT_EQ(store.update(done), Store::Update::gone);
        EXPECT_TRUE(store.transcripts().empty());
        EXPECT_EQ(*sql.value("SELECT count(*) FROM transcripts"), "0");
    }
}

// What another connection commits (a tool, a second program on the file) shows when the store is asked to
// follow it, and before a refusal speaks of a record: a duplicate word's refusal comes with the word listed.
TEST_F(StoreRecords, WhatAnotherConnectionWritesIsFollowed) {
    store.save(DictEntry{"D1", "Ada", std::nullopt});
    store.save(DictEntry{"D2", "Brin", std::nullopt});
    int rereads = 0;
    store.addObserver([&](const StoreChange& change) {
        if (change.list == StoreChange::List::words && change.kind == StoreChange::Kind::reread) ++rereads;
    });
    // The store's own two saves are not another's writes, so there is nothing to follow.
    EXPECT_FALSE(store.followOthers());
    EXPECT_EQ(rereads, 0);

    sql.exec("DELETE FROM dictionary_entries WHERE id = 'D1'");
    // True once for the outside delete; the next call finds nothing newer and answers false.
    EXPECT_TRUE(store.followOthers());
    EXPECT_EQ(store.words(), (std::vector<DictEntry>{{"D2", "Brin", std::nullopt}}));
    EXPECT_EQ(rereads, 1);
    EXPECT_FALSE(store.followOthers());

    sql.exec("INSERT INTO dictionary_entries (id, created_at, updated_at, word) VALUES ('O', 1, 1, 'Ferrandel')");
    try {
        // The store was not asked to follow the insert, so its list lacks Ferrandel and the
        // refusal comes from the database's rule. The store then reads again, so the list shows
        // the word that stood in the way.
        store.save(DictEntry{"N", "ferrandel", std::nullopt});
        ADD_FAILURE() << "a second Ferrandel saved";
    } catch (const StoreError& e) {
        EXPECT_NE(e.message().find("UNIQUE"), std::string::npos) << e.message();
    }
    EXPECT_EQ(store.words(), (std::vector<DictEntry>{{"D2", "Brin", std::nullopt}, {"O", "Ferrandel", std::nullopt}}));
}
