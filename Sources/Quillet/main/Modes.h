#pragma once
// The developer modes of the command line. Each runs inside the program's application object and
// answers the process's exit status.

#include <filesystem>
#include <optional>
#include <string>

namespace modes {

// Re-checks the stored clean-ups with today's clean-up guard and lists those it would now refuse.
int replayGuard();
// Records four seconds from the chosen microphone into a private folder and tells what was heard.
int mictest();
// Runs the self-test or the bake-off on a worker thread while the main thread runs the event loop.
int selftest();
int bakeoff(const std::string& reportPath);

// Why the bake-off's report could not be written at `report` (an absolute path), in one sentence; nothing
// when its folder takes the file.
std::optional<std::string> reportProblem(const std::filesystem::path& report);

}  // namespace modes
