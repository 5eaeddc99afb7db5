#pragma once
// The test side of the headless Wayland desktop (wayland.sh, quillet_wayland_fixture): its sockets, its key
// bindings and their relay, typing through the virtual keyboard, its clipboard as another client reads it,
// the compositor seen without some of its protocols (wayland-filter.py), and native Wayland fields (GTK 3
// from gtk-entry.py, Qt from paste-target) opened on it, each in a process of its own. Needs a
// Q(Gui|Core)Application for its QProcess.

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include "Support/EventLoop.h"
#include "Support/FixtureFolder.h"
#include "Support/HangBound.h"
#include "Support/ReportingProcess.h"

namespace testwl {

// The running fixture's folder (QUILLET_TEST_WAYLAND), "" when the test runs without one.
inline std::string folder() { return testfix::folder("QUILLET_TEST_WAYLAND"); }

// A variable of the desktop (see wayland.sh: WAYLAND_DISPLAY, SWAYSOCK, QUILLET_WAYLAND_X...); "" when unknown.
inline std::string variable(const std::string& name) { return testfix::envVariable(folder(), name); }

// The compositor's socket (an absolute path) and its XWayland display (":N").
inline std::string socket() { return variable("WAYLAND_DISPLAY"); }
inline std::string xDisplay() { return variable("QUILLET_WAYLAND_X"); }

// The environment of a Wayland client of the desktop: its socket, XWayland as DISPLAY, a runtime folder of
// root's own, no session bus of another desktop.
inline QProcessEnvironment clientEnvironment(QProcessEnvironment env = QProcessEnvironment::systemEnvironment()) {
    env.insert("WAYLAND_DISPLAY", QString::fromStdString(socket()));
    env.insert("DISPLAY", QString::fromStdString(xDisplay()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(variable("QUILLET_WAYLAND_CLIENT_RUNTIME")));
    env.insert("XDG_SESSION_TYPE", "wayland");
    return env;
}

// Runs a program to its end; true when it exits with 0. Its output goes to `output` when given.
inline bool run(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                std::string* output = nullptr) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(output ? QProcess::MergedChannels : QProcess::ForwardedChannels);
    p.start(program, args);
    if (!p.waitForStarted(testwait::kHangBoundMs) || !p.waitForFinished(testwait::kHangBoundMs)) {
        p.kill();
        p.waitForFinished(1000);
        return false;
    }
    if (output) *output = p.readAll().toStdString();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Sends one command to the compositor (swaymsg); true when it reports success.
inline bool sway(const std::string& command, std::string* output = nullptr) {
    std::string answer;
    return run("swaymsg", {"-s", QString::fromStdString(variable("SWAYSOCK")), "--", QString::fromStdString(command)},
               clientEnvironment(), output ? output : &answer);
}

// Adds a key binding as a user writes it in the compositor's configuration ("bindsym ... exec COMMAND"); its
// command then reaches the relay (see Relay) instead of running as the compositor's user.
inline bool bind(const std::string& line) {
    const std::string exec = " exec ";
    const auto at = line.find(exec);
    if (at == std::string::npos) return sway(line);
    return sway(line.substr(0, at + exec.size()) + variable("QUILLET_WAYLAND_RELAY") + " " +
                line.substr(at + exec.size()));
}

// Gives the keyboard focus to the window of the process `pid`, once the compositor lists it.
inline bool focusWindowOf(long long pid) {
    return pumpUntil([&] { return sway("[pid=" + std::to_string(pid) + "] focus"); });
}

// Removes the binding of `keys` ("--release Control_R", "Control_R+space"...).
inline bool unbind(const std::string& keys) { return sway("unbindsym " + keys); }

// Types through a virtual keyboard of its own (wtype and its arguments: text, -P KEY / -p KEY to press and
// release, -s MS to hold). Its keys go up when it ends, so a key is held within one call; the first keys of a
// call can be lost while the window in front takes its keymap (bindings are not affected).
inline bool wtype(const QStringList& args) { return run("wtype", args, clientEnvironment()); }

// The clipboard as another Wayland client reads it (wl-paste, through data control); nothing when it could not
// be read. The owner may be this process: its events run meanwhile. `env`: a client's of another desktop.
// `type` names the format read (any text where empty).
inline std::optional<std::string> clipboard(const QProcessEnvironment& env = clientEnvironment(),
                                            const std::string& type = "") {
    QProcess p;
    p.setProcessEnvironment(env);
    QStringList args = {"--no-newline"};
    if (!type.empty()) args << "--type" << QString::fromStdString(type);
    p.start("wl-paste", args);
    if (!pumpUntil([&] { return p.state() == QProcess::NotRunning; })) {
        p.kill();
        p.waitForFinished(1000);
        return std::nullopt;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return std::nullopt;
    return p.readAllStandardOutput().toStdString();
}
// Puts `text` on the clipboard as another Wayland client does (wl-copy).
inline bool copy(const std::string& text) {
    return run("wl-copy", {"--", QString::fromStdString(text)}, clientEnvironment());
}
// Puts `bytes` on the clipboard in the one format `type`, as another Wayland client does (wl-copy).
inline bool copyAs(const std::string& type, const std::string& bytes, const QProcessEnvironment& env = clientEnvironment()) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start("wl-copy", {"--type", QString::fromStdString(type)});
    if (!p.waitForStarted(testwait::kHangBoundMs)) return false;
    p.write(bytes.data(), qint64(bytes.size()));
    p.closeWriteChannel();
    if (!p.waitForFinished(testwait::kHangBoundMs)) {
        p.kill();
        p.waitForFinished(1000);
        return false;
    }
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}
inline bool clipboardBecomes(const std::string& text) {
    return pumpUntil([&] { return clipboard() == text; });
}

// The compositor as a desktop without some of its protocols shows it to its clients: a socket of its own
// where the registry never announces the hidden interfaces (GNOME's, say, has no data control). Ends with
// the object.
class FilteredCompositor : public ReportingProcess {
public:
    // Opens the socket; true once it accepts clients.
    bool start(const QStringList& hidden) {
        if (testwl::socket().empty()) return false;
        socket_ = variable("QUILLET_WAYLAND_CLIENT_RUNTIME") + "/filtered-" + std::to_string(::getpid());
        process().setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process().start("/usr/bin/python3", QStringList{QUILLET_TEST_SUPPORT_DIR "/wayland-filter.py",
                                                        QString::fromStdString(socket_),
                                                        QString::fromStdString(testwl::socket())} + hidden);
        return process().waitForStarted(testwait::kHangBoundMs) && next("ready", testwait::kHangBound).has_value();
    }
    // Its socket, as WAYLAND_DISPLAY names it.
    const std::string& socket() const { return socket_; }

private:
    std::string socket_;
};

// The commands the bindings relayed, in order, from the moment the relay was made (earlier ones are not
// seen), each a line of shell words.
class Relay {
public:
    Relay() : file_(folder() + "/relayed") {
        std::ifstream in(file_, std::ios::ate);
        offset_ = in ? std::streamoff(in.tellg()) : 0;
    }

    // The commands relayed since the last call.
    std::vector<std::string> take() {
        std::vector<std::string> lines;
        std::ifstream in(file_);
        in.seekg(offset_);
        for (std::string line; in.peek() != EOF && std::getline(in, line);) {
            if (in.eof()) break;  // a line still being written
            lines.push_back(line);
            offset_ = in.tellg();
        }
        return lines;
    }

    // Runs the commands relayed since the last call, in order, each to its end, in `env`; how many ran, or -1
    // as soon as one fails (its output then in `failure`).
    int runPending(const QProcessEnvironment& env, std::string* failure = nullptr) {
        int ran = 0;
        for (const std::string& line : take()) {
            std::string out;
            if (!run("/bin/bash", {"-c", QString::fromStdString(line)}, env, &out)) {
                if (failure) *failure = line + ": " + out;
                return -1;
            }
            ++ran;
        }
        return ran;
    }

private:
    std::string file_;
    std::streamoff offset_ = 0;
};

// A native Wayland window with one text entry: GTK 3 (gtk-entry.py) or Qt Widgets (paste-target, whose path
// the test gives as PASTE_TARGET_PATH); or either toolkit's X11 window, on XWayland.
class WaylandField : public ReportingProcess {
public:
    // Native Wayland windows, or the same toolkits' X11 windows on XWayland.
    enum class Toolkit { gtk, qt, gtkOnXWayland, qtOnXWayland };

    // Opens the window titled `title` (GTK; the Qt field has its own), its entry holding `text` with the caret
    // after it; true once shown with the keyboard focus.
    bool start(Toolkit toolkit, const std::string& title = "Wayland field", const std::string& text = "") {
        if (socket().empty()) return false;
        auto env = clientEnvironment();
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        QString program;
        QStringList args;
        const bool x11 = toolkit == Toolkit::gtkOnXWayland || toolkit == Toolkit::qtOnXWayland;
        if (toolkit == Toolkit::gtk || toolkit == Toolkit::gtkOnXWayland) {
            env.insert("GDK_BACKEND", x11 ? "x11" : "wayland");
            env.insert("GSETTINGS_BACKEND", "memory");
            env.insert("NO_AT_BRIDGE", "1");
            program = "/usr/bin/python3";
            args = {QUILLET_TEST_SUPPORT_DIR "/gtk-entry.py", "--title", QString::fromStdString(title), "--text",
                    QString::fromStdString(text)};
        } else {
#ifdef PASTE_TARGET_PATH
            env.insert("QT_QPA_PLATFORM", x11 ? "xcb" : "wayland");
            program = PASTE_TARGET_PATH;
            args = {"--text", QByteArray::fromStdString(text).toHex()};
#else
            return false;
#endif
        }
        pid_ = startUntilReady(program, args, env, text);
        return pid_ > 0;
    }

    ~WaylandField() {
        if (process().state() != QProcess::NotRunning) process().kill();
    }

    long long pid() const { return pid_; }

    // Asks the compositor to give the window the keyboard focus. The toolkit says the window is shown once it
    // has sent it; the compositor may list it a moment later.
    bool focus() { return focusWindowOf(pid_); }

private:
    long long pid_ = 0;
};

}  // namespace testwl
