#pragma once
// The screens mode: demo data seeded into the data folder, then the main window's pages, its forms,
// every onboarding step and the floating bar rendered to PNG files in one folder.

#include <QString>

#include <optional>
#include <string>

namespace modes {

// Readies the mode before anything else runs: QUILLET_HOME must name a folder that is absent or empty,
// which becomes the data folder, and the settings the mode changes are a copy of the user's (so the
// pictures show their choices) in that folder, Quillet.conf, while the user's own file is only read.
// Writes nothing when it refuses; answers why, in one sentence.
std::optional<std::string> prepareScreens();

// Runs after prepareScreens(), with an application object. Prints each file's path as it is written; 0
// when every picture was written, non-zero at the first failure.
int screens(const QString& folder);

}  // namespace modes
