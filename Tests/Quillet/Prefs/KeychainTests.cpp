#include "Quillet/Prefs/Keychain.h"

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "MemorySecretBackend.h"
#include "ScratchHome.h"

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

TEST_F(KeychainTest, ScratchDataFolderNeverTouchesTheKeyring) {
    for (const char* home : {"", "/tmp/demo-home"}) {
        SCOPED_TRACE(home);
        setenv("QUILLET_HOME", home, 1);
        auto fresh = std::make_shared<MemorySecretBackend>();
        fresh->put(kService, "groq", "gsk_real");
        Keychain::Client scratch(fresh);
        EXPECT_EQ(scratch.get("groq"), std::nullopt);
        EXPECT_FALSE(scratch.set("groq", "gsk_other"));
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
