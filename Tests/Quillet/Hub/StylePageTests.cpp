// The Style page over a scratch settings file: what each tab offers and selects, what a click stores, and
// how clean-up "Off" holds the tone cards.
#include "Quillet/Hub/StylePage.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <QTest>

#include "HubTestSupport.h"
#include "Quillet/Primitives/Banner.h"
#include "Quillet/Primitives/KitButton.h"
#include "Quillet/Primitives/SelectCard.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Primitives/UnderlineTabs.h"

namespace {

using Styles = std::map<AppCategory, Tone>;

// The page shown on screen at a width where every card has room.
struct ShownPage {
    // Waits until the window is really exposed, so that the simulated clicks have a laid-out page
    // to land on. The tests declare the settings before the ShownPage, so the page is destroyed
    // before the settings it was given.
    explicit ShownPage(Prefs& prefs) : page(prefs) {
        page.resize(900, 600);
        page.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&page));
    }
    // Titles of the tone cards shown, and the selected one's title ("" for none).
    QStringList shownTones() const {
        QStringList titles;
        // The group also holds cards that the current tab hides; isVisibleTo() leaves those out
        // without depending on the state of the window itself.
        for (SelectCard* card : HubTest::cards(page, "Tone"))
            if (card->isVisibleTo(&page)) titles.append(card->title());
        return titles;
    }
    QString selectedTone() const {
        // A card has to be both shown and selected. A stored tone whose card is hidden on this tab
        // therefore counts as no selection.
        for (SelectCard* card : HubTest::cards(page, "Tone"))
            if (card->isVisibleTo(&page) && card->selected()) return card->title();
        return {};
    }
    QString selectedLevel() const {
        for (SelectCard* card : HubTest::cards(page, "Clean-up"))
            if (card->selected()) return card->title();
        return {};
    }
    // Finds a card by title whether or not the tab shows it, and gives null if there is none.
    // Callers click the result unchecked, so they must pass a title that exists.
    SelectCard* tone(const QString& title) const {
        for (SelectCard* card : HubTest::cards(page, "Tone"))
            if (card->title() == title) return card;
        return nullptr;
    }
    SelectCard* level(const QString& title) const {
        for (SelectCard* card : HubTest::cards(page, "Clean-up"))
            if (card->title() == title) return card;
        return nullptr;
    }
    void clickTab(const QString& title) {
        // The tab button's object name is its title. A title without a button clicks nothing, so
        // the tab simply stays as it was.
        if (auto* button = page.findChild<UnderlineTabs*>("tabs")->findChild<KitButton*>(title))
            QTest::mouseClick(button, Qt::LeftButton);
    }
    QString hint() const {
        // Looks for a text on the page that equals the hint the page reports. An empty result
        // means that the hint is computed but not displayed.
        for (Text* text : page.findChildren<Text*>())
            if (text->text() == page.tabHint()) return text->text();
        return {};
    }
    QString banner() const { return page.findChild<Banner*>("banner")->findChild<Text*>()->text(); }

    StylePage page;
};

// The settings as the file holds them: what the next launch would read.
Styles storedStyles(const HubTest::HubFixture& hub) {
    // A new Prefs over the same file carries over nothing that hub.prefs holds in its own members.
    Prefs reread(QString::fromStdString((hub.folder / "Quillet.conf").string()));
    return reread.styles();
}

}  // namespace

TEST(StylePage, EachTabOffersItsThreeTonesWithFormalAsTheDefault) {
    HubTest::HubFixture hub;
    ShownPage shown(hub.prefs);
    struct Case {
        const char* tab;
        const char* hint;
        QStringList tones;
    };
    // Personal differs from the other three: it offers "Very casual" where they offer "Excited".
    const Case cases[] = {
        {"Personal", "WhatsApp, Telegram, Signal, Discord.", {"Formal", "Casual", "Very casual"}},
        {"Work", "Slack and Teams.", {"Formal", "Casual", "Excited"}},
        {"Email", "Thunderbird, Evolution and other mail apps.", {"Formal", "Casual", "Excited"}},
        {"Other", "Everything else, including browsers.", {"Formal", "Casual", "Excited"}},
    };
    EXPECT_EQ(shown.page.tab(), "Personal");
    for (const Case& c : cases) {
        shown.clickTab(c.tab);
        EXPECT_EQ(shown.page.tab(), c.tab);
        EXPECT_EQ(shown.page.tabHint(), c.hint);
        // tabHint() above is the page's value; this checks that a text on the page carries it.
        EXPECT_EQ(shown.hint(), c.hint) << c.tab;
        EXPECT_EQ(shown.shownTones(), c.tones) << c.tab;
        EXPECT_EQ(shown.selectedTone(), "Formal") << c.tab;
    }
    // A tab value that is none of the four reads as "Other".
    shown.page.setTab("Nope");
    EXPECT_EQ(shown.page.tabHint(), "Everything else, including browsers.");
    // Nothing has been stored yet, so this is the default level.
    EXPECT_EQ(shown.selectedLevel(), "Light");
    EXPECT_EQ(shown.banner(), "Tone applies to English only.");
}

TEST(StylePage, AToneIsStoredForItsOwnTabOnly) {
    HubTest::HubFixture hub;
    ShownPage shown(hub.prefs);
    shown.clickTab("Work");
    QTest::mouseClick(shown.tone("Casual"), Qt::LeftButton);
    // Tabs not clicked have no entry at all; their "Formal" comes from the absence of one.
    EXPECT_EQ(storedStyles(hub), (Styles{{AppCategory::work, Tone::casual}}));
    EXPECT_EQ(shown.selectedTone(), "Casual");

    shown.clickTab("Personal");
    EXPECT_EQ(shown.selectedTone(), "Formal");
    QTest::mouseClick(shown.tone("Very casual"), Qt::LeftButton);
    // The second click on the same tab replaces the first tone, while the entry for Work stays.
    QTest::mouseClick(shown.tone("Casual"), Qt::LeftButton);
    EXPECT_EQ(storedStyles(hub), (Styles{{AppCategory::personal, Tone::casual}, {AppCategory::work, Tone::casual}}));
}

TEST(StylePage, AStoredToneHiddenOnItsTabSelectsNoCard) {
    HubTest::HubFixture hub;
    // Personal has no "Excited" card and Work no "Very casual" one, so those two stored tones have
    // nothing to select. Email does offer "Excited" and serves as the counter-check.
    hub.prefs.setStyles(
        {{AppCategory::personal, Tone::excited}, {AppCategory::work, Tone::veryCasual}, {AppCategory::email, Tone::excited}});
    ShownPage shown(hub.prefs);
    EXPECT_EQ(shown.selectedTone(), "");
    shown.clickTab("Work");
    EXPECT_EQ(shown.selectedTone(), "");
    shown.clickTab("Email");
    EXPECT_EQ(shown.selectedTone(), "Excited");
}

TEST(StylePage, CleanUpOffHoldsTheToneCards) {
    HubTest::HubFixture hub;
    ShownPage shown(hub.prefs);
    QTest::mouseClick(shown.level("Off"), Qt::LeftButton);
    EXPECT_EQ(hub.prefs.cleanup(), CleanupLevel::none);
    // Read through a second Prefs as well, to show that the level went to the file.
    EXPECT_EQ(Prefs(QString::fromStdString((hub.folder / "Quillet.conf").string())).cleanup(), CleanupLevel::none);
    EXPECT_EQ(shown.selectedLevel(), "Off");
    EXPECT_FALSE(shown.page.findChild<QWidget*>("toneRow")->isEnabled());
    EXPECT_EQ(shown.banner(), "Tone needs clean-up turned on.");
    // The row is disabled, so this click must store nothing and leave the selection where it was.
    QTest::mouseClick(shown.tone("Casual"), Qt::LeftButton);
    EXPECT_TRUE(hub.prefs.styles().empty());
    EXPECT_EQ(shown.selectedTone(), "Formal");

    QTest::mouseClick(shown.level("More"), Qt::LeftButton);
    EXPECT_EQ(hub.prefs.cleanup(), CleanupLevel::medium);
    EXPECT_TRUE(shown.page.findChild<QWidget*>("toneRow")->isEnabled());
    EXPECT_EQ(shown.banner(), "Tone applies to English only.");
    // The same click as before now stores its tone, so it was the disabled row that held it back.
    QTest::mouseClick(shown.tone("Casual"), Qt::LeftButton);
    EXPECT_EQ(hub.prefs.styles(), (Styles{{AppCategory::personal, Tone::casual}}));
}

// The settings are changed behind an open page. Nothing waits between a setter and its check, so
// the page has to be up to date by the time the setter returns.
TEST(StylePage, FollowsChangesMadeElsewhere) {
    HubTest::HubFixture hub;
    ShownPage shown(hub.prefs);
    hub.prefs.setCleanup(CleanupLevel::none);
    EXPECT_EQ(shown.selectedLevel(), "Off");
    EXPECT_FALSE(shown.page.findChild<QWidget*>("toneRow")->isEnabled());
    hub.prefs.setStyles({{AppCategory::personal, Tone::veryCasual}});
    EXPECT_EQ(shown.selectedTone(), "Very casual");
}

TEST(StylePage, AnUnknownStoredLevelReadsAsLightAndLeavesTheTonesOn) {
    // The settings file may hold anything; Prefs reads an unknown level as the default.
    HubTest::HubFixture hub;
    {
        // The inner scope matters: QSettings writes pending changes when it is destroyed, so the
        // value is in the file before Prefs opens it.
        QSettings file(QString::fromStdString((hub.folder / "bogus.conf").string()), QSettings::IniFormat);
        file.setValue("cleanup", "bogus");
    }
    Prefs prefs(QString::fromStdString((hub.folder / "bogus.conf").string()));
    // Shown over its own Prefs, not the fixture's, which uses another file.
    ShownPage shown(prefs);
    EXPECT_EQ(shown.selectedLevel(), "Light");
    EXPECT_TRUE(shown.page.findChild<QWidget*>("toneRow")->isEnabled());
}
