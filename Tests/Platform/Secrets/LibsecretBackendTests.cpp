// Runs against a private, unlocked gnome-keyring (Tests/Support/with-keyring.sh), one fresh keyring
// per suite.
#include "Platform/Secrets/LibsecretBackend.h"

#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

constexpr const char* kService = "local.quillet.keys";

struct Shell {
    int status;
    std::string output;
};

// Runs a shell command (fixed test values only) and collects what it prints.
Shell shell(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    return {pclose(pipe), out};
}

Shell toolLookup(const std::string& account) {
    return shell("secret-tool lookup service local.quillet.keys account " + account);
}

}  // namespace

TEST(LibsecretBackend, StoresReplacesAndClearsOneItemPerAccount) {
    LibsecretBackend keyring;
    EXPECT_EQ(keyring.lookup(kService, "groq"), std::nullopt);

    ASSERT_TRUE(keyring.store(kService, "groq", "Tavro Groq API key", "gsk_first"));
    ASSERT_TRUE(keyring.store(kService, "anthropic", "Tavro Anthropic API key", "sk-ant-other"));
    ASSERT_TRUE(keyring.store(kService, "groq", "Tavro Groq API key", "gsk_second"));
    EXPECT_EQ(keyring.lookup(kService, "groq"), "gsk_second");
    EXPECT_EQ(keyring.lookup(kService, "anthropic"), "sk-ant-other");
    EXPECT_EQ(keyring.lookup("another.service", "groq"), std::nullopt);

    // Replaced in place: one item for the account, not two.
    const Shell items = shell("secret-tool search --all service local.quillet.keys account groq 2>&1");
    EXPECT_THAT(items.output, testing::HasSubstr("secret = gsk_second"));
    EXPECT_THAT(items.output, testing::Not(testing::HasSubstr("gsk_first")));

    EXPECT_TRUE(keyring.clear(kService, "groq"));
    EXPECT_EQ(keyring.lookup(kService, "groq"), std::nullopt);
    EXPECT_EQ(keyring.lookup(kService, "anthropic"), "sk-ant-other");
    EXPECT_TRUE(keyring.clear(kService, "groq")) << "nothing left to remove is not a failure";
}

TEST(LibsecretBackend, KeepsTheBytesExactly) {
    LibsecretBackend keyring;
    const std::string cases[] = {"clé-ü-鍵 with spaces", std::string("nul\0inside", 10), "\xff\xfe not UTF-8"};
    for (const auto& value : cases) {
        ASSERT_TRUE(keyring.store(kService, "invite", "Tavro invite code", value));
        EXPECT_EQ(keyring.lookup(kService, "invite"), value);
    }
}

TEST(LibsecretBackend, SharesItemsWithTheStandardTools) {
    LibsecretBackend keyring;
    ASSERT_TRUE(keyring.store(kService, "groq", "Tavro Groq API key", "gsk_from_program"));
    const Shell found = toolLookup("groq");
    EXPECT_EQ(found.status, 0);
    EXPECT_EQ(found.output, "gsk_from_program");

    // An item made by hand carries no schema name and must still be found.
    ASSERT_EQ(shell("printf %s sk-ant-by-hand | secret-tool store --label=hand service local.quillet.keys "
                    "account anthropic").status,
              0);
    EXPECT_EQ(keyring.lookup(kService, "anthropic"), "sk-ant-by-hand");

    EXPECT_TRUE(keyring.clear(kService, "groq"));
    EXPECT_NE(toolLookup("groq").status, 0);
}

TEST(LockedKeyring, FailsWithoutTouchingTheItem) {
    LibsecretBackend keyring;
    ASSERT_TRUE(keyring.store(kService, "groq", "Tavro Groq API key", "gsk_kept"));
    ASSERT_EQ(shell("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                    "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login")
                  .status,
              0);

    // Nobody can answer the unlock prompt here: each call must fail rather than wait or pretend.
    EXPECT_EQ(keyring.lookup(kService, "groq"), std::nullopt);
    EXPECT_FALSE(keyring.store(kService, "groq", "Tavro Groq API key", "gsk_new"));
    EXPECT_FALSE(keyring.store(kService, "anthropic", "Tavro Anthropic API key", "sk-ant-new"));

    const Shell items = shell("secret-tool search --all service local.quillet.keys 2>&1");
    EXPECT_THAT(items.output, testing::Not(testing::HasSubstr("sk-ant-new")));
}
