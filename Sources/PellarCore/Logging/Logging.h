#pragma once
// The engine's logger. Nothing is logged until a level is set. Messages go to the callback when one
// is set, otherwise to standard error as "com.pellar.pellarcore[Pellar] <level>: <text>".

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "PellarCore/Logging/LogLevel.h"

// The system log types a message may carry.
enum class LogType { default_, info, debug, error, fault };

class Logging {
public:
    using LogLevel = ::LogLevel;
    static std::optional<LogLevel> logLevel(int rawValue);  // none outside 1 ... 4
    using LoggingCallback = std::function<void(const std::string&)>;

    static Logging& shared();

    LogLevel logLevel() const;
    void setLogLevel(LogLevel level);
    LoggingCallback loggingCallback() const;
    void setLoggingCallback(LoggingCallback callback);
    bool isLoggingEnabled() const;
    bool isLoggingEnabled(LogLevel level) const;

    // Joins the items' texts with the separator (plus the terminator, if any) and emits the message,
    // when the type's level is enabled. Nothing is formatted otherwise.
    template <class... Items>
    void log(LogType type, std::string_view separator, std::optional<std::string_view> terminator,
             const Items&... items) {
        (void)separator;  // unused without items
        const auto [level, callback] = snapshot();
        if (!enabled(level, levelFor(type))) return;
        std::string text;
        bool first = true;
        ((text += (first ? "" : std::string(separator)), text += describe(items), first = false), ...);
        if (terminator) text += *terminator;
        deliver(type, text, callback);
    }

    template <class... Items> static void debug(const Items&... items) {
        shared().log(LogType::debug, " ", std::nullopt, items...);
    }
    template <class... Items> static void info(const Items&... items) {
        shared().log(LogType::info, " ", std::nullopt, items...);
    }
    template <class... Items> static void error(const Items&... items) {
        shared().log(LogType::error, " ", std::nullopt, items...);
    }
    static bool loggingEnabled() { return shared().isLoggingEnabled(); }
    static bool loggingEnabled(LogLevel level) { return shared().isLoggingEnabled(level); }
    static void updateLogLevel(LogLevel level) { shared().setLogLevel(level); }
    static void updateCallback(LoggingCallback callback) { shared().setLoggingCallback(std::move(callback)); }

    // Resident memory in whole mebibytes; 0 when it cannot be read.
    static std::uint64_t getMemoryUsage();
    static void logCurrentMemoryUsage(const std::string& message);
    // "%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%" of the duration (s), runs and pipeline (ms).
    static std::string formatTimeWithPercentage(double seconds, double runs, double pipelineMilliseconds);

    // Text of one item: strings as themselves, booleans as true/false, numbers in their shortest
    // round-trip form, anything else by its description() or its stream output.
    template <class T> static std::string describe(const T& item) {
        if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            return std::string(std::string_view(item));
        } else if constexpr (std::is_same_v<T, bool>) {
            return item ? "true" : "false";
        } else if constexpr (std::is_same_v<T, char>) {
            return std::string(1, item);
        } else if constexpr (std::is_arithmetic_v<T>) {
            char buffer[64];
            const auto result = std::to_chars(buffer, buffer + sizeof buffer, item);
            return std::string(buffer, result.ptr);
        } else if constexpr (requires { item.description(); }) {
            return std::string(item.description());
        } else {
            std::ostringstream out;
            out << item;
            return out.str();
        }
    }

    // Signposts: named intervals timed per component. They are on while the engine's log level is
    // debug; each ended interval is then logged as "<category> <name>: <milliseconds> ms".
    struct Signposter {
        std::string subsystem;
        std::string category;
        bool enabled() const;
    };
    struct SignpostIntervalState {
        std::uint64_t id = 0;
        std::chrono::steady_clock::time_point began{};
        bool open = false;
    };
    struct AudioEncoding {
        static const Signposter& signposter();
    };
    struct FeatureExtractor {
        static const Signposter& signposter();
    };
    struct TranscribeTask {
        static const Signposter& signposter();
    };
    static SignpostIntervalState beginSignpost(std::string_view name, const Signposter& signposter);
    // Ending an interval twice logs nothing the second time.
    static void endSignpost(std::string_view name, SignpostIntervalState& interval, const Signposter& signposter);

private:
    Logging() = default;
    static LogLevel levelFor(LogType type);
    static bool enabled(LogLevel current, LogLevel level) { return current != LogLevel::none && level >= current; }
    std::pair<LogLevel, LoggingCallback> snapshot() const;
    void deliver(LogType type, const std::string& text, const LoggingCallback& callback) const;

    mutable std::mutex mutex_;
    LogLevel logLevel_ = LogLevel::none;
    LoggingCallback callback_;
};
