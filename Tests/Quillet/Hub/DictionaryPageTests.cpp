/*
 * Drives the dictionary page as a user would, with key presses and mouse clicks, and checks the
 * outcome in the open word form, in the store's word list and in the page's row titles. A form is
 * opened by Ctrl+N or a row's Edit button, filled, then confirmed or dismissed; its pointer is
 * fetched after opening and not used once the sheet has closed. Some tests save straight into the
 * store instead and rely on the page's rows following it. Each test builds its own rig, so entries
 * do not carry over from one to the next.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>

#include "ListPageRig.h"
#include "Quillet/Hub/DictionaryPage.h"
#include "Quillet/Primitives/AppButton.h"
#include "Quillet/Primitives/Switch.h"
#include "Quillet/Primitives/Text.h"

namespace {

using Rig = ListPageRig<DictionaryPage>;

// What the form shows under its word field after Return.
std::optional<QString> errorOf(WordForm* form) { return form->wordField()->error(); }

void type(AppField* field, const QString& text) { typeInto(field->lineEdit(), text); }

TEST(DictionaryPage, AnEmptyDictionaryShowsTheHeaderAndTheEmptyState) {
    Rig rig;
    EXPECT_EQ(rig.page().pageTitle()->title()->text(), "Dictionary");
    EXPECT_EQ(rig.page().addButton()->text(), "Add word");
    // In Qt a widget is visible only if its ancestors are shown too, so this also needs the rig's
    // window to be on show.
    EXPECT_TRUE(rig.page().emptyState()->isVisible());
    EXPECT_EQ(rig.page().emptyState()->title()->text(), "No words yet");
    EXPECT_TRUE(rig.page().rows().isEmpty());
}

TEST(DictionaryPage, CtrlNOpensANewWordFormThatEscapeClosesWithoutStoring) {
    Rig rig;
    rig.pressCtrlN();
    auto* form = rig.form<WordForm>();
    ASSERT_NE(form, nullptr);
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(form->titleText()->text(), "Add a word");
    EXPECT_FALSE(form->fixSwitch()->isChecked());
    EXPECT_EQ(form->wordField()->lineEdit()->placeholderText(), "Word or name");
    EXPECT_EQ(form->wordField()->text(), "");
    EXPECT_FALSE(form->replacementField()->isVisible());
    EXPECT_EQ(form->confirmButton()->text(), "Add");
    EXPECT_EQ(form->width(), 400);

    // Typed before Escape so that the empty store below means something: an untouched form has no
    // word to store anyway.
    type(form->wordField(), "Ferrandel");
    QTest::keyClick(form->wordField()->lineEdit(), Qt::Key_Escape);
    EXPECT_TRUE(rig.sheetClosed());
    EXPECT_TRUE(rig.store().words().empty());
}

TEST(DictionaryPage, AWordAddedWithReturnIsStoredTrimmedAndShownAgainAfterARestart) {
    Rig rig;
    rig.pressCtrlN();
    auto* form = rig.form<WordForm>();
    ASSERT_NE(form, nullptr);
    // The leading space must be gone in the store and in the row title: 10 characters typed, 9
    // kept.
    type(form->wordField(), " Ferrandel");
    QTest::keyClick(form->wordField()->lineEdit(), Qt::Key_Return);
    EXPECT_TRUE(rig.sheetClosed());
    // An ASSERT, since the next lines index the list and must not run on an empty one.
    ASSERT_EQ(rig.store().words().size(), 1u);
    EXPECT_EQ(rig.store().words()[0].word, "Ferrandel");
    EXPECT_EQ(rig.store().words()[0].replacement, std::nullopt);
    EXPECT_EQ(rig.rowTitles(), QStringList{"Ferrandel"});
    EXPECT_FALSE(rig.page().emptyState()->isVisible());
    EXPECT_EQ(rig.page().rows()[0]->content().detail, std::nullopt);

    rig.restart();
    EXPECT_EQ(rig.rowTitles(), QStringList{"Ferrandel"});
}

TEST(DictionaryPage, RefusesWhatItMustWithItsReasonAndKeepsTheSheetOpen) {
    const QString e60 = QString("e\u0301").repeated(60);  // 60 characters, 120 code points
    // The cases run in order against one store, and a stored word stays for the later ones, so a
    // new case needs a word not stored before it. "teh" can appear twice because both of its cases
    // are refused. The limit counts visible characters: a thumb with its skin tone is 2 code
    // points and 4 UTF-16 units, so 60 of them have a QString size of 240 and still fit.
    struct Case {
        const char* what;
        QString word;
        bool fixing;
        QString replacement;
        bool switchBackOff;
        std::optional<QString> error;  // none: stored
    } cases[] = {
        {"only spaces", "   ", false, "", false, "Type a word first."},
        {"61 characters", QString(61, 'w'), false, "", false, "Keep it to 60 characters."},
        {"a fix of only spaces", "teh", true, "  ", false, "Say what it should be."},
        {"a long text left in the hidden field", "teh", true, QString(61, 'r'), true, "Keep it to 60 characters."},
        {"the same word in other letter case", "ferrandel", false, "", false, "That's already in your dictionary."},
        // The store counts as the form does: characters as the eye sees them, not code points.
        {"60 characters of two code points each", e60, false, "", false, std::nullopt},
        {"60 thumbs with a skin tone", QString("\U0001F44D\U0001F3FD").repeated(60), false, "", false, std::nullopt},
        {"61 of them", QString("\U0001F44D\U0001F3FD").repeated(61), false, "", false, "Keep it to 60 characters."},
        {"60 characters", QString(60, 'w'), false, "", false, std::nullopt},
    };
    Rig rig;
    // Gives the case "ferrandel" something to collide with; the two differ only in their first
    // letter's case.
    rig.store().save(DictEntry{"first", "Ferrandel", std::nullopt});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Plain auto makes a copy here. With a reference, the comparisons after Return could end
        // up holding the list against itself.
        const auto before = rig.store().words();
        rig.pressCtrlN();
        auto* form = rig.form<WordForm>();
        ASSERT_NE(form, nullptr);
        type(form->wordField(), c.word);
        if (c.fixing) {
            QTest::mouseClick(form->fixSwitch(), Qt::LeftButton);
            ASSERT_TRUE(form->replacementField()->isVisible());
            EXPECT_EQ(form->wordField()->lineEdit()->placeholderText(), "What gets written (the mistake)");
            type(form->replacementField(), c.replacement);
        }
        // Turning the switch off hides the replacement field but leaves its text in place. The 61
        // characters are therefore still checked, and the reason appears under the word field, the
        // one errorOf reads.
        if (c.switchBackOff) {
            QTest::mouseClick(form->fixSwitch(), Qt::LeftButton);
            EXPECT_FALSE(form->replacementField()->isVisible());
        }
        QTest::keyClick(form->wordField()->lineEdit(), Qt::Key_Return);
        // A stored case ends here: the sheet has closed, so the checks below must not touch the
        // form.
        if (!c.error) {
            EXPECT_TRUE(rig.sheetClosed());
            EXPECT_EQ(rig.store().words().size(), before.size() + 1);
            continue;
        }
        EXPECT_EQ(errorOf(form), c.error);
        EXPECT_EQ(rig.store().words(), before);
        EXPECT_EQ(rig.form<WordForm>(), form);  // still open, as typed
        EXPECT_TRUE(form->isVisible());
        // Compared with the word as typed, not trimmed: the three spaces of the first case must
        // still be there.
        EXPECT_EQ(form->wordField()->text(), c.word);
        EXPECT_EQ(form->titleText()->text(), "Add a word");
        EXPECT_EQ(form->confirmButton()->text(), "Add");
        // Leaves no sheet open, so that the next round's Ctrl+N starts with a fresh form.
        QTest::mouseClick(form->cancelButton(), Qt::LeftButton);
        ASSERT_TRUE(rig.sheetClosed());
    }
}

// A megabyte pasted by mistake into a form's field is refused whole with the form's own sentence, and the
// field keeps what it had; a long paste that is no flood goes in, to be refused by the form's check.
TEST(DictionaryPage, AFloodPastedIntoAFieldIsRefusedWholeWithItsReason) {
    Rig rig;
    rig.pressCtrlN();
    auto* form = rig.form<WordForm>();
    ASSERT_NE(form, nullptr);
    // The replacement field is hidden until the switch is on, and the loop needs both fields.
    QTest::mouseClick(form->fixSwitch(), Qt::LeftButton);
    for (AppField* field : {form->wordField(), form->replacementField()}) {
        SCOPED_TRACE(field->lineEdit()->placeholderText().toStdString());
        type(field, "teh");
        // 1 << 20 is 1,048,576 characters, refused by the field itself at the paste, before Return
        // is pressed.
        QApplication::clipboard()->setText(QString(1 << 20, u'w'));
        field->lineEdit()->setFocus();
        QTest::keyClick(field->lineEdit(), Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(field->text(), "teh");
        EXPECT_EQ(field->refusal(), QString("Keep it to 60 characters."));
        // Over the form's limit of 60 but accepted by the field: "teh" and 100 more make 103
        // characters. The accepted paste also clears the refusal left by the one before.
        QApplication::clipboard()->setText(QString(100, u'w'));
        QTest::keyClick(field->lineEdit(), Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(field->text(), "teh" + QString(100, u'w'));
        EXPECT_EQ(field->refusal(), std::nullopt);
    }
    // Both fields now hold 103 characters. This refusal comes from the form's check and shows as
    // the field's error, which is separate from its refusal().
    QTest::keyClick(form->wordField()->lineEdit(), Qt::Key_Return);
    EXPECT_EQ(errorOf(form), QString("Keep it to 60 characters."));
    EXPECT_TRUE(rig.store().words().empty());
}

TEST(DictionaryPage, AFixReadsAsTheWordAndItsReplacementAndCanBeEditedBackIntoAWord) {
    Rig rig;
    rig.store().save(DictEntry{"fix", "orrie", "Orrin"});
    ASSERT_EQ(rig.rowTitles(), QStringList{"orrie  \u2192  Orrin"});
    EXPECT_EQ(rig.page().rows()[0]->content().detail, "Replaces what was heard");
    ASSERT_NE(rig.rowButton(0, "Delete orrie"), nullptr);

    AppButton* edit = rig.rowButton(0, "Edit orrie");
    ASSERT_NE(edit, nullptr);
    QTest::mouseClick(edit, Qt::LeftButton);
    auto* form = rig.form<WordForm>();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->titleText()->text(), "Edit word");
    EXPECT_EQ(form->confirmButton()->text(), "Save");
    EXPECT_TRUE(form->fixSwitch()->isChecked());
    EXPECT_TRUE(form->replacementField()->isVisible());
    EXPECT_EQ(form->replacementField()->text(), "Orrin");

    // "Orrin" is still in the field when it is hidden, yet saving with the switch off must store
    // no replacement.
    QTest::mouseClick(form->fixSwitch(), Qt::LeftButton);
    QTest::mouseClick(form->confirmButton(), Qt::LeftButton);
    EXPECT_TRUE(rig.sheetClosed());
    ASSERT_EQ(rig.store().words().size(), 1u);
    // The id is still "fix", so the edit changed the entry in place instead of adding a second.
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(rig.store().words()[0], (DictEntry{"fix", "orrie", std::nullopt}));
    EXPECT_EQ(rig.rowTitles(), QStringList{"orrie"});
    EXPECT_EQ(rig.page().rows()[0]->content().detail, std::nullopt);
}

TEST(DictionaryPage, ADeleteButtonRemovesTheEntryAtOnce) {
    Rig rig;
    rig.store().save(DictEntry{"a", "Amsel", std::nullopt});
    rig.store().save(DictEntry{"b", "Birke", std::nullopt});
    AppButton* remove = rig.rowButton(0, "Delete Amsel");
    ASSERT_NE(remove, nullptr);
    QTest::mouseClick(remove, Qt::LeftButton);
    // No sheet means that no confirmation was asked for.
    EXPECT_EQ(rig.page().sheet(), nullptr);
    EXPECT_EQ(rig.rowTitles(), QStringList{"Birke"});
    rig.restart();
    EXPECT_EQ(rig.rowTitles(), QStringList{"Birke"});
}

// A fix row reads in its word's direction: a Hebrew or Arabic word stands at the right with its arrow
// pointing left to the fix, an English one at the left pointing right, and a right-to-left fix keeps its own
// order inside (so a word of digits still reads first). ($QUILLET_RENDER_DIR keeps the picture.)
TEST(DictionaryPage, AFixRowReadsInItsWordsDirection) {
    const QString right = QStringLiteral("  \u2192  "), left = QStringLiteral("  \u2190  ");
    // Wraps a text in Unicode's first-strong isolate and its closing mark: the text is ordered by
    // its own first strong letter and does not affect what stands around it.
    const auto isolate = [](const char* s) { return QChar(0x2068) + QString::fromUtf8(s) + QChar(0x2069); };
    const char *shalom = "\u05E9\u05DC\u05D5\u05DD", *marhaba = "\u0645\u0631\u062D\u0628\u0627";
    // The word alone decides the arrow and the side; the fix is isolated only if it is
    // right-to-left. "2024" has no strong letter, so a bare Hebrew fix would set the direction of
    // the whole title; direction detection skips an isolated one, and the row stays left-to-right.
    struct Case {
        const char* word;
        std::optional<const char*> fix;
        QString title;
        bool atTheRight;
    } cases[] = {
        {shalom, "Shalom", shalom + left + "Shalom", true},
        {marhaba, "\u0623\u0647\u0644\u0627", marhaba + left + isolate("\u0623\u0647\u0644\u0627"), true},
        {"orrie", "Orrin", "orrie" + right + "Orrin", false},
        {"shalom", shalom, "shalom" + right + isolate(shalom), false},
        {"2024", shalom, "2024" + right + isolate(shalom), false},
        {"\u05D9\u05E8\u05D5\u05E9\u05DC\u05D9\u05DD", std::nullopt, QString::fromUtf8("\u05D9\u05E8\u05D5\u05E9\u05DC\u05D9\u05DD"), true},
    };
    Rig rig;
    int id = 0;
    for (const Case& c : cases) {
        DictEntry entry{std::to_string(++id), c.word,
                        c.fix ? std::optional<std::string>(*c.fix) : std::nullopt};
        EXPECT_EQ(DictionaryPage::rowTitle(entry), c.title) << c.word;
        rig.store().save(entry);
    }
    // Lets queued layout and paint events run before the titles are measured as pictures.
    QCoreApplication::processEvents();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        Text* title = nullptr;
        ListRow* owner = nullptr;
        // Finds the row by its title, so the test does not depend on the order of the rows, and
        // keeps the row itself for the button check.
        for (ListRow* row : rig.page().rows())
            for (Text* t : row->findChildren<Text*>())
                if (t->text() == c.title) title = t, owner = row;
        ASSERT_NE(title, nullptr);
        // The buttons' names hold the word in its own direction too.
        const QString word = QString(c.word).isRightToLeft() ? isolate(c.word) : QString::fromUtf8(c.word);
        QStringList names;
        for (IconButton* button : owner->findChildren<IconButton*>()) names << button->accessibleName();
        EXPECT_EQ(names, QStringList({"Edit " + word, "Delete " + word}));
        const QImage picture = title->grab().toImage();
        // Scans columns from the left for the first dark, non-transparent pixel. The break leaves
        // only the inner loop; the outer one ends because first is no longer negative. -1 means
        // that nothing was painted.
        int first = -1;
        for (int x = 0; x < picture.width() && first < 0; ++x)
            for (int y = 0; y < picture.height(); ++y)
                if (qAlpha(picture.pixel(x, y)) > 0 && qGray(picture.pixel(x, y)) < 160) {
                    first = x;
                    break;
                }
        ASSERT_GE(first, 0);
        // Ink starting past the middle counts as standing at the right: in a picture 400 wide,
        // from x 201 on. This works only while a right-to-left title is shorter than half the
        // width, so keep such cases short.
        EXPECT_EQ(first > picture.width() / 2, c.atTheRight) << "ink from x " << first << " of " << picture.width();
    }
    if (const QString dir = qEnvironmentVariable("QUILLET_RENDER_DIR"); !dir.isEmpty())
        rig.page().window()->grab().save(dir + "/dictionary-right-to-left.png");
}

}  // namespace
