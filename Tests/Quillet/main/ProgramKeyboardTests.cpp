// The program people run, used from the keyboard on the whole desktop fixture (a window manager and the
// accessibility bus), read as a screen reader reads it: Tab walks the pages and comes back round, each stop
// is a named element, and the forms open as sheets of the main window. (Every page's order is checked in
// the widget tests; here the real program on a real bus.)
#include "ProgramDesktop.h"

#include <QProcess>

#include <cstdio>
#include <set>

#include "AtspiFocus.h"
#include "LiveWindow.h"

namespace {

namespace key {
constexpr uint8_t tab = 23, shift = 50, space = 65, escape = 9, ret = 36, g = 42, k = 45, q = 24, ctrl = 37;
constexpr uint8_t left = 113, right = 114, up = 111, down = 116, menu = 135;
}

using testatspi::Element;

// The kinds of control the table of each page names; a radio button may be in any panel.
const testatspi::Kind radio{"radio button", "", false, false}, radioChecked{"radio button", "", true, false};
const testatspi::Kind tab{"page tab", "page tab list", false, false}, tabSelected{"page tab", "page tab list", false, true};

class ProgramKeyboard : public ProgramDesktop {
protected:
    // The program as a user starts it, with assistive technology on, until its window shows.
    void run(QProcessEnvironment env) {
        env.insert("QT_ACCESSIBILITY", "1");
        env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        program.setProcessEnvironment(env);
        program.start(QUILLET_PROGRAM, {});
        ASSERT_TRUE(program.waitForStarted(testwait::kHangBoundMs));
        ASSERT_TRUE(launched()) << errors();
        ASSERT_TRUE(pumpUntil([&] { return live::windowNamed(display, "Tavro Beta").has_value(); }))
            << "the main window did not show";
    }

    // The demo history of --screens in the data folder and onboarding finished, then the program as a user
    // starts it, with assistive technology on.
    void start() {
        settings("onboarded=true\n");
        QProcess screens;
        screens.setProcessEnvironment(environment());
        screens.start(QUILLET_PROGRAM, {"--screens", QString::fromStdString((folder / "pictures").string())});
        ASSERT_TRUE(screens.waitForStarted(testwait::kHangBoundMs));
        ASSERT_TRUE(pumpUntil([&] { return screens.state() == QProcess::NotRunning; }, 90s));
        ASSERT_EQ(screens.exitCode(), 0) << screens.readAllStandardError().toStdString();
        run(environment());
        if (HasFatalFailure()) return;
        // The window opens with the focus on its first sidebar entry, once registered on the bus.
        ASSERT_TRUE(pumpUntil([&] { return focus() == Element{"page tab", "Home"}; }))
            << "focused: " << describe(focus());
    }

    // The program on its first run. No QUILLET_HOME: the data folder is the
    // XDG one (the same folder, so the launch line is where the fixture reads it), and the keys go to the
    // desktop's own keyring.
    void startFirstRun() {
        fs::create_directories(folder / "data");
        fs::create_directory_symlink(folder / "home", folder / "data" / "Quillet");
        QProcessEnvironment env = environment();
        env.remove("QUILLET_HOME");
        env.insert("XDG_DATA_HOME", QString::fromStdString((folder / "data").string()));
        run(env);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(pumpUntil([&] { return !place("Choose how it works").empty(); })) << "onboarding never showed";
    }

    std::optional<Element> focus() const { return testatspi::focused(program.processId()); }
    std::vector<testatspi::Box> place(const std::string& name, bool prefix = false) const {
        return testatspi::extents(program.processId(), name, prefix);
    }
    // Tab until the focus is on `target`, at most `limit` times.
    bool tabTo(const Element& target, int limit = 20) {
        std::optional<Element> now = focus();
        for (int i = 0; i < limit && now != target; ++i) now = pressFrom(now, key::tab);
        return now == target;
    }
    // The same for an element of any role named `name`.
    bool tabToNamed(const std::string& name, int limit = 20) {
        std::optional<Element> now = focus();
        for (int i = 0; i < limit && !(now && now->name == name); ++i) now = pressFrom(now, key::tab);
        return now && now->name == name;
    }
    void type(std::initializer_list<uint8_t> keys) {
        for (const uint8_t k : keys) client->tap(k);
        client->sync();
    }
    static std::string describe(const std::optional<Element>& e) {
        return e ? e->role + " \"" + e->name + "\"" : std::string("nothing");
    }

    // Presses `keycode` (with Shift when `back`) and waits until the focus has moved; what it moved to, or
    // where it stayed.
    std::optional<Element> press(uint8_t keycode, bool back = false) { return pressFrom(focus(), keycode, back); }
    // The same from `before`, where the focus is known to be. Each reading of the focus searches the window's
    // tree over the bus, a few calls to the program per element, and on a busy machine each call waits for
    // the program to be given the processor: a walk reads it once per stop, not again before each key.
    std::optional<Element> pressFrom(const std::optional<Element>& before, uint8_t keycode, bool back = false) {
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
        std::optional<Element> at = focus();
        for (int i = 0; i < limit; ++i) {
            const auto now = pressFrom(at, key::tab, back);
            if (!now) break;
            const bool stayed = !stops.empty() && *now == stops.back();
            stops.push_back(*now);
            at = now;
            if (stayed || *now == Element{"page tab", "Home"}) break;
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
    // What a screen reader hears a control as: some showing element of its name is of its kind (role,
    // the list a page tab is in, checked, selected), waited for while the page builds.
    struct ReadAs {
        const char* name;
        testatspi::Kind kind;
    };
    void expectReadAs(const std::vector<ReadAs>& table, const std::string& where) {
        for (const ReadAs& r : table) {
            std::vector<testatspi::Kind> found;
            EXPECT_TRUE(pumpUntil([&] {
                found = testatspi::kinds(program.processId(), r.name);
                return std::any_of(found.begin(), found.end(), [&](const testatspi::Kind& k) {
                    return k.role == r.kind.role && (r.kind.within.empty() || k.within == r.kind.within) &&
                           k.checked == r.kind.checked && k.selected == r.kind.selected;
                });
            })) << where << ": \"" << r.name << "\" is read as " << testing::PrintToString(found) << ", not as "
                << testing::PrintToString(r.kind);
        }
    }
    // Tab to the element named `name` and press Space on it. A card of a row is reached through the row's
    // one stop, the card chosen now (`via`), and the arrow keys.
    void choose(const std::string& name, const char* via = nullptr) {
        ASSERT_TRUE(tabToNamed(via ? via : name, 80)) << describe(focus());
        std::optional<Element> now = focus();
        for (int i = 0; via && i < 4 && !(now && now->name == name); ++i) now = pressFrom(now, key::right);
        ASSERT_TRUE(now && now->name == name) << describe(now);
        client->tap(key::space);
        client->sync();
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
    EXPECT_EQ(home.back(), (Element{"page tab", "Home"})) << "Tab is trapped: " << names(home);
    EXPECT_TRUE(reaches(home, {"page tab", "Settings"})) << names(home);
    EXPECT_TRUE(reaches(home, {"text", "Search what you've dictated"})) << names(home);
    // The history is one stop, its first row: the rows are walked with the arrow keys, their buttons
    // worked from the row's context menu, so no button of a row is a stop.
    EXPECT_EQ(std::count_if(home.begin(), home.end(), [](const Element& e) { return e.role == "list item"; }), 1)
        << names(home);
    EXPECT_FALSE(std::any_of(home.begin(), home.end(), [](const Element& e) {
        return e.role == "push button" && (e.name.rfind("Copy", 0) == 0 || e.name.rfind("Delete", 0) == 0);
    })) << names(home);
    for (const Element& e : home) EXPECT_FALSE(e.name.empty()) << "an unnamed stop: " << names(home);
    // Shift+Tab from the first entry goes to the page's last control, not into the sidebar's end.
    const auto last = press(key::tab, /*back=*/true);
    EXPECT_EQ(last, home[home.size() - 2]) << describe(last);
    EXPECT_EQ(press(key::tab), (Element{"page tab", "Home"}));

    // Dictionary, chosen from the keyboard: its rows' edit and delete buttons are stops of their own.
    EXPECT_EQ(press(key::tab), (Element{"page tab", "Dictionary"}));
    client->tap(key::space);
    client->sync();
    const std::vector<Element> words = walk();
    EXPECT_EQ(words.back(), (Element{"page tab", "Home"})) << names(words);
    EXPECT_TRUE(reaches(words, {"push button", "Add word"})) << names(words);
    EXPECT_TRUE(reaches(words, {"push button", "Edit orrie"})) << names(words);
    EXPECT_TRUE(reaches(words, {"push button", "Delete orrie"})) << names(words);
    for (const Element& e : words) EXPECT_FALSE(e.name.empty()) << "an unnamed stop: " << names(words);
}

TEST_F(ProgramKeyboard, TheWordFormOpensAsASheetOfTheMainWindow) {
    start();
    if (HasFatalFailure()) return;
    EXPECT_EQ(press(key::tab), (Element{"page tab", "Dictionary"}));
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

// The first step of onboarding, from the keyboard alone at the window's first size, read over the
// accessibility bus: it opens at the top, the brand header whole, with the invite code's field and button
// in view above the footer; "My own keys" brings both key fields and "Save keys" into view, the header
// scrolled wholly away rather than cut; saving the keys moves the focus on to Continue (not to the
// Private card, where a Space would start the model's download); and the next step, which has no scroll
// bar, keeps the column where it was. The cards of the row are of one height, and a focused card that is
// not selected shows no accent, the selected look.
TEST_F(ProgramKeyboard, OnboardingKeepsWhatItAsksForInViewAndTheFocusOnWhatComesNext) {
    startFirstRun();
    if (HasFatalFailure()) return;
    const auto window = live::windowNamed(display, "Tavro Beta");
    ASSERT_TRUE(window);
    const auto inside = live::geometry(display, *window);
    ASSERT_TRUE(inside);
    const auto one = [&](const std::string& name, bool prefix = false) {
        std::vector<testatspi::Box> found;
        pumpUntil([&] { return !(found = place(name, prefix)).empty(); });
        EXPECT_FALSE(found.empty()) << "no \"" << name << "\" on show";
        return found.empty() ? testatspi::Box{} : found.front();
    };
    const testatspi::Box footer = one("Continue");
    const auto inView = [&](const testatspi::Box& b) { return b.y >= inside->top() && b.bottom() <= footer.y; };
    const auto header = [&] { return one("Tavro Beta ", true); };

    // At the top: the header whole, the invite code's field and button above the footer.
    EXPECT_GE(header().y, inside->top()) << "the brand header cut at the top";
    for (const char* name : {"Invite code", "Use code"})
        for (const testatspi::Box& b : place(name)) EXPECT_TRUE(inView(b)) << name << " at " << b.y << " to " << b.bottom();
    const testatspi::Box privateCard = one("Private"), cloudCard = one("Cloud");
    EXPECT_EQ(privateCard.height, cloudCard.height) << "Private and Cloud";
    const int column = one("Choose how it works").x;
    expectReadAs({{"Private", radio}, {"Cloud", radioChecked}, {"Invite code", tabSelected}, {"My own keys", tab}},
                 "the first step");

    // The focus ring on the Private card, which is not the one chosen (Cloud is): none of the accent
    // the chosen card is outlined in. The two cards are one Tab stop, the chosen one, the arrow keys
    // moving between them.
    ASSERT_TRUE(tabTo({"radio button", "Cloud"})) << describe(focus());
    const QRect privateArea(privateCard.x, privateCard.y, privateCard.width, privateCard.height);
    const QImage unfocused = live::grabScreen(privateArea);
    EXPECT_EQ(press(key::left), (Element{"radio button", "Private"}));
    QImage card;
    EXPECT_TRUE(pumpUntil([&] { return live::differingShare(card = live::grabScreen(privateArea), unfocused) > 0; }))
        << "no focus ring on the Private card";
    const QImage chosen = live::grabScreen(QRect(cloudCard.x, cloudCard.y, cloudCard.width, cloudCard.height));
    const auto accentPixels = [](const QImage& image) {
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QRgb c = image.pixel(x, y);
                n += std::abs(qRed(c) - 0x3B) + std::abs(qGreen(c) - 0x3B) + std::abs(qBlue(c) - 0xDB) < 60;
            }
        return n;
    };
    EXPECT_EQ(accentPixels(card), 0) << "the focused Private card looks chosen";
    EXPECT_GT(accentPixels(chosen), 100) << "the chosen card shows no accent";

    EXPECT_EQ(press(key::right), (Element{"radio button", "Cloud"}));
    EXPECT_NE(press(key::tab, /*back=*/true), (Element{"radio button", "Private"})) << "the Private card is a stop of its own";

    // My own keys: both fields and the button in view, the header wholly away or whole.
    ASSERT_TRUE(tabTo({"page tab", "My own keys"})) << describe(focus());
    client->tap(key::space);
    client->sync();
    // Brought into view once the page has its new height.
    pumpUntil([&] {
        const std::vector<testatspi::Box> save = place("Save keys");
        return !save.empty() && inView(save.front());
    });
    // Each "Get a key" is named by its provider.
    for (const char* name : {"Groq, for speech to text", "Anthropic, for clean-up", "Save keys", "Get a key from Groq",
                             "Get a key from Anthropic"}) {
        const std::vector<testatspi::Box> boxes = place(name);
        EXPECT_FALSE(boxes.empty()) << name;
        for (const testatspi::Box& b : boxes) EXPECT_TRUE(inView(b)) << name << " at " << b.y << " to " << b.bottom();
    }
    const std::vector<testatspi::Box> headers = place("Tavro Beta ", true);
    for (const testatspi::Box& h : headers)
        EXPECT_TRUE(h.y >= inside->top() || h.bottom() <= inside->top()) << "the header cut: " << h.y << " to " << h.bottom();

    // Both keys typed and saved from the keyboard: the focus goes on to Continue.
    ASSERT_TRUE(tabTo({"password text", "Groq, for speech to text"})) << describe(focus());
    type({key::g, key::k});
    ASSERT_TRUE(tabTo({"password text", "Anthropic, for clean-up"})) << describe(focus());
    type({key::k, key::g});
    ASSERT_TRUE(tabTo({"push button", "Save keys"})) << describe(focus());
    client->tap(key::space);
    client->sync();
    std::vector<Element> seen;
    EXPECT_TRUE(pumpUntil(
        [&] {
            const auto now = focus();
            if (now && (seen.empty() || seen.back() != *now)) seen.push_back(*now);
            return now == Element{"push button", "Continue"};
        }))
        << "the focus after saving the keys: " << names(seen);
    for (const Element& e : seen) EXPECT_NE(e.name, "Private") << names(seen);

    // On to the permissions, which need no scroll bar: the column has not moved.
    client->tap(key::space);
    client->sync();
    const testatspi::Box permissions = one("Two permissions");
    EXPECT_EQ(permissions.x, column) << "the column moved sideways";
}

// The cards of one row are of one height on the pages, as the program shows them and tells assistive
// technologies: the clean-up levels and the tones on Style, the privacy choice and the appearances on
// Settings, whose details run to different lengths.
TEST_F(ProgramKeyboard, TheCardsOfARowAreOfOneHeight) {
    start();
    if (HasFatalFailure()) return;
    const auto heights = [&](std::initializer_list<const char*> row) {
        std::set<int> out;
        for (const char* name : row) {
            std::vector<testatspi::Box> found;
            EXPECT_TRUE(pumpUntil([&] { return !(found = place(name)).empty(); })) << "no card " << name;
            if (!found.empty()) out.insert(found.front().height);
        }
        return out;
    };
    ASSERT_TRUE(tabToNamed("Style")) << describe(focus());
    client->tap(key::space);
    client->sync();
    EXPECT_EQ(heights({"Off", "Light", "More"}).size(), 1u) << "the clean-up levels";
    EXPECT_EQ(heights({"Formal", "Casual", "Very casual"}).size(), 1u) << "the tones (the first tab, Personal)";
    ASSERT_TRUE(tabToNamed("Settings")) << describe(focus());
    client->tap(key::space);
    client->sync();
    EXPECT_EQ(heights({"Private", "Cloud"}).size(), 1u) << "the privacy choice";
    EXPECT_EQ(heights({"Light", "Dark", "Match system"}).size(), 1u) << "the appearances";
}

// A screen reader hears each control as what it is (they were all check boxes): the sidebar's entries are
// page tabs in a page tab list, the one whose page shows selected; the Style and Settings cards, like the
// history choice, are radio buttons, the chosen one checked; the strips of tabs are page tabs. Chosen from
// the keyboard, the states follow.
TEST_F(ProgramKeyboard, ChoicesTabsAndSidebarEntriesAreReadAsWhatTheyAre) {
    start();
    if (HasFatalFailure()) return;
    const struct {
        const char* chosen;  // what Space is pressed on first (none on Home)
        std::vector<ReadAs> table;
        const char* via = nullptr;  // for a card, the chosen card of its row (the row's Tab stop)
    } steps[] = {
        {nullptr, {{"Home", tabSelected}, {"Dictionary", tab}, {"Snippets", tab}, {"Style", tab}, {"Settings", tab}}},
        {"Style",
         {{"Style", tabSelected},
          {"Home", tab},
          {"Off", radio},
          {"Light", radioChecked},
          {"More", radio},
          {"Personal", tabSelected},
          {"Work", tab},
          {"Email", tab},
          {"Other", tab},
          {"Formal", radioChecked},
          {"Casual", radio},
          {"Very casual", radio}}},
        {"Casual", {{"Casual", radioChecked}, {"Formal", radio}}, "Formal"},
        {"Work", {{"Work", tabSelected}, {"Personal", tab}}},
        {"More", {{"More", radioChecked}, {"Light", radio}}, "Light"},
        {"Settings",
         {{"Settings", tabSelected},
          {"Style", tab},
          {"Private", radio},
          {"Cloud", radioChecked},
          {"Invite code", tabSelected},
          {"My own keys", tab},
          {"Light", radio},
          {"Dark", radio},
          {"Match system", radioChecked},
          {"Keep it", radioChecked},
          {"Delete after 24 hours", radio},
          {"Don't keep anything", radio}}},
        {"Dark", {{"Dark", radioChecked}, {"Match system", radio}}, "Match system"},
    };
    for (const auto& step : steps) {
        if (step.chosen) choose(step.chosen, step.via);
        if (HasFatalFailure()) return;
        expectReadAs(step.table, step.chosen ? std::string(step.chosen) + " chosen" : "Home");
    }
}

// What a screen reader finds on the pages beyond the Tab order: the sidebar's list of pages holding the
// page tabs with the mode badge where it shows (above Settings), the brand header beside it; the Settings sections in the tree in
// the order they show (Cloud between Languages and History), the microphone picker named with its item, the
// groups of choices and the strips of tabs named, and the focus back on the button that opened a sheet
// once it closes.
TEST_F(ProgramKeyboard, AScreenReaderFindsTheSectionsGroupsAndTabsNamedAndInOrder) {
    start();
    if (HasFatalFailure()) return;
    using testatspi::Placed;
    const auto index = [](const std::vector<Placed>& all, const Element& e) {
        const auto at = std::find_if(all.begin(), all.end(), [&](const Placed& p) { return p.element == e; });
        return at == all.end() ? -1 : int(at - all.begin());
    };
    const auto waitFor = [&](const Element& e) {
        std::vector<Placed> all;
        EXPECT_TRUE(pumpUntil([&] { return index(all = testatspi::tree(program.processId()), e) >= 0; }))
            << "no " << e.role << " \"" << e.name << "\"";
        return all;
    };

    std::vector<Placed> all = waitFor({"push button", "Cloud mode"});
    const Element pages{"page tab list", "Pages"};
    std::vector<Element> inPages;
    const Placed* header = nullptr;
    const Placed* badge = nullptr;
    for (const Placed& p : all) {
        if (p.parent == pages) inPages.push_back(p.element);
        if (!header && p.element.role == "label" && p.element.name.rfind("Tavro", 0) == 0) header = &p;
        if (p.element == Element{"push button", "Cloud mode"}) badge = &p;
    }
    // In the order they show: the mode badge above Settings.
    EXPECT_EQ(inPages, (std::vector<Element>{{"page tab", "Home"}, {"page tab", "Dictionary"}, {"page tab", "Snippets"},
                                             {"page tab", "Style"}, {"push button", "Cloud mode"},
                                             {"page tab", "Settings"}}))
        << names(inPages);
    ASSERT_TRUE(header) << "no brand header";
    ASSERT_TRUE(badge);
    EXPECT_EQ(badge->parent, pages);
    EXPECT_GE(index(all, pages), 0);

    ASSERT_TRUE(tabToNamed("Settings")) << describe(focus());
    client->tap(key::space);
    client->sync();
    all = waitFor({"heading", "System"});
    const int languages = index(all, {"heading", "Languages"}), cloud = index(all, {"heading", "Cloud"}),
              history = index(all, {"heading", "History"}), system = index(all, {"heading", "System"});
    EXPECT_TRUE(languages >= 0 && languages < cloud && cloud < history && history < system)
        << languages << " " << cloud << " " << history << " " << system;
    for (const Element& e : {Element{"combo box", "Microphone, System default"}, Element{"panel", "Privacy"},
                             Element{"panel", "Appearance"}, Element{"panel", "Keep what I dictate"},
                             Element{"page tab list", "How to connect"}})
        EXPECT_GE(index(all, e), 0) << e.role << " \"" << e.name << "\"";

    ASSERT_TRUE(tabToNamed("Style", 80)) << describe(focus());
    client->tap(key::space);
    client->sync();
    all = waitFor({"page tab list", "Kind of app"});
    for (const Element& e : {Element{"panel", "Clean-up"}, Element{"panel", "Tone"}})
        EXPECT_GE(index(all, e), 0) << e.role << " \"" << e.name << "\"";

    // A sheet opened from the keyboard gives the focus back to its button when it closes.
    ASSERT_TRUE(tabToNamed("Dictionary", 80)) << describe(focus());
    client->tap(key::space);
    client->sync();
    ASSERT_TRUE(tabTo({"push button", "Add word"})) << describe(focus());
    client->tap(key::ret);
    client->sync();
    ASSERT_TRUE(pumpUntil([&] { return focus() == Element{"text", "Word or name"}; })) << describe(focus());
    client->tap(key::escape);
    client->sync();
    EXPECT_TRUE(pumpUntil([&] { return focus() == Element{"push button", "Add word"}; })) << describe(focus());
}

// A click on the dimmed window beside a sheet leaves the keyboard in the sheet (Escape, typing and Ctrl+Q
// all went to the window behind, which takes no input while the sheet shows); Ctrl+Q with the sheet
// focused asks "Quit without saving?" over what was typed, as the tray's Quit does, and with nothing typed
// quits.
TEST_F(ProgramKeyboard, TheKeyboardStaysInASheetClickedBesideAndCtrlQAsksAsQuitDoes) {
    start();
    if (HasFatalFailure()) return;
    EXPECT_EQ(press(key::tab), (Element{"page tab", "Dictionary"}));
    client->tap(key::space);
    client->sync();
    ASSERT_TRUE(tabTo({"push button", "Add word"})) << describe(focus());
    client->tap(key::ret);
    client->sync();
    std::optional<unsigned long> sheet;
    ASSERT_TRUE(pumpUntil([&] { return (sheet = live::windowNamed(display, "Add a word")).has_value(); }));
    ASSERT_TRUE(pumpUntil([&] { return focus() == Element{"text", "Word or name"}; })) << describe(focus());
    const auto main = live::windowNamed(display, "Tavro Beta");
    ASSERT_TRUE(main);
    const auto over = live::geometry(display, *main), at = live::geometry(display, *sheet);
    ASSERT_TRUE(over && at);

    // Beside the sheet, on the page behind it: the window manager activates the main window, and the
    // sheet takes the activation back.
    client->click(over->left() + over->width() - 40, over->bottom() - 40);
    client->sync();
    EXPECT_TRUE(pumpUntil([&] { return live::shown(display, *sheet).active; })) << "the sheet did not take the keyboard back";
    EXPECT_TRUE(pumpUntil([&] { return focus() == Element{"text", "Word or name"}; })) << describe(focus());
    type({key::k, key::g});

    // Ctrl+Q: the question over what was typed (so the keys reached the sheet); Return keeps the program
    // and the sheet.
    client->press(key::ctrl);
    client->tap(key::q);
    client->release(key::ctrl);
    client->sync();
    EXPECT_TRUE(pumpUntil([&] { return live::windowNamed(display, "Quit without saving?").has_value(); }))
        << "Ctrl+Q in the sheet asked nothing";
    EXPECT_TRUE(pumpUntil([&] { return focus() == Element{"push button", "Cancel"}; })) << describe(focus());
    client->tap(key::ret);
    client->sync();
    EXPECT_TRUE(pumpUntil([&] { return !live::windowNamed(display, "Quit without saving?").has_value(); }));
    EXPECT_TRUE(pumpUntil([&] { return focus() == Element{"text", "Word or name"}; })) << describe(focus());
    EXPECT_EQ(program.state(), QProcess::Running);

    // Escape reaches the sheet, which closes; a new one with nothing typed quits at Ctrl+Q.
    client->tap(key::escape);
    client->sync();
    ASSERT_TRUE(pumpUntil([&] { return !live::windowNamed(display, "Add a word").has_value(); }));
    ASSERT_TRUE(pumpUntil([&] { return focus() == Element{"push button", "Add word"}; })) << describe(focus());
    client->tap(key::ret);
    client->sync();
    ASSERT_TRUE(pumpUntil([&] { return focus() == Element{"text", "Word or name"}; })) << describe(focus());
    client->press(key::ctrl);
    client->tap(key::q);
    client->release(key::ctrl);
    client->sync();
    EXPECT_TRUE(pumpUntil([&] { return program.state() == QProcess::NotRunning; })) << "Ctrl+Q in the sheet did not quit";
    EXPECT_EQ(program.exitCode(), 0);
}

// Home's history is one Tab stop (it took three a row): Tab lands on a row, the arrow keys go from row to
// row, the Menu key opens the row's actions (its first item chosen), and Delete from there takes the row
// away, the keyboard going on to the row in its place.
TEST_F(ProgramKeyboard, HomesHistoryIsOneStopWalkedWithTheArrowsItsActionsOnTheMenuKey) {
    start();
    if (HasFatalFailure()) return;
    std::optional<Element> first = focus();
    for (int i = 0; i < 12 && !(first && first->role == "list item"); ++i) first = pressFrom(first, key::tab);
    ASSERT_TRUE(first && first->role == "list item") << describe(first);
    const std::optional<Element> second = press(key::down);
    ASSERT_TRUE(second && second->role == "list item" && *second != *first) << describe(second);
    EXPECT_EQ(press(key::up), first);
    EXPECT_EQ(press(key::down), second);
    // Tab leaves the list, Shift+Tab comes back to the row it left.
    const std::optional<Element> after = press(key::tab);
    EXPECT_TRUE(after && after->role != "list item") << describe(after);
    EXPECT_EQ(press(key::tab, /*back=*/true), second);

    // The Menu key: the row's actions as a menu, Copy first; Up goes round to Delete, the last.
    client->tap(key::menu);
    client->tap(key::up);
    client->tap(key::ret);
    client->sync();
    std::optional<Element> now;
    EXPECT_TRUE(pumpUntil([&] { return (now = focus()) && now->role == "list item" && *now != *second; }))
        << "the keyboard after the row's Delete: " << describe(now);
    EXPECT_TRUE(place(second->name).empty()) << "the row is still there: " << second->name;
}

// At a scale factor of 2 the 1280 × 800 screen is 640 × 400 points, less than the window's usual size and
// its usual least size: it opens within the screen, frame and title bar included, and its pages scroll.
TEST_F(ProgramKeyboard, AtScaleFactorTwoTheWindowOpensWithinTheScreen) {
    settings("onboarded=true\n");
    QProcessEnvironment env = environment();
    env.insert("QT_SCALE_FACTOR", "2");
    run(env);
    if (HasFatalFailure()) return;
    const auto window = live::windowNamed(display, "Tavro Beta");
    ASSERT_TRUE(window);
    // Once framed, the frame's extents known.
    std::string extents;
    ASSERT_TRUE(pumpUntil([&] { return !(extents = frameExtents(*window)).empty(); })) << "never framed";
    int left = 0, right = 0, top = 0, bottom = 0;
    ASSERT_EQ(std::sscanf(extents.c_str(), "%d, %d, %d, %d", &left, &right, &top, &bottom), 4) << extents;
    const QRect screen(0, 0, 1280, 800);
    std::optional<QRect> inside;
    EXPECT_TRUE(pumpUntil([&] {
        inside = live::geometry(display, *window);
        return inside && screen.contains(inside->adjusted(-left, -top, right, bottom));
    })) << "the window at " << (inside ? inside->x() : 0) << ", " << (inside ? inside->y() : 0) << " sized "
        << (inside ? inside->width() : 0) << " x " << (inside ? inside->height() : 0) << ", frame " << extents;
}
