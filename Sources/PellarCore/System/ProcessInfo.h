#pragma once
// The machine the engine runs on.

#include <string>

// The system's identity, each read once and kept.
namespace ProcessInfo {
const std::string& hwModel();    // "Linux-" + the machine name, e.g. "Linux-x86_64"
const std::string& processor();  // the CPU's model name
const std::string& cores();      // physical cores of one package
const std::string& threads();    // logical processors of one package
const std::string& vendor();
const std::string& family();
// The value the names above are read from: "hw.model", "machdep.cpu.brand_string",
// "machdep.cpu.core_count", "machdep.cpu.thread_count", "machdep.cpu.vendor", "machdep.cpu.family".
// "" for any other name.
std::string stringFromSysctl(const std::string& name);
}  // namespace ProcessInfo
