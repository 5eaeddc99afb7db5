#pragma once
// Every test process of this folder runs with HOME, XDG_CONFIG_HOME and XDG_DATA_HOME in a private
// folder made with mkdtemp, no QUILLET_HOME, and a session bus address that leads nowhere, so no real
// settings file or keyring is ever touched.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Support/TempFolder.h"

class ScratchHome : public ::testing::Environment {
public:
    void SetUp() override {
        folder_ = std::make_unique<TempFolder>();
        root_ = folder_->path();
        std::filesystem::create_directories(root_ / "config");
        std::filesystem::create_directories(root_ / "data");
        setenv("HOME", root_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillet-test-bus", 1);
        unsetenv("QUILLET_HOME");
    }
    void TearDown() override { folder_.reset(); }

    static const std::filesystem::path& root() { return root_; }

private:
    std::unique_ptr<TempFolder> folder_;
    static inline std::filesystem::path root_;
};

inline ::testing::Environment* const scratchHomeRegistration =
    ::testing::AddGlobalTestEnvironment(new ScratchHome);
