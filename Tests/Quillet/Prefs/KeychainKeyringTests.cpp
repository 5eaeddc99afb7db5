// The keyring store over the real Secret Service: a private, unlocked gnome-keyring
// (Tests/Support/with-keyring.sh).
#include "Quillet/Prefs/Keychain.h"

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Platform/Secrets/LibsecretBackend.h"
#include "Support/KeyringRig.h"

namespace {

std::string toolLookup(const std::string& account) {
    FILE* pipe = popen(("secret-tool lookup service local.quillet.keys account " + account).c_str(), "r");
    std::string out;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

std::unique_ptr<Keychain::Client> keychain;

// A new process: the system keyring, an empty cache.
void relaunch() { keychain = std::make_unique<Keychain::Client>(std::make_shared<LibsecretBackend>()); }

}  // namespace

TEST(KeychainKeyring, KeysLiveInTheSystemKeyring) {
    relaunch();
    EXPECT_EQ(keychain->get("groq"), std::nullopt);
    EXPECT_TRUE(keychain->set("groq", "  gsk_live_1\n"));
    EXPECT_TRUE(keychain->set("anthropic", "sk-ant-live"));
    EXPECT_EQ(toolLookup("groq"), "gsk_live_1");

    relaunch();
    EXPECT_EQ(keychain->get("groq"), "gsk_live_1");
    EXPECT_EQ(keychain->get("anthropic"), "sk-ant-live");
    EXPECT_TRUE(keychain->set("groq", "gsk_live_2"));

    relaunch();
    EXPECT_EQ(keychain->get("groq"), "gsk_live_2");
    EXPECT_TRUE(keychain->set("groq", " \n"));
    EXPECT_EQ(toolLookup("groq"), "");

    relaunch();
    EXPECT_EQ(keychain->get("groq"), std::nullopt);
    EXPECT_EQ(keychain->get("anthropic"), "sk-ant-live");
}

TEST(KeychainKeyring, DataThatIsNotTextReadsAsNothing) {
    ASSERT_TRUE(LibsecretBackend().store(Keychain::service, "invite", "Tavro invite code", "\xc3\x28"));
    relaunch();
    EXPECT_EQ(keychain->get("invite"), std::nullopt);
}

// A keyring locked when the program first asks is not taken for one without keys: a store says it is
// locked and keeps the key, and once the user unlocks it the same client reads and stores again.
TEST(KeychainKeyring, ALockedKeyringIsSaidAndAskedAgainOnceUnlocked) {
    relaunch();
    ASSERT_TRUE(keychain->set("groq", "gsk_before_the_lock"));
    ASSERT_TRUE(keyring_rig::lock());
    relaunch();
    EXPECT_EQ(keychain->get("groq"), std::nullopt);
    EXPECT_EQ(keychain->set("anthropic", "sk-ant-while-locked").problem, Keychain::Problem::locked);
    EXPECT_EQ(keychain->set("groq", " ").problem, Keychain::Problem::locked) << "a locked key is not removed";

    ASSERT_TRUE(keyring_rig::unlock());
    EXPECT_EQ(keychain->get("groq"), "gsk_before_the_lock");
    EXPECT_TRUE(keychain->set("anthropic", "sk-ant-after"));
    EXPECT_EQ(toolLookup("anthropic"), "sk-ant-after");
}
