#pragma once
// This process's memory, as the kernel counts it (/proc/self/status).

#include <cstddef>
#include <fstream>
#include <string>

// Kilobytes of a line of /proc/self/status ("VmHWM", "VmRSS"); 0 when it has no such line.
inline std::size_t statusKilobytes(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stoul(line.substr(key.size() + 1));
    return 0;
}

// Resident memory of this process in MiB (VmRSS).
inline double residentMegabytes() { return double(statusKilobytes("VmRSS")) / 1024.0; }

// The highest resident memory of this process in MiB since it started or since resetPeakMemory() (VmHWM).
inline double peakMegabytes() { return double(statusKilobytes("VmHWM")) / 1024.0; }
inline void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }
