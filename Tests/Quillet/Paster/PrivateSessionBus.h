#pragma once
// A D-Bus session bus of the test's own (dbus-daemon on a socket in a private folder), so AT-SPI can be
// D-Bus-activated as on a desktop; nothing else of the machine's can be (sealed-bus.sh). Killed, with its
// folder removed, when the object goes.

#include <string>

#include <sys/types.h>

#include "Support/TempFolder.h"

namespace testbus {

class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    bool ok() const { return !address_.empty(); }
    const std::string& address() const { return address_; }  // for DBUS_SESSION_BUS_ADDRESS
    const std::string& folder() const { return dir_; }        // usable as XDG_RUNTIME_DIR
    const std::string& problem() const { return problem_; }

private:
    TempFolder folder_;
    std::string dir_, address_, problem_;
    pid_t pid_ = -1;
};

}  // namespace testbus
