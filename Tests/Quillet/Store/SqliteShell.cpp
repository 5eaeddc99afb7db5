/*
 * Starts sqlite3 as a child process with one pipe to its input and one from its output, and talks
 * to it in turns. A run writes the statements followed by a .print of a marker, then reads until
 * the marker comes back, which tells that the shell is through with them. The same child serves
 * later runs, so a transaction can stay open between them.
 */
#include "SqliteShell.h"

#include <chrono>
#include <csignal>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr const char* done = "--ran--";

}  // namespace

SqliteShell::SqliteShell(const std::filesystem::path& file) {
    int in[2], out[2];
    // Close-on-exec keeps the child from inheriting these descriptors; the copies dup2 makes on 0,
    // 1 and 2 lose the flag. With a copy of in[1] in the child, closing ours would not end its
    // input and the destructor would wait forever.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    const std::string path = file.string();
    char* argv[] = {const_cast<char*>("sqlite3"), const_cast<char*>("-batch"), const_cast<char*>(path.c_str()),
                    nullptr};
    const int spawned = posix_spawnp(&pid_, "sqlite3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (spawned != 0) throw std::runtime_error("sqlite3 could not start (is the sqlite3 package installed?)");
    // Process-wide: writing to a shell that has ended then returns an error, on which run throws,
    // instead of killing the tests.
    std::signal(SIGPIPE, SIG_IGN);
}

SqliteShell::~SqliteShell() {
    ::close(input_);
    ::close(output_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
}

std::string SqliteShell::run(const std::string& statements) {
    const std::string text = statements + "\n.print " + done + "\n";
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t n = ::write(input_, text.data() + sent, text.size() - sent);
        if (n <= 0) throw std::runtime_error("sqlite3 took no input");
        sent += std::size_t(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string printed;
    const std::string end = std::string(done) + "\n";
    // Output comes in arbitrary pieces, so the marker is sought at the end of everything read so
    // far.
    while (printed.size() < end.size() || printed.compare(printed.size() - end.size(), end.size(), end) != 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{output_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) throw std::runtime_error("sqlite3: " + printed);
        char buffer[4096];
        const ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n <= 0) throw std::runtime_error("sqlite3 ended: " + printed);
        printed.append(buffer, std::size_t(n));
    }
    return printed.substr(0, printed.size() - end.size());
}
