// The program people run, used from the keyboard on the whole desktop fixture (a window manager and the
// accessibility bus), read as a screen reader reads it: Tab walks the pages and comes back round, each stop
// is a named element, and the forms open as sheets of the main window. (Every page's order is checked in
// the widget tests; here the real program on a real bus.)
#include "ProgramDesktop.h"

#include <QProcess>

#include "AtspiFocus.h"
#include "LiveWindow.h"

namespace {

namespace key {
constexpr uint8_t tab = 23, shift = 50, space = 65, escape = 9, ret = 36;
}

using testatspi::Element;

class ProgramKeyboard : public ProgramDesktop {
protected:
    // The demo history of --screens in the data folder (it marks onboarding finished too), then the
    // program as a user starts it, with assistive technology on.
    void start() {
        QProcess screens;
        screens.setProcessEnvironment(environment());
        screens.start(QUILLET_PROGRAM, {"--screens", QString::fromStdString((folder / "pictures").string())});
        ASSERT_TRUE(screens.waitForStarted(testwait::kHangBoundMs));
        ASSERT_TRUE(pumpUntil([&] { return screens.state() == QProcess::NotRunning; }, 90s));
        ASSERT_EQ(screens.exitCode(), 0) << screens.readAllStandardError().toStdString();
        QProcessEnvironment env = environment();
        env.insert("QT_ACCESSIBILITY", "1");
        env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        program.setProcessEnvironment(env);
        program.start(QUILLET_PROGRAM, {});
        ASSERT_TRUE(program.waitForStarted(testwait::kHangBoundMs));
        ASSERT_TRUE(launched()) << errors();
        ASSERT_TRUE(pumpUntil([&] { return live::windowNamed(display, "Tavro Beta").has_value(); }))
            << "the main window did not show";
        // The window opens with the focus on its first sidebar entry, once registered on the bus.
        ASSERT_TRUE(pumpUntil([&] { return focus() == Element{"check box", "Home"}; }))
            << "focused: " << describe(focus());
    }

    std::optional<Element> focus() const { return testatspi::focused(program.processId()); }
    static std::string describe(const std::optional<Element>& e) {
        return e ? e->role + " \"" + e->name + "\"" : std::string("nothing");
    }

    // Presses `keycode` (with Shift when `back`) and waits until the focus has moved; what it moved to, or
    // where it stayed.
    std::optional<Element> press(uint8_t keycode, bool back = false) {
        const auto before = focus();
        if (back) client->press(key::shift);
        client->tap(keycode);
        if (back) client->release(key::shift);
        client->sync();
        std::optional<Element> now;
        pumpUntil([&] { return (now = focus()) != before; });
        return now;
    }
    // Tab (or Shift+Tab) until the focus is back on `home`, at most `limit` times, or stays where it is; the
    // stops on the way.
    std::vector<Element> walk(bool back = false, int limit = 60) {
        std::vector<Element> stops;
        for (int i = 0; i < limit; ++i) {
            const auto now = press(key::tab, back);
            if (!now) break;
            const bool stayed = !stops.empty() && *now == stops.back();
            stops.push_back(*now);
            if (stayed || *now == Element{"check box", "Home"}) break;
        }
        return stops;
    }
    static std::string names(const std::vector<Element>& stops) {
        std::string out;
        for (const Element& e : stops) out += e.role + " \"" + e.name + "\"; ";
        return out;
    }
    static bool reaches(const std::vector<Element>& stops, const Element& e) {
        return std::find(stops.begin(), stops.end(), e) != stops.end();
    }
    // The window manager's frame around a window: left, right, top, bottom (empty when it has none).
    std::string frameExtents(unsigned long window) const {
        QProcess xprop;
        xprop.start("xprop", {"-display", QString::fromStdString(display), "-id", QString::number(window),
                              "_NET_FRAME_EXTENTS"});
        xprop.waitForFinished(testwait::kHangBoundMs);
        const QString out = QString::fromUtf8(xprop.readAllStandardOutput()).trimmed();
        const int at = out.indexOf('=');
        return at < 0 ? std::string() : out.mid(at + 1).trimmed().toStdString();
    }

};

}  // namespace

TEST_F(ProgramKeyboard, TabWalksHomeAndDictionaryAndComesBackRoundWithEveryStopNamed) {
    start();
    if (HasFatalFailure()) return;

    // Home: the sidebar, then the search field, then the history's rows and their buttons, and round.
    const std::vector<Element> home = walk();
    ASSERT_FALSE(home.empty());
    EXPECT_EQ(home.back(), (Element{"check box", "Home"})) << "Tab is trapped: " << names(home);
    EXPECT_TRUE(reaches(home, {"check box", "Settings"})) << names(home);
    EXPECT_TRUE(reaches(home, {"text", "Search what you've dictated"})) << names(home);
    EXPECT_TRUE(reaches(home, {"push button", "Copy"})) << names(home);
    EXPECT_TRUE(std::any_of(home.begin(), home.end(), [](const Element& e) { return e.role == "list item"; }))
        << names(home);
    for (const Element& e : home) EXPECT_FALSE(e.name.empty()) << "an unnamed stop: " << names(home);
    // Shift+Tab from the first entry goes to the page's last control, not into the sidebar's end.
    const auto last = press(key::tab, /*back=*/true);
    EXPECT_EQ(last, home[home.size() - 2]) << describe(last);
    EXPECT_EQ(press(key::tab), (Element{"check box", "Home"}));

    // Dictionary, chosen from the keyboard: its rows' edit and delete buttons are stops of their own.
    EXPECT_EQ(press(key::tab), (Element{"check box", "Dictionary"}));
    client->tap(key::space);
    client->sync();
    const std::vector<Element> words = walk();
    EXPECT_EQ(words.back(), (Element{"check box", "Home"})) << names(words);
    EXPECT_TRUE(reaches(words, {"push button", "Add word"})) << names(words);
    EXPECT_TRUE(reaches(words, {"push button", "Edit orrie"})) << names(words);
    EXPECT_TRUE(reaches(words, {"push button", "Delete orrie"})) << names(words);
    for (const Element& e : words) EXPECT_FALSE(e.name.empty()) << "an unnamed stop: " << names(words);
}

TEST_F(ProgramKeyboard, TheWordFormOpensAsASheetOfTheMainWindow) {
    start();
    if (HasFatalFailure()) return;
    EXPECT_EQ(press(key::tab), (Element{"check box", "Dictionary"}));
    client->tap(key::space);
    client->sync();
    // Past the rest of the sidebar, the page's first stop is its add button; Return works it.
    for (int i = 0; i < 4; ++i) press(key::tab);
    ASSERT_EQ(press(key::tab), (Element{"push button", "Add word"}));
    client->tap(key::ret);
    client->sync();
    std::optional<unsigned long> sheet;
    ASSERT_TRUE(pumpUntil([&] { return (sheet = live::windowNamed(display, "Add a word")).has_value(); }))
        << "the word form did not open";
    EXPECT_TRUE(pumpUntil([&] { return focus() == Element{"text", "Word or name"}; })) << describe(focus());

    // No frame of the window manager's (so no buttons and no title to cut), while the main window has one;
    // centred on the main window.
    const auto main = live::windowNamed(display, "Tavro Beta");
    ASSERT_TRUE(main);
    EXPECT_NE(frameExtents(*main), "0, 0, 0, 0");
    EXPECT_TRUE(pumpUntil([&] { return frameExtents(*sheet) == "0, 0, 0, 0"; })) << frameExtents(*sheet);
    const auto over = live::geometry(display, *main), at = live::geometry(display, *sheet);
    ASSERT_TRUE(over && at);
    EXPECT_LE((at->center() - over->center()).manhattanLength(), 4);

    client->tap(key::escape);
    client->sync();
    EXPECT_TRUE(pumpUntil([&] { return !live::windowNamed(display, "Add a word").has_value(); }))
        << "Escape did not close the word form";
}
