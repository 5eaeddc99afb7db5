#pragma once
// A second, independent connection to a store's file, to look at what was really written and to write
// what the store itself never would (old rows, other users, locks).

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "Base/UnicodeText.h"

// Gives a connection the "graphemes" function an earlier build's checks called, to write such a file.
inline void countCharacters(sqlite3* db) {
    sqlite3_create_function_v2(
        db, "graphemes", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
        [](sqlite3_context* context, int, sqlite3_value** arguments) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(arguments[0]));
            if (!text) return sqlite3_result_null(context);
            sqlite3_result_int64(context, static_cast<sqlite3_int64>(text::graphemeCount(text)));
        },
        nullptr, nullptr, nullptr);
}

class Sql {
public:
    // `countingCharacters`: with the "graphemes" function an earlier build's checks called; without, as any
    // other program opens the file.
    explicit Sql(const std::filesystem::path& path, bool countingCharacters = true) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
        if (countingCharacters) countCharacters(db_);
    }
    ~Sql() { sqlite3_close_v2(db_); }
    Sql(const Sql&) = delete;
    Sql& operator=(const Sql&) = delete;

    using Rows = std::vector<std::vector<std::optional<std::string>>>;

    // Runs one statement with text parameters; every column comes back as text, NULL as nullopt.
    Rows query(const std::string& sql, const std::vector<std::optional<std::string>>& args = {}) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
        for (size_t i = 0; i < args.size(); ++i) {
            if (args[i])
                sqlite3_bind_text(statement, static_cast<int>(i + 1), args[i]->c_str(), -1, SQLITE_TRANSIENT);
            else
                sqlite3_bind_null(statement, static_cast<int>(i + 1));
        }
        Rows rows;
        int status;
        while ((status = sqlite3_step(statement)) == SQLITE_ROW) {
            std::vector<std::optional<std::string>> row;
            for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                const unsigned char* value = sqlite3_column_text(statement, c);
                row.push_back(value ? std::optional<std::string>(reinterpret_cast<const char*>(value))
                                    : std::nullopt);
            }
            rows.push_back(std::move(row));
        }
        std::string message = sqlite3_errmsg(db_);
        sqlite3_finalize(statement);
        if (status != SQLITE_DONE) throw std::runtime_error(message);
        return rows;
    }

    // The first column of the first row.
    std::optional<std::string> value(const std::string& sql,
                                     const std::vector<std::optional<std::string>>& args = {}) {
        Rows rows = query(sql, args);
        if (rows.empty() || rows.front().empty()) return std::nullopt;
        return rows.front().front();
    }

    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::string message = error ? error : "error";
            sqlite3_free(error);
            throw std::runtime_error(message);
        }
    }

private:
    sqlite3* db_ = nullptr;
};
