/*
 * Checks several display widgets and the app icon lookup by what comes out of them: pixels of a
 * rendered picture, accessible names, tooltips and wrapped lines. Each widget test builds its own
 * widget, then renders or queries it and compares the result with theme tokens or fixed strings.
 * The icon lookup is different, because its resolver belongs to AppIcons and outlives a test, so
 * the test that replaces it installs another before it ends.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QDir>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include "KitTestSupport.h"
#include "Quillet/Primitives/AppIcons.h"
#include "Quillet/Primitives/BrandMark.h"
#include "Quillet/Primitives/HeroCard.h"
#include "Quillet/Primitives/ModePill.h"
#include "Quillet/Primitives/StageBadge.h"
#include "Quillet/Primitives/Text.h"

using namespace KitTest;

namespace {

// The sample points are fixed pixels of a mark 200 wide, so they hold for that size only. That the
// drawing scales is checked on the shapes instead.
TEST(BrandMark, DrawsTheGridAtItsSize) {
    BrandMark mark(200);
    const QImage image = picture(mark);
    struct Sample {
        QPoint at;
        const Theme::Color& token;
    } samples[] = {{{100, 20}, Theme::brand}, {{60, 90}, Theme::onBrand}, {{100, 90}, Theme::brand}, {{66, 140}, Theme::onBrand}};
    for (const auto& s : samples) EXPECT_COLOR(image.pixel(s.at), rgb(s.token));
    Theme::setWindowAppearance(&mark, true);  // the same in dark
    const QImage dark = picture(mark);
    for (const auto& s : samples) EXPECT_EQ(dark.pixel(s.at), image.pixel(s.at));

    // The two sizes differ by a factor of ten, so each small box must have a tenth of the large
    // one's x and width. The fourth shape, at x 96 and 8 wide here, has to come out at 9.6 and
    // 0.8.
    const auto small = BrandMark::shapes(20), large = BrandMark::shapes(200);
    for (size_t i = 0; i < small.size(); ++i) {
        const QRectF a = small[i].boundingRect(), b = large[i].boundingRect();
        EXPECT_NEAR(a.x(), b.x() / 10, 1e-9);
        EXPECT_NEAR(a.width(), b.width() / 10, 1e-9);
    }
    // The bar is centred on x 100 (96 + 8 / 2) and y 90 (68 + 44 / 2), which is the third sample
    // point above.
    EXPECT_EQ(large[3].boundingRect(), QRectF(96, 68, 8, 44));
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(&mark)->state().invisible);
}

// The times stand on both sides of each change: 11:59 is still morning and 12:00 afternoon, 17:59
// still afternoon and 18:00 evening, while midnight counts as morning. Only the first word of the
// name is used, whatever blanks surround it, and a name that is empty or all blanks takes the
// comma away with it.
TEST(HeroCard, GreetingByHourAndFirstName) {
    const QDate day(2026, 3, 4);
    struct Case {
        QTime time;
        const char* name;
        const char* greeting;
    } cases[] = {
        {{11, 59}, "Sam Rivers", "Good morning, Sam"},
        {{12, 0}, "Sam Rivers", "Good afternoon, Sam"},
        {{17, 59}, "Sam", "Good afternoon, Sam"},
        {{18, 0}, "Sam", "Good evening, Sam"},
        {{0, 0}, "  Sam  Rivers", "Good morning, Sam"},
        {{9, 0}, "", "Good morning"},
        {{20, 0}, "   ", "Good evening"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HeroCard::greeting(QDateTime(day, c.time), c.name), c.greeting) << c.name;
}

// With no children exposed, the card's own name has to carry both the greeting and the shortcut
// hint.
TEST(HeroCard, ReadsAsOneElement) {
    HeroCard card({"Right Ctrl"}, "Good morning, Sam");
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&card);
    EXPECT_EQ(a->childCount(), 0);
    EXPECT_EQ(a->text(QAccessible::Name), "Good morning, Sam. Hold Right Ctrl and talk. Let go to paste.");
}

// In a narrow window (a large scale factor on a small screen) no word of the card is cut: the hint goes on
// two lines, and every text shows whole; a wide one keeps the hint on one line.
TEST(HeroCard, ANarrowCardWrapsAndCutsNoWord) {
    struct Case {
        int width;
        bool broken;
    } cases[] = {{900, false}, {330, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        QWidget page;
        auto* column = new QVBoxLayout(&page);
        column->setContentsMargins(0, 0, 0, 0);
        auto* card = new HeroCard({"Right Ctrl"}, "Good afternoon, Maximiliane");
        column->addWidget(card);
        // The stretch takes the spare height of the page, so the card gets the height it asks for
        // and not all 400 pixels.
        column->addStretch(1);
        page.resize(c.width, 400);
        page.show();
        // The card takes the height its lines need once the layout has seen the hint move.
        EXPECT_TRUE(QTest::qWaitFor([&] { return card->height() >= card->heightForWidth(card->width()); }, 5000));
        EXPECT_EQ(card->hintBroken(), c.broken);
        for (Text* text : card->findChildren<Text*>()) {
            SCOPED_TRACE(text->text().toStdString());
            const QString shown = text->lines(text->width()).join(QString());
            EXPECT_FALSE(shown.contains(u'\u2026')) << "nothing elided";
            // Spaces are left out on both sides because a line break can swallow the one it falls
            // on, which would look like a missing character once the lines are joined.
            EXPECT_EQ(QString(shown).remove(u' '), QString(text->text()).remove(u' ')) << "shown whole";
            EXPECT_GE(text->height(), text->heightForWidth(text->width())) << "as tall as its lines";
            EXPECT_LE(text->geometry().bottom(), card->height()) << "inside the card";
        }
    }
}

TEST(StageBadge, UpperCasedStageOrNothingAtAll) {
    QWidget header;
    auto* beta = new StageBadge(QString("Beta"), "dev", "Tavro Beta dev", &header);
    auto* none = new StageBadge(std::nullopt, "1.0", "Tavro 1.0", &header);
    // The header is not shown, so isVisible would be false for both badges; isHidden tells apart
    // the one that was hidden itself.
    EXPECT_FALSE(beta->isHidden());
    EXPECT_TRUE(none->isHidden());  // box layouts leave no gap for it
    EXPECT_EQ(QAccessible::queryAccessibleInterface(beta)->text(QAccessible::Name), "Beta version dev");
    EXPECT_TRUE(beta->toolTip().contains("Tavro Beta dev. Still in testing"));
}

TEST(ModePill, ShowsTheModeItIsGiven) {
    auto* pill = new ModePill(false);
    Backdrop page(pill);
    page.resize(200, pill->height());
    pill->resize(200, pill->height());
    EXPECT_EQ(pill->text(), "Cloud mode");
    EXPECT_EQ(pill->toolTip(), "Your voice and text go to Groq and Anthropic.");
    pill->setPrivate(true);
    EXPECT_EQ(pill->text(), "Private mode");
    EXPECT_EQ(pill->toolTip(), "Nothing you say leaves this computer.");
    // Near the right end of the 200 pixel pill, so the private fill has to reach that far.
    EXPECT_COLOR(picture(page).pixel(190, pill->height() / 2), rgb(Theme::successBg));
}

TEST(AppIcons, LooksEachIdUpOnceAndRemembersMisses) {
    int lookups = 0;
    AppIcons::setResolver([&](const QString& id) -> std::optional<QIcon> {
        ++lookups;
        if (id == "org.example.known") return QIcon(QPixmap(4, 4));
        return std::nullopt;
    });
    EXPECT_FALSE(AppIcons::icon(std::nullopt));
    EXPECT_EQ(lookups, 0);
    // A miss is remembered like a hit: the second request adds no lookup, and the count stays at
    // 1.
    EXPECT_FALSE(AppIcons::icon(QString("not.installed")));
    EXPECT_FALSE(AppIcons::icon(QString("not.installed")));
    EXPECT_EQ(lookups, 1);
    EXPECT_TRUE(AppIcons::icon(QString("org.example.known")));
    EXPECT_TRUE(AppIcons::icon(QString("org.example.known")));
    EXPECT_EQ(lookups, 2);
    // The resolver above refers to the local counter, so it must not stay installed once this test
    // returns.
    AppIcons::setResolver([](const QString& id) { return AppIcons::fromDesktopEntry(id); });
}

TEST(AppIcons, DesktopEntriesGiveTheirIconAndNamesStayInsideTheFolder) {
    QTemporaryDir data;
    QDir(data.path()).mkpath("applications");
    const QString iconPath = data.filePath("icon.png");
    QPixmap pixel(8, 8);
    pixel.fill(Qt::red);
    ASSERT_TRUE(pixel.save(iconPath));
    auto write = [&](const QString& file, const QByteArray& text) {
        QFile f(data.filePath(file));
        // A failed assertion leaves only this lambda, which is why it has to return nothing.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    // The action group repeats the Icon key with another value. A reader that let the later key
    // win would look for "none" and not for the picture saved above.
    write("applications/org.example.editor.desktop",
          "[Desktop Entry]\nName=Editor\nExec=rm -rf /\nIcon=" + iconPath.toUtf8() + "\n[Desktop Action x]\nIcon=none\n");
    write("applications/noicon.desktop", "[Desktop Entry]\nName=None\n");
    // A valid entry, but beside the applications folder and not in it. An id such as "../outside"
    // would reach it if it were simply joined to the folder's path.
    write("outside.desktop", "[Desktop Entry]\nIcon=" + iconPath.toUtf8() + "\n");
    const QStringList dirs{data.path()};
    const auto icon = AppIcons::fromDesktopEntry("org.example.editor", dirs);
    ASSERT_TRUE(icon);
    EXPECT_FALSE(icon->isNull());
    // Each id fails for its own reason: no Icon key, no such file, two paths that climb out to
    // outside.desktop, and an empty id.
    for (const char* id : {"noicon", "missing", "../outside", "applications/../../outside", ""})
        EXPECT_FALSE(AppIcons::fromDesktopEntry(id, dirs)) << id;
}

}  // namespace
