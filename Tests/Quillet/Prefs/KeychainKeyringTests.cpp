// The keyring store over the real Secret Service: a private, unlocked gnome-keyring
// (Tests/Support/with-keyring.sh).
#include "Quillet/Prefs/Keychain.h"

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Platform/Secrets/LibsecretBackend.h"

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
