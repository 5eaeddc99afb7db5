#pragma once
// The sqlite3 shell on a store's file, in a process of its own, as another program (a backup, a sync tool,
// the user) opens it: no function of ours, its own locks. Statements go in through its input and stay in
// one session, so a transaction it begins holds the file's lock until a later run ends it.

#include <filesystem>
#include <string>

#include <sys/types.h>

class SqliteShell {
public:
    explicit SqliteShell(const std::filesystem::path& file);
    // Ends its input and waits for it.
    ~SqliteShell();
    SqliteShell(const SqliteShell&) = delete;
    SqliteShell& operator=(const SqliteShell&) = delete;

    // Runs the statements and answers what the shell printed meanwhile, errors included, once it has run
    // them all (at most 20 s; then it throws).
    std::string run(const std::string& statements);

private:
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
};
