#pragma once
// The configuration of a private session bus sealed to the services a test names (sealed-bus.sh): only those
// can be started on it, never the machine's others (a desktop's portals installed there would answer for it).

#include <cstdlib>
#include <initializer_list>
#include <string>

namespace testbus {

// Writes `dir`/bus.conf, a bus listening on `dir`/bus on which only `services` (bus names with a file in
// /usr/share/dbus-1/services) can be started; the file's path for dbus-daemon's --config-file, "" on failure.
inline std::string sealedBusConfig(const std::string& dir, std::initializer_list<const char*> services = {}) {
    std::string command = "'" QUILLET_TEST_SUPPORT_DIR "/sealed-bus.sh' '" + dir + "'";
    for (const char* service : services) command += std::string(" ") + service;
    if (std::system(command.c_str()) != 0) return "";
    return dir + "/bus.conf";
}

// The address of the bus that configuration gives.
inline std::string sealedBusAddress(const std::string& dir) { return "unix:path=" + dir + "/bus"; }

}  // namespace testbus
