#include "PrivateSessionBus.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "Support/SealedBus.h"

namespace testbus {

PrivateSessionBus::PrivateSessionBus() {
    dir_ = folder_.path().string();
    // Sealed: of the machine's services only the accessibility bus can be started on it.
    const std::string config = sealedBusConfig(dir_ + "/session-bus", {"org.a11y.Bus"});
    if (config.empty()) {
        problem_ = "the bus's configuration could not be written";
        return;
    }
    const std::string socket = dir_ + "/session-bus/bus";
    const std::string option = "--config-file=" + config;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The accessibility bus launcher inherits this: no DISPLAY, so it publishes nothing on the X
        // server that later tests would find; settings stay in memory.
        ::unsetenv("DISPLAY");
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::execlp("dbus-daemon", "dbus-daemon", option.c_str(), "--nofork", "--nopidfile",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid_ < 0) {
        problem_ = "fork failed";
        return;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        struct stat st {};
        if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            address_ = sealedBusAddress(dir_ + "/session-bus");
            return;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            problem_ = "dbus-daemon exited at once";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    problem_ = "dbus-daemon did not open its socket";
}

PrivateSessionBus::~PrivateSessionBus() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

}  // namespace testbus
