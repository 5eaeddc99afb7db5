#pragma once
// Collects the engine log's lines at a level for the life of the object.

#include <string>
#include <vector>

#include "PellarCore/Logging/Logging.h"

class LogCapture {
public:
    explicit LogCapture(Logging::LogLevel level = Logging::LogLevel::debug) {
        Logging::updateLogLevel(level);
        Logging::updateCallback([this](const std::string& line) { lines.push_back(line); });
    }
    ~LogCapture() {
        Logging::updateCallback(nullptr);
        Logging::updateLogLevel(Logging::LogLevel::none);
    }
    std::vector<std::string> lines;
};
