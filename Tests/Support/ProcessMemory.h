#pragma once
// This process's resident memory, as the kernel counts it (/proc/self/status).

#include <fstream>
#include <string>

// Resident memory of this process in MiB (VmRSS).
inline double residentMegabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}
