/*
 * Checks the environment list built for child processes: named secrets are missing from it, other
 * variables come through once and unchanged, and the pointer array made from it is
 * null-terminated.
 */
#include "Base/ChildEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace {

TEST(ChildEnvironment, LeavesOutTheSecretsAndKeepsEverythingElse) {
    // HF_TOKEN_NOTE begins with a secret's name, so dropping variables by prefix would lose it;
    // "a=b" shows that a value may itself hold an equals sign.
    const std::pair<const char*, const char*> set[] = {
        {"TAVRO_INVITE", "INVITE-CODE"}, {"HF_TOKEN", "hf_secret"}, {"HUGGING_FACE_HUB_TOKEN", "hf_old"},
        {"HF_TOKEN_NOTE", "kept"},       {"QUILLET_CHILD_TEST", "a=b"},
    };
    for (const auto& [name, value] : set) setenv(name, value, 1);
    std::vector<std::string> entries = childenvironment::entries();
    for (const auto& [name, value] : set) unsetenv(name);

    const auto has = [&](const std::string& entry) { return std::count(entries.begin(), entries.end(), entry) == 1; };
    EXPECT_TRUE(has("HF_TOKEN_NOTE=kept"));
    EXPECT_TRUE(has("QUILLET_CHILD_TEST=a=b"));
    for (const std::string& entry : entries)
        for (const char* secret : {"INVITE-CODE", "hf_secret", "hf_old"})
            EXPECT_EQ(entry.find(secret), std::string::npos) << entry;
    if (const char* path = std::getenv("PATH")) EXPECT_TRUE(has(std::string("PATH=") + path));

    // The pointers lead into the strings of `entries`, so that vector must outlive them and stay
    // unchanged.
    const std::vector<char*> pointers = childenvironment::pointers(entries);
    ASSERT_EQ(pointers.size(), entries.size() + 1);
    EXPECT_EQ(pointers.back(), nullptr);
    EXPECT_EQ(pointers.front(), entries.front().data());
}

}  // namespace
