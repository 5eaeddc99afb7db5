/*
 * Answers questions about the CPU and machine from uname and /proc/cpuinfo, under the key names
 * that sysctl uses. Each accessor asks stringFromSysctl for one key on its first call and keeps
 * the answer in a function-local static, so later calls return a reference to the same string
 * without reading the file again.
 */
#include "PellarCore/System/ProcessInfo.h"

#include <fstream>
#include <sys/utsname.h>

namespace {
// The first value of a "key : value" line of /proc/cpuinfo.
std::string cpuInfo(const std::string& key) {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto name = line.substr(0, colon);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        if (name != key) continue;
        auto value = line.substr(colon + 1);
        // For a blank value the search gives npos, and erase then clears the whole string.
        value.erase(0, value.find_first_not_of(" \t"));
        return value;
    }
    // Reached when the file cannot be opened or has no such key.
    return {};
}
}  // namespace

std::string ProcessInfo::stringFromSysctl(const std::string& name) {
    if (name == "hw.model") {
        struct utsname info {};
        // If uname fails, the name stays without a machine suffix.
        if (::uname(&info) != 0) return "Linux";
        return std::string("Linux-") + info.machine;
    }
    if (name == "machdep.cpu.brand_string") return cpuInfo("model name");
    if (name == "machdep.cpu.core_count") return cpuInfo("cpu cores");
    if (name == "machdep.cpu.thread_count") return cpuInfo("siblings");
    if (name == "machdep.cpu.vendor") return cpuInfo("vendor_id");
    if (name == "machdep.cpu.family") return cpuInfo("cpu family");
    return {};
}

const std::string& ProcessInfo::hwModel() {
    static const std::string value = stringFromSysctl("hw.model");
    return value;
}
const std::string& ProcessInfo::processor() {
    static const std::string value = stringFromSysctl("machdep.cpu.brand_string");
    return value;
}
const std::string& ProcessInfo::cores() {
    static const std::string value = stringFromSysctl("machdep.cpu.core_count");
    return value;
}
const std::string& ProcessInfo::threads() {
    static const std::string value = stringFromSysctl("machdep.cpu.thread_count");
    return value;
}
const std::string& ProcessInfo::vendor() {
    static const std::string value = stringFromSysctl("machdep.cpu.vendor");
    return value;
}
const std::string& ProcessInfo::family() {
    static const std::string value = stringFromSysctl("machdep.cpu.family");
    return value;
}
