#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include "KitTestSupport.h"
#include "Quillet/Primitives/AppButton.h"
#include "Quillet/Primitives/AppField.h"
#include "Quillet/Primitives/EmptyState.h"
#include "Quillet/Primitives/KeyCaps.h"
#include "Quillet/Primitives/ListRow.h"
#include "Quillet/Primitives/PageTitle.h"
#include "Quillet/Primitives/SidebarItem.h"
#include "Quillet/Primitives/StatTile.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Primitives/TextArea.h"

using namespace KitTest;

namespace {

QString name(QWidget* w) { return QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name); }

TEST(SidebarItem, HighlightFollowsActiveAndHover) {
    struct Case {
        bool active, hover;
        QRgb background;
    } cases[] = {
        {true, false, rgb(Theme::selected)},
        {true, true, rgb(Theme::selected)},
        {false, true, qRgb((0xE7 + 0xFB) / 2, (0xE7 + 0xFB) / 2, (0xFB + 0xFD) / 2)},  // selected at 50 % over bg
        {false, false, rgb(Theme::bg)},
    };
    for (const auto& c : cases) {
        auto* item = new SidebarItem("house", "Home", c.active);
        Backdrop page(item);
        page.resize(200, 32);
        item->resize(200, 32);
        if (c.hover) {  // only a shown window sees the pointer
            page.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
            QTest::mouseMove(item, QPoint(150, 16));
        }
        EXPECT_EQ(item->hovered(), c.hover);
        EXPECT_COLOR(picture(page).pixel(190, 16), c.background);
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item);
        EXPECT_EQ(a->role(), QAccessible::PageTab);
        EXPECT_EQ(a->text(QAccessible::Name), "Home");
        EXPECT_EQ(a->state().selected, c.active);
    }
}

TEST(SidebarItem, ClickCallsOnceAndLeavesActiveToTheCaller) {
    SidebarItem item("gearshape", "Settings", false);
    item.resize(200, 32);
    int clicks = 0;
    QObject::connect(&item, &QAbstractButton::clicked, [&] { ++clicks; });
    QTest::mouseClick(&item, Qt::LeftButton, {}, QPoint(195, 2));
    EXPECT_EQ(clicks, 1);
    EXPECT_FALSE(item.active());
}

TEST(ListRow, AbsentPartsLeaveNoGapAndFailedTitlesAreDanger) {
    ListRow plain({.title = "Just a title"});
    plain.resize(500, plain.sizeHint().height());
    plain.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&plain));
    const auto texts = plain.findChildren<Text*>();
    int shown = 0;
    for (Text* t : texts) shown += t->isVisible();
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(texts[1]->x(), 14);  // the title starts at the padding
    ListRow failed({.title = "Couldn't transcribe.", .failed = true});
    for (Text* t : failed.findChildren<Text*>())
        if (t->text() == "Couldn't transcribe.") {
            EXPECT_EQ(t->color().light, Theme::danger.light);
        }
    EXPECT_GE(plain.height(), 44);
}

TEST(ListRow, TheTitleStopsAtThreeLines) {
    const QString sentence = "A sentence of words that fills the row. ";
    auto row = [&](int repeats) { return new ListRow({.title = sentence.repeated(repeats)}); };
    ListRow* one = row(1);
    ListRow* long1 = row(12);
    ListRow* long2 = row(40);
    EXPECT_LT(one->heightForWidth(400), long1->heightForWidth(400));
    EXPECT_EQ(long1->heightForWidth(400), long2->heightForWidth(400));
    long2->resize(400, long2->heightForWidth(400));
    Text* title = long2->findChildren<Text*>()[1];
    const QStringList lines = title->lines(title->width());
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[2].endsWith(QChar(0x2026)));
    for (ListRow* r : {one, long1, long2}) delete r;
}

// A narrow row (a list at a scale factor of 2) gives a title that wraps to more lines there than at its
// size hint's width the height of all of them: the last one was cut.
TEST(ListRow, ATitleGetsTheHeightOfAllItsLinesAtTheRowsWidth) {
    ListRow row({.title = "Running ten minutes late, start without me and I'll catch up on the notes.",
                 .detail = QString("Slack · 07:32 · 14 words")});
    row.resize(240, row.heightForWidth(240));
    row.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&row));
    Text* title = row.findChildren<Text*>()[1];
    ASSERT_EQ(title->text(), row.content().title);
    EXPECT_GT(title->lines(title->width()).size(), title->lines(title->sizeHint().width()).size());
    EXPECT_GE(title->height(), title->heightForWidth(title->width()));
}

TEST(ListRow, ActionsShowOnHoverOrWhenAskedAndTheOutlineDarkens) {
    auto* row = new ListRow({.title = "Can we move the review?", .detail = QString("Slack · 9 words")});
    auto* copy = new IconButton("doc.on.doc", "Copy");
    row->addAction(copy);
    Backdrop page(row);
    page.resize(500, row->sizeHint().height());
    row->resize(500, row->sizeHint().height());
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
    copy->clearFocus();  // the window gave it the focus, which shows the strip too
    QTest::mouseMove(&page, QPoint(1, 1));
    QTest::mouseMove(row, QPoint(-10, -10));
    // The symbol is drawn in the text colour: none of it shows where the button is while the strip is off.
    const auto drawn = [&](QWidget* button) {
        const QRect at(button->mapTo(&page, QPoint(0, 0)), button->size());
        return contains(picture(page).copy(at), rgb(Theme::text), 40);
    };
    EXPECT_FALSE(row->actionsShown());
    EXPECT_FALSE(drawn(copy));
    EXPECT_COLOR(picture(page).pixel(250, 0), rgb(Theme::border));

    QTest::mouseMove(row, QPoint(100, 10));
    EXPECT_TRUE(row->hovered());
    EXPECT_TRUE(row->actionsShown());
    EXPECT_TRUE(drawn(copy));
    // borderInput at 60 % over the page behind the row's edge
    const QColor edge = Theme::borderInput.resolve(false), back = Theme::bg.resolve(false);
    const QRgb expected = qRgb(0.6 * edge.red() + 0.4 * back.red(), 0.6 * edge.green() + 0.4 * back.green(),
                               0.6 * edge.blue() + 0.4 * back.blue());
    EXPECT_COLOR(picture(page).pixel(250, 0), expected);
    EXPECT_GT(copy->mapTo(row, QPoint(0, 0)).x(), 300);  // at the trailing edge

    ListRow shown({.title = "Shown", .showActions = true});
    auto* always = new IconButton("trash", "Delete");
    shown.addAction(always);
    shown.show();
    EXPECT_TRUE(shown.actionsShown());
}

// Tab reaches the buttons of a row whose strip is off, and the strip shows while the focus is inside.
TEST(ListRow, KeyboardFocusOnAnActionShowsTheStrip) {
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* before = new AppButton("Before", AppButtonStyle::Variant::secondary);
    auto* row = new ListRow({.title = "orrie  →  Orrin"});
    auto* edit = new IconButton("pencil", "Edit orrie");
    row->addAction(edit);
    column->addWidget(before);
    column->addWidget(row);
    window.resize(500, 120);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    before->setFocus(Qt::TabFocusReason);
    EXPECT_FALSE(row->actionsShown());
    QTest::keyClick(before, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), edit);
    EXPECT_TRUE(row->actionsShown());
    QTest::keyClick(edit, Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), before);
    EXPECT_FALSE(row->actionsShown());
}

TEST(KeyCaps, ListeningShowsTheHintInsideAnAccentOutline) {
    auto* listening = new KeyCaps({}, true);
    Backdrop page(listening);
    EXPECT_EQ(name(listening), "Recording shortcut");
    const auto texts = listening->findChildren<Text*>();
    ASSERT_EQ(texts.size(), 1);
    EXPECT_EQ(texts[0]->text(), "Press keys…");
    EXPECT_COLOR(picture(page).pixel(listening->width() / 2, 0), rgb(Theme::accent));

    KeyCaps caps({"Ctrl", "Super", "V"}, false);
    EXPECT_EQ(name(&caps), "Ctrl Super V");
    EXPECT_TRUE(caps.findChildren<Text*>()[0]->isHidden());
    EXPECT_EQ(caps.findChildren<QWidget*>().size(), 4);  // the hint and three caps
    EXPECT_FALSE(contains(picture(caps), rgb(Theme::accent)));
}

TEST(StatTile, DigitsKeepTheirWidth) {
    StatTile ones("111", "WORDS"), eights("888", "WORDS");
    EXPECT_EQ(ones.valueText()->sizeHint().width(), eights.valueText()->sizeHint().width());
    EXPECT_EQ(name(&ones), "111 WORDS");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&ones)->childCount(), 0);
}

TEST(PageTitle, TheTitleIsAHeadingAndTheSubtitlePlain) {
    PageTitle title("Dictionary", "Words Tavro should always spell your way.");
    QAccessibleInterface* heading = QAccessible::queryAccessibleInterface(title.title());
    EXPECT_EQ(heading->role(), QAccessible::Heading);
    EXPECT_EQ(heading->text(QAccessible::Name), "Dictionary");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(title.subtitle())->role(), QAccessible::StaticText);

    // Narrow, the subtitle wraps: the whole sentence shows, and the title grows for it.
    const int wide = title.heightForWidth(800);
    EXPECT_EQ(title.subtitle()->lines(120).join(u' '), "Words Tavro should always spell your way.");
    EXPECT_GT(title.heightForWidth(120), wide);
}

TEST(EmptyState, OneElementWithCentredLinesAndRoomAboveAndBelow) {
    EmptyState empty("waveform", "Nothing dictated yet",
                     "Click into any app, hold the key and say something.\nIt will show up here too.");
    empty.resize(600, empty.heightForWidth(600));
    empty.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&empty));
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&empty);
    EXPECT_EQ(a->childCount(), 0);
    EXPECT_TRUE(a->text(QAccessible::Name).contains("Nothing dictated yet"));
    EXPECT_TRUE(a->text(QAccessible::Name).contains("It will show up here too."));

    const QStringList lines = empty.detail()->lines(empty.detail()->width());
    ASSERT_EQ(lines.size(), 2);
    const QFontMetricsF fm(Theme::sm());
    for (const QString& line : lines) {
        const qreal left = (empty.detail()->width() - fm.horizontalAdvance(line)) / 2;
        EXPECT_NEAR(left + fm.horizontalAdvance(line) / 2, empty.detail()->width() / 2.0, 1);
    }
    EXPECT_EQ(empty.findChildren<QWidget*>()[0]->y(), 48);  // the symbol
    EXPECT_EQ(empty.height() - (empty.detail()->y() + empty.detail()->height()), 48);
}

TEST(Text, IsPlainTextAndElidesALongLine) {
    Text text("<b>bold</b> & more");
    EXPECT_EQ(text.lines(1000).value(0), "<b>bold</b> & more");
    const QStringList cut = text.lines(40);
    ASSERT_EQ(cut.size(), 1);
    EXPECT_TRUE(cut[0].endsWith(QChar(0x2026)));
}

// A title limited to three lines: whatever follows the third line shows as "…" at its end, and a long text
// is laid out only as far as the lines it can show.
TEST(Text, ThreeLinesAtMostEndInAnEllipsisWhenMoreFollows) {
    const QChar ellipsis(0x2026);
    const QString words = QString("word ").repeated(1200);  // 6,000 characters in one paragraph
    struct Case {
        const char* name;
        QString text;
        QStringList expected;  // empty: checked by the rules below only
    } cases[] = {
        {"four lines", "Pack:\n1. Keys\n2. Charger\n3. The good headphones",
         {"Pack:", "1. Keys", QString("2. Charger") + ellipsis}},
        {"three lines", "Pack:\n1. Keys\n2. Charger", {"Pack:", "1. Keys", "2. Charger"}},
        {"one line", "Keys", {"Keys"}},
        {"a long paragraph", words, {}},
        {"a long paragraph after a short one", "Note:\n" + words, {}},
    };
    const QFont font = Theme::sm();
    const QFontMetricsF fm(font);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList lines = Kit::wrapText(c.text, font, 400, 3);
        if (!c.expected.isEmpty()) EXPECT_EQ(lines, c.expected);
        ASSERT_LE(lines.size(), 3);
        for (const QString& line : lines) EXPECT_LE(fm.horizontalAdvance(line), 400) << line.toStdString();
        if (c.text.size() > 1000) {
            EXPECT_EQ(lines.size(), 3);
            EXPECT_TRUE(lines.back().endsWith(ellipsis)) << lines.back().toStdString();
            EXPECT_TRUE(lines.front().startsWith(c.text.left(4)));
        }
    }
    // Without a limit every line is kept.
    EXPECT_EQ(Kit::wrapText("Pack:\n1. Keys\n2. Charger\n3. The good headphones", font, 400).size(), 4);
    EXPECT_EQ(Kit::shownLength(words, 400, 4), 800);
    EXPECT_EQ(Kit::shownLength(QString(30, u'x'), 400, 4), 30);
    const QString pair = QString(799, u'x') + QString::fromUtf8("\U0001F600");  // a surrogate pair at 799-800
    EXPECT_EQ(Kit::shownLength(pair, 400, 4), 799);
}

}  // namespace

namespace {

// The first and last columns of `image` with any pixel unlike its top-left one (the background); -1, -1
// for none.
std::pair<int, int> inkColumns(const QImage& image) {
    const QRgb background = image.pixel(0, 0);
    int first = -1, last = -1;
    for (int x = 0; x < image.width(); ++x)
        for (int y = 0; y < image.height(); ++y)
            if (!near(image.pixel(x, y), background, 40)) {
                if (first < 0) first = x;
                last = x;
                break;
            }
    return {first, last};
}

// Hebrew, Arabic, English and mixed texts, each with the direction it reads in (its first strong letter's).
struct Directed {
    const char* text;
    bool rightToLeft;
};
const Directed directedTexts[] = {
    {"\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD", true},  // Hebrew
    {"\u0645\u0631\u062D\u0628\u0627 \u0628\u0643", true},         // Arabic
    {"Hello there", false},
    {"\u05E9\u05DC\u05D5\u05DD Ferrandel", true},  // Hebrew first
    {"Ferrandel \u05E9\u05DC\u05D5\u05DD", false},  // English first
};

}  // namespace

// Text paints each line in its own direction: a right-to-left line starts at the right and its full stop
// stands at its left end (its reading end); a left-to-right one starts at the left, its stop at the right.
TEST(Text, EachLineIsSetInItsOwnDirection) {
    for (const Directed& c : directedTexts) {
        SCOPED_TRACE(c.text);
        const QString text = QString::fromUtf8(c.text);
        const auto ink = [](const QString& shown) {
            auto* t = new Text(shown, Theme::sm());
            Backdrop page(t);
            t->resize(300, t->sizeHint().height());
            page.resize(300, t->height());
            return inkColumns(picture(page));
        };
        const auto [bareFirst, bareLast] = ink(text);
        const auto [stopFirst, stopLast] = ink(text + ".");
        ASSERT_GE(bareFirst, 0);
        if (c.rightToLeft) {
            EXPECT_GT(bareFirst, 150) << "starts at the right";
            EXPECT_NEAR(stopLast, bareLast, 1) << "the stop is not at the right";
            EXPECT_LT(stopFirst, bareFirst - 1) << "the stop is at the left";
        } else {
            EXPECT_LT(bareLast, 150) << "starts at the left";
            EXPECT_NEAR(stopFirst, bareFirst, 1);
            EXPECT_GT(stopLast, bareLast + 1) << "the stop is at the right";
        }
    }
}

// A field leaves the direction to its editor, which sets typed right-to-left text at the right.
TEST(AppField, TypedTextFollowsItsDirection) {
    for (const Directed& c : directedTexts) {
        SCOPED_TRACE(c.text);
        auto* field = new AppField(QStringLiteral("Word or name"), QString::fromUtf8(c.text));
        Backdrop page(field);
        field->resize(300, field->sizeHint().height());
        page.resize(300, field->height());
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        const QImage editor = picture(*field->lineEdit());
        const auto [first, last] = inkColumns(editor);
        ASSERT_GE(first, 0);
        if (c.rightToLeft) EXPECT_GT(first, editor.width() / 2);
        else EXPECT_LT(last, editor.width() / 2);
    }
}

// The multi-line box sets its text at the side the text's direction gives, and goes back when the text
// changes to another direction.
TEST(TextArea, TextStandsAtItsDirectionsSide) {
    auto* area = new TextArea(10, 8, Theme::base());
    Backdrop page(area);
    area->resize(300, 80);
    page.resize(300, 80);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    for (const Directed& c : directedTexts) {
        SCOPED_TRACE(c.text);
        area->editor()->setPlainText(QString::fromUtf8(c.text) + "\nsecond line");
        const QImage editor = picture(*area->editor()->viewport());
        const auto [first, last] = inkColumns(editor.copy(0, 0, editor.width(), editor.height() / 3));
        ASSERT_GE(first, 0);
        if (c.rightToLeft) EXPECT_GT(first, editor.width() / 2);
        else EXPECT_LT(last, editor.width() / 2);
    }
    if (const QString dir = qEnvironmentVariable("QUILLET_RENDER_DIR"); !dir.isEmpty()) {
        area->editor()->setPlainText(QString::fromUtf8(directedTexts[0].text) + ".");
        picture(page).save(dir + "/text-area-right-to-left.png");
    }
}

// Outside text set inside a sentence of ours is isolated only when it holds right-to-left letters, so an
// English sentence and its English names stay exactly as they were.
TEST(Text, OnlyRightToLeftTextIsIsolated) {
    const QString hebrew = QString::fromUtf8("\u05E9\u05DC\u05D5\u05DD!");
    EXPECT_EQ(Kit::isolated(QStringLiteral("Firefox")), "Firefox");
    EXPECT_EQ(Kit::isolated(QString()), "");
    EXPECT_EQ(Kit::isolated(hebrew), QChar(0x2068) + hebrew + QChar(0x2069));
    EXPECT_EQ(Kit::isolated(QString::fromUtf8("Safari \u0645")).front(), QChar(0x2068));
    // The sentence keeps its own direction, and the isolate draws nothing of its own.
    const QString sentence = QStringLiteral("Nothing you've dictated contains \u201C") + Kit::isolated(hebrew) + "\u201D.";
    EXPECT_FALSE(sentence.isRightToLeft());
    EXPECT_FALSE((Kit::isolated(hebrew) + " \u00B7 2:36 PM").isRightToLeft());
    const QFontMetricsF fm(Theme::sm());
    EXPECT_NEAR(fm.horizontalAdvance(Kit::isolated(hebrew)), fm.horizontalAdvance(hebrew), 0.5);
}
