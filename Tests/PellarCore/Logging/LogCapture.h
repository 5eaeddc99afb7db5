#pragma once
// Collects the engine log's lines at a level for the life of the object. Lines may come from any
// thread; read `lines` once the work that logs has finished, or take a snapshot() while it runs.

#include <mutex>
#include <string>
#include <vector>

#include "PellarCore/Logging/Logging.h"

class LogCapture {
public:
    explicit LogCapture(Logging::LogLevel level = Logging::LogLevel::debug) {
        Logging::updateLogLevel(level);
        Logging::updateCallback([this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        });
    }
    ~LogCapture() {
        Logging::updateCallback(nullptr);
        Logging::updateLogLevel(Logging::LogLevel::none);
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return lines;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};
