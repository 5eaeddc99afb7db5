#pragma once
// The state folder a script fixture (desktop.sh, wayland.sh) gives its tests, and the variables of its env file.

#include <cstdlib>
#include <fstream>
#include <string>

namespace testfix {

// The folder named by `variable` (QUILLET_TEST_DESKTOP...), "" when the test runs without that fixture.
inline std::string folder(const char* variable) {
    const char* dir = std::getenv(variable);
    return dir ? dir : "";
}

// A NAME=value line of the folder's env file; "" when there is none.
inline std::string envVariable(const std::string& folder, const std::string& name) {
    std::ifstream in(folder + "/env");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
    return "";
}

}  // namespace testfix
