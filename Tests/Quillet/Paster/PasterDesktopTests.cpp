// Pasting on the desktop fixture: into the terminals Debian ships as they come, with their default bindings
// (xterm and urxvt paste PRIMARY on Shift+Insert and bind no Ctrl+Shift+V; the others paste CLIPBOARD on
// Ctrl+Shift+V), each running a shell that writes every byte it receives to a file; and into GTK entries,
// read over the desktop's accessibility bus.
#include <gtest/gtest.h>

#include "PasteAnywhere.h"

#include <thread>

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>

#include <filesystem>
#include <functional>
#include <iostream>

#include <QStandardPaths>

#include "Platform/Accessibility/FocusedText.h"
#include "Platform/X11/X11Desktop.h"
#include "Quillet/Paster/Paster.h"
#include "Support/Desktop.h"
#include "Support/TempFolder.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testdesk::GtkEntryApp;

namespace {

class DesktopPaste : public testing::Test {
protected:
    void SetUp() override {
        if (testdesk::folder().empty()) GTEST_SKIP() << "needs the desktop fixture";
        ::setenv("DISPLAY", testdesk::display().c_str(), 1);
        // The desktop's session bus, where its accessibility bus is found.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", testdesk::sessionVariable("DBUS_SESSION_BUS_ADDRESS").c_str(), 1);
        static int argc = 1;
        static char name[] = "PasterDesktopTests";
        static char* argv[] = {name, nullptr};
        if (!QGuiApplication::instance()) new QGuiApplication(argc, argv);
        ASSERT_TRUE(testdesk::joinDesktop());
    }
};

// A terminal of Debian's, as its package starts it: the arguments that make it run `shell` in its window, and
// the WM_CLASS instance its window has.
struct Terminal {
    const char* program;
    const char* instance;
    std::function<QStringList(const QString& shell)> args;
    const char* notHere = nullptr;  // why it has no row on an X11 desktop
};

class TerminalPaste : public DesktopPaste {
protected:
    void TearDown() override {
        for (QProcess* p : {&terminal, &server}) {
            if (p->state() == QProcess::NotRunning) continue;
            p->kill();
            p->waitForFinished(2000);
        }
        fs::remove(received);
    }

    // Starts the terminal running a shell that copies what it is typed to `received`, and waits until its
    // window is in front. Its settings go to a folder of the test's own.
    bool start(const Terminal& t) {
        const QString shell = QString("stty raw -echo; exec cat > '%1'").arg(QString::fromStdString(received.string()));
        auto env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            env.insert(name, QString::fromStdString((folder / name).string()));
        env.insert("LC_ALL", "C.UTF-8");
        terminal.setProcessEnvironment(env);
        terminal.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (std::string(t.program) == "gnome-terminal") {
            // Its server opens the windows its client asks for, on the session bus (which starts none of the
            // machine's): under an id of the test's own, asked again until it is there.
            const QString id = "org.quillet.tests.Terminal";
            server.setProcessEnvironment(env);
            server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            server.start("/usr/libexec/gnome-terminal-server", {"--app-id", id});
            if (!server.waitForStarted(testwait::kHangBoundMs)) return false;
            const QStringList args = QStringList{"--app-id", id, "--"} + t.args(shell);
            const bool asked = pumpUntil([&] {
                QProcess client;
                client.setProcessEnvironment(env);
                // A client that finds no server yet says so, and ends with 0 all the same.
                client.setProcessChannelMode(QProcess::MergedChannels);
                client.start("gnome-terminal", args);
                const bool ok = client.waitForFinished(testwait::kHangBoundMs) && client.exitCode() == 0 &&
                                !client.readAll().contains("Error");
                return ok || server.state() == QProcess::NotRunning;
            });
            if (!asked || server.state() == QProcess::NotRunning) return false;
        } else {
            terminal.start(t.program, t.args(shell));
            if (!terminal.waitForStarted(testwait::kHangBoundMs)) return false;
        }
        return pumpUntil([&] {
            const auto w = x11::X11Desktop::shared().activeWindow();
            return w && w->wmInstance == t.instance && fs::exists(received);
        });
    }

    std::string typed() const { return readFile(received); }

    TempFolder folder;
    fs::path received = folder / "received";
    QProcess terminal, server;
};

bool installed(const char* program) {
    return program[0] == '/' ? fs::exists(program) : !QStandardPaths::findExecutable(program).isEmpty();
}

}  // namespace

// The terminals Debian ships, each with its default bindings: each gets the dictation and nothing else (no
// Ctrl+V, which a shell takes as quoted-insert), and both selections come back.
TEST_F(TerminalPaste, EachTerminalGetsTheTextAndBothSelectionsComeBack) {
    const auto dashE = [](const QString& shell) { return QStringList{"-e", "sh", "-c", shell}; };
    const auto dashX = [](const QString& shell) { return QStringList{"-x", "sh", "-c", shell}; };
    // Those that take the command as one string.
    const auto oneString = [](const char* option) {
        return [option](const QString& shell) { return QStringList{option, "sh -c \"" + shell + "\""}; };
    };
    const Terminal terminals[] = {
        {"xterm", "xterm", dashE},
        {"st", "st-256color", dashE},
        {"urxvt", "urxvt", dashE},
        {"gnome-terminal", "gnome-terminal-server", [](const QString& shell) { return QStringList{"sh", "-c", shell}; }},
        {"konsole", "konsole", [](const QString& shell) { return QStringList{"--separate", "-e", "sh", "-c", shell}; }},
        {"xfce4-terminal", "xfce4-terminal", [&](const QString& shell) { return QStringList{"--disable-server"} + dashX(shell); }},
        {"mate-terminal", "mate-terminal", [&](const QString& shell) { return QStringList{"--disable-factory"} + dashX(shell); }},
        {"tilix", "tilix", oneString("-e")},
        {"terminator", "terminator", [&](const QString& shell) { return QStringList{"-u"} + dashX(shell); }},
        {"alacritty", "Alacritty", dashE},
        {"kitty", "kitty", [](const QString& shell) { return QStringList{"sh", "-c", shell}; }},
        {"qterminal", "qterminal", oneString("-e")},
        {"lxterminal", "lxterminal", oneString("-e")},
        {"sakura", "sakura", oneString("-x")},
        {"foot", "foot", dashE, "foot draws on Wayland only: it has no window on X11"},
    };
    std::string missing;
    int n = 0;
    for (const Terminal& t : terminals) {
        SCOPED_TRACE(t.program);
        if (t.notHere) {
            std::cout << t.program << ": no row, " << t.notHere << "\n";
            continue;
        }
        if (!installed(t.program)) {
            missing += std::string(missing.empty() ? "" : ", ") + t.program;
            continue;
        }
        ASSERT_TRUE(start(t)) << t.program << " did not come to the front";
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->setText("before");
        clipboard->setText("selected earlier", QClipboard::Selection);
        const std::string text = "so we meet at noon " + std::to_string(++n);
        EXPECT_TRUE(pasteAnywhere(QString::fromStdString(text), clipboard));
        EXPECT_TRUE(pumpUntil([&] { return typed() == text; })) << "the terminal got \"" << typed() << "\"";
        // Both come back after the paster's delay, later on a busy machine.
        EXPECT_TRUE(pumpUntil([&] {
            return clipboard->text() == "before" && clipboard->text(QClipboard::Selection) == "selected earlier";
        })) << "the clipboard holds \"" << clipboard->text().toStdString() << "\", the selection \""
            << clipboard->text(QClipboard::Selection).toStdString() << "\"";
        EXPECT_EQ(typed(), text) << "nothing else came after the text";
        TearDown();
    }
    if (!missing.empty()) GTEST_SKIP() << "not installed (scripts/packages/test-rigs.txt): " << missing;
}

// A busy machine answers over the accessibility bus late: the application is stopped for a moment while the
// paste asks about its field (as a loaded desktop leaves it without the processor), and the paste still
// waits for the answer: a space after the word, and no keys into a password field.
TEST_F(DesktopPaste, AFieldThatAnswersLateIsStillReadBeforeThePaste) {
    const struct {
        const char* name;
        unsigned flags;
        bool sent;
        const char* after;
    } cases[] = {
        {"a word before the caret", GtkEntryApp::focused, true, "hello world"},
        {"a password field", GtkEntryApp::password, false, "hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GtkEntryApp entry;
        ASSERT_TRUE(entry.start(std::string("Slow entry, ") + c.name, "hello", c.flags));
        ASSERT_TRUE(pumpUntil([&] {
            const auto w = x11::X11Desktop::shared().activeWindow();
            return w && w->pid == entry.pid();
        })) << "the entry did not come to the front";
        ASSERT_TRUE(pumpUntil([&] {
            const auto f = accessibility::focusedText(1s, int32_t(entry.pid()));
            return f && f->password == bool(c.flags & GtkEntryApp::password) && f->location == 5;
        })) << "the entry never showed over the accessibility bus";

        entry.freeze();
        std::thread thaw([&] {
            std::this_thread::sleep_for(500ms);
            entry.resume();
        });
        QClipboard* clipboard = QGuiApplication::clipboard();
        const bool sent = pasteAnywhere("world", clipboard);
        thaw.join();
        EXPECT_EQ(sent, c.sent);
        if (c.sent) {
            EXPECT_TRUE(entry.waitForText(c.after)) << "the entry holds \"" << entry.text() << "\"";
        } else {
            EXPECT_EQ(clipboard->text(), "world") << "the text stays on the clipboard";
        }
    }
}
