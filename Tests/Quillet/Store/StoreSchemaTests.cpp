#include <gtest/gtest.h>

#include "Quillet/Store/Store.h"
#include "Scratch.h"
#include "Sql.h"

namespace fs = std::filesystem;
using std::chrono::system_clock;
using Rows = Sql::Rows;

namespace {

std::optional<std::string> s(const char* text) { return std::string(text); }
const std::optional<std::string> null;

}  // namespace

TEST(StoreSchema, FirstOpenCreatesTablesAndIndexesInWriteAheadLogMode) {
    ScratchFolder scratch;
    Store store(scratch / "data.sqlite");
    Sql sql(scratch / "data.sqlite");

    EXPECT_EQ(sql.value("PRAGMA journal_mode"), "wal");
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
        return sql.query(std::string("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('") +
                         table + "') ORDER BY cid");
    };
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
    EXPECT_EQ(sql.query("SELECT name, \"unique\", partial FROM pragma_index_list('transcripts') "
                        "WHERE origin = 'c' ORDER BY name"),
              (Rows{{s("transcripts_audio"), s("0"), s("1")}, {s("transcripts_user_created"), s("0"), s("0")}}));
    EXPECT_NE(sql.value("SELECT sql FROM sqlite_master WHERE name = 'transcripts_audio'")
                  ->find("WHERE audio_path IS NOT NULL"),
              std::string::npos);
    EXPECT_EQ(sql.value("SELECT group_concat(\"unique\") FROM (SELECT \"unique\" FROM "
                        "pragma_index_list('dictionary_entries') WHERE origin = 'c' UNION ALL SELECT \"unique\" "
                        "FROM pragma_index_list('snippets') WHERE origin = 'c')"),
              "1,1");
}

TEST(StoreSchema, RefusesRowsOutsideTheAllowedValues) {
    ScratchFolder scratch;
    Store store(scratch / "data.sqlite");
    Sql sql(scratch / "data.sqlite");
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

    sql.exec("INSERT INTO transcripts (id, created_at, updated_at, status) VALUES ('h', 1, 1, 'cancelled')");
    sql.exec("INSERT INTO dictionary_entries (id, created_at, updated_at, word) VALUES ('i', 1, 1, 'w')");
    EXPECT_EQ(sql.query("SELECT user_id, raw_text, app_category, status FROM transcripts"),
              (Rows{{s("local"), s(""), s("other"), s("cancelled")}}));
    EXPECT_EQ(sql.value("SELECT source FROM dictionary_entries"), "manual");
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
        schemaBefore = Sql(path).query("SELECT type, name, sql FROM sqlite_master ORDER BY name");
    }
    Store store(path);
    EXPECT_EQ(Sql(path).query("SELECT type, name, sql FROM sqlite_master ORDER BY name"), schemaBefore);
    ASSERT_EQ(store.transcripts().size(), 1u);
    EXPECT_EQ(store.transcripts()[0].id, "T1");
    EXPECT_EQ(store.words(), (std::vector<DictEntry>{{"D1", "Ferrandel", std::nullopt}}));
    EXPECT_EQ(store.snippets(), (std::vector<Snippet>{{"S1", "sign off", "Best, Ada"}}));
}

TEST(StoreSchema, SharedStoreLivesInTheDataFolder) {
    Store& store = Store::shared();
    EXPECT_EQ(&store, &Store::shared());
    EXPECT_TRUE(fs::exists(testHome() / "data.sqlite"));
}
