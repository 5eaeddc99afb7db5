#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <map>
#include <set>

#include "../Primitives/KitTestSupport.h"
#include "HubTestSupport.h"
#include "Store/Sql.h"
#include "Support/EventLoop.h"
#include "Quillet/Hub/HubState.h"
#include "Quillet/Hub/HubView.h"
#include "Quillet/Hub/DictionaryListPage.h"
#include "Quillet/Hub/HubWindow.h"
#include "Quillet/Hub/DictionaryListPage.h"
#include "Quillet/Identity/ProductIdentity.h"
#include "Quillet/Gallery/RenderToPng.h"
#include "Quillet/Theme/Theme.h"
#include "Quillet/Primitives/AppButton.h"
#include "Quillet/Primitives/ModePill.h"
#include "Quillet/Primitives/SelectCard.h"
#include "Quillet/Primitives/AppField.h"
#include "Quillet/Primitives/Focus.h"
#include "Quillet/Primitives/Sheet.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Primitives/SidebarItem.h"
#include "Quillet/Primitives/ListRow.h"

using namespace HubTest;

namespace {

int activeItems(const HubView& view) {
    int active = 0;
    for (HubPage page : HubPage::allCases()) active += view.item(page)->active() ? 1 : 0;
    return active;
}

// Lets deleteLater'd widgets go.
void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

TEST(HubPage, RawValuesAreExactAndCaseSensitive) {
    struct Case {
        const char* raw;
        std::optional<HubPage> page;
    } cases[] = {
        {"Home", HubPage::home},       {"Dictionary", HubPage::dictionary}, {"Snippets", HubPage::snippets},
        {"Style", HubPage::style},     {"Settings", HubPage::settings},     {"home", std::nullopt},
        {"Home ", std::nullopt},       {"", std::nullopt},                  {"SETTINGS", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(HubPage::fromRaw(c.raw), c.page) << c.raw;
    for (HubPage page : HubPage::allCases()) EXPECT_EQ(HubPage::fromRaw(page.rawValue()), page);
    EXPECT_EQ(HubPage::allCases().front(), HubPage::home);
    EXPECT_EQ(HubPage::allCases().back(), HubPage::settings);
}

TEST(HubState, SignalsOnlyRealChanges) {
    HubState state;
    int changes = 0;
    QObject::connect(&state, &HubState::pageChanged, [&] { ++changes; });
    state.setPage(HubPage::home);
    EXPECT_EQ(changes, 0);
    state.setPage(HubPage::style);
    state.setPage(HubPage::style);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(state.page(), HubPage::style);
}

// A page scrolls to its end and no further, and one that fits shows no scroll bar, in a window the
// size of the default one and in a wide one (where the texts wrap to fewer lines).
TEST(HubView, EachPageScrollsToItsEndAndNoFurther) {
    HubFixture hub;
    HubState state;
    HubView view(hub.services, state);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QScrollBar* bar = view.scrollArea()->verticalScrollBar();
    for (const QSize size : {QSize(920, 620), QSize(1440, 900)}) {
        view.resize(size);
        for (HubPage page : HubPage::allCases()) {
            state.setPage(page);
            settle();
            QWidget* content = view.scrollArea()->widget();
            const int needed = content->heightForWidth(content->width());
            EXPECT_EQ(bar->maximum(), std::max(0, needed - view.scrollArea()->viewport()->height()))
                << page.rawValue().toStdString() << " at " << size.width() << "x" << size.height();
        }
    }
}

// The cards of one row are of one height, the tallest one's, whatever their details' lengths: Private
// and Cloud, the three appearances (Settings), the clean-up levels and the tones (Style), in Cloud and in
// Private mode, at the first window size and a wide one.
TEST(HubView, TheCardsOfARowAreOfOneHeight) {
    HubFixture hub;
    HubState state;
    HubView view(hub.services, state);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    for (const bool privateMode : {false, true}) {
        hub.prefs.setPrivateMode(privateMode);
        for (const QSize size : {QSize(920, 620), QSize(1440, 900)}) {
            view.resize(size);
            for (HubPage page : {HubPage::settings, HubPage::style}) {
                state.setPage(page);
                settle();
                std::map<std::pair<QWidget*, int>, std::set<int>> rows;  // (parent, top) -> heights
                for (SelectCard* card : view.findChildren<SelectCard*>())
                    if (card->isVisible()) rows[{card->parentWidget(), card->y()}].insert(card->height());
                int cards = 0;
                for (const auto& [row, heights] : rows) {
                    EXPECT_EQ(heights.size(), 1u) << page.rawValue().toStdString() << " at " << size.width() << ", "
                                                  << *heights.begin() << " to " << *heights.rbegin();
                    ++cards;
                }
                EXPECT_EQ(cards, 2) << "rows of cards on " << page.rawValue().toStdString();
            }
        }
    }
}

TEST(HubView, SidebarClicksSwitchPagesAndExactlyOneEntryIsActive) {
    HubFixture hub;
    HubState state;
    HubView view(hub.services, state);
    view.resize(920, 620);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_EQ(state.page(), HubPage::home);
    EXPECT_TRUE(view.item(HubPage::home)->active());
    for (HubPage page : {HubPage::dictionary, HubPage::snippets, HubPage::style, HubPage::settings, HubPage::home}) {
        QWidget* before = view.page();
        QTest::mouseClick(view.item(page), Qt::LeftButton);
        settle();
        EXPECT_EQ(state.page(), page);
        EXPECT_EQ(activeItems(view), 1);
        EXPECT_TRUE(view.item(page)->active()) << page.rawValue().toStdString();
        ASSERT_NE(view.page(), nullptr);
        EXPECT_NE(view.page(), before);  // built afresh
    }
    // The badge follows the setting at once, and opens Settings and lights the bottom entry.
    EXPECT_FALSE(view.modeBadge()->isPrivate());
    hub.prefs.setPrivateMode(true);
    EXPECT_TRUE(view.modeBadge()->isPrivate());
    EXPECT_EQ(view.modeBadge()->text(), "Private mode");
    QTest::mouseClick(view.modeBadge(), Qt::LeftButton);
    EXPECT_EQ(state.page(), HubPage::settings);
    EXPECT_TRUE(view.item(HubPage::settings)->active());
    EXPECT_EQ(activeItems(view), 1);
}

// A screen reader finds the sidebar as the screen shows it: the brand header, then the "Pages" list with the
// five page tabs and the mode badge between Style and Settings, where it sits; a point on the badge finds it.
TEST(HubView, TheSidebarReadsInTheOrderItShows) {
    HubFixture hub;
    HubState state;
    HubView view(hub.services, state);
    view.resize(920, 620);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    const auto describe = [](QAccessibleInterface* e) {
        return e ? std::to_string(int(e->role())) + " \"" + e->text(QAccessible::Name).toStdString() + "\""
                 : std::string("nothing");
    };
    const auto children = [&](QAccessibleInterface* e) {
        std::vector<std::string> out;
        for (int i = 0; i < e->childCount(); ++i) {
            out.push_back(describe(e->child(i)));
            EXPECT_EQ(e->indexOfChild(e->child(i)), i);
            EXPECT_EQ(e->child(i)->parent(), e) << describe(e->child(i));
        }
        return out;
    };
    const auto tab = [](const char* name) { return std::to_string(int(QAccessible::PageTab)) + " \"" + name + "\""; };
    const std::string badgeEntry = std::to_string(int(QAccessible::Button)) + " \"Cloud mode\"";

    QAccessibleInterface* pages = QAccessible::queryAccessibleInterface(view.item(HubPage::home))->parent();
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ(pages->role(), QAccessible::PageTabList);
    EXPECT_EQ(pages->text(QAccessible::Name), "Pages");
    EXPECT_EQ(children(pages), (std::vector<std::string>{tab("Home"), tab("Dictionary"), tab("Snippets"), tab("Style"),
                                                         badgeEntry, tab("Settings")}));

    QAccessibleInterface* sidebar = pages->parent();
    QAccessibleInterface* badge = QAccessible::queryAccessibleInterface(view.modeBadge());
    ASSERT_NE(sidebar, nullptr);
    EXPECT_EQ(badge->parent(), pages);
    const std::vector<std::string> own = children(sidebar);
    ASSERT_EQ(own.size(), 2u) << testing::PrintToString(own);
    const QString name = QString::fromUtf8(appName.data(), qsizetype(appName.size()));
    EXPECT_EQ(sidebar->child(0)->role(), QAccessible::StaticText);
    EXPECT_TRUE(sidebar->child(0)->text(QAccessible::Name).startsWith(name)) << own[0];
    EXPECT_EQ(sidebar->child(1), pages);
    hub.prefs.setPrivateMode(true);
    EXPECT_EQ(badge->text(QAccessible::Name), "Private mode");

    const QPoint onBadge = view.modeBadge()->mapToGlobal(view.modeBadge()->rect().center());
    EXPECT_EQ(pages->childAt(onBadge.x(), onBadge.y()), badge);
    const QPoint onTab = view.item(HubPage::settings)->mapToGlobal(view.item(HubPage::settings)->rect().center());
    EXPECT_EQ(sidebar->childAt(onTab.x(), onTab.y()), pages);
}

TEST(HubView, OnboardingShowsUntilFinishedThenTheChosenPage) {
    HubFixture hub(/*onboarded=*/false);
    HubState state;
    int built = 0;
    QPointer<QWidget> flow;
    HubView view(hub.services, state, [&](HubServices&, QWidget* parent) {
        ++built;
        flow = new QWidget(parent);
        return flow.data();
    });
    view.resize(920, 620);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_EQ(built, 1);
    EXPECT_EQ(view.onboarding(), flow.data());
    EXPECT_TRUE(flow->isVisible());
    EXPECT_EQ(view.page(), nullptr);

    state.setPage(HubPage::settings);  // the status menu's Settings before onboarding is done
    EXPECT_TRUE(flow->isVisible());
    EXPECT_EQ(view.page(), nullptr);

    hub.prefs.setOnboarded(true);
    settle();
    EXPECT_TRUE(flow.isNull());  // destroyed, so its timers stop
    EXPECT_EQ(view.onboarding(), nullptr);
    ASSERT_NE(view.page(), nullptr);
    EXPECT_TRUE(view.page()->isVisible());
    EXPECT_TRUE(view.item(HubPage::settings)->active());
    EXPECT_EQ(activeItems(view), 1);
    EXPECT_EQ(built, 1);
}

TEST(HubView, ThePageColumnIsCentredAndAtMostItsWidth) {
    HubFixture hub;
    HubState state;
    HubView view(hub.services, state);
    struct Case {
        QSize window;
        int column;
    } cases[] = {{{1920, 1080}, 964}, {{760, 520}, 560}, {{920, 620}, 720}, {{2560, 1440}, 964}};
    view.show();
    for (const auto& c : cases) {
        view.resize(c.window);
        QCoreApplication::processEvents();
        QWidget* sidebar = view.item(HubPage::home)->parentWidget()->parentWidget();  // the entries' list's
        EXPECT_EQ(sidebar->width(), HubView::sidebarWidth) << c.window.width();
        const QRect column(view.column()->mapTo(&view, QPoint(0, 0)), view.column()->size());
        const int area = view.scrollArea()->viewport()->width();
        EXPECT_EQ(column.width(), std::min(c.column, area)) << c.window.width();
        // Centred in the area right of the sidebar (within a pixel of rounding).
        const int left = column.left() - HubView::sidebarWidth, right = HubView::sidebarWidth + area - column.right() - 1;
        EXPECT_LE(std::abs(left - right), 1) << c.window.width();
    }
    EXPECT_EQ(view.minimumSize(), HubView::minimumContentSize);
}

TEST(HubView, RendersLightAndDarkAtTheWindowSizes) {
    HubFixture hub;
    HubState state;
    const QString dir = renderFolder(hub.folder);
    struct Case {
        const char* name;
        QSize size;
        bool dark;
    } cases[] = {{"hub-frame-light", {920, 620}, false}, {"hub-frame-dark", {920, 620}, true},
                 {"hub-frame-small", {760, 520}, false}, {"hub-frame-wide", {1920, 1080}, true}};
    for (const auto& c : cases) {
        HubView view(hub.services, state);
        const QImage image = renderToImage(view, c.size, c.dark);
        ASSERT_EQ(image.size(), c.size) << c.name;
        ASSERT_TRUE(image.save(dir + "/" + c.name + ".png")) << c.name;
        // The sidebar's colour left, the page background right, down to the bottom edge.
        EXPECT_EQ(image.pixel(100, c.size.height() / 2), Theme::sidebar.resolve(c.dark).rgb()) << c.name;
        EXPECT_EQ(image.pixel(c.size.width() - 10, c.size.height() - 10), Theme::bg.resolve(c.dark).rgb()) << c.name;
        EXPECT_EQ(image.pixel(HubView::sidebarWidth + 2, c.size.height() / 2), Theme::bg.resolve(c.dark).rgb()) << c.name;
    }
}


// The main window with a little of everything to list, open and active.
struct KeyboardRig {
    HubFixture hub;
    HubState state;
    HubWindow window{hub.services, state};

    KeyboardRig() {
        const auto now = std::chrono::system_clock::now();
        Transcript first{.id = "a", .createdAt = now, .rawText = "First words", .formattedText = "First words",
                         .wordCount = 2};
        Transcript second{.id = "b", .createdAt = now - std::chrono::minutes(1), .rawText = "second words",
                          .formattedText = "Second words.", .wordCount = 2};
        hub.store.save(first);
        hub.store.save(second);
        hub.store.save(DictEntry{"w1", "orrie", "Orrin"});
        hub.store.save(Snippet{"s1", "sign off", "Thanks"});
        window.open();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    void show(HubPage page) {
        state.setPage(page);
        settle();
    }
    static QString focusName() {
        QWidget* focus = QApplication::focusWidget();
        if (!focus) return "<none>";
        QAccessibleInterface* element = QAccessible::queryAccessibleInterface(focus);
        return element ? element->text(QAccessible::Name) : "<no element>";
    }
    // Presses `key` until the focus comes back to the Home entry (at most `limit` times); the names on the
    // way, Home's last.
    QStringList walk(Qt::Key key, int limit = 60) {
        QStringList names;
        for (int i = 0; i < limit; ++i) {
            QTest::keyClick(QApplication::focusWidget(), key);
            QWidget* focus = QApplication::focusWidget();
            names << focusName();
            if (focus == window.view()->item(HubPage::home)) break;
            // No stop is an invisible one, and each is scrolled into view.
            EXPECT_EQ(qobject_cast<QAbstractScrollArea*>(focus), nullptr) << names.join(" | ").toStdString();
            QScrollArea* area = window.view()->scrollArea();
            if (area->isAncestorOf(focus)) {
                const QRect shown(focus->mapTo(area->viewport(), QPoint(0, 0)), focus->size());
                EXPECT_TRUE(area->viewport()->rect().intersects(shown)) << names.last().toStdString();
            }
        }
        return names;
    }
};

TEST(HubView, TabWalksTheSidebarThenThePageInTheOrderItShowsAndBack) {
    KeyboardRig rig;
    const QStringList sidebar{"Dictionary", "Snippets", "Style", "Cloud mode", "Settings"};
    struct Case {
        HubPage page;
        QStringList stops;  // after the sidebar, up to the Home entry again
    } cases[] = {
        // The history is one stop, entered at its first row (its rows are walked with the arrow keys).
        {HubPage::home, {"Search what you've dictated", "First words", "Home"}},
        {HubPage::dictionary, {"Add word", "Edit orrie", "Delete orrie", "Home"}},
        {HubPage::snippets, {"Add snippet", "Edit sign off", "Delete sign off", "Home"}},
    };
    for (const auto& c : cases) {
        rig.show(c.page);
        rig.window.view()->item(HubPage::home)->setFocus(Qt::TabFocusReason);
        EXPECT_EQ(rig.walk(Qt::Key_Tab), sidebar + c.stops) << c.page.rawValue().toStdString();
        // Backtab from the first entry goes to the page's last stop, and back round the same way.
        QStringList back = rig.walk(Qt::Key_Backtab);
        std::reverse(back.begin(), back.end() - 1);
        QStringList expected = sidebar + c.stops;
        expected.removeLast();
        EXPECT_EQ(back, expected + QStringList{"Home"}) << c.page.rawValue().toStdString();
    }

    // Settings: the cloud section, shown between Languages and History, is walked there, not last.
    rig.show(HubPage::settings);
    rig.window.view()->item(HubPage::home)->setFocus(Qt::TabFocusReason);
    const QStringList settings = rig.walk(Qt::Key_Tab);
    ASSERT_EQ(settings.last(), "Home");
    const auto at = [&](const char* name) { return settings.indexOf(name); };
    // The microphone picker says its item, as a stock combo box does.
    for (const char* name : {"Microphone, System default", "Dictation languages", "Invite code", "Delete all history…",
                             "Open at login"})
        EXPECT_GE(at(name), 0) << name;
    EXPECT_LT(at("Microphone, System default"), at("Dictation languages"));
    EXPECT_LT(at("Dictation languages"), at("Invite code"));
    EXPECT_LT(at("Invite code"), at("Delete all history…"));
    EXPECT_LT(at("Delete all history…"), at("Open at login"));
}

TEST(HubView, TheFocusRingShowsOnlyAfterTheKeyboardMovesTheFocus) {
    KeyboardRig rig;
    HubView& view = *rig.window.view();
    const QRgb ring = KitTest::rgb(Theme::accent);
    const auto ringed = [&](HubPage page) { return KitTest::contains(KitTest::picture(*view.item(page)), ring, 6); };
    // Opened: a first entry holds the focus, with no ring, since nobody pressed Tab.
    ASSERT_EQ(QApplication::focusWidget(), view.item(HubPage::home));
    EXPECT_FALSE(ringed(HubPage::home));

    QTest::keyClick(view.item(HubPage::home), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), view.item(HubPage::dictionary));
    EXPECT_TRUE(ringed(HubPage::dictionary));

    // A click chooses a page and moves the focus there, ring off: only one entry looks chosen.
    QTest::mouseClick(view.item(HubPage::style), Qt::LeftButton);
    settle();
    EXPECT_EQ(QApplication::focusWidget(), view.item(HubPage::style));
    for (HubPage page : HubPage::allCases()) EXPECT_FALSE(ringed(page)) << page.rawValue().toStdString();
    QTest::keyClick(view.item(HubPage::style), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), view.modeBadge());  // on from the entry clicked
}

// The word and snippet forms and the delete-all question open as sheets of the main window: frameless (no
// window-manager buttons or title to cut), modal to that window only, centred on it.
TEST(HubWindow, FormsAndTheDeleteAllQuestionAreSheetsOfTheMainWindow) {
    KeyboardRig rig;
    rig.window.resize(760, 520);
    rig.window.move(20, 40);
    QCoreApplication::processEvents();
    const auto openSheet = [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* sheet = qobject_cast<Sheet*>(w); sheet && sheet->isVisible()) return sheet;
        return static_cast<Sheet*>(nullptr);
    };
    const struct {
        HubPage page;
        const char* button;
        const char* title;
    } cases[] = {{HubPage::dictionary, "Add word", "Add a word"},
                 {HubPage::snippets, "Add snippet", "Add a snippet"},
                 {HubPage::settings, "Delete all history…", "Delete everything you've dictated?"}};
    for (const auto& c : cases) {
        rig.show(c.page);
        AppButton* opener = nullptr;
        for (AppButton* b : rig.window.view()->page()->findChildren<AppButton*>())
            if (b->text() == c.button) opener = b;
        ASSERT_NE(opener, nullptr) << c.button;
        opener->click();
        Sheet* sheet = openSheet();
        ASSERT_NE(sheet, nullptr) << c.button;
        EXPECT_EQ(sheet->titleText()->text(), c.title);
        EXPECT_TRUE(sheet->windowFlags() & Qt::FramelessWindowHint) << c.title;
        EXPECT_FALSE(sheet->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)) << c.title;
        EXPECT_EQ(sheet->windowModality(), Qt::WindowModal) << c.title;
        EXPECT_EQ(sheet->parentWidget()->window(), &rig.window) << c.title;
        const QPoint offset = sheet->geometry().center() - rig.window.geometry().center();
        EXPECT_LE(offset.manhattanLength(), 2) << c.title << " " << offset.x() << "," << offset.y();
        QTest::keyClick(sheet, Qt::Key_Escape);
        EXPECT_TRUE(pumpUntil([&] { return openSheet() == nullptr; })) << c.title;
    }
}

// Quitting asks first only while a form holds what was typed and not saved, the window closed or not: the
// window comes back with the form and a question over it. Cancel keeps the form as typed; Quit quits.
TEST(HubWindow, AQuitAsksAboutAFormHalfFilledIn) {
    struct Case {
        const char* name;
        HubPage page;  // its Ctrl+N form; home: none
        const char* typed;
        bool closed;
        bool asks;
    } cases[] = {
        {"no form", HubPage::home, "", false, false},
        {"a form opened, nothing typed", HubPage::dictionary, "", false, false},
        {"a word half typed", HubPage::dictionary, "Ferran", false, true},
        {"a word half typed, the window closed", HubPage::dictionary, "Ferran", true, true},
        {"a snippet half typed", HubPage::snippets, "my addr", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyboardRig rig;
        rig.show(c.page);
        RecordForm* form = nullptr;
        if (c.page != HubPage::home) {
            QTest::keyClick(rig.window.view()->page(), Qt::Key_N, Qt::ControlModifier);
            ASSERT_TRUE(pumpUntil([&] { return (form = rig.window.findChild<RecordForm*>()) && form->isVisible(); }));
            QTest::keyClicks(form->findChild<AppField*>()->lineEdit(), c.typed);
        }
        if (c.closed) {
            rig.window.close();
            settle();
        }
        int quits = 0;
        rig.window.quitAsking([&] { ++quits; });
        if (!c.asks) {
            EXPECT_EQ(quits, 1);
            EXPECT_EQ(rig.window.quitQuestion(), nullptr);
            continue;
        }
        EXPECT_EQ(quits, 0);
        ConfirmSheet* question = rig.window.quitQuestion();
        ASSERT_NE(question, nullptr);
        EXPECT_TRUE(rig.window.isVisible());
        EXPECT_TRUE(form->isVisible());
        EXPECT_TRUE(question->isVisible());
        EXPECT_EQ(question->titleText()->text(), "Quit without saving?");
        EXPECT_EQ(question->messageText()->text(),
                  "What you typed in \u201C" + form->windowTitle() + "\u201D isn't saved yet. It's lost if Tavro quits now.");
        rig.window.quitAsking([&] { ++quits; });  // asked again: the same question
        EXPECT_EQ(rig.window.quitQuestion(), question);

        QTest::mouseClick(question->cancelButton(), Qt::LeftButton);
        ASSERT_TRUE(pumpUntil([&] { return rig.window.quitQuestion() == nullptr; }));
        EXPECT_EQ(quits, 0);
        EXPECT_TRUE(form->isVisible()) << "the form stays as typed";

        rig.window.quitAsking([&] { ++quits; });
        ASSERT_NE(rig.window.quitQuestion(), nullptr);
        QTest::mouseClick(rig.window.quitQuestion()->actionButton(), Qt::LeftButton);
        EXPECT_EQ(quits, 1);
    }
}

// The window behind an open sheet activated (a click on it, which the window manager answers by activating
// it): the sheet takes the activation back, so the keyboard stays in it. The application's Quit (an action
// of the window with an application-wide shortcut) works from the sheet; the window's own commands do not.
TEST(HubWindow, TheKeyboardStaysInASheetAndQuitWorksFromIt) {
    KeyboardRig rig;
    int quits = 0, closes = 0;
    auto* quit = new QAction(&rig.window);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setShortcutContext(Qt::ApplicationShortcut);
    QObject::connect(quit, &QAction::triggered, [&] { ++quits; });
    rig.window.addAction(quit);
    auto* close = new QAction(&rig.window);
    close->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    close->setShortcutContext(Qt::WindowShortcut);
    QObject::connect(close, &QAction::triggered, [&] { ++closes; });
    rig.window.addAction(close);

    rig.show(HubPage::dictionary);
    QTest::keyClick(rig.window.view()->page(), Qt::Key_N, Qt::ControlModifier);
    RecordForm* form = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (form = rig.window.findChild<RecordForm*>()) && form->isActiveWindow(); }));
    QLineEdit* field = form->findChild<AppField*>()->lineEdit();
    ASSERT_EQ(QApplication::focusWidget(), field);

    rig.window.activateWindow();
    EXPECT_TRUE(pumpUntil([&] { return form->isActiveWindow() && QApplication::focusWidget() == field; }))
        << "active: " << (QApplication::activeWindow() ? QApplication::activeWindow()->metaObject()->className() : "none");
    QTest::keyClicks(QApplication::focusWidget(), "orr");
    EXPECT_EQ(field->text(), "orr");

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_W, Qt::ControlModifier);
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(form->isVisible());
    form->reject();
}

// A question opened with the pointer shows which button Return presses: Cancel has the focus and its ring.
TEST(HubWindow, TheDeleteAllQuestionOpenedByPointerShowsCancelsRing) {
    KeyboardRig rig;
    rig.show(HubPage::settings);
    AppButton* opener = nullptr;
    for (AppButton* b : rig.window.view()->page()->findChildren<AppButton*>())
        if (b->text() == "Delete all history…") opener = b;
    ASSERT_NE(opener, nullptr);
    rig.window.view()->scrollArea()->ensureWidgetVisible(opener);
    QTest::mouseClick(opener, Qt::LeftButton);
    ConfirmSheet* question = nullptr;
    ASSERT_TRUE(pumpUntil([&] {
        question = rig.window.findChild<ConfirmSheet*>();
        return question && question->isVisible() && question->cancelButton()->hasFocus();
    }));
    EXPECT_TRUE(Kit::focusVisible(question->cancelButton()));
    question->reject();
}

TEST(HubWindow, ClosingHidesTheSameWindowWhichReopensAsItWas) {
    HubFixture hub;
    HubState state;
    QPointer<HubWindow> window = new HubWindow(hub.services, state);
    EXPECT_EQ(HubWindow::title(), releaseStage ? QString("Tavro ") + QString::fromUtf8(releaseStage->data(), releaseStage->size())
                                               : QString("Tavro"));
    EXPECT_EQ(window->windowTitle(), HubWindow::title());
    EXPECT_EQ(window->size(), HubWindow::initialSize);
    window->open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    QTest::mouseClick(window->view()->item(HubPage::snippets), Qt::LeftButton);
    QWidget* page = window->view()->page();

    // Accepted, so that quitting (which closes the windows first) is never refused; hidden, not deleted.
    EXPECT_TRUE(window->close());
    settle();
    ASSERT_FALSE(window.isNull());
    EXPECT_FALSE(window->isVisible());
    window->open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_EQ(window->view()->page(), page);
    EXPECT_TRUE(window->view()->item(HubPage::snippets)->active());
    // The smallest window is the content's minimum.
    window->resize(300, 200);
    QCoreApplication::processEvents();
    EXPECT_GE(window->width(), 760);
    EXPECT_GE(window->height(), 520);
    delete window;
}

}  // namespace

// Another program deletes and adds records in the file while the window is open: the list on show follows
// within a moment, with no write of the window's own, and a page shown afterwards shows the file as it is.
TEST(HubView, ThePagesShowWhatAnotherProgramChangesInTheFile) {
    HubFixture hub;
    for (const char* word : {"Ada", "Brin", "Cato"}) hub.store.save(DictEntry{word, word, std::nullopt});
    HubState state;
    state.setPage(HubPage::dictionary);
    HubView view(hub.services, state);
    view.resize(920, 620);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    const auto titles = [&] {
        QStringList shown;
        if (auto* page = qobject_cast<ListPage*>(view.page()))
            for (ListRow* row : page->rows()) shown << row->content().title;
        return shown;
    };
    EXPECT_EQ(titles(), (QStringList{"Ada", "Brin", "Cato"}));

    Sql other(hub.folder / "data.sqlite", false);
    other.exec("DELETE FROM dictionary_entries WHERE word <> 'Cato'");
    EXPECT_TRUE(pumpUntil([&] { return titles() == QStringList{"Cato"}; }, std::chrono::seconds(5))) << titles().join(", ").toStdString();

    view.hide();
    other.exec("INSERT INTO snippets (id, created_at, updated_at, trigger, expansion) VALUES ('S', 1, 1, 'sig', 'Best')");
    state.setPage(HubPage::snippets);
    // Built while hidden (no timer runs then), from the lists as the file holds them.
    EXPECT_EQ(hub.store.snippets(), (std::vector<Snippet>{{"S", "sig", "Best"}}));
    view.show();
    EXPECT_TRUE(pumpUntil([&] { return titles() == QStringList{"\u201Csig\u201D"}; }, std::chrono::seconds(5)));
}
