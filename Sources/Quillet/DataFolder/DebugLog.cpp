/*
 * Appends time-stamped lines to a log in the data folder and deletes the log once it is too large.
 * Each call opens and closes the file itself, so no descriptor is kept between calls. After a
 * deletion the next line therefore starts a new file.
 */
#include "Quillet/DataFolder/DebugLog.h"

#include <cerrno>
#include <ctime>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "Quillet/DataFolder/DataFolder.h"

std::filesystem::path debugLogPath() { return dataFolder() / "debug.log"; }

void debugLog(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char clock[16];
    std::size_t clockLength = std::strftime(clock, sizeof clock, "%H:%M:%S", &local);

    std::string line;
    line.reserve(clockLength + message.size() + 2);
    line.append(clock, clockLength).append(" ").append(message).append("\n");

    // Mode 0600 applies only when this call creates the file.
    int fd = ::open(debugLogPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // One write puts the whole line at the end of the file, even with other writers at the same time.
    const char* at = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t written = ::write(fd, at, left);
        // An interrupted write is retried from the same position.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        at += written;
        left -= static_cast<std::size_t>(written);
    }
    ::close(fd);
}

void capDebugLog(std::uintmax_t limit) {
    std::error_code error;
    std::filesystem::path path = debugLogPath();
    std::uintmax_t size = std::filesystem::file_size(path, error);
    // A missing log makes file_size report an error, so nothing is removed.
    if (!error && size > limit) std::filesystem::remove(path, error);
}
