#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <set>

#include "HistoryFill.h"
#include "HubTestSupport.h"
#include "Quillet/Gallery/RenderToPng.h"
#include "Quillet/Hub/CustomShortcuts.h"
#include "Quillet/Hub/HistoryList.h"
#include "Quillet/Hub/HistoryText.h"
#include "Quillet/Hub/HomePage.h"
#include "Quillet/Hub/HubState.h"
#include "Quillet/Hub/HubView.h"
#include "Quillet/Primitives/SidebarItem.h"
#include "Quillet/Hub/TranscriptRow.h"
#include "Quillet/Primitives/AppButton.h"
#include "Quillet/Primitives/AppField.h"
#include "Quillet/Primitives/EmptyState.h"
#include "Quillet/Primitives/HeroCard.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Theme/Theme.h"

using namespace HubTest;
using namespace std::chrono;

namespace {

// The fixture's clock: Wednesday 2026-03-04 14:36 UTC.
system_clock::time_point at(int day, int hour, int minute) {
    const QDateTime when(QDate(2026, 3, day), QTime(hour, minute), QTimeZone::utc());
    return system_clock::time_point(milliseconds(when.toMSecsSinceEpoch()));
}

Transcript dictation(const std::string& id, system_clock::time_point created, const std::string& text,
                     int64_t words = 0, int64_t ms = 0) {
    Transcript t;
    t.id = id;
    t.createdAt = created;
    t.rawText = text;
    t.formattedText = text;
    t.wordCount = words;
    t.durationMs = ms;
    t.appName = "Notes";
    return t;
}

Transcript failure(const std::string& id, system_clock::time_point created, std::optional<std::string> error,
                   std::optional<std::string> audio) {
    Transcript t = dictation(id, created, "");
    t.status = TranscriptStatus::failed;
    t.error = std::move(error);
    t.audioPath = std::move(audio);
    return t;
}

void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

QStringList values(const HomePage& page) {
    QStringList out;
    for (Text* t : page.statValues()) out << t->text();
    return out;
}

QStringList headings(const HistoryList& list) {
    QStringList out;
    for (Text* t : list.shownHeadings()) out << t->text();
    return out;
}

QStringList titles(const HistoryList& list) {
    QStringList out;
    for (TranscriptRow* row : list.shownRows()) out << row->content().title;
    return out;
}

// A Home page on its own, in a window, over the fixture's store.
struct HomeWindow {
    explicit HomeWindow(HubFixture& hub) : page(new HomePage(hub.services, &window)) {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(page);
        window.resize(900, 1400);
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    QWidget window;
    HomePage* page;
};

// The Home page where the user has it: the main window at its default size, over `services`.
struct HomeInMainWindow {
    explicit HomeInMainWindow(HubServices& services) : view(services, state) {
        view.resize(920, 620);
        view.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
        page = qobject_cast<HomePage*>(view.page());
        EXPECT_NE(page, nullptr);
    }
    HubState state;
    HubView view;
    HomePage* page = nullptr;
};

TEST(HistorySearch, CaseInsensitiveLocaleAwareContains) {
    struct Case {
        const char* query;
        const char* text;
        bool found;
    } cases[] = {
        {"MEETING", "the meeting moved", true}, {"meeting", "The MEETING", true},  {"straße", "STRASSE", true},
        {"STRASSE", "die Straße", true},        {"cafe", "café", false},          {"café", "Café au lait", true},
        {" ", "two words", true},               {" ", "oneword", false},          {"", "", true},
        {"x", "", false},                       {"ZZZ", "nothing here", false},   {"naïve", "NAÏVE", true},
    };
    for (const auto& c : cases) {
        HistorySearch search(QString::fromUtf8(c.query));
        EXPECT_EQ(search.matches(QString::fromUtf8(c.text)), c.found) << c.query << " in " << c.text;
    }
}

TEST(HistoryText, DayHeadingsNameTodayYesterdayThenTheDateWithoutYear) {
    const QDate today(2026, 3, 4);
    EXPECT_EQ(dayHeading(today, today), "Today");
    EXPECT_EQ(dayHeading(today.addDays(-1), today), "Yesterday");
    EXPECT_EQ(dayHeading(QDate(2026, 3, 2), today), "Monday, Mar 2");
    EXPECT_EQ(dayHeading(QDate(2025, 3, 4), today), "Tuesday, Mar 4");  // a year ago: no year
    EXPECT_EQ(dayHeading(today.addDays(1), today), "Thursday, Mar 5");
}

TEST(HistoryText, TimesOfDayFollowTheLocalesClockWithoutSeconds) {
    const QLocale before;
    const struct {
        const char* locale;
        QTime time;
        const char* shown;
    } cases[] = {
        {"en_US", QTime(14, 36, 59), "2:36\u202FPM"}, {"en_US", QTime(0, 1), "12:01\u202FAM"},
        {"de_DE", QTime(14, 36, 59), "14:36"},        {"C", QTime(14, 36, 59), "14:36"},
        {"C", QTime(9, 5), "09:05"},
    };
    for (const auto& c : cases) {
        QLocale::setDefault(QLocale(QString::fromUtf8(c.locale)));
        QString shown = timeOfDay(c.time);
        shown.replace(u' ', u'\u202F');  // a narrow or a plain space before AM/PM, by ICU's version
        EXPECT_EQ(shown, QString::fromUtf8(c.shown)) << c.locale;
    }
    QLocale::setDefault(before);
}

TEST(HistoryText, StatisticsCountOkDictationsOnly) {
    const QTimeZone utc = QTimeZone::utc();
    const QDate today(2026, 3, 4);
    {
        std::vector<Transcript> list{dictation("a", at(4, 9, 0), "x", 99, 60001)};
        const HomeStats s = homeStats(list, today, utc);
        EXPECT_EQ(s.wpm, 98);  // truncated
        EXPECT_EQ(s.words, 99);
        EXPECT_EQ(s.today, 1);
    }
    {
        // A duration of 0 is left out; failures count nowhere; just after midnight is today, just before is not.
        std::vector<Transcript> list{dictation("a", at(4, 0, 0), "x", 10, 0), failure("f", at(4, 1, 0), "e", {}),
                                     dictation("b", at(3, 23, 59), "y", 20, 30000)};
        list[1].wordCount = 500;
        list[1].durationMs = 1000;
        const HomeStats s = homeStats(list, today, utc);
        EXPECT_EQ(s.words, 30);
        EXPECT_EQ(s.wpm, 40);
        EXPECT_EQ(s.today, 1);
    }
    {
        // Only the newest 100 ok dictations make the rate: a 101st older one never counts.
        std::vector<Transcript> list;
        for (int i = 0; i < 100; ++i) list.push_back(dictation("n" + std::to_string(i), at(4, 8, 0), "x", 0, 0));
        list.push_back(dictation("old", at(1, 8, 0), "x", 50, 60000));
        EXPECT_EQ(homeStats(list, today, utc).wpm, std::nullopt);
        EXPECT_EQ(homeStats({}, today, utc).wpm, std::nullopt);
    }
}

TEST(HomePage, EmptyHistoryShowsZerosTheEmptyStateAndNoSearch) {
    HubFixture hub;
    HomeWindow home(hub);
    HomePage& page = *home.page;
    EXPECT_EQ(values(page), QStringList({"0", "\u2014", "0"}));
    EXPECT_EQ(page.statLabels()[1]->text(), "words a minute");
    EXPECT_TRUE(page.emptyHistory()->isVisible());
    EXPECT_EQ(page.emptyHistory()->title()->text(), "Nothing dictated yet");
    EXPECT_EQ(page.searchField(), nullptr);
    EXPECT_FALSE(page.noMatches()->isVisible());
    QWidget* before = QApplication::focusWidget();
    QTest::keyClick(&home.window, Qt::Key_F, Qt::ControlModifier);
    EXPECT_EQ(QApplication::focusWidget(), before);
}

// Where the desktop bound a chord of its own for push-to-talk (KDE, a shortcuts portal), the greeting names it.
TEST(HomePage, TheGreetingNamesTheKeysTheDesktopBound) {
    HubFixture hub;
    HomeWindow home(hub);
    EXPECT_TRUE(home.page->hero()->accessibleName().endsWith("Hold Right Ctrl and talk. Let go to paste."))
        << home.page->hero()->accessibleName().toStdString();
    hub.dictation->setBound(keys::ShortcutAction::pushToTalk, {"Ctrl", "Alt", "Space"});
    EXPECT_TRUE(home.page->hero()->accessibleName().endsWith("Hold Ctrl Alt Space and talk. Let go to paste."))
        << home.page->hero()->accessibleName().toStdString();
    // KDE bound none (or has not answered, or the portal has not): keys that start nothing are not offered.
    hub.dictation->setProblem("KDE bound none of the shortcuts");
    EXPECT_TRUE(home.page->hero()->accessibleName().endsWith("KDE bound none of the shortcuts: see Settings, Permissions."))
        << home.page->hero()->accessibleName().toStdString();
    EXPECT_EQ(home.page->hero()->accessibleName().indexOf("Hold"), -1);
}

// Where no key can be held, the greeting says to press the hands-free shortcut GNOME runs, and until it is in
// GNOME's settings, that Settings adds it.
TEST(HomePage, WhereNoKeyCanBeHeldTheGreetingSaysPress) {
    HubFixture hub;
    const std::shared_ptr<CustomShortcuts> custom = CustomShortcuts::demo();
    hub.services.customShortcuts = custom;
    HomeWindow home(hub);
    EXPECT_TRUE(home.page->hero()->accessibleName().endsWith(
        "Press Ctrl Space and talk, once Settings has added it to GNOME's shortcuts."))
        << home.page->hero()->accessibleName().toStdString();
    EXPECT_EQ(home.page->emptyHistory()->detail()->text(),
              "Click into any app, press your shortcut and say something.\nIt will show up here too.");
    custom->add();
    EXPECT_TRUE(home.page->hero()->accessibleName().endsWith("Press Ctrl Space and talk. Press it again to paste."))
        << home.page->hero()->accessibleName().toStdString();
}

TEST(HomePage, GroupsByDayWithStatisticsAndRowTexts) {
    HubFixture hub;
    hub.store.save(dictation("t1", at(4, 14, 36), "Send the deck tonight", 14, 4000));
    hub.store.save(dictation("t2", at(4, 9, 5), "one", 1, 0));
    Transcript raw = dictation("t3", at(4, 0, 1), "um so yes", 3, 2000);
    raw.formattedText = "So yes.";
    raw.useRaw = true;
    raw.appName.reset();
    hub.store.save(raw);
    hub.store.save(failure("f1", at(3, 23, 59), "You're offline.", "audio/f1.m4a"));
    hub.store.save(failure("f2", at(3, 8, 0), std::nullopt, std::nullopt));
    hub.store.save(dictation("t4", at(2, 8, 0), "Older", 12331, 60000));
    HomeWindow home(hub);
    HomePage& page = *home.page;

    EXPECT_EQ(values(page), QStringList({"12,349", "11225", "3"}));  // grouping only in the total
    EXPECT_FALSE(page.emptyHistory()->isVisible());
    ASSERT_NE(page.searchField(), nullptr);
    EXPECT_EQ(headings(*page.history()), QStringList({"Today", "Yesterday", "Monday, Mar 2"}));
    EXPECT_EQ(titles(*page.history()), QStringList({"Send the deck tonight", "one", "um so yes", "You're offline.",
                                                    "Couldn't transcribe this one.", "Older"}));
    struct Case {
        const char* id;
        const char* detail;
        bool failed;
    } cases[] = {
        {"t1", "Notes \u00B7 2:36\u202FPM \u00B7 14 words", false},
        {"t2", "Notes \u00B7 9:05\u202FAM \u00B7 1 word", false},
        {"t3", "12:01\u202FAM \u00B7 3 words \u00B7 as spoken", false},
        {"f1", "Notes \u00B7 11:59\u202FPM \u00B7 Audio is saved", true},
        {"f2", "Notes \u00B7 8:00\u202FAM \u00B7 Audio no longer saved", true},
    };
    for (const auto& c : cases) {
        TranscriptRow* row = page.history()->row(c.id);
        ASSERT_NE(row, nullptr) << c.id;
        // Qt's locale data may put a narrow or a plain space before AM/PM.
        QString detail = row->content().detail.value_or("");
        detail.replace(u' ', u'\u202F');
        QString want = QString::fromUtf8(c.detail);
        want.replace(u' ', u'\u202F');
        EXPECT_EQ(detail, want) << c.id;
        EXPECT_EQ(row->content().failed, c.failed) << c.id;
    }
}

// A dictation left on the clipboard (its window had gone first) reads as any other, with why beside it.
TEST(HomePage, ARowLeftOnTheClipboardSaysWhy) {
    HubFixture hub;
    Transcript kept = dictation("t1", at(4, 9, 5), "Send the deck", 3, 60000);
    kept.error = "Not pasted: the window was gone.";
    hub.store.save(kept);
    HomeWindow home(hub);
    TranscriptRow* row = home.page->history()->row("t1");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->content().title, "Send the deck");
    EXPECT_FALSE(row->content().failed);
    EXPECT_TRUE(row->content().detail.value_or("").endsWith(
        QString::fromUtf8(" \u00B7 3 words \u00B7 Not pasted: the window was gone.")))
        << row->content().detail.value_or("").toStdString();
}

// A count of one reads in the singular: the total, the speed and a row's words.
TEST(HomePage, ACountOfOneIsSingular) {
    HubFixture hub;
    hub.store.save(dictation("t1", at(4, 9, 5), "one", 1, 60000));
    HomeWindow home(hub);
    HomePage& page = *home.page;
    EXPECT_EQ(values(page), QStringList({"1", "1", "1"}));
    QStringList labels;
    for (Text* t : page.statLabels()) labels << t->text();
    EXPECT_EQ(labels, QStringList({"word", "word a minute", "today"}));
    EXPECT_TRUE(page.history()->row("t1")->content().detail.value_or("").endsWith(" 1 word"));

    hub.store.save(dictation("t2", at(4, 9, 6), "five more words than that", 5, 60000));
    settle();
    labels.clear();
    for (Text* t : page.statLabels()) labels << t->text();
    EXPECT_EQ(values(page), QStringList({"6", "3", "2"}));
    EXPECT_EQ(labels, QStringList({"words", "words a minute", "today"}));
}

TEST(HomePage, SearchNarrowsTheListReusingItsRows) {
    HubFixture hub;
    hub.store.save(dictation("a", at(4, 10, 0), "Quarterly meeting notes", 3, 1000));
    hub.store.save(dictation("b", at(4, 9, 0), "Lunch order", 2, 1000));
    Transcript raw = dictation("c", at(3, 9, 0), "uh the MEETING room", 4, 1000);
    raw.formattedText = "The room.";
    raw.useRaw = true;
    hub.store.save(raw);
    Transcript tidied = raw;
    tidied.id = "d";
    tidied.useRaw = false;  // searched by its tidied text only
    hub.store.save(tidied);
    HomeWindow home(hub);
    HomePage& page = *home.page;
    TranscriptRow* first = page.history()->row("a");
    const QStringList stats = values(page);

    QLineEdit* field = page.searchField()->lineEdit();
    field->setFocus();
    QTest::keyClicks(field, "MEETING");
    EXPECT_EQ(page.query(), "MEETING");
    EXPECT_EQ(titles(*page.history()), QStringList({"Quarterly meeting notes", "uh the MEETING room"}));
    EXPECT_EQ(headings(*page.history()), QStringList({"Today", "Yesterday"}));
    EXPECT_EQ(page.history()->row("a"), first);  // the same row, not a new one
    EXPECT_EQ(QApplication::focusWidget(), field);

    field->clear();
    QTest::keyClicks(field, "ZZZ");
    EXPECT_TRUE(page.noMatches()->isVisible());
    EXPECT_EQ(page.noMatches()->detail()->text(), QString::fromUtf8("Nothing you've dictated contains \u201CZZZ\u201D."));
    EXPECT_FALSE(page.history()->isVisible());
    EXPECT_EQ(values(page), stats);  // the statistics ignore the search
    EXPECT_EQ(QApplication::focusWidget(), field);

    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_EQ(page.query(), "");
    EXPECT_FALSE(page.noMatches()->isVisible());
    EXPECT_EQ(page.history()->shownRows().size(), 4u);
    EXPECT_EQ(page.history()->row("a"), first);
}

// A megabyte pasted into the search takes no longer than a keystroke: the field keeps as much as the
// longest dictation holds (a longer query can match none) and says so, and the empty state quotes the
// query cut short. Deleting the longest dictation lowers the limit, and the query follows.
TEST(HomePage, TheSearchTakesNoMoreThanTheLongestDictationAndSaysSo) {
    HubFixture hub;
    hub.store.save(dictation("a", at(4, 10, 0), "Quarterly meeting notes for the whole team", 7, 1000));
    hub.store.save(dictation("b", at(4, 9, 0), "Lunch order", 2, 1000));
    HomeWindow home(hub);
    HomePage& page = *home.page;
    QLineEdit* field = page.searchField()->lineEdit();
    const int longest = int(QStringLiteral("Quarterly meeting notes for the whole team").size());
    field->setFocus();

    QTest::keyClicks(field, "meeting");
    EXPECT_FALSE(page.searchField()->atLimit());
    field->selectAll();
    QGuiApplication::clipboard()->setText(QString(1 << 20, 'z'));
    field->paste();
    EXPECT_EQ(field->text(), QString(longest, 'z'));
    EXPECT_EQ(page.query(), field->text());
    EXPECT_TRUE(page.searchField()->atLimit());
    // One key more is refused, and the field still says why.
    QTest::keyClicks(field, "z");
    EXPECT_EQ(field->text().size(), longest);
    EXPECT_TRUE(page.searchField()->atLimit());
    EXPECT_TRUE(page.noMatches()->isVisible());
    EXPECT_EQ(page.noMatches()->detail()->text(),
              QString::fromUtf8("Nothing you've dictated contains \u201C") + QString(40, 'z') + QString::fromUtf8("\u2026\u201D."));

    hub.store.remove(hub.store.transcripts()[0]);
    EXPECT_EQ(field->text(), QString(11, 'z'));
    EXPECT_EQ(page.query(), field->text());
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_FALSE(page.searchField()->atLimit());
}

TEST(HomePage, ControlFFocusesTheSearchFieldFromAnywhereInTheWindow) {
    HubFixture hub;
    hub.store.save(dictation("a", at(4, 10, 0), "text", 1, 1000));
    HomeWindow home(hub);
    home.page->history()->row("a")->setFocus(Qt::TabFocusReason);
    ASSERT_NE(QApplication::focusWidget(), home.page->searchField()->lineEdit());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_F, Qt::ControlModifier);
    EXPECT_EQ(QApplication::focusWidget(), home.page->searchField()->lineEdit());
}

TEST(HomePage, RowActionsCopySwitchAndDeleteThroughTheStore) {
    HubFixture hub;
    Transcript t = dictation("a", at(4, 10, 0), "um hello there", 3, 1000);
    t.formattedText = "Hello there.";
    hub.store.save(t);
    hub.store.save(dictation("same", at(4, 9, 0), "Plain", 1, 1000));
    HomeWindow home(hub);
    HistoryList& list = *home.page->history();
    TranscriptRow* row = list.row("a");
    ASSERT_NE(row, nullptr);

    QTest::mouseClick(row->copyButton(), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "Hello there.");
    ASSERT_EQ(hub.dictation->shown.size(), 1u);
    EXPECT_EQ(hub.dictation->shown[0].kind, ToastKind::success);
    EXPECT_EQ(hub.dictation->shown[0].message, "Copied.");
    EXPECT_EQ(hub.dictation->shown[0].retryID, std::nullopt);

    ASSERT_NE(row->switchButton(), nullptr);
    EXPECT_EQ(row->switchButton()->accessibleName(), "Show exactly what I said: \u201CHello there.\u201D");
    QTest::mouseClick(row->switchButton(), Qt::LeftButton);
    settle();
    EXPECT_TRUE(Store(hub.folder / "data.sqlite").transcripts()[0].useRaw);  // kept in the file
    EXPECT_EQ(list.row("a"), row);
    EXPECT_EQ(row->content().title, "um hello there");
    EXPECT_TRUE(row->content().detail->endsWith(" \u00B7 as spoken"));
    EXPECT_EQ(row->switchButton()->accessibleName(), "Show the cleaned-up version: \u201Cum hello there\u201D");
    QTest::mouseClick(row->copyButton(), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "um hello there");

    // Equal texts: only Copy and Delete.
    TranscriptRow* plain = list.row("same");
    EXPECT_NE(plain->copyButton(), nullptr);
    EXPECT_EQ(plain->switchButton(), nullptr);
    EXPECT_EQ(plain->retryButton(), nullptr);

    QTest::mouseClick(row->deleteButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(list.row("a"), nullptr);
    EXPECT_EQ(titles(list), QStringList({"Plain"}));
    EXPECT_EQ(Store(hub.folder / "data.sqlite").transcripts().size(), 1u);
}

// Deleting the rows one after another through their own Delete buttons, in the main window as the user
// has it: the last delete empties the history, and the page that then shows its empty state must not lay
// the list out over rows that are gone. Either order of an ok row and a failed one.
TEST(HomePage, DeletingEveryRowInTurnEndsOnTheEmptyState) {
    for (bool failedFirst : {false, true}) {
        SCOPED_TRACE(failedFirst ? "failed row first" : "ok row first");
        HubFixture hub;
        hub.store.save(dictation("ok", at(4, 10, 0), "Send the deck tonight", 4, 2000));
        hub.store.save(failure("failed", at(4, 9, 0), "You're offline.", std::nullopt));
        HomeInMainWindow home(hub.services);
        HomePage* page = home.page;
        ASSERT_NE(page, nullptr);
        HistoryList& list = *page->history();
        for (const char* id : failedFirst ? std::vector{"failed", "ok"} : std::vector{"ok", "failed"}) {
            TranscriptRow* row = list.row(id);
            ASSERT_NE(row, nullptr) << id;
            ASSERT_TRUE(row->isVisible()) << id;
            try {
                QTest::mouseClick(row->deleteButton(), Qt::LeftButton);
                settle();
            } catch (const std::exception& e) {
                FAIL() << "deleting " << id << " threw " << e.what();
            }
            EXPECT_EQ(list.row(id), nullptr) << id;
        }
        EXPECT_TRUE(hub.store.transcripts().empty());
        EXPECT_TRUE(page->emptyHistory()->isVisible());
        EXPECT_EQ(page->searchField(), nullptr);
        EXPECT_TRUE(list.shownRows().empty());
        EXPECT_TRUE(Store(hub.folder / "data.sqlite").transcripts().empty());
    }
}

// The list on its own, laid out again (a resize) after it was given the new transcripts and before their
// groups: the rows of the old list are gone by then, and nothing may read them.
TEST(HistoryList, ALayoutBeforeTheNewGroupsReadsNoRowThatIsGone) {
    HubFixture hub;
    QWidget window;
    auto* list = new HistoryList(hub.services, &window);
    window.resize(700, 600);
    list->setGeometry(0, 0, 700, 600);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const auto groupsOf = [](const std::vector<Transcript>& all) {
        HistoryList::DayGroup group{QDate(2026, 3, 4), {}};
        for (const Transcript& t : all) group.items.push_back(&t);
        return std::vector<HistoryList::DayGroup>{group};
    };
    auto before = std::make_unique<std::vector<Transcript>>(std::vector<Transcript>{
        dictation("a", at(4, 10, 0), "First", 1, 1000), failure("f", at(4, 9, 0), "You're offline.", std::nullopt)});
    list->setTranscripts(*before);
    list->setGroups(groupsOf(*before), QDate(2026, 3, 4));
    ASSERT_EQ(titles(*list), QStringList({"First", "You're offline."}));

    const std::vector<Transcript> after{dictation("a", at(4, 10, 0), "First", 1, 1000)};
    list->setTranscripts(after);
    before.reset();  // as the store's re-read replaces its list
    EXPECT_NO_THROW(list->setGeometry(0, 0, 640, 600));
    list->setGroups(groupsOf(after), QDate(2026, 3, 4));
    settle();
    EXPECT_EQ(titles(*list), QStringList({"First"}));
    EXPECT_EQ(list->row("f"), nullptr);
}

TEST(HomePage, RetryGoesToTheControllerOnlyWhileIdle) {
    HubFixture hub;
    hub.store.save(failure("kept", at(4, 10, 0), "You're offline.", "audio/kept.m4a"));
    hub.store.save(failure("lost", at(4, 9, 0), "You're offline.", std::nullopt));
    HomeWindow home(hub);
    HistoryList& list = *home.page->history();
    TranscriptRow* kept = list.row("kept");
    TranscriptRow* lost = list.row("lost");
    EXPECT_EQ(lost->retryButton(), nullptr);
    EXPECT_NE(lost->deleteButton(), nullptr);
    EXPECT_EQ(lost->copyButton(), nullptr);
    ASSERT_NE(kept->retryButton(), nullptr);
    EXPECT_EQ(kept->retryButton()->text(), "Retry");

    for (PillPhase busy : {PillPhase::recording(), PillPhase::handsFree(), PillPhase::processing(), PillPhase::error("x")}) {
        hub.dictation->setPhase(busy);
        EXPECT_FALSE(kept->retryButton()->isEnabled());
    }
    QTest::mouseClick(kept->retryButton(), Qt::LeftButton);
    EXPECT_TRUE(hub.dictation->retried.empty());
    hub.dictation->setPhase(PillPhase::idle());
    EXPECT_TRUE(kept->retryButton()->isEnabled());
    QTest::mouseClick(kept->retryButton(), Qt::LeftButton);
    EXPECT_EQ(hub.dictation->retried, std::vector<std::string>({"kept"}));

    // The retry succeeded: the same row now shows the text and a normal row's actions.
    Transcript done = dictation("kept", at(4, 10, 0), "Back online", 2, 1000);
    hub.store.save(done);
    settle();
    EXPECT_EQ(list.row("kept"), kept);
    EXPECT_EQ(kept->content().title, "Back online");
    EXPECT_FALSE(kept->content().failed);
    EXPECT_EQ(kept->retryButton(), nullptr);
    EXPECT_NE(kept->copyButton(), nullptr);
}

// Hundreds of rows are one Tab stop, not three each: Tab enters the history at the row it left (the first
// one before), the arrow keys walk the rows, Tab leaves; the row's buttons are its context menu's items
// (the Menu key, Shift+F10) and Ctrl+C copies. The row with the keyboard shows its actions.
TEST(HomePage, TheHistoryIsOneTabStopWalkedWithTheArrowsWithTheActionsOnTheContextKeys) {
    HubFixture hub;
    Transcript switched = dictation("a", at(4, 10, 0), "um first", 2, 1000);
    switched.formattedText = "First.";
    hub.store.save(switched);
    hub.store.save(dictation("b", at(4, 9, 0), "Second", 1, 1000));
    hub.store.save(dictation("c", at(3, 9, 0), "Third", 1, 1000));  // under yesterday's heading
    HomeInMainWindow home(hub.services);
    home.view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&home.view));
    HistoryList& list = *home.page->history();
    TranscriptRow* a = list.row("a");
    TranscriptRow* b = list.row("b");
    TranscriptRow* c = list.row("c");
    ASSERT_TRUE(a && b && c);
    QLineEdit* field = home.page->searchField()->lineEdit();
    field->setFocus(Qt::TabFocusReason);
    const auto key = [](int k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(k), mods);
        return QApplication::focusWidget();
    };
    // A menu's item chosen; the offscreen platform gives the window no activation back once it closes (a
    // window manager does).
    const auto choose = [&](QMenu* menu, qsizetype item) {
        if (item >= 0) menu->actions()[item]->trigger();
        menu->close();
        settle();
        home.view.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&home.view));
    };

    EXPECT_EQ(key(Qt::Key_Tab), a);
    EXPECT_TRUE(a->actionsShown());
    EXPECT_EQ(key(Qt::Key_Down), b);
    EXPECT_FALSE(a->actionsShown());
    EXPECT_TRUE(b->actionsShown());
    EXPECT_EQ(key(Qt::Key_Down), c);  // past the day heading
    EXPECT_EQ(key(Qt::Key_Down), c);  // the last row stays
    EXPECT_EQ(key(Qt::Key_Home), a);
    EXPECT_EQ(key(Qt::Key_End), c);
    EXPECT_EQ(key(Qt::Key_Up), b);
    // Out past the page's end (round to the sidebar), and back in where it was left.
    EXPECT_EQ(key(Qt::Key_Tab), static_cast<QWidget*>(home.view.item(HubPage::home)));
    EXPECT_EQ(key(Qt::Key_Backtab), b);
    EXPECT_EQ(key(Qt::Key_Backtab), field);
    EXPECT_EQ(key(Qt::Key_Tab), b);
    for (AppButton* button : {a->copyButton(), a->switchButton(), a->deleteButton()}) EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);

    // The context keys give the row's actions as a menu.
    EXPECT_EQ(key(Qt::Key_Up), a);
    for (const auto& [k, mods] : {std::pair{int(Qt::Key_Menu), Qt::KeyboardModifiers()},
                                   std::pair{int(Qt::Key_F10), Qt::KeyboardModifiers(Qt::ShiftModifier)}}) {
        key(k, mods);
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr) << "no menu for key " << k;
        QStringList items;
        for (QAction* item : menu->actions()) items << item->text();
        EXPECT_EQ(items, QStringList({"Copy", "Show exactly what I said", "Delete"}));
        choose(menu, -1);
        ASSERT_EQ(QApplication::focusWidget(), a);
    }
    key(Qt::Key_Menu);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    choose(menu, 1);  // the words as spoken
    EXPECT_TRUE(Store(hub.folder / "data.sqlite").transcripts()[0].useRaw);
    ASSERT_EQ(key(Qt::Key_C, Qt::ControlModifier), a);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "um first");

    ASSERT_EQ(key(Qt::Key_Down), b);
    key(Qt::Key_Menu);
    menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    choose(menu, menu->actions().size() - 1);  // Delete
    EXPECT_EQ(titles(list), QStringList({"um first", "Third"}));
    EXPECT_EQ(QApplication::focusWidget(), c) << "the keyboard goes on to the row in its place, not to "
                                               << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "none");
}

// What assistive technologies see of the search field and a row once the keyboard is on them: the field is
// the named editor (its box, which hands it the focus, is not the focused element), a row a list item.
TEST(HomePage, TheFocusedSearchFieldAndRowAreNamedElements) {
    HubFixture hub;
    hub.store.save(dictation("a", at(4, 10, 0), "First", 1, 1000));
    HomeWindow home(hub);
    AppField* search = home.page->searchField();
    search->lineEdit()->setFocus(Qt::TabFocusReason);
    QAccessibleInterface* box = QAccessible::queryAccessibleInterface(search);
    QAccessibleInterface* editor = QAccessible::queryAccessibleInterface(search->lineEdit());
    ASSERT_TRUE(box && editor);
    EXPECT_FALSE(box->state().focused);
    EXPECT_TRUE(editor->state().focused);
    EXPECT_EQ(editor->role(), QAccessible::EditableText);
    EXPECT_EQ(editor->text(QAccessible::Name), "Search what you've dictated");

    TranscriptRow* row = home.page->history()->row("a");
    QTest::keyClick(search->lineEdit(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), row);
    QAccessibleInterface* item = QAccessible::queryAccessibleInterface(row);
    EXPECT_EQ(item->role(), QAccessible::ListItem);
    EXPECT_EQ(item->text(QAccessible::Name), "First");
    EXPECT_EQ(item->text(QAccessible::Description), row->content().detail);
    EXPECT_TRUE(item->state().focused);
    // In the list named History; the row's texts are not listed again beside its name.
    ASSERT_NE(item->parent(), nullptr);
    EXPECT_EQ(item->parent()->role(), QAccessible::List);
    EXPECT_EQ(item->parent()->text(QAccessible::Name), "History");
    for (int i = 0; i < item->childCount(); ++i)
        if (item->child(i)->role() == QAccessible::StaticText) EXPECT_TRUE(item->child(i)->state().invisible);
}

TEST(HomePage, ALongHistoryMakesOnlyTheRowsNearTheView) {
    HubFixture hub;
    std::vector<Transcript> many;
    for (int i = 0; i < 2500; ++i) {
        const std::string id = "r" + std::to_string(10000 + i);
        // One line, two lines, and more than the three a title may take.
        const std::string text =
            i % 3 == 1   ? "short " + std::to_string(i)
            : i % 3 == 0 ? "a longer dictation that wraps over more than one line of the history list, so that its "
                           "row is taller than a short one, number " + std::to_string(i)
                         : std::string(60, 'w') + " " + std::string(300, 'x') + " " + std::to_string(i) + " " +
                               std::string(120, 'y') + " " + std::string(200, 'z');
        many.push_back(dictation(id, at(4, 14, 0) - minutes(7 * i), text, 5, 2000));
    }
    insertTranscripts(hub.folder / "data.sqlite", many);
    Store store(hub.folder / "data.sqlite");
    ASSERT_EQ(store.transcripts().size(), 2000u);  // the store lists the newest 2,000
    HubServices services(hub.prefs, store);
    hub.useFakes(services);
    HomeInMainWindow home(services);
    HomePage* page = home.page;
    ASSERT_NE(page, nullptr);
    HistoryList& list = *page->history();
    EXPECT_LT(list.madeRows(), 60);
    // The list is as tall as all its rows, so the scroll bar is right before any row is made.
    const std::string last = store.transcripts().back().id;
    EXPECT_EQ(list.height(), list.rowRect(last).bottom() + 1);

    QScrollBar* bar = home.view.scrollArea()->verticalScrollBar();
    bar->setValue(bar->maximum());
    QCoreApplication::processEvents();
    ASSERT_NE(list.row(last), nullptr);
    EXPECT_TRUE(list.row(last)->isVisible());
    EXPECT_EQ(list.row(last)->geometry(), list.rowRect(last));
    EXPECT_LT(list.madeRows(), 120);
    // Each made row is as tall as its measured place, and the three kinds of title give three heights.
    std::set<int> heights;
    for (TranscriptRow* row : list.shownRows()) {
        EXPECT_EQ(row->height(), std::max(row->minimumHeight(), row->heightForWidth(row->width())));
        heights.insert(row->height());
    }
    EXPECT_EQ(heights.size(), 3u);

    // A search over all of them places the matches; clearing it brings back the same widgets.
    QLineEdit* field = page->searchField()->lineEdit();
    bar->setValue(0);
    TranscriptRow* top = list.shownRows().front();
    QTest::keyClicks(field, "number 1997");  // only multiples of 3 have the long text
    EXPECT_EQ(titles(list).size(), 0);
    EXPECT_TRUE(page->noMatches()->isVisible());
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClick(field, Qt::Key_8);
    EXPECT_EQ(titles(list).size(), 1);
    QTest::keyClick(field, Qt::Key_Backspace);  // "number 199": 1992, 1995 and 1998
    EXPECT_EQ(titles(list).size(), 3);
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_EQ(list.shownRows().front(), top);
}

TEST(HomePage, RendersLightAndDark) {
    HubFixture hub;
    hub.store.save(dictation("t1", at(4, 14, 30), "Can we move the design review to Thursday afternoon?", 10, 4200));
    Transcript raw = dictation("t2", at(4, 11, 2), "so um the numbers look fine", 6, 2500);
    raw.formattedText = "The numbers look fine.";
    raw.appName = "Mail";
    hub.store.save(raw);
    hub.store.save(failure("f1", at(4, 9, 40), "You're offline.", "audio/f1.m4a"));
    hub.store.save(dictation("t3", at(3, 17, 15),
                             "Remember to send Priya the final slides before the call, and ask whether the budget "
                             "numbers changed after Monday's meeting with the finance team.",
                             26, 9000));
    hub.store.save(dictation("t4", at(3, 8, 0), "Thanks, that works for me.", 5, 1500));
    HubState state;
    const QString dir = renderFolder(hub.folder);
    for (bool dark : {false, true}) {
        HubView view(hub.services, state);
        const QImage image = renderToImage(view, QSize(920, 620), dark);
        ASSERT_FALSE(image.isNull());
        ASSERT_TRUE(image.save(dir + (dark ? "/home-dark.png" : "/home-light.png")));
        EXPECT_EQ(image.pixel(100, 300), Theme::sidebar.resolve(dark).rgb());
        EXPECT_EQ(image.pixel(HubView::sidebarWidth + 10, 610), Theme::bg.resolve(dark).rgb());
        // The greeting card keeps the brand colour in both.
        EXPECT_EQ(image.pixel(600, 45), Theme::brand.resolve(dark).rgb());
    }
    HubView wide(hub.services, state);
    ASSERT_TRUE(renderToImage(wide, QSize(1920, 1080), false).save(dir + "/home-wide.png"));
}

}  // namespace

namespace {

// Where a painted text's ink starts, in its own picture; -1 for none.
int firstInk(QWidget* w) {
    const QImage picture = w->grab().toImage();
    for (int x = 0; x < picture.width(); ++x)
        for (int y = 0; y < picture.height(); ++y)
            if (qAlpha(picture.pixel(x, y)) > 0 && qGray(picture.pixel(x, y)) < 200) return x;
    return -1;
}

Text* textShowing(const QWidget& in, const QString& text) {
    for (Text* t : in.findChildren<Text*>())
        if (t->text() == text && t->isVisibleTo(&in)) return t;
    return nullptr;
}

// Right-to-left dictations and names on Home: a Hebrew or Arabic title reads from the right, while the
// detail line stays an English sentence with the app's name kept to itself, and so do the row buttons'
// names and the empty state quoting a Hebrew search. ($QUILLET_RENDER_DIR keeps the picture.)
TEST(HomePage, RightToLeftTextsReadInTheirOwnDirection) {
    const auto isolate = [](const char* s) { return QChar(0x2068) + QString::fromUtf8(s) + QChar(0x2069); };
    const char* browser = "\u05D3\u05E4\u05D3\u05E4\u05DF";  // an app named in Hebrew
    struct Case {
        const char* id;
        const char* text;
        const char* app;
        bool titleAtTheRight;
    } cases[] = {
        {"he", "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD.", "Notes", true},
        {"ar", "\u0645\u0631\u062D\u0628\u0627 \u0628\u0643.", "\u0645\u062A\u0635\u0641\u062D", true},
        {"en", "Send the deck.", browser, false},
        {"mixed", "Ferrandel \u05E9\u05DC\u05D5\u05DD.", "Notes", false},
    };
    HubFixture hub;
    int minute = 0;
    for (const Case& c : cases) {
        Transcript t = dictation(c.id, at(4, 9, ++minute), c.text, 2, 60000);
        t.appName = c.app;
        hub.store.save(t);
    }
    HomeWindow home(hub);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        TranscriptRow* row = home.page->history()->row(c.id);
        ASSERT_NE(row, nullptr);
        const QString app = QString::fromUtf8(c.app);
        const QString detail = row->content().detail.value_or("");
        EXPECT_TRUE(detail.startsWith(app == "Notes" ? app : isolate(c.app))) << detail.toStdString();
        EXPECT_FALSE(detail.isRightToLeft());
        Text* title = textShowing(*row, QString::fromUtf8(c.text));
        Text* detailText = textShowing(*row, detail);
        ASSERT_TRUE(title && detailText);
        EXPECT_EQ(firstInk(title) > title->width() / 2, c.titleAtTheRight) << firstInk(title) << " of " << title->width();
        EXPECT_LT(firstInk(detailText), detailText->width() / 2);
        if (c.titleAtTheRight)
            EXPECT_EQ(row->copyButton()->accessibleName(), "Copy \u201C" + isolate(c.text) + "\u201D");
    }
    if (const QString dir = qEnvironmentVariable("QUILLET_RENDER_DIR"); !dir.isEmpty())
        home.window.grab().save(dir + "/home-right-to-left.png");

    QLineEdit* field = home.page->searchField()->lineEdit();
    field->setFocus();
    // Typed as one key's text: QTest's keyClicks takes Latin letters only.
    QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString::fromUtf8("\u05E9\u05DC\u05D5\u05DD!"), Qt::NoModifier);
    ASSERT_TRUE(home.page->noMatches()->isVisible());
    const QString quote = home.page->noMatches()->detail()->text();
    EXPECT_EQ(quote, "Nothing you've dictated contains \u201C" + isolate("\u05E9\u05DC\u05D5\u05DD!") + "\u201D.");
    EXPECT_FALSE(quote.isRightToLeft());
    if (const QString dir = qEnvironmentVariable("QUILLET_RENDER_DIR"); !dir.isEmpty())
        home.window.grab().save(dir + "/home-right-to-left-search.png");
}

}  // namespace
