// Pasting on the desktop fixture: into terminals as they come, with their default bindings, plain xterm
// (which pastes PRIMARY on Shift+Insert and binds no Ctrl+Shift+V) and st (which pastes CLIPBOARD on
// Ctrl+Shift+V), each running a shell that writes every byte it receives to a file; and into GTK entries,
// read over the desktop's accessibility bus.
#include <gtest/gtest.h>

#include "PasteAnywhere.h"

#include <thread>

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>

#include <filesystem>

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

class TerminalPaste : public DesktopPaste {
protected:
    void TearDown() override {
        if (terminal.state() != QProcess::NotRunning) {
            terminal.kill();
            terminal.waitForFinished(2000);
        }
    }

    // Starts the terminal running a shell that copies what it is typed to `received`, and waits until its
    // window (of the WM_CLASS class given) is in front.
    bool start(const QString& program, const std::string& wmClass) {
        const QString shell = QString("stty raw -echo; exec cat > '%1'").arg(QString::fromStdString(received.string()));
        terminal.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        terminal.start(program, {"-e", "sh", "-c", shell});
        if (!terminal.waitForStarted(testwait::kHangBoundMs)) return false;
        return pumpUntil([&] {
            const auto w = x11::X11Desktop::shared().activeWindow();
            return w && w->wmClass == wmClass && fs::exists(received);
        });
    }

    std::string typed() const { return readFile(received); }

    TempFolder folder;
    fs::path received = folder / "received";
    QProcess terminal;
};

}  // namespace

TEST_F(TerminalPaste, EachTerminalGetsTheTextAndBothSelectionsComeBack) {
    const struct {
        const char* program;
        const char* wmClass;
    } cases[] = {
        {"xterm", "XTerm"},
        {"st", "st-256color"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        ASSERT_TRUE(start(c.program, c.wmClass)) << c.program << " did not come to the front";
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->setText("before");
        clipboard->setText("selected earlier", QClipboard::Selection);
        ASSERT_TRUE(pasteAnywhere("so we meet at noon", clipboard));
        EXPECT_TRUE(pumpUntil([&] { return typed() == "so we meet at noon"; }))
            << "the terminal got \"" << typed() << "\"";
        // Both come back after the paster's delay, later on a busy machine.
        EXPECT_TRUE(pumpUntil([&] {
            return clipboard->text() == "before" && clipboard->text(QClipboard::Selection) == "selected earlier";
        })) << "the clipboard holds \"" << clipboard->text().toStdString() << "\", the selection \""
            << clipboard->text(QClipboard::Selection).toStdString() << "\"";
        TearDown();
    }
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
