#pragma once
// The screens mode: demo data seeded into the data folder, then the main window's pages, its forms,
// every onboarding step and the floating bar rendered to PNG files in one folder.

#include <QString>

namespace modes {

// Runs only with QUILLET_HOME set (an empty data folder of its own: the caller checks), with an
// application object. Prints each file's
// path as it is written; 0 when every picture was written, non-zero at the first failure.
int screens(const QString& folder);

}  // namespace modes
