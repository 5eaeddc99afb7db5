#include "Quillet/Prefs/Keychain.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "MemorySecretBackend.h"
#include "Platform/Secrets/LibsecretBackend.h"
#include "ScratchHome.h"
#include "Support/HangBound.h"
#include "Support/SealedBus.h"
#include "Support/TempFolder.h"

namespace {

constexpr const char* kService = "local.quillet.keys";

class KeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("QUILLET_HOME");
        keychain = std::make_unique<Keychain::Client>(keys);
    }
    void TearDown() override { unsetenv("QUILLET_HOME"); }
    std::shared_ptr<MemorySecretBackend> keys = std::make_shared<MemorySecretBackend>();
    std::unique_ptr<Keychain::Client> keychain;
};

}  // namespace

TEST_F(KeychainTest, StoresTheValueTrimmedAtBothEnds) {
    struct Case {
        const char* typed;
        const char* stored;
    } cases[] = {
        {"  gsk_abc123\n", "gsk_abc123"},
        {"\t\r\nsk-ant-xyz \r\n", "sk-ant-xyz"},
        {"\u00a0\u2003invite-code\u2028\u0085", "invite-code"},
        {"  two words  ", "two words"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_TRUE(keychain->set("groq", c.typed));
        EXPECT_EQ(keys->item(kService, "groq"), c.stored);
        EXPECT_EQ(keychain->get("groq"), c.stored);
    }
    EXPECT_EQ(keys->lookups, 0) << "a value just written is answered from the cache";
}

TEST_F(KeychainTest, BlanksRemoveTheItem) {
    keys->put(kService, "invite", "TAVRO-123");
    EXPECT_EQ(keychain->get("invite"), "TAVRO-123");
    EXPECT_TRUE(keychain->set("invite", " \t\n "));
    EXPECT_EQ(keys->item(kService, "invite"), std::nullopt);
    EXPECT_EQ(keychain->get("invite"), std::nullopt);
    EXPECT_EQ(keys->lookups, 1);
}

TEST_F(KeychainTest, AsksTheKeyringOncePerAccount) {
    keys->put(kService, "groq", "gsk_present");
    keys->put(kService, "invite", "\xff\xfe");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(keychain->get("anthropic"), std::nullopt);
        EXPECT_EQ(keychain->get("groq"), "gsk_present");
        EXPECT_EQ(keychain->get("invite"), std::nullopt) << "data that is not UTF-8 text reads as nothing";
    }
    EXPECT_EQ(keys->lookups, 3);
    // Changes made behind the program's back are not seen until the next launch.
    keys->put(kService, "anthropic", "sk-ant-later");
    EXPECT_EQ(keychain->get("anthropic"), std::nullopt);
}

TEST_F(KeychainTest, AFailedWriteKeepsThePreviousKey) {
    keys->put(kService, "groq", "gsk_old");
    keys->refuseWrites = true;
    for (const char* value : {"gsk_new", "   "}) {
        SCOPED_TRACE(value);
        EXPECT_FALSE(keychain->set("groq", value));
        EXPECT_EQ(keys->item(kService, "groq"), "gsk_old");
        EXPECT_EQ(keychain->get("groq"), "gsk_old");
    }
}

// A keyring that did not answer (no service, locked, a refusal, no answer in time) is not taken for one
// without a key: each call asks it again, a store says why it failed, and once it answers it is believed.
TEST_F(KeychainTest, AKeyringThatFailsIsAskedAgainAndAStoreSaysWhy) {
    using Failure = SecretBackend::Failure;
    using Problem = Keychain::Problem;
    const std::pair<Failure, Problem> cases[] = {{Failure::noService, Problem::noService},
                                                 {Failure::locked, Problem::locked},
                                                 {Failure::refused, Problem::refused},
                                                 {Failure::noAnswer, Problem::noAnswer},
                                                 {Failure::unknown, Problem::unknown}};
    for (const auto& [failure, problem] : cases) {
        SCOPED_TRACE(int(failure));
        keys = std::make_shared<MemorySecretBackend>();
        keychain = std::make_unique<Keychain::Client>(keys);
        keys->put(kService, "groq", "gsk_kept");
        keys->failing = failure;
        EXPECT_EQ(keychain->get("groq"), std::nullopt);
        EXPECT_EQ(keychain->get("groq"), std::nullopt);
        EXPECT_EQ(keys->lookups, 2) << "asked again";
        for (const char* value : {"gsk_new", " "}) {
            const Keychain::Answer answer = keychain->set("groq", value);
            EXPECT_FALSE(answer.stored());
            EXPECT_EQ(answer.problem, problem);
        }
        keys->failing = Failure::none;
        EXPECT_EQ(keychain->get("groq"), "gsk_kept") << "once it answers";
        EXPECT_TRUE(keychain->set("groq", "gsk_new").stored());
        EXPECT_EQ(keychain->get("groq"), "gsk_new");
    }
    // A refused write of a backend that says no more is a failure of no known kind.
    keys->refuseWrites = true;
    EXPECT_EQ(keychain->set("groq", "x").problem, Problem::unknown);
}

TEST_F(KeychainTest, ScratchDataFolderNeverTouchesTheKeyring) {
    for (const char* home : {"", "/tmp/demo-home"}) {
        SCOPED_TRACE(home);
        setenv("QUILLET_HOME", home, 1);
        auto fresh = std::make_shared<MemorySecretBackend>();
        fresh->put(kService, "groq", "gsk_real");
        Keychain::Client scratch(fresh);
        EXPECT_EQ(scratch.get("groq"), std::nullopt);
        EXPECT_EQ(scratch.set("groq", "gsk_other").problem, Keychain::Problem::scratch);
        EXPECT_FALSE(scratch.set("invite", ""));
        EXPECT_EQ(fresh->lookups + fresh->writes, 0);
        EXPECT_EQ(fresh->item(kService, "groq"), "gsk_real");
    }
}

TEST_F(KeychainTest, ConcurrentCallersLeaveCacheAndKeyringAgreeing) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 50; ++i) {
                if ((t + i) % 3 == 0) keychain->set("groq", "gsk_" + std::to_string(t) + "_" + std::to_string(i));
                else keychain->get("groq");
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(keychain->get("groq"), keys->item(kService, "groq"));
}

namespace {

// A session bus of its own on which nothing is offered: no keyring service can be started there.
class BareSessionBus {
public:
    BareSessionBus() {
        const std::string dir = folder_.path().string();
        const std::string socket = dir + "/bus";
        const std::string config = testbus::sealedBusConfig(dir);
        const std::string option = "--config-file=" + config;
        char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>(option.c_str()),
                        const_cast<char*>("--nofork"), const_cast<char*>("--nopidfile"), nullptr};
        if (posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
        const auto end = std::chrono::steady_clock::now() + testwait::kHangBound;
        while (pid_ > 0 && !std::filesystem::exists(socket) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        address_ = testbus::sealedBusAddress(dir);
        ready_ = !config.empty() && pid_ > 0 && std::filesystem::exists(socket);
    }
    ~BareSessionBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }

private:
    TempFolder folder_;
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string address_;
};

}  // namespace

// Without a keyring service to keep it (no session bus at all, or one where none runs), a key is not
// said to be saved: the store says why, and a read is asked again rather than taken for no key.
TEST(KeychainWithoutAKeyring, NoSessionBusOrNoServiceOnItIsSaid) {
    BareSessionBus bare;
    ASSERT_TRUE(bare.ready()) << "dbus-daemon did not start";
    const std::string nowhere = std::getenv("DBUS_SESSION_BUS_ADDRESS");  // ScratchHome's leads nowhere
    for (const std::string& address : {nowhere, bare.address()}) {
        SCOPED_TRACE(address);
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        auto backend = std::make_shared<LibsecretBackend>();
        Keychain::Client client(backend);
        EXPECT_EQ(client.get("groq"), std::nullopt);
        EXPECT_EQ(backend->lastFailure(), SecretBackend::Failure::noService);
        EXPECT_EQ(client.set("groq", "gsk_nowhere").problem, Keychain::Problem::noService);
        EXPECT_EQ(client.set("groq", "").problem, Keychain::Problem::noService);
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", nowhere.c_str(), 1);
}
