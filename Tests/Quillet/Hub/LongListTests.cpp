// The Dictionary and Snippets pages over thousands of records, in a scroll area as in the main window:
// only the rows near the view are made, a change keeps every other row, Tab walks on past the made rows,
// and a snippet's editor takes from a paste only what a snippet can hold.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>

#include "Hub/HistoryFill.h"
#include "ListPageRig.h"
#include "Quillet/Hub/DictionaryPage.h"
#include "Quillet/Hub/RecordList.h"
#include "Quillet/Hub/SnippetsPage.h"
#include "Base/UnicodeText.h"

namespace {

constexpr int longList = 5000;

// Word i sorts as i does.
std::string wordAt(int i) { return "Word" + std::to_string(100000 + i); }

// A dictionary page of `count` words in a scroll area 900 × 600, as the main window holds its pages.
struct LongDictionary {
    ScratchFolder folder;
    std::unique_ptr<Store> store;
    QScrollArea area;
    DictionaryPage* page;

    explicit LongDictionary(int count) {
        { Store tables(folder / "data.sqlite"); }
        std::vector<DictEntry> words;
        for (int i = 0; i < count; ++i)
            words.push_back({"id-" + std::to_string(i), wordAt(i), i % 2 ? std::optional("Fix" + std::to_string(i)) : std::nullopt});
        HubTest::insertWords(folder / "data.sqlite", words);
        store = std::make_unique<Store>(folder / "data.sqlite");
        area.setWidgetResizable(true);
        page = new DictionaryPage(*store);
        area.setWidget(page);
        area.resize(900, 600);
        area.show();
        (void)QTest::qWaitForWindowExposed(&area);
        QApplication::processEvents();
    }

    RecordList* list() const { return page->list(); }
    QStringList titles() const {
        QStringList out;
        for (ListRow* row : page->rows()) out << row->content().title;
        return out;
    }
    AppButton* button(ListRow* row, const QString& name) const {
        for (AppButton* b : row->findChildren<AppButton*>())
            if (b->accessibleName() == name) return b;
        return nullptr;
    }
};

TEST(LongLists, OnlyTheRowsNearTheViewAreMadeAndAChangeKeepsEveryOtherRow) {
    LongDictionary d(longList);
    const QList<ListRow*> before = d.page->rows();
    ASSERT_GE(before.size(), 5);
    EXPECT_LT(d.list()->madeRows(), 100) << "rows far out of view were made";
    EXPECT_EQ(before[0]->content().title, QString::fromStdString(wordAt(0)));
    EXPECT_EQ(before[1]->content().title, QString::fromStdString(wordAt(1)) + "  \u2192  Fix1");

    // Deleting the first word from its button: its row goes at once, the others are the same widgets.
    AppButton* remove = d.button(before[0], QString::fromStdString("Delete " + wordAt(0)));
    ASSERT_NE(remove, nullptr);
    QTest::mouseClick(remove, Qt::LeftButton);
    const QList<ListRow*> after = d.page->rows();
    ASSERT_FALSE(after.isEmpty());
    EXPECT_EQ(after[0], before[1]);
    EXPECT_EQ(after[1], before[2]);
    EXPECT_EQ(after[0]->y(), before[0]->y()) << "the rows after the deleted one did not move up";
    EXPECT_EQ(d.store->words().size(), std::size_t(longList - 1));

    // An added word that sorts first comes in at the top, the others kept; an edit changes its row in place.
    d.store->save(DictEntry{"new", "Aardvark", std::nullopt});
    ASSERT_GE(d.page->rows().size(), 2);
    EXPECT_EQ(d.page->rows()[0]->content().title, "Aardvark");
    EXPECT_EQ(d.page->rows()[1], before[1]);
    d.store->save(DictEntry{"id-1", wordAt(1), std::nullopt});
    EXPECT_EQ(d.page->rows()[1], before[1]);
    EXPECT_EQ(before[1]->content().title, QString::fromStdString(wordAt(1)));
    EXPECT_LT(d.list()->madeRows(), 100);

    // The end of the list, scrolled to, has its rows made and placed as the list orders them.
    d.area.verticalScrollBar()->setValue(d.area.verticalScrollBar()->maximum());
    QApplication::processEvents();
    const QStringList end = d.titles();
    ASSERT_FALSE(end.isEmpty());
    EXPECT_EQ(end.back(), QString::fromStdString(wordAt(longList - 1)) + "  \u2192  Fix" + QString::number(longList - 1));
    EXPECT_LT(d.list()->madeRows(), 200);
}

// One record at a time, as the store tells of each change, the list stays what a page built afresh on the
// same store shows: the same records in the same places, at the same height. A change out of view leaves
// every row in view as it was, the same widgets at the same places.
TEST(LongLists, ChangedOneAtATimeTheListIsWhatAFreshPageShows) {
    LongDictionary d(longList);
    const QList<ListRow*> inView = d.page->rows();
    ASSERT_GE(inView.size(), 5);
    std::vector<QRect> places;
    for (ListRow* row : inView) places.push_back(row->geometry());
    // A layout asked about another width once (a scroll area does, for its viewport without the bar).
    const int otherWidth = d.list()->width() - 100;
    ASSERT_GE(d.list()->heightForWidth(otherWidth), d.list()->height());

    d.store->remove(DictEntry{"id-4000", "", std::nullopt});
    d.store->save(DictEntry{"far", wordAt(3000) + "a", std::nullopt});                 // added after word 3000
    d.store->save(DictEntry{"id-2000", wordAt(4500) + "b", std::string(60, 'z')});     // moved, two lines high
    d.store->save(DictEntry{"id-2500", wordAt(2500), std::nullopt});                   // edited in place
    EXPECT_EQ(d.page->rows(), inView);
    for (int i = 0; i < inView.size(); ++i) EXPECT_EQ(inView[i]->geometry(), places[std::size_t(i)]) << i;
    EXPECT_LT(d.list()->madeRows(), 100) << "rows out of view were made";

    // And one in view: its row takes the new texts, the rows after it move by what its height changed.
    d.store->save(DictEntry{"id-2", wordAt(2), "Fix2"});
    EXPECT_EQ(d.page->rows().value(2), inView[2]);
    EXPECT_EQ(inView[2]->content().title, QString::fromStdString(wordAt(2)) + "  \u2192  Fix2");

    QScrollArea area;
    area.setWidgetResizable(true);
    auto* fresh = new DictionaryPage(*d.store);
    area.setWidget(fresh);
    area.resize(d.area.size());
    area.show();
    (void)QTest::qWaitForWindowExposed(&area);
    QApplication::processEvents();
    EXPECT_TRUE(d.list()->records() == fresh->list()->records());
    EXPECT_EQ(d.list()->height(), fresh->list()->height());
    EXPECT_EQ(d.list()->heightForWidth(otherWidth), fresh->list()->heightForWidth(otherWidth));
    for (const char* id : {"id-2", "id-3", "id-2001", "id-2500", "far", "id-3999", "id-4001", "id-2000", "id-4999"}) {
        ListRow* mine = d.list()->bringIn(id);
        ListRow* theirs = fresh->list()->bringIn(id);
        ASSERT_TRUE(mine && theirs) << id;
        EXPECT_EQ(mine->geometry(), theirs->geometry()) << id;
        EXPECT_EQ(mine->content().title, theirs->content().title) << id;
    }
}

TEST(LongLists, TabWalksEachRowsButtonsInOrderMakingTheRowsOnTheWay) {
    LongDictionary d(longList);
    ListRow* first = d.page->rows().value(0);
    ASSERT_NE(first, nullptr);
    d.area.activateWindow();
    (void)QTest::qWaitForWindowActive(&d.area);
    d.button(first, QString::fromStdString("Edit " + wordAt(0)))->setFocus(Qt::TabFocusReason);
    // Well past the rows made at first: two stops a row.
    constexpr int rowsWalked = 150;
    for (int i = 0; i < 2 * rowsWalked; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    EXPECT_EQ(focus->accessibleName(), QString::fromStdString("Edit " + wordAt(rowsWalked)));
    // Scrolled into view.
    const QRect shown(focus->mapTo(d.area.viewport(), QPoint(0, 0)), focus->size());
    EXPECT_TRUE(d.area.viewport()->rect().contains(shown)) << shown.y();
    // And back.
    QTest::keyClick(focus, Qt::Key_Tab, Qt::ShiftModifier);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget()->accessibleName(), QString::fromStdString("Edit " + wordAt(rowsWalked - 1)));
}

TEST(LongLists, ARowIsAsTallAsItsTitleNeedsAndFollowsAnEdit) {
    ListPageRig<DictionaryPage> rig;
    rig.store().save(DictEntry{"a", "Amsel", std::nullopt});
    rig.store().save(DictEntry{"b", "Birke", std::optional(std::string(60, 'z'))});
    rig.window().resize(420, 700);
    QApplication::processEvents();
    const QList<ListRow*> rows = rig.page().rows();
    ASSERT_EQ(rows.size(), 2);
    const int shortHeight = rows[0]->height();
    EXPECT_GT(rows[1]->height(), shortHeight) << "a title of two lines in the height of one";
    EXPECT_GE(rows[1]->y(), rows[0]->geometry().bottom() + RecordList::rowSpacing);
    rig.store().save(DictEntry{"b", "Birke", std::nullopt});
    QApplication::processEvents();
    EXPECT_EQ(rig.page().rows()[1]->height(), shortHeight);
}

// A paste into the snippet's text takes what keeps it within 4,000 characters, cut at a character's end
// (a family emoji is one character of several code points), replacing the selection, and says so.
TEST(LongLists, ASnippetsTextTakesFromAPasteOnlyWhatASnippetCanHold) {
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    const struct {
        const char* name;
        QString before;   // in the editor, all selected when `replace`
        bool replace;
        QString pasted;
        qsizetype expectedCharacters;
        bool cut;
    } cases[] = {
        {"a megabyte into an empty box", {}, false, QString(1 << 20, 'x'), 4000, true},
        {"clusters of several code points", {}, false, family.repeated(5000), 4000, true},
        {"onto 3,990 characters", QString(3990, 'a'), false, QString(100, 'b'), 4000, true},
        {"over a selection of all", QString(3990, 'a'), true, QString(5000, 'b'), 4000, true},
        {"what fits", QString(10, 'a'), false, QString(100, 'b'), 110, false},
        {"at the limit already", QString(4000, 'a'), false, QStringLiteral("b"), 4000, true},
    };
    for (const auto& c : cases) {
        ListPageRig<SnippetsPage> rig;
        rig.page().addButton()->click();
        auto* form = rig.form<SnippetForm>();
        ASSERT_NE(form, nullptr) << c.name;
        QPlainTextEdit* editor = form->expansionEditor();
        editor->setPlainText(c.before);
        editor->moveCursor(QTextCursor::End);
        if (c.replace) editor->selectAll();
        QGuiApplication::clipboard()->setText(c.pasted);
        editor->paste();
        const std::string text = editor->toPlainText().toStdString();
        EXPECT_EQ(qsizetype(text::graphemeCount(text)), c.expectedCharacters) << c.name;
        EXPECT_EQ(form->pasteNote()->isVisibleTo(form), c.cut) << c.name;
        if (c.pasted.startsWith(family))
            EXPECT_EQ(editor->toPlainText(), family.repeated(4000)) << "a character was cut through";
        // The next keystroke takes the note away; typing is not limited (the counter tells).
        QTest::keyClicks(editor, "y");
        EXPECT_FALSE(form->pasteNote()->isVisibleTo(form)) << c.name;
        QTest::keyClick(editor, Qt::Key_Escape);
        EXPECT_TRUE(rig.sheetClosed()) << c.name;
    }
}

}  // namespace
