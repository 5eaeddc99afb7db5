// A dictation made in one of the program's own windows goes into its focused field as typed, on X11 and on
// Wayland alike: nothing goes on the clipboard and no key is sent (the paste's waits would hold the program's
// own keys back); where the field cannot take it, or the program's windows lost the keyboard, the text stays
// on the clipboard.
#include <functional>
#include <memory>

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include "Platform/Wayland/PortalKeyboard.h"
#include "Quillet/Paster/FrontApp.h"
#include "Quillet/Paster/Paster.h"
#include "Quillet/Paster/WaylandPaster.h"
#include "Support/EventLoop.h"

namespace {

using PasteFn = std::function<PasteOutcome(const QString&, const PasteTarget&)>;

struct Case {
    const char* name;
    std::function<QWidget*()> make;  // the focused widget, in a window of its own
    bool focusLeaves;                // the window is closed between the stop and the paste
    PasteOutcome outcome;
    QString field;      // what the field holds after
    QString clipboard;  // and the clipboard
};

QString textOf(QWidget* w) {
    if (auto* edit = qobject_cast<QPlainTextEdit*>(w)) return edit->toPlainText();
    if (auto* line = qobject_cast<QLineEdit*>(w)) return line->text();
    return {};
}

TEST(PasterOwnWindow, ADictationInTheProgramsOwnWindowIsTypedIntoItsField) {
    // No display of either kind: only the program's own windows can take the text.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    eventLoopApplication<QApplication>("PasterOwnWindowTests");
    wl::PortalKeyboard portal(QDBusConnection(QString()), wl::PortalKeyboard::TokenStore{});
    wl::WaylandDesktop noCompositor(std::string("/nonexistent/wayland-socket"));
    WaylandPaster wayland(portal, noCompositor);
    QClipboard* clipboard = QGuiApplication::clipboard();
    const std::pair<const char*, PasteFn> pasters[] = {
        {"X11", [&](const QString& t, const PasteTarget& to) { return Paster::paste(t, clipboard, to); }},
        {"Wayland", [&](const QString& t, const PasteTarget& to) { return wayland.paste(t, clipboard, to); }},
    };
    const Case cases[] = {
        {"the practice box, a word before the caret",
         [] { auto* e = new QPlainTextEdit("Hello"); e->moveCursor(QTextCursor::End); return e; }, false,
         PasteOutcome::pasted, "Hello world", "the user's copy"},
        {"a line after an opening bracket", [] { return new QLineEdit("("); }, false, PasteOutcome::pasted, "(world",
         "the user's copy"},
        {"a password field",
         [] { auto* l = new QLineEdit; l->setEchoMode(QLineEdit::Password); return l; }, false,
         PasteOutcome::clipboardOnly, "", "world"},
        {"a button, which takes no text", [] { return new QPushButton("OK"); }, false, PasteOutcome::clipboardOnly, "",
         "world"},
        {"the window closed before the paste", [] { return new QLineEdit; }, true, PasteOutcome::windowNotInFront, "",
         "world"},
    };
    for (const auto& [platform, paste] : pasters) {
        // Made in another application's window; the program's own has the keyboard at the paste.
        {
            SCOPED_TRACE(std::string(platform) + ", made elsewhere");
            clipboard->setText("the user's copy");
            FrontApp::Info elsewhere;
            elsewhere.window = FrontApp::Untold{};
            QLineEdit line;
            line.show();
            line.activateWindow();
            line.setFocus();
            ASSERT_TRUE(pumpUntil([&] { return QApplication::focusWidget() == &line; }));
            EXPECT_EQ(paste("world", PasteTarget::windowOf(elsewhere)), PasteOutcome::windowNotInFront);
            EXPECT_EQ(line.text(), "");
            EXPECT_EQ(clipboard->text(), "world");
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(platform) + ", " + c.name);
            clipboard->setText("the user's copy");
            std::unique_ptr<QWidget> widget(c.make());
            widget->show();
            widget->activateWindow();
            widget->setFocus();
            ASSERT_TRUE(pumpUntil([&] { return QApplication::focusWidget() == widget.get(); }));
            // The dictation stops here, its window noted.
            const FrontApp::Info stop = FrontApp::current();
            EXPECT_TRUE(stop.ownWindow);
            EXPECT_TRUE(FrontApp::told(stop));
            if (c.focusLeaves) {
                widget->close();
                ASSERT_TRUE(pumpUntil([] { return QGuiApplication::focusWindow() == nullptr; }));
            }
            EXPECT_EQ(paste("world", PasteTarget::windowOf(stop)), c.outcome);
            EXPECT_EQ(textOf(widget.get()), c.field);
            EXPECT_EQ(clipboard->text(), c.clipboard);
        }
    }
}

}  // namespace
