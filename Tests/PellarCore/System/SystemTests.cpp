/*
 * Checks that paths are made absolute against the home or the current folder, and that the
 * hardware name is built from uname.
 */
#include "PellarCore/System/Paths.h"
#include "PellarCore/System/ProcessInfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/utsname.h>

namespace {
TEST(System, PathsAndSystemIdentity) {
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    EXPECT_EQ(resolveAbsolutePath("~/x"), home + "/x");
    EXPECT_EQ(resolveAbsolutePath("/abs"), "/abs");
    EXPECT_EQ(resolveAbsolutePath("rel"), (std::filesystem::current_path() / "rel").string());
    struct utsname info {};
    ASSERT_EQ(::uname(&info), 0);
    EXPECT_EQ(ProcessInfo::hwModel(), std::string("Linux-") + info.machine);
    // An unknown name reads as empty text, not as an error.
    EXPECT_EQ(ProcessInfo::stringFromSysctl("no.such.name"), "");
}
}  // namespace
