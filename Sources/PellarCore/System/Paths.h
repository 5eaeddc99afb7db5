#pragma once
// Paths as the user types them.

#include <string>

// "~" expanded to the home folder; a relative path joined to the current directory.
std::string resolveAbsolutePath(const std::string& path);
