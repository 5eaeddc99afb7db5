// The Settings page over a scratch settings file and a real history database: the sections it shows,
// what its own controls store, deleting all history, and pictures of the Style and Settings pages.
#include "Quillet/Hub/SettingsPage.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QAccessible>
#include <QButtonGroup>
#include <QDialog>
#include <QDir>
#include <QRadioButton>
#include <QTest>

#include "PrivacyTestSupport.h"
#include "Store/SqliteShell.h"
#include "Quillet/Gallery/RenderToPng.h"
#include "Quillet/Hub/CustomShortcuts.h"
#include "Quillet/Hub/CustomShortcutsPanel.h"
#include "Quillet/Hub/KeyFields.h"
#include "Quillet/Hub/PrivacyChoice.h"
#include "Quillet/Hub/StylePage.h"
#include "Quillet/Prefs/LoginItem.h"
#include "Quillet/Primitives/AppButton.h"
#include "Quillet/Primitives/KeyCaps.h"
#include "Quillet/Primitives/AppField.h"
#include "Quillet/Primitives/SelectCard.h"
#include "Quillet/Primitives/Switch.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Theme/Theme.h"

namespace {

using namespace HubTest;

Transcript transcript(const std::string& id, const std::string& text) {
    Transcript t;
    t.id = id;
    t.createdAt = std::chrono::system_clock::now();
    t.rawText = text;
    t.formattedText = text;
    t.wordCount = 2;
    t.durationMs = 1200;
    return t;
}


}  // namespace

TEST(SettingsPage, TheCloudSectionShowsOnlyInCloudMode) {
    SettingsFixture hub;
    hub.prefs.setPrivateMode(true);
    ShownSettings shown(hub.services);
    const QStringList privateSections{"Privacy", "Appearance", "Shortcuts", "Microphone", "Languages", "History", "System"};
    EXPECT_EQ(shown.page.sectionTitles(), privateSections);

    PrivacyChoice* choice = shown.page.findChild<PrivacyChoice*>();
    ASSERT_NE(choice, nullptr);
    QTest::mouseClick(choice->findChild<SelectCard*>("Cloud"), Qt::LeftButton);
    EXPECT_EQ(shown.page.sectionTitles(),
              (QStringList{"Privacy", "Appearance", "Shortcuts", "Microphone", "Languages", "Cloud", "History", "System"}));
    QTest::mouseClick(choice->findChild<SelectCard*>("Private"), Qt::LeftButton);
    EXPECT_EQ(shown.page.sectionTitles(), privateSections);
    EXPECT_EQ(hub.model->prepared, 1);
}

TEST(SettingsPage, AppearanceAndHistoryChoicesAreStoredAtOnce) {
    SettingsFixture hub;
    ShownSettings shown(hub.services);
    auto selectedAppearance = [&] {
        QStringList titles;
        for (SelectCard* card : cards(shown.page, "Appearance"))
            if (card->selected()) titles.append(card->title());
        return titles;
    };
    EXPECT_EQ(selectedAppearance(), QStringList{"Match system"});
    QTest::mouseClick(cards(shown.page, "Appearance")[1], Qt::LeftButton);
    EXPECT_EQ(selectedAppearance(), QStringList{"Dark"});
    EXPECT_EQ(hub.reread().appearance(), Appearance::dark);
    EXPECT_EQ(qApp->property(Prefs::appAppearanceProperty).toString(), "dark");
    QTest::mouseClick(cards(shown.page, "Appearance")[2], Qt::LeftButton);
    EXPECT_EQ(hub.reread().appearance(), Appearance::system);
    EXPECT_FALSE(qApp->property(Prefs::appAppearanceProperty).isValid());

    QButtonGroup* group = shown.page.findChild<QButtonGroup*>("retention");
    EXPECT_EQ(group->checkedButton()->text(), "Keep it");
    EXPECT_EQ(group->buttons().first()->parentWidget()->accessibleName(), "Keep what I dictate");
    // Presented as the radios' group, with that name, to assistive technologies.
    QAccessibleInterface* choices = QAccessible::queryAccessibleInterface(group->buttons().first())->parent();
    ASSERT_NE(choices, nullptr);
    EXPECT_EQ(choices->role(), QAccessible::Grouping);
    EXPECT_EQ(choices->text(QAccessible::Name), "Keep what I dictate");
    struct Case {
        int index;
        HistoryStorage stored;
    };
    for (const Case& c : {Case{2, HistoryStorage::never}, Case{1, HistoryStorage::day}, Case{0, HistoryStorage::keep}}) {
        QTest::mouseClick(group->button(c.index), Qt::LeftButton);
        EXPECT_EQ(hub.reread().storage(), c.stored) << c.index;
    }
    hub.prefs.setStorage(HistoryStorage::never);  // changed elsewhere
    EXPECT_EQ(group->checkedButton()->text(), "Don't keep anything");
}

// Another program holds the history's lock: Delete all deletes nothing and says so beside its button; once
// the lock is gone it deletes, and the sentence goes.
TEST(SettingsPage, DeleteAllThatALockRefusesDeletesNothingAndSaysWhy) {
    SettingsFixture hub;
    ASSERT_TRUE(hub.store.save(transcript("t1", "first one")));
    ShownSettings shown(hub.services);
    const auto deleteAll = [&] {
        QTest::mouseClick(shown.page.findChild<QPushButton*>("deleteAll"), Qt::LeftButton);
        ConfirmSheet* sheet = shown.page.findChild<ConfirmSheet*>("confirmation");
        ASSERT_NE(sheet, nullptr);
        QTest::mouseClick(sheet->actionButton(), Qt::LeftButton);
        ASSERT_TRUE(pumpUntil([&] { return shown.page.findChild<ConfirmSheet*>("confirmation") == nullptr; }));
    };
    Text* problem = shown.page.findChild<Text*>("deleteAllProblem");
    ASSERT_NE(problem, nullptr);
    EXPECT_FALSE(problem->isVisible());
    {
        SqliteShell other(hub.folder / "data.sqlite");
        other.run("BEGIN IMMEDIATE;");
        deleteAll();
        EXPECT_EQ(hub.store.transcripts().size(), 1u);
        EXPECT_TRUE(problem->isVisible());
        EXPECT_EQ(problem->text(), "Nothing was deleted: another program is using the history. Try again in a moment.");
        other.run("COMMIT;");
    }
    deleteAll();
    EXPECT_TRUE(hub.store.transcripts().empty());
    EXPECT_FALSE(problem->isVisible());
}

TEST(SettingsPage, DeletingAllHistoryAsksFirstAndKeepsWordsAndSnippets) {
    SettingsFixture hub;
    ASSERT_TRUE(hub.store.save(transcript("t1", "first one")));
    ASSERT_TRUE(hub.store.save(transcript("t2", "second one")));
    hub.store.save(DictEntry{"w1", "Ferrandel", std::nullopt});
    hub.store.save(Snippet{"s1", "my address", "1 Main Street"});
    ShownSettings shown(hub.services);

    QTest::mouseClick(shown.page.findChild<QPushButton*>("deleteAll"), Qt::LeftButton);
    ConfirmSheet* sheet = shown.page.findChild<ConfirmSheet*>("confirmation");
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->titleText()->text(), "Delete everything you've dictated?");
    EXPECT_EQ(sheet->messageText()->text(), "Your dictionary and snippets stay. This can't be undone.");
    EXPECT_EQ(sheet->actionButton()->text(), "Delete all");
    EXPECT_EQ(sheet->actionButton()->buttonStyle().variant, AppButtonStyle::Variant::danger);
    EXPECT_TRUE(sheet->cancelButton()->isDefault());  // Return cancels
    QTest::keyClick(sheet, Qt::Key_Return);
    ASSERT_TRUE(pumpUntil([&] { return shown.page.findChild<ConfirmSheet*>("confirmation") == nullptr; }));
    EXPECT_EQ(hub.store.transcripts().size(), 2u);
    QTest::mouseClick(shown.page.findChild<QPushButton*>("deleteAll"), Qt::LeftButton);
    ASSERT_NE(shown.page.findChild<ConfirmSheet*>("confirmation"), nullptr);
    QTest::keyClick(shown.page.findChild<ConfirmSheet*>("confirmation"), Qt::Key_Escape);
    ASSERT_TRUE(pumpUntil([&] { return shown.page.findChild<ConfirmSheet*>("confirmation") == nullptr; }));
    EXPECT_EQ(hub.store.transcripts().size(), 2u);

    QTest::mouseClick(shown.page.findChild<QPushButton*>("deleteAll"), Qt::LeftButton);
    sheet = shown.page.findChild<ConfirmSheet*>("confirmation");
    ASSERT_NE(sheet, nullptr);
    QTest::mouseClick(sheet->actionButton(), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return shown.page.findChild<ConfirmSheet*>("confirmation") == nullptr; }));
    EXPECT_TRUE(hub.store.transcripts().empty());
    EXPECT_TRUE(Store(hub.folder / "data.sqlite").transcripts().empty());
    EXPECT_EQ(hub.store.words().size(), 1u);
    EXPECT_EQ(hub.store.snippets().size(), 1u);
}

TEST(SettingsPage, ShowsTheThreeShortcutsAsCaps) {
    SettingsFixture hub;
    ShownSettings shown(hub.services);
    QList<QStringList> caps;
    for (KeyCaps* keys : shown.page.findChildren<KeyCaps*>()) caps.append(keys->keys());
    EXPECT_EQ(caps, (QList<QStringList>{{"Right Ctrl"}, {"Right Ctrl", "Space"}, {"Ctrl", "Super", "V"}}));
}

// Where the desktop binds a chord of its own (a lone Right Ctrl is no KDE or portal shortcut), Settings shows
// the keys it bound, and follows when the user changes them in the desktop's settings.
TEST(SettingsPage, ShowsTheKeysTheDesktopBound) {
    SettingsFixture hub;
    ShownSettings shown(hub.services);
    hub.dictation->setBound(keys::ShortcutAction::pushToTalk, {"Ctrl", "Alt", "Space"});
    QList<QStringList> caps;
    for (KeyCaps* keys : shown.page.findChildren<KeyCaps*>()) caps.append(keys->keys());
    EXPECT_EQ(caps, (QList<QStringList>{{"Ctrl", "Alt", "Space"}, {"Right Ctrl", "Space"}, {"Ctrl", "Super", "V"}}));
}

// Where GNOME runs the shortcuts from its own settings (no key can be held): no push-to-talk, the
// hands-free and paste-last chords as GNOME binds them, and one button that adds them there and takes them
// out again. Never the compositor's lines, and never "Hold".
TEST(SettingsPage, WhereNoKeyCanBeHeldItAddsTheShortcutsToTheDesktopsSettings) {
    SettingsFixture hub;
    const std::shared_ptr<CustomShortcuts> custom = CustomShortcuts::demo();
    hub.services.customShortcuts = custom;
    ShownSettings shown(hub.services);
    const auto texts = [&] {
        QStringList out;
        for (const Text* t : shown.page.findChildren<Text*>())
            if (t->isVisibleTo(&shown.page)) out << t->text();
        return out;
    };
    for (const QString& text : texts()) {
        EXPECT_FALSE(text.contains("Hold") || text.contains("hold your") || text.contains("holding")) << text.toStdString();
        EXPECT_FALSE(text.contains("compositor")) << text.toStdString();
    }
    auto* panel = shown.page.findChild<CustomShortcutsPanel*>();
    ASSERT_NE(panel, nullptr);
    // The rows and the panel alike: GNOME takes the Settings' Right Ctrl as either Ctrl.
    QList<QStringList> caps;
    for (KeyCaps* keys : shown.page.findChildren<KeyCaps*>()) caps.append(keys->keys());
    EXPECT_EQ(caps, (QList<QStringList>{{"Ctrl", "Space"}, {"Ctrl", "Super", "V"}, {"Ctrl", "Space"}, {"Ctrl", "Super", "V"}}));
    EXPECT_TRUE(texts().contains("Not in GNOME's settings yet. The button adds:"));

    ASSERT_EQ(panel->button()->text(), "Add to GNOME's shortcuts");
    panel->button()->click();
    EXPECT_TRUE(custom->handsFree());
    EXPECT_EQ(panel->button()->text(), "Remove from GNOME's shortcuts");
    EXPECT_TRUE(texts().contains("In GNOME's settings:"));
    panel->button()->click();
    EXPECT_FALSE(custom->handsFree());
    EXPECT_EQ(panel->button()->text(), "Add to GNOME's shortcuts");
}

// The shortcut caps, the permission rows and the key fields end where the cards do, at the column's edge.
TEST(SettingsPage, RowsReachTheRightEdgeOfTheColumn) {
    SettingsFixture hub;
    hub.prefs.setPrivateMode(false);
    hub.prefs.setCloudSource(CloudSource::own);
    ShownSettings shown(hub.services);
    QCoreApplication::processEvents();  // the rows lay out again once the probe's answer is shown
    const auto right = [&](const QWidget* w) { return w->mapTo(&shown.page, QPoint(w->width(), 0)).x(); };
    const int edge = right(cards(shown.page, "Appearance").last());
    EXPECT_EQ(edge, shown.page.width());
    const QList<KeyCaps*> caps = shown.page.findChildren<KeyCaps*>();
    ASSERT_EQ(caps.size(), 3);
    for (const KeyCaps* keys : caps) EXPECT_EQ(right(keys), edge) << keys->keys().join(" ").toStdString();
    int allowed = 0;
    for (const Text* text : shown.page.findChildren<Text*>()) {
        if (text->text() != "Allowed") continue;
        ++allowed;
        EXPECT_EQ(right(text), edge);
    }
    EXPECT_EQ(allowed, 2);
    const QList<KeyFields*> keys = shown.page.findChildren<KeyFields*>();
    ASSERT_EQ(keys.size(), 1);
    for (const AppField* field : {keys[0]->groqField(), keys[0]->anthropicField()}) EXPECT_EQ(right(field), edge);
}

TEST(SettingsPage, OpenAtLoginWritesTheAutostartEntryAndSnapsBackWhenItCannot) {
    SettingsFixture hub;
    const auto entry = hub.folder / "autostart" / "quillet.desktop";
    hub.services.loginItem = std::make_shared<LoginItem>(QString::fromStdString(entry.string()), "/usr/bin/quillet");
    {
        ShownSettings shown(hub.services);
        Switch* login = shown.page.findChild<Switch*>("openAtLogin");
        EXPECT_FALSE(login->isChecked());
        QTest::mouseClick(login, Qt::LeftButton);
        EXPECT_TRUE(login->isChecked());
        EXPECT_TRUE(std::filesystem::exists(entry));
        EXPECT_NE(readFile(entry).find("Exec=\"/usr/bin/quillet\""), std::string::npos);
        QTest::mouseClick(login, Qt::LeftButton);
        EXPECT_FALSE(login->isChecked());
        EXPECT_FALSE(std::filesystem::exists(entry));
        QTest::mouseClick(login, Qt::LeftButton);
    }
    // Read when the page is built: an entry made elsewhere shows as on.
    ShownSettings again(hub.services);
    EXPECT_TRUE(again.page.findChild<Switch*>("openAtLogin")->isChecked());

    // An entry that cannot be written (its folder would have to be a file) leaves the switch off, silently.
    writeFile(hub.folder / "blocked", "a file, not a folder");
    hub.services.loginItem =
        std::make_shared<LoginItem>(QString::fromStdString((hub.folder / "blocked" / "quillet.desktop").string()), "/usr/bin/quillet");
    ShownSettings blocked(hub.services);
    QTest::mouseClick(blocked.page.findChild<Switch*>("openAtLogin"), Qt::LeftButton);
    EXPECT_FALSE(blocked.page.findChild<Switch*>("openAtLogin")->isChecked());
    EXPECT_EQ(blocked.page.findChildren<QDialog*>().size(), 0);
}

// Pictures of both pages, light and dark, in $QUILLET_RENDER_DIR when set (to look at), else in a
// scratch folder: each must draw, at the hub's column width.
TEST(SettingsPage, RendersBothPagesLightAndDark) {
    SettingsFixture hub;
    hub.store.save(transcript("t1", "first one"));
    const QByteArray wanted = qgetenv("QUILLET_RENDER_DIR");
    TempFolder scratch;
    const QString folder = wanted.isEmpty() ? QString::fromStdString(scratch.path().string()) : QString::fromLocal8Bit(wanted);
    QDir().mkpath(folder);
    struct Case {
        const char* name;
        bool privateMode;
    };
    for (const Case& c : {Case{"settings-cloud", false}, Case{"settings-private", true}, Case{"style", false}}) {
        hub.prefs.setPrivateMode(c.privateMode);
        for (bool dark : {false, true}) {
            std::unique_ptr<QWidget> page;
            if (QString(c.name) == "style") page = std::make_unique<StylePage>(hub.prefs);
            else page = std::make_unique<SettingsPage>(hub.services);
            const QString path = folder + u'/' + c.name + (dark ? "-dark.png" : "-light.png");
            // The hub's column is at most 964 wide, with 32 of margin on each side.
            const int width = 900;
            const int height = page->hasHeightForWidth() ? page->heightForWidth(width) : page->sizeHint().height();
            ASSERT_TRUE(renderToPng(*page, path, QSize(width, std::max(height, 400)), dark)) << path.toStdString();
            const QImage image(path);
            EXPECT_EQ(image.width(), width);
            EXPECT_TRUE(Theme::bg.resolve(dark).rgb() == image.pixel(width - 2, 2)) << path.toStdString();
        }
    }
}
