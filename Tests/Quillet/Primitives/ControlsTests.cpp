/*
 * Drives the interactive controls with clicks, keys, the clipboard, input method events and
 * accessibility actions, then checks the signals, state and pixels that result. Controls that are
 * only measured or clicked can stay unshown, while tests that move the focus show a window first.
 * Pixel checks put the control on a Backdrop and compare fixed points of the picture with theme
 * colours. Each signal spy is created before the input it counts and after any setup that must not
 * count.
 */
#include <gtest/gtest.h>

#include <functional>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "KitTestSupport.h"
#include "Quillet/Primitives/AppButton.h"
#include "Quillet/Primitives/AppField.h"
#include "Quillet/Primitives/Focus.h"
#include "Quillet/Primitives/KitButton.h"
#include "Quillet/Primitives/SelectCard.h"
#include "Quillet/Primitives/Switch.h"
#include "Quillet/Primitives/UnderlineTabs.h"

using namespace KitTest;
using Variant = AppButtonStyle::Variant;

namespace {

TEST(AppButton, SizesFollowTheLabelAndTheSize) {
    struct Case {
        bool small;
        int height, padding, pixelSize;
    } cases[] = {{false, 30, 12, 13}, {true, 24, 8, 11}};
    for (const auto& c : cases) {
        AppButton button("Add word", {.variant = Variant::primary, .small = c.small});
        EXPECT_EQ(button.sizeHint().height(), c.height);
        EXPECT_EQ(button.font().pixelSize(), c.pixelSize);
        // Rounded up so that the last fraction of a pixel of the label still has room. A label
        // 55.3 wide counts as 56, and with a padding of 12 on each side the button is 80 wide.
        const int label = static_cast<int>(std::ceil(QFontMetricsF(button.font()).horizontalAdvance("Add word")));
        EXPECT_EQ(button.sizeHint().width(), label + 2 * c.padding);
    }
}

// Primary and danger have one colour from edge to fill, secondary has an outline around a bg fill,
// and ghost has neither, so both of its samples are the bg.
TEST(AppButton, FillsAndOutlinesByVariant) {
    // Sampled at the middle of the top edge (the outline, if any) and just inside the left edge (the fill).
    struct Case {
        Variant variant;
        QRgb edge, fill;
    } cases[] = {
        {Variant::primary, rgb(Theme::accent), rgb(Theme::accent)},
        {Variant::secondary, rgb(Theme::border), rgb(Theme::bg)},
        {Variant::ghost, rgb(Theme::bg), rgb(Theme::bg)},
        {Variant::danger, rgb(Theme::danger), rgb(Theme::danger)},
    };
    for (const auto& c : cases) {
        auto* button = new AppButton("Cancel", c.variant);
        Backdrop page(button);
        const QImage image = picture(page);
        EXPECT_COLOR(image.pixel(button->width() / 2, 0), c.edge);
        EXPECT_COLOR(image.pixel(4, button->height() / 2), c.fill);
    }
}

TEST(AppButton, DisabledFadesAndIgnoresClicksPressedDims) {
    auto* button = new AppButton("Disabled", Variant::primary);
    Backdrop page(button);
    QSignalSpy clicks(button, &QAbstractButton::clicked);
    const QPoint inside(4, button->height() / 2);

    button->setEnabled(false);
    // In red, with a bg of 251 and an accent near 59, 0.4 × 59 + 0.6 × 251 gives this 174. While
    // the button is held, 0.75 × 59 + 0.25 × 251 gives the 107 below.
    EXPECT_COLOR(picture(page).pixel(inside), qRgb(174, 174, 239));  // accent at 40 % over bg
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(clicks.count(), 0);

    button->setEnabled(true);
    QTest::mousePress(button, Qt::LeftButton);
    EXPECT_COLOR(picture(page).pixel(inside), qRgb(107, 107, 228));  // 75 % while held
    // The release completes the click that the press began. The count of 1 also shows that the
    // click on the disabled button was dropped and not saved up.
    QTest::mouseRelease(button, Qt::LeftButton);
    EXPECT_COLOR(picture(page).pixel(inside), rgb(Theme::accent));
    EXPECT_EQ(clicks.count(), 1);
}

TEST(AppButton, SpaceAndReturnClickTheFocusedButton) {
    AppButton button("Save");
    button.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
    button.setFocus(Qt::TabFocusReason);
    QSignalSpy clicks(&button, &QAbstractButton::clicked);
    QTest::keyClick(&button, Qt::Key_Space);
    QTest::keyClick(&button, Qt::Key_Return);
    // The count is waited for, so a key whose click comes only after a short press animation
    // passes too.
    EXPECT_TRUE(QTest::qWaitFor([&] { return clicks.count() == 2; }, 1000));
    // The policy may hold other flags as well, so only the Tab part is compared.
    EXPECT_EQ(button.focusPolicy() & Qt::TabFocus, Qt::TabFocus);
}

TEST(IconButton, ItsLabelIsTheAccessibleNameAndTooltipNeverText) {
    IconButton button("trash", "Delete <b>Tom</b> & Jerry");
    EXPECT_TRUE(button.text().isEmpty());
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&button);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(QAccessible::Name), "Delete <b>Tom</b> & Jerry");
    EXPECT_EQ(a->role(), QAccessible::Button);
    // Qt renders a tooltip that looks like markup as rich text, so the label has to be escaped
    // there. The accessible description needs the raw label, since a screen reader would speak the
    // escapes.
    EXPECT_TRUE(button.toolTip().contains("&lt;b&gt;Tom&lt;/b&gt; &amp; Jerry"));  // shown as typed, not bold
    EXPECT_EQ(a->text(QAccessible::Description), "Delete <b>Tom</b> & Jerry") << "read as typed, not as markup";
    EXPECT_EQ(button.sizeHint(), QSize(13 + 16, 24));
}

// Whether there is an error decides the look, not what it says: an empty string still turns the
// outline and takes the room of the line, and only std::nullopt means no error.
TEST(AppField, TheErrorTurnsTheOutlineAndAddsALineEvenWhenEmpty) {
    struct Case {
        std::optional<QString> error;
        QRgb outline;
        bool line;
    } cases[] = {{std::nullopt, rgb(Theme::borderInput), false},
                 {QString(), rgb(Theme::danger), true},
                 {QString("Type a word first."), rgb(Theme::danger), true}};
    AppField plain("Word");
    const int plainHeight = plain.sizeHint().height();
    EXPECT_EQ(plainHeight, 30);
    for (const auto& c : cases) {
        auto* field = new AppField("Word");
        field->setError(c.error);
        Backdrop page(field);
        // The page is exactly as tall as the field, message line included, so the pixel at (120,
        // 0) is the middle of the outline's top edge.
        page.resize(240, field->sizeHint().height());
        field->resize(240, field->sizeHint().height());
        EXPECT_COLOR(picture(page).pixel(120, 0), c.outline);
        const int xsLine = QFontMetrics(Theme::xs()).height();
        EXPECT_EQ(field->sizeHint().height(), c.line ? 30 + 4 + xsLine : 30);
    }
}

TEST(AppField, ReportsEditsAndKeepsTheCaretOnAnEqualText) {
    AppField field("Word", "Ferr");
    QSignalSpy edits(&field, &AppField::textEdited);
    field.lineEdit()->setCursorPosition(2);
    // QLineEdit moves the caret to the end when its text is set, so an equal text must not be
    // passed on: the caret would jump from 2 to 4 while someone is typing.
    field.setText("Ferr");  // the same: nothing moves
    EXPECT_EQ(field.lineEdit()->cursorPosition(), 2);
    field.setText("Ferrandel");  // from the model: no edit reported
    EXPECT_EQ(edits.count(), 0);
    // Position 9 is the end of "Ferrandel", so the typed letter is appended.
    field.lineEdit()->setCursorPosition(9);
    QTest::keyClicks(field.lineEdit(), "s");
    ASSERT_EQ(edits.count(), 1);
    EXPECT_EQ(edits[0][0].toString(), "Ferrandels");
    EXPECT_EQ(field.lineEdit()->placeholderText(), "Word");
}

// With a maximum, what would make the text longer comes in whole or not at all, however it comes: the text
// stays as it was, the field says why until the next edit, and nothing of the refused text is kept (not
// even for undo). Characters are counted as the eye sees them.
TEST(AppField, AMaximumRefusesWhatWouldNotFitWholeAndSaysSo) {
    // The thumb and its skin tone are two code points, each a surrogate pair. Five of these are 10
    // code points and 20 UTF-16 units, so a maximum of 5 lets them in only if it counts visible
    // characters.
    const QString thumb = QString::fromUtf8("\U0001F44D\U0001F3FD");  // one character, four UTF-16 units
    struct Case {
        const char* name;
        QString before;
        bool selectAll;
        std::function<void(QLineEdit*)> edit;
        QString after;  // the before text: refused
    };
    // Each of these helpers returns the edit to run later. The text is captured by value because
    // the argument is gone by the time the case runs.
    const auto paste = [](const QString& text) {
        return [text](QLineEdit* edit) {
            QApplication::clipboard()->setText(text);
            QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
        };
    };
    const auto menuPaste = [](const QString& text) {
        return [text](QLineEdit* edit) {
            QApplication::clipboard()->setText(text);
            QContextMenuEvent open(QContextMenuEvent::Mouse, QPoint(4, 4), edit->mapToGlobal(QPoint(4, 4)));
            // The call returns with the menu still open. The menu is a window of its own and not a
            // child of the field, so it is looked for among the top-level widgets.
            QApplication::sendEvent(edit, &open);
            QMenu* menu = nullptr;
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* m = qobject_cast<QMenu*>(w); m && m->isVisible()) menu = m;
            ASSERT_NE(menu, nullptr);
            QAction* action = nullptr;
            // The action's text can carry its shortcut after the name, so only the beginning is
            // compared; the ampersand marks the mnemonic.
            for (QAction* a : menu->actions())
                if (a->text().startsWith("&Paste")) action = a;
            ASSERT_NE(action, nullptr);
            action->trigger();
            // Closed so that the search in a later case can't find this menu.
            menu->close();
        };
    };
    // An input method delivers its text in one event without any key press, so a maximum enforced
    // on keys alone would miss it.
    const auto commit = [](const QString& text) {
        return [text](QLineEdit* edit) {
            QInputMethodEvent event;
            event.setCommitString(text);
            QApplication::sendEvent(edit, &event);
        };
    };
    const auto typed = [](const char* keys) { return [keys](QLineEdit* edit) { QTest::keyClicks(edit, keys); }; };
    // The maximum is 5 throughout. "ab" with "cde" makes 5 and goes in, while "ab" with "cdef"
    // makes 6 and is refused whole. Selected text is counted out first: with all of "abcde"
    // selected nothing remains, and "vwxyz" fits. "abcd efgh" is there because its first five
    // characters end in a space, so a cut could be mistaken for a text that fits.
    const Case cases[] = {
        {"a paste that fits", "ab", false, paste("cde"), "abcde"},
        {"a paste one too long", "ab", false, paste("cdef"), "ab"},
        {"a megabyte", "", false, paste(QString(1 << 20, u'k')), ""},
        {"a paste whose end would be cut at a space", "", false, paste("abcd efgh"), ""},
        {"a paste in place of a selection", "abcde", true, paste("vwxyz"), "vwxyz"},
        {"five characters of emoji", "", false, paste(thumb.repeated(5)), thumb.repeated(5)},
        {"six of them", "", false, paste(thumb.repeated(6)), ""},
        {"a key at the maximum", "abcde", false, typed("f"), "abcde"},
        {"the context menu's Paste", "ab", false, menuPaste("cdef"), "ab"},
        {"the context menu's Paste that fits", "ab", false, menuPaste("cd"), "abcd"},
        {"an input method's text", "abcd", false, commit("ef"), "abcd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppField field("Code", c.before);
        field.setMaxCharacters(5, "Keep it to 5 characters.");
        field.show();
        QLineEdit* edit = field.lineEdit();
        edit->setFocus();
        // The caret goes to the end so that new text follows what is there; a selection, where the
        // case asks for one, is made after that because moving the caret would clear it.
        edit->end(false);
        if (c.selectAll) edit->selectAll();
        QSignalSpy edits(&field, &AppField::textEdited);
        c.edit(edit);
        EXPECT_EQ(field.text(), c.after);
        // The table marks a refusal by an unchanged text, so a case whose edit is accepted must
        // end with a text other than the one it began with.
        const bool refused = c.after == c.before;
        EXPECT_EQ(field.refusal(), refused ? std::optional<QString>("Keep it to 5 characters.") : std::nullopt);
        // Each accepted case is a single paste, so it reports one edit; a refused one reports
        // none, and the model behind the field never hears of it.
        EXPECT_EQ(edits.count(), refused ? 0 : 1);
        EXPECT_EQ(field.error(), std::nullopt) << "the caller's error is its own";
        if (!refused) continue;
        EXPECT_FALSE(edit->isUndoAvailable()) << "nothing of it went in";
        // The reason is also set on the line edit, the widget that has the focus, where a screen
        // reader can find it.
        EXPECT_EQ(edit->accessibleDescription(), "Keep it to 5 characters.");
        // The next edit that goes in clears it.
        edit->selectAll();
        // With everything selected the key replaces the whole text, so the result is "x" whatever
        // the case began with, and it is well within the maximum.
        QTest::keyClick(edit, Qt::Key_X);
        EXPECT_EQ(field.text(), "x");
        EXPECT_EQ(field.refusal(), std::nullopt);
    }
}

// The card reports clicks but leaves the choice to its owner, who calls setSelected. A click on an
// unselected card therefore leaves it unselected, and the toggle action on a selected one emits
// clicked without clearing it.
TEST(SelectCard, GrowsForItsDetailAndNeverSelectsItself) {
    SelectCard card("Casual", QString("Capitals kept, lighter punctuation. ").repeated(4), false);
    EXPECT_GT(card.heightForWidth(200), card.heightForWidth(600));
    QSignalSpy clicks(&card, &QAbstractButton::clicked);
    // No layout sizes this card, so it is given the height its wrapped text needs at 300 before it
    // is clicked.
    card.resize(300, card.heightForWidth(300));
    QTest::mouseClick(&card, Qt::LeftButton, {}, QPoint(5, 5));  // a corner is inside the hit area too
    EXPECT_EQ(clicks.count(), 1);
    EXPECT_FALSE(card.selected());
    // A choice of a set to assistive technologies, checked while selected; their toggle is a click.
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&card);
    EXPECT_EQ(a->role(), QAccessible::RadioButton);
    EXPECT_EQ(a->text(QAccessible::Name), "Casual");
    EXPECT_FALSE(a->state().checked);
    card.setSelected(true);
    EXPECT_TRUE(a->state().checked);
    a->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_EQ(clicks.count(), 2);
    EXPECT_TRUE(card.selected()) << "a chosen choice stays chosen";
}

TEST(SelectCard, OnlyTheSelectedCardHasTheAccentOutline) {
    for (bool selected : {false, true}) {
        auto* card = new SelectCard("Formal", "Full capitals and punctuation.", selected);
        Backdrop page(card);
        const QImage image = picture(page);
        const int mid = card->width() / 2;
        EXPECT_COLOR(image.pixel(mid, 0), selected ? rgb(Theme::accent) : rgb(Theme::border));
        // The second row of pixels tells the outlines apart: the accent one covers rows 0 and 1,
        // the plain border row 0 only, with the fill already showing below it.
        EXPECT_COLOR(image.pixel(mid, 1), selected ? rgb(Theme::accent) : rgb(Theme::bg));
    }
}

// A card reached with the keyboard shows a ring that never reads as chosen: no accent on a focused card
// that is not selected (two cards looked chosen), while the selected one keeps its accent outline; in both
// appearances, and the ring is there to see.
TEST(SelectCard, TheFocusRingIsNeverTheSelectedLook) {
    for (bool dark : {false, true}) {
        for (bool selected : {false, true}) {
            auto* card = new SelectCard("Private", "Everything happens on this computer.", selected);
            Backdrop page(card);
            Theme::setWindowAppearance(&page, dark);
            page.show();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
            page.setAttribute(Qt::WA_KeyboardFocusChange);  // as after Tab
            card->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(card->hasFocus());
            const QImage image = picture(page);
            const int mid = card->width() / 2;
            // This is checked both ways over the whole picture: the accent must be found when the
            // card is selected and must be absent when it is not, though the card has the focus in
            // both cases.
            EXPECT_EQ(contains(image, rgb(Theme::accent, dark), 40), selected) << "dark " << dark << ", selected " << selected;
            bool ring = false;
            // The scan begins below the two rows a selected card's outline takes, so the outline
            // itself can't pass for the ring.
            for (int y = 2; y < 7; ++y) ring = ring || near(image.pixel(mid, y), rgb(Theme::text, dark), 40);
            EXPECT_TRUE(ring) << "no focus ring; dark " << dark << ", selected " << selected;
        }
    }
}

// A title too long for a narrow card (the appearances at a scale factor of 2) wraps onto a second line, the
// card growing for it, rather than being cut to "Match s…".
TEST(SelectCard, ATitleTooLongForTheCardWrapsWhole) {
    SelectCard card("Match system", "Follows.", false);
    EXPECT_GT(card.heightForWidth(100), card.heightForWidth(400));
    SelectCard shortTitle("Dark", "Follows.", false);
    // Both cards have the same detail, so equal heights here show that the long title alone made
    // the first card grow at a width of 100.
    EXPECT_EQ(shortTitle.heightForWidth(100), card.heightForWidth(400));
}

// The cards of one row are one Tab stop, the chosen one (the first while none is); the arrow keys move the
// focus among them, round at the ends, choosing nothing until Space.
TEST(SelectCard, TheCardsOfOneRowAreOneTabStopWithTheArrowsWithin) {
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* before = new AppButton("Before", Variant::secondary);
    column->addWidget(before);
    auto* group = new QWidget;
    auto* row = new QHBoxLayout(group);
    QList<SelectCard*> cards;
    for (const char* title : {"Light", "Dark", "Match system"}) {
        cards << new SelectCard(title, "A detail.", false);
        row->addWidget(cards.last());
    }
    column->addWidget(group);
    auto* after = new AppButton("After", Variant::secondary);
    column->addWidget(after);
    window.resize(600, 300);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // While no card is chosen the first one stands for the row. Choosing the third puts it in that
    // place, and the other two leave the Tab order though the arrows still reach them.
    EXPECT_EQ(Kit::tabStops(&window), (std::vector<QWidget*>{before, cards[0], after}));
    cards[2]->setSelected(true);
    EXPECT_EQ(Kit::tabStops(&window), (std::vector<QWidget*>{before, cards[2], after}));

    QSignalSpy chosen(cards[0], &QAbstractButton::clicked);
    cards[2]->setFocus(Qt::TabFocusReason);
    const auto press = [](Qt::Key key) {
        // The key goes to whichever widget has the focus now, so each press continues from where
        // the last one ended.
        QTest::keyClick(QApplication::focusWidget(), key);
        return QApplication::focusWidget();
    };
    EXPECT_EQ(press(Qt::Key_Right), cards[0]);  // round from the last
    EXPECT_EQ(press(Qt::Key_Right), cards[1]);
    EXPECT_EQ(press(Qt::Key_Left), cards[0]);
    // Up steps back like Left and Down steps on like Right, so from the first card Up goes round
    // to the third and Down returns.
    EXPECT_EQ(press(Qt::Key_Up), cards[2]);
    EXPECT_EQ(press(Qt::Key_Down), cards[0]);
    EXPECT_TRUE(cards[2]->selected());
    // The focus has landed on the first card three times by now without a click; the Space below
    // is what chooses it.
    EXPECT_EQ(chosen.count(), 0);
    press(Qt::Key_Space);
    EXPECT_EQ(chosen.count(), 1);
    // A card not shown or disabled is passed over.
    cards[1]->setEnabled(false);
    // The focus is on the first card and the second is disabled, so one step to the right lands on
    // the third.
    EXPECT_EQ(press(Qt::Key_Right), cards[2]);
}

// Unlike a select card, the tab row moves its own selection when a tab is clicked. It emits
// selectionChanged even for the tab already selected, so a receiver must expect the same value
// again.
TEST(UnderlineTabs, ClicksSelectAndWriteEvenTheSelectedTab) {
    UnderlineTabs tabs({"Personal", "Work", "Email", "Other"}, "Work");
    tabs.resize(400, tabs.sizeHint().height());
    QSignalSpy written(&tabs, &UnderlineTabs::selectionChanged);
    // A tab's object name is its label, which is how it is found here.
    QTest::mouseClick(tabs.findChild<KitButton*>("Work"), Qt::LeftButton);
    QTest::mouseClick(tabs.findChild<KitButton*>("Email"), Qt::LeftButton);
    ASSERT_EQ(written.count(), 2);
    EXPECT_EQ(written[0][0].toString(), "Work");
    EXPECT_EQ(written[1][0].toString(), "Email");
    EXPECT_EQ(tabs.selection(), "Email");
    // Page tabs in a page tab list to assistive technologies, the selected one selected; their press is a
    // click.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&tabs)->role(), QAccessible::PageTabList);
    QAccessibleInterface* email = QAccessible::queryAccessibleInterface(tabs.findChild<KitButton*>("Email"));
    QAccessibleInterface* work = QAccessible::queryAccessibleInterface(tabs.findChild<KitButton*>("Work"));
    EXPECT_EQ(email->role(), QAccessible::PageTab);
    EXPECT_EQ(email->text(QAccessible::Name), "Email");
    EXPECT_TRUE(email->state().selected);
    EXPECT_FALSE(work->state().selected);
    work->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_EQ(written.count(), 3);
    EXPECT_EQ(written[2][0].toString(), "Work");
    EXPECT_TRUE(work->state().selected);
    EXPECT_FALSE(email->state().selected);
}

TEST(UnderlineTabs, ASelectionThatIsNoTabShowsNoUnderline) {
    for (const char* selection : {"Work", "Nope"}) {
        auto* tabs = new UnderlineTabs({"Personal", "Work", "Email", "Other"}, selection);
        Backdrop page(tabs);
        page.resize(400, tabs->height());
        tabs->resize(400, tabs->height());
        const QImage image = picture(page);
        // The whole picture is searched, so a selection that matches no tab may not leave the
        // accent on any of them.
        EXPECT_EQ(contains(image, rgb(Theme::accent)), QString(selection) == "Work") << selection;
        // The base line runs across the bottom, over the underline's lower point.
        EXPECT_COLOR(image.pixel(390, tabs->height() - 1), rgb(Theme::border));
        const QWidget* work = tabs->findChild<KitButton*>("Work");
        EXPECT_COLOR(image.pixel(work->x() + work->width() / 2, tabs->height() - 1), rgb(Theme::border));
    }
}

TEST(Switch, FlipsOnClickAndSpace) {
    Switch toggle("Launch at login", true);
    toggle.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&toggle));
    // The toggled signal comes only when the state changes. The switch starts on, the click turns
    // it off and Space turns it on again, which makes two.
    QSignalSpy flips(&toggle, &QAbstractButton::toggled);
    QTest::mouseClick(&toggle, Qt::LeftButton);
    EXPECT_FALSE(toggle.isChecked());
    toggle.setFocus(Qt::TabFocusReason);
    QTest::keyClick(&toggle, Qt::Key_Space);
    EXPECT_TRUE(toggle.isChecked());
    EXPECT_EQ(flips.count(), 2);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&toggle)->text(QAccessible::Name), "Launch at login");
}

}  // namespace
