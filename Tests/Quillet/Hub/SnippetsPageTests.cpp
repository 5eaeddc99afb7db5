/*
 * Drives the snippets page through ListPageRig with simulated keys and clicks, then checks both
 * what the page shows and what the store holds. A form is opened with Ctrl+N or from a row's
 * button, filled in and confirmed; a closed sheet and a changed store mean it was accepted. Tests
 * that need existing rows save them to the store first. fillNew() is the shared way in for new
 * snippets, and its result has to be checked for null before the form is used.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "ListPageRig.h"
#include "Quillet/Theme/Theme.h"
#include "Quillet/Hub/SnippetsPage.h"

namespace {

using Rig = ListPageRig<SnippetsPage>;

// Opens a new form with Ctrl+N and fills it in as a user would.
SnippetForm* fillNew(Rig& rig, const QString& trigger, const QString& expansion) {
    rig.pressCtrlN();
    auto* form = rig.form<SnippetForm>();
    // Null tells the caller that the shortcut opened no form; the callers assert on it, so a
    // missing sheet fails the test instead of crashing it.
    if (!form) return nullptr;
    typeInto(form->triggerField()->lineEdit(), trigger);
    // Long texts are pasted rather than typed key by key.
    if (expansion.size() > 40) form->expansionEditor()->insertPlainText(expansion);
    else QTest::keyClicks(form->expansionEditor(), expansion);
    return form;
}

TEST(SnippetsPage, AnEmptyListShowsTheHeaderAndTheEmptyState) {
    Rig rig;
    EXPECT_EQ(rig.page().pageTitle()->title()->text(), "Snippets");
    EXPECT_EQ(rig.page().addButton()->text(), "Add snippet");
    EXPECT_TRUE(rig.page().emptyState()->isVisible());
    EXPECT_EQ(rig.page().emptyState()->detail()->text(),
              "Try \u201Cmy address\u201D for your address, or \u201Csign off\u201D for how you end emails.");
    EXPECT_TRUE(rig.page().rows().isEmpty());
}

TEST(SnippetsPage, ASnippetTypedWithLineBreaksIsStoredAsTypedAndListedOnOneLine) {
    Rig rig;
    rig.pressCtrlN();
    auto* form = rig.form<SnippetForm>();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->titleText()->text(), "Add a snippet");
    EXPECT_EQ(form->confirmButton()->text(), "Add");
    EXPECT_EQ(form->width(), 440);
    EXPECT_EQ(form->expansionEditor()->accessibleName(), "Text to insert");
    EXPECT_EQ(form->counter()->text(), "0 / 4,000");

    // The trailing space is deliberate: the trigger is stored below without it, so the form trims
    // the phrase.
    QTest::keyClicks(form->triggerField()->lineEdit(), "my address ");
    // Return in the editor is a line break, not Add.
    QTest::keyClicks(form->expansionEditor(), "1 Elm Row");
    QTest::keyClick(form->expansionEditor(), Qt::Key_Return);
    QTest::keyClicks(form->expansionEditor(), "Leith");
    // Still the same form, so Return did not confirm the sheet.
    EXPECT_EQ(rig.form<SnippetForm>(), form);
    // 9 characters, one line break and 5 characters make 15: the break counts as a character.
    EXPECT_EQ(form->counter()->text(), "15 / 4,000");
    // In the one-line phrase field, Return does confirm.
    QTest::keyClick(form->triggerField()->lineEdit(), Qt::Key_Return);
    EXPECT_TRUE(rig.sheetClosed());

    ASSERT_EQ(rig.store().snippets().size(), 1u);
    EXPECT_EQ(rig.store().snippets()[0].trigger, "my address");
    EXPECT_EQ(rig.store().snippets()[0].expansion, "1 Elm Row\nLeith");
    rig.restart();
    ASSERT_EQ(rig.page().rows().size(), 1);
    EXPECT_EQ(rig.page().rows()[0]->content().title, "\u201Cmy address\u201D");
    // The stored line break is shown as a space; the store itself keeps the break.
    EXPECT_EQ(rig.page().rows()[0]->content().detail, "1 Elm Row Leith");
    EXPECT_FALSE(rig.page().emptyState()->isVisible());
}

// The cases run in order against one store, so whatever an accepted case adds is there for the
// later ones. The first case breaks two rules, a blank phrase and no text, and expects the
// phrase's message, so the phrase is checked before the text. Phrases are compared trimmed but
// with their letter case: "my address " clashes with the saved one, "My Address" does not.
TEST(SnippetsPage, RefusesWhatItMustInOrderWithThePartsMessages) {
    struct Case {
        const char* what;
        QString trigger, expansion;
        std::optional<QString> error;  // none: stored
    } cases[] = {
        {"only spaces, and no text either", "   ", "", "Type the phrase you'll say."},
        {"61 characters", QString(61, 't'), "x", "Keep the phrase to 60 characters."},
        {"punctuation only", "!!!", "x", "Use at least one letter or number."},
        {"no text", "sign off", "", "Add the text to insert."},
        {"4,001 characters", "sign off", QString(4001, 'x'), "The text is over 4,000 characters."},
        {"the same phrase with a trailing space", "my address ", "x", "You already have a snippet for that phrase."},
        {"a single accented letter, a space of text", "\u00E9", " ", std::nullopt},
        {"a single digit", "7", "x", std::nullopt},
        {"60 characters, 4,000 of text", QString(60, 't'), QString(4000, 'x'), std::nullopt},
        {"the same phrase in other letter case", "My Address", "x", std::nullopt},
    };
    Rig rig;
    // Gives the duplicate case something to clash with.
    rig.store().save(Snippet{"first", "my address", "1 Elm Row"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy, so a refused case can be compared with the whole list as it was and not just
        // with its length.
        const auto before = rig.store().snippets();
        SnippetForm* form = fillNew(rig, c.trigger, c.expansion);
        ASSERT_NE(form, nullptr);
        QTest::mouseClick(form->confirmButton(), Qt::LeftButton);
        if (!c.error) {
            EXPECT_TRUE(rig.sheetClosed());
            EXPECT_EQ(rig.store().snippets().size(), before.size() + 1);
            continue;
        }
        // Messages about the text, such as "Add the text to insert.", are also reported by the
        // phrase field.
        EXPECT_EQ(form->triggerField()->error(), c.error);
        EXPECT_EQ(rig.store().snippets(), before);
        EXPECT_TRUE(form->isVisible());
        // A refused form keeps the phrase exactly as typed, outer spaces included.
        EXPECT_EQ(form->triggerField()->text(), c.trigger);
        // The sheet has to be closed before the next case presses Ctrl+N, hence the assertion that
        // follows.
        QTest::keyClick(form->triggerField()->lineEdit(), Qt::Key_Escape);
        ASSERT_TRUE(rig.sheetClosed());
    }
}

// 4,000 characters is still within the limit. One more is accepted by the editor and only marked
// by the counter; refusing it is left to the confirm button.
TEST(SnippetsPage, TheCounterTurnsToTheDangerColourPastTheLimit) {
    Rig rig;
    SnippetForm* form = fillNew(rig, "long", QString(4000, 'x'));
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->counter()->text(), "4,000 / 4,000");
    // Both sides are resolved with the same argument, so the colours compared are the ones they
    // resolve to.
    EXPECT_EQ(form->counter()->color().resolve(false), Theme::textMuted.resolve(false));
    QTest::keyClicks(form->expansionEditor(), "y");
    EXPECT_EQ(form->counter()->text(), "4,001 / 4,000");
    EXPECT_EQ(form->counter()->color().resolve(false), Theme::danger.resolve(false));
}

TEST(SnippetsPage, EditingKeepsTheIdAndDeletingRemovesAtOnce) {
    Rig rig;
    rig.store().save(Snippet{"s1", "sign off", "Cheers,\nSam"});
    rig.store().save(Snippet{"s2", "zoom link", "https://example.invalid/j/1"});
    AppButton* edit = rig.rowButton(0, "Edit sign off");
    ASSERT_NE(edit, nullptr);
    QTest::mouseClick(edit, Qt::LeftButton);
    auto* form = rig.form<SnippetForm>();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->titleText()->text(), "Edit snippet");
    EXPECT_EQ(form->confirmButton()->text(), "Save");
    EXPECT_EQ(form->expansionEditor()->toPlainText(), "Cheers,\nSam");
    // With everything selected, the typed text replaces the old expansion instead of being added
    // to it.
    form->expansionEditor()->selectAll();
    QTest::keyClicks(form->expansionEditor(), "Best, Sam");
    QTest::mouseClick(form->confirmButton(), Qt::LeftButton);
    EXPECT_TRUE(rig.sheetClosed());
    ASSERT_EQ(rig.store().snippets().size(), 2u);
    // The id and the place in the list both stay, so the edit changes the entry rather than adding
    // a new one and removing the old.
    EXPECT_EQ(rig.store().snippets()[0], (Snippet{"s1", "sign off", "Best, Sam"}));

    AppButton* remove = rig.rowButton(1, "Delete zoom link");
    ASSERT_NE(remove, nullptr);
    QTest::mouseClick(remove, Qt::LeftButton);
    // Checked straight after the click: no confirmation stands between the button and the store.
    EXPECT_EQ(rig.store().snippets().size(), 1u);
    EXPECT_EQ(rig.page().rows().size(), 1);
}

// A screen reader hears a row as its phrase and the start of its text, not all of up to 4,000 characters;
// the texts it shows are not listed again beside it. A phrase in Hebrew keeps its quotation marks as they
// show around our own words, the opening one at its left: its line is set right to left, from the right.
TEST(SnippetsPage, ARowIsReadAsItsPhraseAndTheStartOfItsTextInMarksTheRightWayRound) {
    Rig rig;
    // 59 characters repeated 60 times give 3,540, far more than a row's spoken name should hold.
    const QString expansion = QString("Best regards, and thanks again for all the help this week. ").repeated(60);
    const QString shalom = QString::fromUtf8("\u05E9\u05DC\u05D5\u05DD");
    rig.store().save(Snippet{"s1", "sign off", expansion.toStdString()});
    rig.store().save(Snippet{"s2", shalom.toStdString(), "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD"});
    rig.restart();
    ASSERT_EQ(rig.page().rows().size(), 2);
    ListRow* row = rig.page().rows()[0];
    QAccessibleInterface* item = QAccessible::queryAccessibleInterface(row);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->role(), QAccessible::ListItem);
    // The expansion is cut after 60 characters: the 59 of the first sentence with its space, then
    // the "B" of the next, then the ellipsis.
    EXPECT_EQ(item->text(QAccessible::Name),
              "\u201Csign off\u201D: Best regards, and thanks again for all the help this week. B\u2026");
    EXPECT_TRUE(item->text(QAccessible::Description).isEmpty());
    int texts = 0;
    for (int i = 0; i < item->childCount(); ++i) {
        if (item->child(i)->role() != QAccessible::StaticText) continue;
        ++texts;
        // Marked invisible to accessibility although painted, so that a screen reader does not
        // read the same words twice.
        EXPECT_TRUE(item->child(i)->state().invisible) << item->child(i)->text(QAccessible::Name).left(40).toStdString();
    }
    // Keeps the loop from passing merely because it found no texts to check.
    EXPECT_GE(texts, 2);

    // Logically the closing mark first: set right to left, it shows at the right, the opening one at the left.
    const QString title = rig.page().rows()[1]->content().title;
    EXPECT_EQ(title, QChar(0x201D) + shalom + QChar(0x201C));
    // Quotation marks have no direction of their own, so the Hebrew letters decide that of the
    // whole title.
    EXPECT_TRUE(title.isRightToLeft());
    EXPECT_EQ(rig.page().rows()[0]->content().title, "\u201Csign off\u201D");
}

}  // namespace
