// Pasting into terminals as they come, with their default bindings, on the desktop fixture: plain xterm
// (which pastes PRIMARY on Shift+Insert and binds no Ctrl+Shift+V) and st (which pastes CLIPBOARD on
// Ctrl+Shift+V). Each runs a shell that writes every byte it receives to a file.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>

#include <filesystem>

#include "Platform/X11/X11Desktop.h"
#include "Quillet/Paster/Paster.h"
#include "Support/Desktop.h"
#include "Support/TempFolder.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class TerminalPaste : public testing::Test {
protected:
    void SetUp() override {
        if (testdesk::folder().empty()) GTEST_SKIP() << "needs the desktop fixture";
        ::setenv("DISPLAY", testdesk::display().c_str(), 1);
        static int argc = 1;
        static char name[] = "PasterTerminalTests";
        static char* argv[] = {name, nullptr};
        if (!QGuiApplication::instance()) new QGuiApplication(argc, argv);
        ASSERT_TRUE(testdesk::joinDesktop());
    }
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
        if (!terminal.waitForStarted(5000)) return false;
        return pumpUntil([&] {
            const auto w = x11::X11Desktop::shared().activeWindow();
            return w && w->wmClass == wmClass && fs::exists(received);
        }, 10s);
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
        ASSERT_TRUE(Paster::paste("so we meet at noon", clipboard));
        EXPECT_TRUE(pumpUntil([&] { return typed() == "so we meet at noon"; }, 3s))
            << "the terminal got \"" << typed() << "\"";
        pumpFor(std::chrono::milliseconds(Paster::restoreLimitMs + 200));
        EXPECT_EQ(clipboard->text(), "before");
        EXPECT_EQ(clipboard->text(QClipboard::Selection), "selected earlier");
        TearDown();
    }
}
