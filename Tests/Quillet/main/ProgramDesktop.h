#pragma once
// The program on a desktop of the test's own, started as a user starts it, with its own data folder and
// settings: the fixture of the tests that run the built program on an X server with a session bus (and,
// where the test has one, the private sound server).
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QProcess>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "Support/EventLoop.h"
#include "Support/PulseRig.h"
#include "Support/TempFolder.h"
#include "Support/XvfbTest.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProgramDesktop : public testx::XvfbTest<> {
protected:
    void SetUp() override {
        XvfbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!bus) GTEST_SKIP() << "needs the private session bus";
        busAddress = bus;
        // The sound server is there for the tests that record; the others run with none.
        if (std::getenv("QUILLET_PULSE_RIG")) rig = &PulseRig::get();
        testx::application<QGuiApplication>(display, "quillet-desktop-test");
        fs::create_directories(folder / "home");
        fs::create_directories(folder / "config" / "Quillet");
    }
    void TearDown() override {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(3000);
        }
    }

    void settings(const std::string& lines) {
        std::ofstream(folder / "config" / "Quillet" / "Quillet.conf") << "[General]\n" << lines;
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env;
        const auto set = [&env](const char* name, const std::string& value) {
            env.insert(name, QString::fromStdString(value));
        };
        set("PATH", "/usr/bin:/bin");
        set("HOME", folder.path().string());
        set("TMPDIR", (tmpdir ? *tmpdir : folder.path()).string());
        set("XDG_RUNTIME_DIR", folder.path().string());
        set("QUILLET_HOME", (folder / "home").string());
        set("XDG_CONFIG_HOME", (folder / "config").string());
        set("DISPLAY", display);
        set("DBUS_SESSION_BUS_ADDRESS", busAddress);
        set("PULSE_SERVER", rig ? rig->server : (folder / "no-sound-server").string());
        set("GSETTINGS_BACKEND", "memory");
        // Nothing but loopback: the private model's download at launch fails at once.
        for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) set(proxy, "http://127.0.0.1:9");
        env.insert(extra);
        return env;
    }

    void launch(const QStringList& args = {}) {
        program.setProcessEnvironment(environment());
        program.setProcessChannelMode(QProcess::SeparateChannels);
        program.start(QUILLET_PROGRAM, args);
        ASSERT_TRUE(program.waitForStarted(testwait::kHangBoundMs));
    }
    std::string log() const { return readFile(folder / "home" / "debug.log"); }
    bool launched() {
        return pumpUntil([&] { return log().find("launched: ") != std::string::npos; }, 2 * testwait::kHangBound);
    }
    std::string errors() { return program.readAllStandardError().toStdString(); }

    // Whether the X server has a window with this title (the program's main window, say).
    bool hasWindow(const std::string& title) const {
        QProcess tree;
        tree.start("xwininfo", {"-display", QString::fromStdString(display), "-root", "-tree"});
        tree.waitForFinished(testwait::kHangBoundMs);
        return tree.readAllStandardOutput().contains(QByteArray::fromStdString("\"" + title + "\""));
    }

    std::string busAddress;
    QProcessEnvironment extra;  // set over the program's environment (a Wayland session's variables...)
    const PulseRig* rig = nullptr;
    TempFolder folder;
    std::optional<fs::path> tmpdir;  // the program's temporary folder, when not `folder`
    QProcess program;
};
