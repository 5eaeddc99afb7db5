#include <gtest/gtest.h>

#include "Quillet/Store/Store.h"
#include "Scratch.h"
#include "Sql.h"
#include "SqliteShell.h"

namespace fs = std::filesystem;
using std::chrono::system_clock;
using Rows = Sql::Rows;

namespace {

// Wraps a literal as a cell that holds text. Query results are compared as optional strings, so
// numbers are written as text too, as in s("0").
std::optional<std::string> s(const char* text) { return std::string(text); }
// An SQL NULL cell. It differs from s(""), which is an empty text, so the expected rows tell a
// missing default from an empty one.
const std::optional<std::string> null;

}  // namespace

TEST(StoreSchema, FirstOpenCreatesTablesAndIndexesInWriteAheadLogMode) {
    ScratchFolder scratch;
    // The Store has to come first, because opening it creates the tables that the second
    // connection looks at.
    Store store(scratch / "data.sqlite");
    Sql sql(scratch / "data.sqlite");

    // Write-ahead logging is recorded in the database file itself, so a connection that never
    // asked for it still reports "wal".
    EXPECT_EQ(sql.value("PRAGMA journal_mode"), "wal");
    // Names starting with sqlite_ are left out because SQLite adds its own indexes for the TEXT
    // primary keys. Anything else that is added or missing changes the list.
    EXPECT_EQ(sql.query("SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                        "ORDER BY type, name"),
              (Rows{{s("index"), s("dictionary_unique"), s("dictionary_entries")},
                    {s("index"), s("snippets_unique"), s("snippets")},
                    {s("index"), s("transcripts_audio"), s("transcripts")},
                    {s("index"), s("transcripts_user_created"), s("transcripts")},
                    {s("table"), s("dictionary_entries"), s("dictionary_entries")},
                    {s("table"), s("snippets"), s("snippets")},
                    {s("table"), s("transcripts"), s("transcripts")}}));

    // name, type, not null, default, primary key
    auto columns = [&](const char* table) {
        // notnull is quoted because it is also an SQLite keyword. dflt_value is the default as SQL
        // source, so a text default keeps its quotes ('local') while a number does not (0).
        // Ordering by cid makes the order of declaration part of the check.
        return sql.query(std::string("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('") +
                         table + "') ORDER BY cid");
    };
    // id shows 0 for not null although it is the primary key: SQLite doesn't imply NOT NULL for a
    // TEXT primary key.
    EXPECT_EQ(columns("transcripts"),
              (Rows{{s("id"), s("TEXT"), s("0"), null, s("1")},
                    {s("user_id"), s("TEXT"), s("1"), s("'local'"), s("0")},
                    {s("created_at"), s("INTEGER"), s("1"), null, s("0")},
                    {s("updated_at"), s("INTEGER"), s("1"), null, s("0")},
                    {s("raw_text"), s("TEXT"), s("1"), s("''"), s("0")},
                    {s("formatted_text"), s("TEXT"), s("1"), s("''"), s("0")},
                    {s("use_raw"), s("INTEGER"), s("1"), s("0"), s("0")},
                    {s("word_count"), s("INTEGER"), s("1"), s("0"), s("0")},
                    {s("duration_ms"), s("INTEGER"), s("1"), s("0"), s("0")},
                    {s("language"), s("TEXT"), s("0"), null, s("0")},
                    {s("app_bundle_id"), s("TEXT"), s("0"), null, s("0")},
                    {s("app_name"), s("TEXT"), s("0"), null, s("0")},
                    {s("app_category"), s("TEXT"), s("1"), s("'other'"), s("0")},
                    {s("status"), s("TEXT"), s("1"), s("'ok'"), s("0")},
                    {s("error"), s("TEXT"), s("0"), null, s("0")},
                    {s("audio_path"), s("TEXT"), s("0"), null, s("0")}}));
    EXPECT_EQ(columns("dictionary_entries"),
              (Rows{{s("id"), s("TEXT"), s("0"), null, s("1")},
                    {s("user_id"), s("TEXT"), s("1"), s("'local'"), s("0")},
                    {s("created_at"), s("INTEGER"), s("1"), null, s("0")},
                    {s("updated_at"), s("INTEGER"), s("1"), null, s("0")},
                    {s("word"), s("TEXT"), s("1"), null, s("0")},
                    {s("replacement"), s("TEXT"), s("0"), null, s("0")},
                    {s("source"), s("TEXT"), s("1"), s("'manual'"), s("0")}}));
    EXPECT_EQ(columns("snippets"),
              (Rows{{s("id"), s("TEXT"), s("0"), null, s("1")},
                    {s("user_id"), s("TEXT"), s("1"), s("'local'"), s("0")},
                    {s("created_at"), s("INTEGER"), s("1"), null, s("0")},
                    {s("updated_at"), s("INTEGER"), s("1"), null, s("0")},
                    {s("trigger"), s("TEXT"), s("1"), null, s("0")},
                    {s("expansion"), s("TEXT"), s("1"), null, s("0")}}));

    // Index columns: (index, position, column, descending, collation) for the key columns.
    EXPECT_EQ(sql.query("SELECT m.name, x.seqno, x.name, x.desc, x.coll FROM sqlite_master m, "
                        "pragma_index_xinfo(m.name) x WHERE m.type = 'index' AND m.name NOT LIKE 'sqlite_%' "
                        "AND x.key ORDER BY m.name, x.seqno"),
              (Rows{{s("dictionary_unique"), s("0"), s("user_id"), s("0"), s("BINARY")},
                    {s("dictionary_unique"), s("1"), s("word"), s("0"), s("NOCASE")},
                    {s("snippets_unique"), s("0"), s("user_id"), s("0"), s("BINARY")},
                    {s("snippets_unique"), s("1"), s("trigger"), s("0"), s("BINARY")},
                    {s("transcripts_audio"), s("0"), s("created_at"), s("0"), s("BINARY")},
                    {s("transcripts_user_created"), s("0"), s("user_id"), s("0"), s("BINARY")},
                    {s("transcripts_user_created"), s("1"), s("created_at"), s("1"), s("BINARY")}}));
    // Origin 'c' keeps the indexes made by CREATE INDEX and drops the one SQLite made for the
    // primary key. The last two cells are unique and partial, so only transcripts_audio is partial
    // and neither is unique.
    EXPECT_EQ(sql.query("SELECT name, \"unique\", partial FROM pragma_index_list('transcripts') "
                        "WHERE origin = 'c' ORDER BY name"),
              (Rows{{s("transcripts_audio"), s("0"), s("1")}, {s("transcripts_user_created"), s("0"), s("0")}}));
    EXPECT_NE(sql.value("SELECT sql FROM sqlite_master WHERE name = 'transcripts_audio'")
                  ->find("WHERE audio_path IS NOT NULL"),
              std::string::npos);
    // One row for each index made on the two tables, joined into one text. "1,1" means two
    // indexes, both unique; a third index or a plain one would give another text.
    EXPECT_EQ(sql.value("SELECT group_concat(\"unique\") FROM (SELECT \"unique\" FROM "
                        "pragma_index_list('dictionary_entries') WHERE origin = 'c' UNION ALL SELECT \"unique\" "
                        "FROM pragma_index_list('snippets') WHERE origin = 'c')"),
              "1,1");
}

TEST(StoreSchema, RefusesRowsOutsideTheAllowedValues) {
    ScratchFolder scratch;
    Store store(scratch / "data.sqlite");
    Sql sql(scratch / "data.sqlite");
    // Each statement breaks one rule: a flag that is neither 0 nor 1, an unlisted category, an
    // unlisted status, a missing created_at (which has no default), an unlisted source, a blank
    // replacement, a blank trigger. The ids differ so that a row stored by mistake can't make a
    // later one fail on its primary key.
    const char* refused[] = {
        "INSERT INTO transcripts (id, created_at, updated_at, use_raw) VALUES ('a', 1, 1, 2)",
        "INSERT INTO transcripts (id, created_at, updated_at, app_category) VALUES ('b', 1, 1, 'games')",
        "INSERT INTO transcripts (id, created_at, updated_at, status) VALUES ('c', 1, 1, 'done')",
        "INSERT INTO transcripts (id, updated_at) VALUES ('d', 1)",
        "INSERT INTO dictionary_entries (id, created_at, updated_at, word, source) VALUES ('e', 1, 1, 'w', 'x')",
        "INSERT INTO dictionary_entries (id, created_at, updated_at, word, replacement) VALUES ('f', 1, 1, 'w', ' ')",
        "INSERT INTO snippets (id, created_at, updated_at, trigger, expansion) VALUES ('g', 1, 1, ' ', 'x')",
    };
    for (const char* statement : refused) EXPECT_THROW(sql.exec(statement), std::runtime_error) << statement;

    // Rows that keep the rules must still go in, otherwise a table refusing everything would pass
    // the loop above. The word 'w' was also in two refused rows; the unique index would reject it
    // here had either been kept.
    sql.exec("INSERT INTO transcripts (id, created_at, updated_at, status) VALUES ('h', 1, 1, 'cancelled')");
    sql.exec("INSERT INTO dictionary_entries (id, created_at, updated_at, word) VALUES ('i', 1, 1, 'w')");
    // Without a WHERE, this shows both that the defaults were filled in and that none of the
    // refused transcripts stayed behind.
    EXPECT_EQ(sql.query("SELECT user_id, raw_text, app_category, status FROM transcripts"),
              (Rows{{s("local"), s(""), s("other"), s("cancelled")}}));
    EXPECT_EQ(sql.value("SELECT source FROM dictionary_entries"), "manual");
}

// Lengths are counted as the forms count them, in characters as the eye sees them: 60 of two code points
// each fit, 61 do not, and a text of an emoji with its skin tone is one. That rule is the program's: the
// tables hold what another tool writes.
TEST(StoreSchema, TheProgramCountsCharactersAsTheEyeSeesThem) {
    ScratchFolder scratch;
    Store store(scratch / "data.sqlite");
    std::string e60, thumbs61;
    // Each round adds three bytes and two code points but one visible character, so e60 is 180
    // bytes, 120 code points and 60 characters. A limit of 60 on bytes or code points would refuse
    // it.
    for (int i = 0; i < 60; ++i) e60 += "e\xcc\x81";                        // e + combining acute
    for (int i = 0; i < 61; ++i) thumbs61 += "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd";  // thumbs up, skin tone
    store.save(DictEntry{"D1", e60, std::nullopt});
    // The expansion is 3999 letters and one emoji with its skin tone: 4000 characters but 4001
    // code points, so counting code points against a limit of 4000 would refuse it.
    store.save(Snippet{"S1", e60, std::string(3999, 'x') + "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd"});
    EXPECT_EQ(store.words().size(), 1u);
    EXPECT_EQ(store.snippets().size(), 1u);
    // The exception is caught by hand so that its reason can be compared. ADD_FAILURE is needed
    // because a save that threw nothing would otherwise pass unnoticed.
    try {
        store.save(DictEntry{"D3", thumbs61, std::nullopt});
        ADD_FAILURE() << "61 characters stored";
    } catch (const StoreError& error) {
        EXPECT_EQ(error.reason(), "it's longer than the history keeps.");
    }
    // The refused word must not have reached the list either, so only D1 is there.
    EXPECT_EQ(store.words().size(), 1u);
}

namespace {

// The dictionary and the snippets as a build that counted characters in its checks made them.
void makeCountingTables(Sql& sql) {
    // SQLite runs a CHECK on each insert, so the connection that writes to these tables must know
    // graphemes(). The caller opens its Sql with true for that.
    sql.exec("CREATE TABLE dictionary_entries (id TEXT PRIMARY KEY, user_id TEXT NOT NULL DEFAULT 'local', "
             "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, word TEXT NOT NULL CHECK "
             "(graphemes(trim(word)) BETWEEN 1 AND 60), replacement TEXT CHECK (replacement IS NULL OR "
             "graphemes(trim(replacement)) BETWEEN 1 AND 60), source TEXT NOT NULL DEFAULT 'manual' CHECK "
             "(source IN ('manual', 'auto_learned')))");
    sql.exec("CREATE TABLE snippets (id TEXT PRIMARY KEY, user_id TEXT NOT NULL DEFAULT 'local', created_at INTEGER "
             "NOT NULL, updated_at INTEGER NOT NULL, trigger TEXT NOT NULL CHECK (graphemes(trim(trigger)) BETWEEN 1 "
             "AND 60), expansion TEXT NOT NULL CHECK (graphemes(expansion) BETWEEN 1 AND 4000))");
    // Same names and columns as the indexes Store makes today, so this file differs from a current
    // one in its checks and in having no transcripts table.
    sql.exec("CREATE UNIQUE INDEX dictionary_unique ON dictionary_entries (user_id, word COLLATE NOCASE)");
    sql.exec("CREATE UNIQUE INDEX snippets_unique ON snippets (user_id, trigger)");
}

}  // namespace

// The sqlite3 shell (a tool with no function of ours, a backup restored with .read) writes the dictionary
// and the snippets of a file the program made, under the same rules of empty texts and duplicates; the
// program then lists what it wrote. A file made by a build whose checks called a function of its own is
// brought to today's checks on its first open, every row kept.
TEST(StoreSchema, TheSqliteShellWritesTheDictionaryAndSnippetsOfTheProgramsFile) {
    // With true the file starts from the graphemes() tables; with false Store makes it from
    // nothing. From there on both must behave alike.
    for (const bool madeSince : {false, true}) {
        SCOPED_TRACE(madeSince ? "a file whose checks called graphemes()" : "a file made today");
        ScratchFolder scratch;
        const fs::path path = scratch / "data.sqlite";
        if (madeSince) {
            Sql earlier(path, true);
            makeCountingTables(earlier);
            earlier.exec("INSERT INTO dictionary_entries (id, created_at, updated_at, word) VALUES ('D1', 1, 1, 'Ferrandel')");
        }
        {
            // The block closes this Store before the shell writes, so the Store opened further
            // down has to load the shell's rows from the file. D1 is saved only for the new file,
            // since the older one already holds it.
            Store store(path);
            if (!madeSince) store.save(DictEntry{"D1", "Ferrandel", std::nullopt});
            store.save(Snippet{"S1", "sign off", "Best, Ada"});
        }
        SqliteShell shell(path);
        // The first four statements must succeed and the last three must fail, each on its own
        // rule: '  ' trims to length 0, 'ferrandel' equals 'Ferrandel' under NOCASE, and the last
        // expansion is empty. The shell carries on after an error, so one run yields all three
        // messages.
        const std::string printed = shell.run(
            "INSERT INTO dictionary_entries (id, created_at, updated_at, word) VALUES ('D2', 2, 2, 'Ysolde');\n"
            "UPDATE dictionary_entries SET replacement = 'Fe' WHERE id = 'D1';\n"
            "INSERT INTO snippets (id, created_at, updated_at, trigger, expansion) VALUES ('S2', 2, 2, 'addr', '1 Way');\n"
            "UPDATE snippets SET expansion = 'Cheers, Ada' WHERE id = 'S1';\n"
            "INSERT INTO dictionary_entries (id, created_at, updated_at, word) VALUES ('D3', 3, 3, '  ');\n"
            "INSERT INTO dictionary_entries (id, created_at, updated_at, word) VALUES ('D4', 3, 3, 'ferrandel');\n"
            "INSERT INTO snippets (id, created_at, updated_at, trigger, expansion) VALUES ('S3', 3, 3, 'x', '');\n");
        // A check still calling graphemes() would make the shell complain of an unknown function,
        // so that word must not appear in the output.
        EXPECT_EQ(printed.find("function"), std::string::npos) << printed;
        // For an unnamed check SQLite prints the expression as it was written, so rewording the
        // check in the schema breaks this line even if the rule stays the same.
        EXPECT_NE(printed.find("CHECK constraint failed: length(trim(word)) > 0"), std::string::npos) << printed;
        EXPECT_NE(printed.find("UNIQUE constraint failed: dictionary_entries.user_id, dictionary_entries.word"),
                  std::string::npos) << printed;
        EXPECT_NE(printed.find("CHECK constraint failed: length(expansion) > 0"), std::string::npos) << printed;

        Store store(path);
        EXPECT_EQ(store.words(), (std::vector<DictEntry>{{"D1", "Ferrandel", "Fe"}, {"D2", "Ysolde", std::nullopt}}));
        // The order counts as well: S2 stands before S1 because "addr" sorts before "sign off",
        // not by id.
        EXPECT_EQ(store.snippets(), (std::vector<Snippet>{{"S2", "addr", "1 Way"}, {"S1", "sign off", "Cheers, Ada"}}));
        EXPECT_EQ(Sql(path).value("SELECT count(*) FROM sqlite_master WHERE sql LIKE '%graphemes%'"), "0");
    }
}

// A file an earlier version made, whose checks counted code points or called a function of the program's,
// gets today's checks with every row, index and column it had (one only another version knows included);
// a table holding a row the new checks refuse stays as it was, rows and all, and the file opens.
TEST(StoreSchema, TablesWhoseChecksWereOthersAreMadeAgainWithTheirRows) {
    std::string thumbs60;
    for (int i = 0; i < 60; ++i) thumbs60 += "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd";  // 120 code points
    // wordCheck is pasted into the definition of the word column, and may be empty. remade says
    // whether the dictionary must end up with today's check. Seventy letters still give true,
    // since the table only demands a text that isn't blank; the empty word breaks that demand, so
    // its table has to be left alone.
    struct Case {
        const char* name;
        const char* wordCheck;
        std::string word;
        bool remade;
    } cases[] = {
        {"code points", "CHECK (length(trim(word)) BETWEEN 1 AND 60)", "Ferrandel", true},
        {"graphemes()", "CHECK (graphemes(trim(word)) BETWEEN 1 AND 60)", thumbs60, true},
        {"no check, a long word", "", std::string(70, 'w'), true},
        {"no check, an empty word", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder scratch;
        const fs::path path = scratch / "data.sqlite";
        {
            Sql earlier(path, true);
            // pinned is a column Store doesn't make itself, so a rebuild that copied only the
            // known columns would lose it. No index is created here, so the dictionary_unique
            // looked for below must come from Store.
            earlier.exec(std::string("CREATE TABLE dictionary_entries (id TEXT PRIMARY KEY, user_id TEXT NOT NULL DEFAULT "
                                     "'local', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, word TEXT NOT "
                                     "NULL ") + c.wordCheck + ", replacement TEXT, source TEXT NOT NULL DEFAULT 'manual', "
                                     "pinned INTEGER)");
            // The snippets start with graphemes() in all four cases, so they must be remade even
            // when the dictionary beside them can't be.
            earlier.exec("CREATE TABLE snippets (id TEXT PRIMARY KEY, user_id TEXT NOT NULL DEFAULT 'local', created_at "
                         "INTEGER NOT NULL, updated_at INTEGER NOT NULL, trigger TEXT NOT NULL CHECK (graphemes(trim(trigger)) "
                         "BETWEEN 1 AND 60), expansion TEXT NOT NULL CHECK (graphemes(expansion) BETWEEN 1 AND 4000))");
            // The word goes into the statement unescaped, so a new case must not contain a single
            // quote.
            earlier.exec("INSERT INTO dictionary_entries (id, created_at, updated_at, word, replacement, pinned) VALUES "
                         "('D1', 5, 6, '" + c.word + "', 'Fe', 1)");
            earlier.exec("INSERT INTO snippets (id, created_at, updated_at, trigger, expansion) VALUES ('S1', 7, 8, 'sig', 'Ada')");
        }
        {
            Store store(path);
            // For the empty word nothing is asserted about what Store lists; its row is checked by
            // plain SQL further down.
            if (!c.word.empty()) {
                // ASSERT stops the test here, because the next line reads element 0.
                ASSERT_EQ(store.words().size(), 1u);
                EXPECT_EQ(store.words()[0].word, c.word);
            }
            EXPECT_EQ(store.snippets(), (std::vector<Snippet>{{"S1", "sig", "Ada"}}));
        }
        Sql sql(path, false);
        // Looks for today's check in the stored CREATE text: one match when the table was remade,
        // none when it was left as it was.
        EXPECT_EQ(sql.value("SELECT count(*) FROM sqlite_master WHERE name = 'dictionary_entries' AND sql LIKE "
                            "'%length(trim(word)) > 0%'"),
                  c.remade ? "1" : "0");
        EXPECT_EQ(sql.value("SELECT count(*) FROM sqlite_master WHERE sql LIKE '%graphemes%'"), "0");
        // Holds for all four cases. The times 5 and 6 and the pinned value show that the row was
        // carried over unchanged rather than saved anew.
        EXPECT_EQ(sql.query("SELECT id, created_at, updated_at, word, replacement, pinned FROM dictionary_entries"),
                  (Rows{{s("D1"), s("5"), s("6"), c.word, s("Fe"), s("1")}}));
        // An insert makes SQLite run the snippet checks on a connection opened with false, so it
        // shows that they work without the program's function.
        sql.exec("INSERT INTO snippets (id, created_at, updated_at, trigger, expansion) VALUES ('S2', 9, 9, 'x', 'y')");
        // Expected in the refused case too: a table that keeps its old checks still gets its
        // unique index.
        EXPECT_EQ(sql.value("SELECT count(*) FROM sqlite_master WHERE name = 'dictionary_unique'"), "1");
        // No helper table or index with "remade" in its name may stay in the file after the work.
        EXPECT_EQ(sql.value("SELECT count(*) FROM sqlite_master WHERE name LIKE '%remade%'"), "0");
        std::vector<fs::path> aside;
        // A file with "unreadable" in its name is taken as the sign that the open gave up on the
        // database and moved it away. A row the checks refuse must not lead to that.
        for (const auto& entry : fs::directory_iterator(scratch.path()))
            if (entry.path().filename().string().find("unreadable") != std::string::npos) aside.push_back(entry.path());
        EXPECT_TRUE(aside.empty()) << "the file was not set aside";
    }
}

TEST(StoreSchema, ReopeningChangesNothingAndLoadsTheRows) {
    ScratchFolder scratch;
    fs::path path = scratch / "data.sqlite";
    Transcript t = transcriptAt("T1", system_clock::now());
    Rows schemaBefore;
    {
        Store store(path);
        store.save(t);
        store.save(DictEntry{"D1", "Ferrandel", std::nullopt});
        store.save(Snippet{"S1", "sign off", "Best, Ada"});
        // Taken after the saves and compared as full CREATE texts, so a second open that rebuilt a
        // table with different wording would show up. sqlite_ names are kept in this time, which
        // covers SQLite's own indexes.
        schemaBefore = Sql(path).query("SELECT type, name, sql FROM sqlite_master ORDER BY name");
    }
    // The first Store is gone by now, so the rows checked below can only have been loaded from the
    // file.
    Store store(path);
    EXPECT_EQ(Sql(path).query("SELECT type, name, sql FROM sqlite_master ORDER BY name"), schemaBefore);
    ASSERT_EQ(store.transcripts().size(), 1u);
    EXPECT_EQ(store.transcripts()[0].id, "T1");
    EXPECT_EQ(store.words(), (std::vector<DictEntry>{{"D1", "Ferrandel", std::nullopt}}));
    EXPECT_EQ(store.snippets(), (std::vector<Snippet>{{"S1", "sign off", "Best, Ada"}}));
}

// Two calls must give the same object, and the file has to exist once shared() has returned, with
// nothing saved by this test.
TEST(StoreSchema, SharedStoreLivesInTheDataFolder) {
    Store& store = Store::shared();
    EXPECT_EQ(&store, &Store::shared());
    EXPECT_TRUE(fs::exists(testHome() / "data.sqlite"));
}
