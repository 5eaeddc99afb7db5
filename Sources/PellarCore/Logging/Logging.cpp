/*
 * Holds one process-wide level and callback behind a mutex and turns log calls into text for the
 * callback or standard error. A log call copies both settings in one snapshot, drops the message
 * when its type maps below the current level, and only then formats and delivers it, with the lock
 * already released. A callback may therefore log or change the settings itself without deadlock,
 * and a message under way may still reach a callback that was just replaced.
 */
#include "PellarCore/Logging/Logging.h"

#include "Base/FormatC.h"

#include <cstdio>
#include <fstream>
#include <unistd.h>

std::optional<Logging::LogLevel> Logging::logLevel(int rawValue) {
    // The bounds repeat the enum's first and last values, so a level added to LogLevel needs a
    // change here too.
    if (rawValue < 1 || rawValue > 4) return std::nullopt;
    return static_cast<LogLevel>(rawValue);
}

Logging& Logging::shared() {
    // Created on first use and never destroyed, so code that runs during static destruction can
    // still log.
    static Logging* logging = new Logging();
    return *logging;
}

Logging::LogLevel Logging::logLevel() const {
    std::lock_guard guard(mutex_);
    return logLevel_;
}

void Logging::setLogLevel(LogLevel level) {
    std::lock_guard guard(mutex_);
    logLevel_ = level;
}

Logging::LoggingCallback Logging::loggingCallback() const {
    std::lock_guard guard(mutex_);
    return callback_;
}

void Logging::setLoggingCallback(LoggingCallback callback) {
    std::lock_guard guard(mutex_);
    // The old callback ends up in the parameter, which outlives the guard, so whatever it captured
    // is released after the mutex is unlocked.
    std::swap(callback_, callback);
}

bool Logging::isLoggingEnabled() const { return logLevel() != LogLevel::none; }
bool Logging::isLoggingEnabled(LogLevel level) const { return enabled(logLevel(), level); }

std::pair<Logging::LogLevel, Logging::LoggingCallback> Logging::snapshot() const {
    std::lock_guard guard(mutex_);
    return {logLevel_, callback_};
}

Logging::LogLevel Logging::levelFor(LogType type) {
    switch (type) {
        case LogType::debug: return LogLevel::debug;
        case LogType::error:
        // Faults share the error level and default messages share info: at level info, debug
        // messages are dropped while default and fault pass.
        case LogType::fault: return LogLevel::error;
        case LogType::info:
        case LogType::default_: return LogLevel::info;
    }
    return LogLevel::info;
}

void Logging::deliver(LogType type, const std::string& text, const LoggingCallback& callback) const {
    if (callback) {
        callback(text);
        return;
    }
    const char* typeName = "default";
    switch (type) {
        case LogType::default_: typeName = "default"; break;
        case LogType::info: typeName = "info"; break;
        case LogType::debug: typeName = "debug"; break;
        case LogType::error: typeName = "error"; break;
        case LogType::fault: typeName = "fault"; break;
    }
    std::string line = "com.pellar.pellarcore[Pellar] " + std::string(typeName) + ": " + text;
    // Text that already ends in a newline, such as one from a terminator, gets no second one. The
    // callback path above passes the text on without adding any.
    if (line.empty() || line.back() != '\n') line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);  // one write per message, so lines never interleave
}

std::uint64_t Logging::getMemoryUsage() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    // The first field is the total size, read only to reach the resident count; both are in pages,
    // hence the page size below.
    if (!(statm >> size >> resident)) return 0;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return 0;
    // The shift divides by 1,048,576 and rounds down: 25,700 pages of 4,096 bytes are 105,267,200
    // bytes, reported as 100.
    return (resident * static_cast<std::uint64_t>(page)) >> 20;
}

void Logging::logCurrentMemoryUsage(const std::string& message) {
    debug(message + " - Memory usage: " + std::to_string(getMemoryUsage()) + " MB");
}

std::string Logging::formatTimeWithPercentage(double seconds, double runs, double pipelineMilliseconds) {
    const double milliseconds = seconds * 1000;
    const double perRun = runs > 0 ? milliseconds / runs : 0;
    // The duration arrives in seconds but the pipeline in milliseconds: 1.5 s over 3 runs of a
    // 6,000 ms pipeline gives 1500.00 ms, 500.00 ms/run and 25.00%.
    return formatC("%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%", milliseconds, runs, perRun,
                   milliseconds / pipelineMilliseconds * 100);
}
