#include <gtest/gtest.h>

#include <QLineEdit>

#include "ListPageRig.h"
#include "Quillet/Hub/DictionaryPage.h"
#include "Quillet/Primitives/Switch.h"

namespace {

using Rig = ListPageRig<DictionaryPage>;

// What the form shows under its word field after Return.
std::optional<QString> errorOf(WordForm* form) { return form->wordField()->error(); }

void type(AppField* field, const QString& text) { typeInto(field->lineEdit(), text); }

TEST(DictionaryPage, AnEmptyDictionaryShowsTheHeaderAndTheEmptyState) {
    Rig rig;
    EXPECT_EQ(rig.page().pageTitle()->title()->text(), "Dictionary");
    EXPECT_EQ(rig.page().addButton()->text(), "Add word");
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
    type(form->wordField(), " Ferrandel");
    QTest::keyClick(form->wordField()->lineEdit(), Qt::Key_Return);
    EXPECT_TRUE(rig.sheetClosed());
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
    rig.store().save(DictEntry{"first", "Ferrandel", std::nullopt});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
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
        if (c.switchBackOff) {
            QTest::mouseClick(form->fixSwitch(), Qt::LeftButton);
            EXPECT_FALSE(form->replacementField()->isVisible());
        }
        QTest::keyClick(form->wordField()->lineEdit(), Qt::Key_Return);
        if (!c.error) {
            EXPECT_TRUE(rig.sheetClosed());
            EXPECT_EQ(rig.store().words().size(), before.size() + 1);
            continue;
        }
        EXPECT_EQ(errorOf(form), c.error);
        EXPECT_EQ(rig.store().words(), before);
        EXPECT_EQ(rig.form<WordForm>(), form);  // still open, as typed
        EXPECT_TRUE(form->isVisible());
        EXPECT_EQ(form->wordField()->text(), c.word);
        EXPECT_EQ(form->titleText()->text(), "Add a word");
        EXPECT_EQ(form->confirmButton()->text(), "Add");
        QTest::mouseClick(form->cancelButton(), Qt::LeftButton);
        ASSERT_TRUE(rig.sheetClosed());
    }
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

    QTest::mouseClick(form->fixSwitch(), Qt::LeftButton);
    QTest::mouseClick(form->confirmButton(), Qt::LeftButton);
    EXPECT_TRUE(rig.sheetClosed());
    ASSERT_EQ(rig.store().words().size(), 1u);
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
    EXPECT_EQ(rig.page().sheet(), nullptr);
    EXPECT_EQ(rig.rowTitles(), QStringList{"Birke"});
    rig.restart();
    EXPECT_EQ(rig.rowTitles(), QStringList{"Birke"});
}

}  // namespace
