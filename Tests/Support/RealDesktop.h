#pragma once
// The test side of the real desktops (Tests/Support/desktops, quillet_desktop_fixture with a name): the
// desktop's variables, its keyboard, its screen, its clipboard as another client reads it, and the fields
// users type into (Qt 6, GTK 4 and GTK 3 windows, a terminal, an X11 window on XWayland) and a window with
// none, each in a process of its own. Needs a Q(Gui|Core)Application for its QProcess.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include <QColor>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include "Support/EventLoop.h"
#include "Support/FixtureFolder.h"
#include "Support/HangBound.h"
#include "Support/ReportingProcess.h"

namespace testdesk {

// The desktop the test was registered for (QUILLET_TEST_DESKTOP_NAME: kde5, gnome43, sway...), "" for none.
inline std::string name() { return testfix::folder("QUILLET_TEST_DESKTOP_NAME"); }
// The running desktop's folder; "" when its script is missing or it runs without one.
inline std::string folder() { return name().empty() ? "" : testfix::folder("QUILLET_TEST_DESKTOP"); }
// A variable of the desktop's env file (desktops/README.md); "" when unknown.
inline std::string variable(const std::string& variableName) { return testfix::envVariable(folder(), variableName); }

// The environment of a client of the desktop: its sockets, buses and runtime folder, as its session gives them.
inline QProcessEnvironment environment(QProcessEnvironment env = QProcessEnvironment::systemEnvironment()) {
    std::ifstream in(folder() + "/env");
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos || line.rfind("QUILLET_", 0) == 0) continue;
        const QString key = QString::fromStdString(line.substr(0, eq));
        const QString value = QString::fromStdString(line.substr(eq + 1));
        if (value.isEmpty()) env.remove(key);
        else env.insert(key, value);
    }
    return env;
}

// Runs a program to its end; true when it exits with 0. Its output goes to `output` when given.
inline bool run(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                std::string* output = nullptr) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForStarted(testwait::kHangBoundMs) || !pumpUntil([&] { return p.state() == QProcess::NotRunning; })) {
        p.kill();
        p.waitForFinished(1000);
        return false;
    }
    if (output) *output = p.readAll().toStdString();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Presses keys through the desktop's own keyboard (desktops/README.md, "Keys": down/up/key/type/sleep).
inline bool keys(const QStringList& steps) {
    return run(QString::fromStdString(variable("QUILLET_DESKTOP_KEYS")), steps, environment());
}

// Writes what the desktop's screen shows to `png`.
inline bool screenshot(const std::string& png) {
    return run(QString::fromStdString(folder() + "/screenshot"), {QString::fromStdString(png)}, environment());
}

// Plasma 6.3's "Remote control requested" dialog, which KDE's portal shows when a program first asks for the
// keyboard: where it is on the screen now, as KWin places it (the screen's middle), its Share button is pressed
// with the desktop's pointer, as a user does, and true is returned. Its "Allow restoring on future sessions" is
// left ticked, as it comes, so that the grant is kept. Needs a QGuiApplication (QImage).
inline bool shareRemoteControl() {
    const std::string shot = folder() + "/remote-control.png";
    if (!screenshot(shot)) return false;
    const QImage image(QString::fromStdString(shot));
    const auto near = [&](int x, int y, QColor want) {
        const QColor c = image.pixelColor(x, y);
        return std::abs(c.red() - want.red()) < 12 && std::abs(c.green() - want.green()) < 12 &&
               std::abs(c.blue() - want.blue()) < 12;
    };
    // The ticked box's blue, the dialog's grey, the Share button's white.
    if (!near(513, 437, QColor(180, 218, 239)) || !near(640, 400, QColor(239, 240, 241)) ||
        !near(637, 486, QColor(252, 252, 252)))
        return false;
    return keys({"click", "637", "486"});
}

// The clipboard as another Wayland client reads it (wl-paste); nothing when it is empty or could not be read.
// The owner may be this process: its events run meanwhile.
inline std::optional<std::string> clipboard() {
    std::string out;
    if (!run("wl-paste", {"--no-newline"}, environment(), &out)) return std::nullopt;
    return out;
}
// Puts `text` on the clipboard as another Wayland client does (wl-copy); empties it when `text` is nothing.
inline bool copy(const std::optional<std::string>& text) {
    if (!text) return run("wl-copy", {"--clear"}, environment());
    return run("wl-copy", {"--", QString::fromStdString(*text)}, environment());
}

// A window with one text field, of the toolkits users have; what it holds is reported as it changes.
class Field : public ReportingProcess {
public:
    // `noField`: a window that takes keys but has nothing to paste into (Ctrl+V there reads no clipboard).
    enum class Kind { qt6, gtk4, gtk3, terminal, xwayland, noField };

    // Opens it, holding `text` with the caret after it; true once shown. A terminal's text is what was typed
    // into it (the program in it reads the keys).
    bool start(Kind kind, const std::string& text) {
        kind_ = kind;
        auto env = environment();
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        env.insert("GSETTINGS_BACKEND", "memory");
        env.insert("NO_AT_BRIDGE", "1");
        QString program;
        QStringList args;
        switch (kind) {
            case Kind::qt6:
#ifdef PASTE_TARGET_PATH
                env.insert("QT_QPA_PLATFORM", "wayland");
                program = PASTE_TARGET_PATH;
                args = {"--text", QByteArray::fromStdString(text).toHex()};
                break;
#else
                return false;
#endif
            case Kind::gtk4:
                env.insert("GDK_BACKEND", "wayland");
                program = "/usr/bin/python3";
                args = {QUILLET_TEST_SUPPORT_DIR "/gtk4-entry.py", "--title", "GTK 4 field", "--text",
                        QString::fromStdString(text)};
                break;
            case Kind::gtk3:
            case Kind::xwayland:
                env.insert("GDK_BACKEND", kind == Kind::gtk3 ? "wayland" : "x11");
                program = "/usr/bin/python3";
                args = {QUILLET_TEST_SUPPORT_DIR "/gtk-entry.py", "--title",
                        kind == Kind::gtk3 ? "GTK 3 field" : "X11 field", "--text", QString::fromStdString(text)};
                break;
            case Kind::noField:
                env.insert("GDK_BACKEND", "wayland");
                program = "/usr/bin/python3";
                args = {QUILLET_TEST_SUPPORT_DIR "/desktops/colour-window.py", "--title", "No field", "--colour", "808080"};
                break;
            case Kind::terminal: return startTerminal(env, text);
        }
        pid_ = startUntilReady(program, args, env, text);
        return pid_ > 0;
    }
    ~Field() {
        if (process().state() != QProcess::NotRunning) process().kill();
    }

    // Puts `text` on the clipboard as the field's application copies it (the GTK 3 fields).
    bool copy(const std::string& text) {
        if (kind_ != Kind::gtk3 && kind_ != Kind::xwayland) return false;
        send("copy " + QByteArray::fromStdString(text).toHex());
        return next("copied", testwait::kHangBound).has_value();
    }

    // A window with no field: it reported the key pressed in it.
    bool got(const std::string& key) {
        return next("key " + QByteArray::fromStdString(key), testwait::kHangBound).has_value();
    }

    long long pid() const { return pid_; }
    Kind kind() const { return kind_; }
    // Whether its window is on the desktop's accessibility bus, which names it to a program where the
    // compositor does not (GNOME): gnome-terminal is; the other fields keep off it.
    bool accessible() const { return accessible_; }

private:
    // The terminal the desktop's users have, its program (terminal-program.py) a child of the process started
    // here, which it reports on: Konsole on KDE's desktops (Plasma 6.3's from the desktop's Debian 13 root, as
    // the desktop's own processes run), gnome-terminal on GNOME (its server, which opens the window the
    // client asks for, on the session and accessibility buses, as GNOME's terminal is), foot elsewhere.
    bool startTerminal(QProcessEnvironment env, const std::string& text) {
        const QString typed = QString::fromStdString(text);
        const std::string desktop = name();
        if (desktop == "kde5" || desktop == "plasma6") {
            // Konsole keeps its settings and state in the user's folders: the desktop's own, not the machine's.
            const std::string home = folder() + "/terminal-home";
            env.insert("XDG_CONFIG_HOME", QString::fromStdString(home + "/config"));
            env.insert("XDG_DATA_HOME", QString::fromStdString(home + "/data"));
            env.insert("XDG_STATE_HOME", QString::fromStdString(home + "/state"));
            env.insert("XDG_CACHE_HOME", QString::fromStdString(home + "/cache"));
            env.insert("QT_QPA_PLATFORM", "wayland");
            QString program = "konsole";
            QStringList args;
            std::string script = QUILLET_TEST_SUPPORT_DIR "/terminal-program.py";
            if (desktop == "plasma6") {
                // The root sees the machine's /tmp, where the desktop's runtime folder is, and not this tree.
                const std::string inRoot = variable("QUILLET_DESKTOP_RUNTIME") + "/terminal-program.py";
                std::error_code error;
                std::filesystem::copy_file(script, inRoot, std::filesystem::copy_options::overwrite_existing, error);
                if (error) return false;
                script = inRoot;
                program = QString::fromStdString(variable("QUILLET_DESKTOP_IN_ROOT"));
                args = {"QT_QPA_PLATFORM=wayland", "konsole"};
            }
            args << "--separate" << "-e" << "/usr/bin/python3" << QString::fromStdString(script) << typed;
            pid_ = startUntilReady(program, args, env, text);
            return pid_ > 0;
        }
        if (desktop == "gnome43" || desktop == "gnome48") {
            // gnome-terminal's server runs on the session bus under an id of the test's own (the bus starts no
            // server of the machine's), and reads UTF-8 only; its client asks it for the window, once it is there:
            // a client that finds no server yet says so, and ends with 0 all the same.
            env.insert("DBUS_SESSION_BUS_ADDRESS", environment().value("DBUS_SESSION_BUS_ADDRESS"));
            env.remove("NO_AT_BRIDGE");
            env.insert("LC_ALL", "C.UTF-8");
            const QString id = "org.quillet.tests.Terminal";
            const auto opened = [&] {
                std::string said;
                const bool asked = pumpUntil([&] {
                    return (run("gnome-terminal", {"--app-id", id, "--", "/usr/bin/python3",
                                                   QUILLET_TEST_SUPPORT_DIR "/terminal-program.py", typed},
                                env, &said) &&
                            said.find("Error") == std::string::npos) ||
                           process().state() == QProcess::NotRunning;
                }) && process().state() != QProcess::NotRunning;
                if (!asked) std::cerr << "gnome-terminal opened no window: " << said << "\n";
                return asked;
            };
            pid_ = startUntilReady("/usr/libexec/gnome-terminal-server", {"--app-id", id}, env, text, opened);
            if (pid_ == 0)
                std::cerr << "gnome-terminal's server " << (process().state() == QProcess::NotRunning ? "ended" : "runs")
                          << " (exit " << process().exitCode() << "), its program said no ready\n";
            accessible_ = pid_ > 0;
            return pid_ > 0;
        }
        pid_ = startUntilReady("foot",
                               {"--app-id", "foot", "--", "/usr/bin/python3",
                                QUILLET_TEST_SUPPORT_DIR "/terminal-program.py", typed},
                               env, text);
        return pid_ > 0;
    }

    Kind kind_ = Kind::gtk3;
    long long pid_ = 0;
    bool accessible_ = false;
};

}  // namespace testdesk
