// The keyring service cannot be reached: answers come back promptly as "nothing" or failure.
#include "Platform/Secrets/LibsecretBackend.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Support/TempFolder.h"

namespace {

using Clock = std::chrono::steady_clock;

// A bus socket that accepts connections and never says a word: the keyring calls would wait for ever.
class SilentBus {
public:
    SilentBus() {
        const std::string path = (dir_ / "bus").string();
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0) {
            ADD_FAILURE() << "cannot listen on " << path;
        }
        address_ = "unix:path=" + path;
    }
    ~SilentBus() { close(fd_); }
    const std::string& address() const { return address_; }

private:
    TempFolder dir_;
    std::string address_;
    int fd_ = -1;
};

}  // namespace

TEST(LibsecretUnreachable, SilentBusIsCutOffAtTheTimeout) {
    SilentBus bus;
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    LibsecretBackend keyring(std::chrono::milliseconds(300));

    const auto start = Clock::now();
    EXPECT_EQ(keyring.lookup("local.quillet.keys", "groq"), std::nullopt);
    EXPECT_FALSE(keyring.store("local.quillet.keys", "groq", "label", "gsk_x"));
    EXPECT_FALSE(keyring.clear("local.quillet.keys", "groq"));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

TEST(LibsecretUnreachable, MissingBusMeansNothingStored) {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillet-test-bus", 1);
    LibsecretBackend keyring(std::chrono::milliseconds(2000));
    EXPECT_EQ(keyring.lookup("local.quillet.keys", "groq"), std::nullopt);
    EXPECT_FALSE(keyring.store("local.quillet.keys", "groq", "label", "gsk_x"));
}
