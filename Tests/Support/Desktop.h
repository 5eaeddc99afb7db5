#pragma once
// The test side of the desktop fixture (desktop.sh, quillet_desktop_fixture): its session bus, and GTK
// applications (gtk-entry.py) opened on it, each in a process of its own, focused, in the background or
// hung. Needs a Q(Gui|Core)Application for its QProcess.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include "Support/FixtureFolder.h"
#include "Support/ReportingProcess.h"

namespace testdesk {

// The running desktop fixture's folder (QUILLET_TEST_DESKTOP), "" when the test runs without one.
inline std::string folder() { return testfix::folder("QUILLET_TEST_DESKTOP"); }

// A variable of the desktop's session (DBUS_SESSION_BUS_ADDRESS, QUILLET_DESKTOP_RUNTIME); "" when unknown.
inline std::string sessionVariable(const std::string& name) { return testfix::envVariable(folder(), name); }

// The desktop's display (":N"), "" when unknown.
inline std::string display() {
    std::ifstream in(folder() + "/display");
    std::string d;
    std::getline(in, d);
    return d;
}

// Readies a test process for the desktop: false when there is none. Otherwise DISPLAY names its display, and
// a QCoreApplication exists unless the test made an application of its own first.
inline bool joinDesktop() {
    if (folder().empty()) return false;
    ::setenv("DISPLAY", display().c_str(), 1);
    static int argc = 1;
    static char name[] = "desktop-test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    return true;
}

// gtk-entry.py: a GTK 3 window with one text entry, registered on the desktop's accessibility bus.
class GtkEntryApp : public ReportingProcess {
public:
    enum Flags : unsigned {
        focused = 0,
        background = 1,  // the window does not take the focus when it appears
        hung = 2,        // once shown, the application answers nothing any more
        password = 4,    // the entry is a password field
    };

    // Opens the window titled `title`, its entry holding `text` with the caret after it; true once shown.
    // `program`: the name the application goes by (its accessible name), when not the script's.
    bool start(const std::string& title, const std::string& text = "", unsigned flags = focused,
               const std::string& program = "") {
        const std::string bus = sessionVariable("DBUS_SESSION_BUS_ADDRESS");
        if (bus.empty()) return false;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(display()));
        env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(sessionVariable("QUILLET_DESKTOP_RUNTIME")));
        env.insert("GDK_BACKEND", "x11");
        env.insert("GSETTINGS_BACKEND", "memory");
        env.remove("NO_AT_BRIDGE");
        QString script = QUILLET_TEST_SUPPORT_DIR "/gtk-entry.py";
        if (!program.empty()) {
            // GTK names the application after the file it was started from.
            named_ = std::make_unique<QTemporaryDir>();
            script = named_->filePath(QString::fromStdString(program));
            if (!QFile::link(QUILLET_TEST_SUPPORT_DIR "/gtk-entry.py", script)) return false;
        }
        QStringList args = {script, "--title", QString::fromStdString(title), "--text", QString::fromStdString(text)};
        if (flags & background) args << "--background";
        if (flags & hung) args << "--hang";
        if (flags & password) args << "--password";
        process().setProcessEnvironment(env);
        process().setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process().start("/usr/bin/python3", args);
        if (!process().waitForStarted(testwait::kHangBoundMs)) return false;
        setText(text);
        const auto ready = next("ready ", testwait::kHangBound);
        pid_ = ready ? ready->toLongLong() : 0;
        return pid_ > 0;
    }

    // Killed, not asked to quit: a stopped or hung application would keep the test waiting.
    ~GtkEntryApp() {
        resume();
        if (process().state() != QProcess::NotRunning) process().kill();
    }

    long long pid() const { return pid_; }

    // Stops the whole process (SIGSTOP), as a debugger or a stalled machine does, and lets it go on.
    void freeze() { if (pid_ > 0) ::kill(pid_t(pid_), SIGSTOP); }
    void resume() { if (pid_ > 0) ::kill(pid_t(pid_), SIGCONT); }

    // Asks the window manager to give the window the focus.
    void focus() { send("focus"); }

private:
    long long pid_ = 0;
    std::unique_ptr<QTemporaryDir> named_;  // holds the script under the program's name
};

}  // namespace testdesk
