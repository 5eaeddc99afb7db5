/*
 * Checks the Gallery widget from two sides: the pictures drawn from it, sampled at chosen pixels
 * against the theme's colours, and the state of its controls. Pictures come singly from
 * renderToPng and renderToImage, which are told the theme to draw, or as a light and dark pair
 * from renderGallery, which takes only a folder. The state tests find child controls by type or
 * object name, drive some of them with simulated keys and clicks, and compare what the gallery
 * answers with what those controls hold.
 */
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include "Quillet/Gallery/Gallery.h"
#include "Quillet/Gallery/RenderToPng.h"
#include "Quillet/Primitives/AppField.h"
#include "Quillet/Primitives/DictationPill.h"
#include "Quillet/Primitives/KeyCaps.h"
#include "Quillet/Primitives/LevelMeter.h"
#include "Quillet/Primitives/KitButton.h"
#include "Quillet/Primitives/SelectCard.h"
#include "Quillet/Primitives/Switch.h"
#include "Quillet/Primitives/UnderlineTabs.h"
#include "Quillet/Theme/Theme.h"

namespace {

// QImage::pixel() answers a QRgb as well, so the tests can compare for exact equality; a token
// resolved for the other theme fails wherever its two colours differ.
QRgb rgb(const Theme::Color& token, bool dark) { return token.resolve(dark).rgb(); }

TEST(Gallery, RendersLightAndDarkPicturesAtItsFittingSize) {
    QTemporaryDir dir;
    for (bool dark : {false, true}) {
        Gallery gallery;
        const QString path = dir.filePath(dark ? "gallery-dark.png" : "gallery-light.png");
        // The empty QSize leaves the size to the renderer, which is why the width and height below
        // are checked against bounds and not exact numbers.
        ASSERT_TRUE(renderToPng(gallery, path, QSize(), dark));
        QImage image(path);
        ASSERT_FALSE(image.isNull());
        EXPECT_GT(QFileInfo(path).size(), 10000);
        EXPECT_LE(image.width(), 1148);
        EXPECT_GT(image.width(), 600);
        EXPECT_GT(image.height(), 800);
        // Opaque, the sidebar's surface reaching the bottom and exactly 200 wide, the sheet on bg.
        const int bottom = image.height() - 2;
        // Columns count from 0, so a sidebar 200 wide covers 0 to 199: column 199 must still be
        // surface and column 200 already bg. The row sampled is one above the last, which is
        // height - 1.
        EXPECT_EQ(image.pixel(100, bottom), rgb(Theme::surface, dark)) << dark;
        EXPECT_EQ(image.pixel(199, bottom), rgb(Theme::surface, dark));
        EXPECT_EQ(image.pixel(200, bottom), rgb(Theme::bg, dark));
        EXPECT_EQ(image.pixel(image.width() - 2, bottom), rgb(Theme::bg, dark));
        EXPECT_EQ(qAlpha(image.pixel(image.width() - 2, bottom)), 255);
    }
}

TEST(Gallery, KeyCapsUseTheLinuxKeyNames) {
    Gallery gallery;
    QStringList names;
    for (const KeyCaps* caps : gallery.findChildren<KeyCaps*>()) names << caps->accessibleName();
    // QStringList::contains matches whole entries, so one set of caps must be named exactly this;
    // the joined list shows what was found instead. These two checks also prove the list is not
    // empty, without which the loops below would pass with nothing tested.
    EXPECT_TRUE(names.contains("Right Ctrl")) << names.join(" | ").toStdString();
    EXPECT_TRUE(names.contains("Ctrl Alt Space")) << names.join(" | ").toStdString();
    // Here contains looks for a substring, so one Mac sign anywhere in a name fails, as does a
    // lower-case "fn" inside a longer word.
    for (const QString& name : names)
        for (const QString mac : {"\u2303", "\u2325", "\u2318", "\u21E7", "fn"})
            EXPECT_FALSE(name.contains(mac)) << name.toStdString();
}

TEST(Gallery, TheGalleryModeWritesBothPictures) {
    QTemporaryDir dir;
    const QString folder = dir.filePath("out/pictures");
    // Neither "out" nor "pictures" exists yet, so an answer of 0 with both files readable means
    // the nested folders were made on the way.
    ASSERT_EQ(renderGallery(folder), 0);
    const QImage light(folder + "/gallery-light.png"), dark(folder + "/gallery-dark.png");
    ASSERT_FALSE(light.isNull());
    ASSERT_FALSE(dark.isNull());
    EXPECT_EQ(light.size(), dark.size());  // the same content in both
    EXPECT_EQ(light.pixel(light.width() - 2, 2), rgb(Theme::bg, false));
    EXPECT_EQ(dark.pixel(dark.width() - 2, 2), rgb(Theme::bg, true));
    // A plain file stands where a parent folder would be needed, so "file/inside" cannot be
    // created and renderGallery has to answer 1.
    QFile blocker(dir.filePath("file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    EXPECT_EQ(renderGallery(dir.filePath("file/inside")), 1);
}

TEST(Gallery, ADarkPictureWhileTheApplicationIsLight) {
    Gallery gallery;
    // This is the premise of the test: with the application light, a dark pixel below can only
    // come from the argument given to renderToImage.
    EXPECT_FALSE(Theme::isDark(nullptr));
    const QImage image = renderToImage(gallery, QSize(1148, 1300), true);
    EXPECT_EQ(image.size(), QSize(1148, 1300));
    EXPECT_EQ(image.pixel(1140, 1290), rgb(Theme::bg, true));
}

TEST(Gallery, StartsFromItsFixedState) {
    Gallery gallery;
    EXPECT_EQ(gallery.tab(), "Work");
    // The gallery's own value and the strip's selection are read separately, so the two cannot
    // start out of step unnoticed.
    EXPECT_EQ(gallery.findChild<UnderlineTabs*>("tabs")->selection(), "Work");
    // findChild answers null when no child has that type and name; stopping here keeps the lines
    // below from dereferencing it.
    ASSERT_TRUE(gallery.findChild<AppField*>("word") && gallery.findChild<AppField*>("trigger") && gallery.findChild<AppField*>("duplicate"));
    EXPECT_EQ(gallery.findChild<AppField*>("word")->text(), "Ferrandel");
    EXPECT_EQ(gallery.findChild<AppField*>("trigger")->text(), "");
    EXPECT_EQ(gallery.findChild<AppField*>("trigger")->lineEdit()->placeholderText(), "Trigger phrase");
    EXPECT_EQ(gallery.findChild<AppField*>("duplicate")->text(), "Ferrandel");
    EXPECT_EQ(gallery.findChild<AppField*>("duplicate")->error(), QString("Already in your dictionary"));
    EXPECT_TRUE(gallery.findChild<Switch*>("launchAtLogin")->isChecked());
    EXPECT_TRUE(gallery.on());
}

TEST(Gallery, TheFirstAndThirdFieldsEditOneText) {
    Gallery gallery;
    // The key goes to the inner line edit, as typing would, and lands after the existing text:
    // "Ferrandel" becomes "Ferrandels" in the gallery and in the third field.
    QTest::keyClicks(gallery.findChild<AppField*>("word")->lineEdit(), "s");
    EXPECT_EQ(gallery.text(), "Ferrandels");
    EXPECT_EQ(gallery.findChild<AppField*>("duplicate")->text(), "Ferrandels");
    // With everything selected the first key replaces the old text; without this the result would
    // be "Ferrandels" with "Orrin" added to it.
    gallery.findChild<AppField*>("duplicate")->lineEdit()->selectAll();
    QTest::keyClicks(gallery.findChild<AppField*>("duplicate")->lineEdit(), "Orrin");
    EXPECT_EQ(gallery.findChild<AppField*>("word")->text(), "Orrin");
    // The message stays although the text is now another word, so it does not depend on what is
    // typed.
    EXPECT_EQ(gallery.findChild<AppField*>("duplicate")->error(), QString("Already in your dictionary"));
    EXPECT_EQ(gallery.findChild<AppField*>("trigger")->text(), "");
}

TEST(Gallery, ATabClickChangesOnlyTheStrip) {
    Gallery gallery;
    gallery.resize(1148, 1300);
    // The tab's button is looked up by its object name inside the strip, and a click without a
    // position lands at its centre.
    QTest::mouseClick(gallery.findChild<UnderlineTabs*>("tabs")->findChild<KitButton*>("Email"), Qt::LeftButton);
    EXPECT_EQ(gallery.tab(), "Email");
    // The cards are searched again on each call, so the same helper reads the selection before and
    // after they are clicked.
    auto selectedCards = [&] {
        QStringList titles;
        for (SelectCard* card : gallery.findChildren<SelectCard*>())
            if (card->selected()) titles << card->title();
        return titles;
    };
    EXPECT_EQ(selectedCards(), QStringList{"Casual"});
    // Cards do nothing to the state.
    for (SelectCard* card : gallery.findChildren<SelectCard*>()) QTest::mouseClick(card, Qt::LeftButton);
    EXPECT_EQ(selectedCards(), QStringList{"Casual"});
    EXPECT_EQ(gallery.tab(), "Email");
}

TEST(Gallery, ThePillsShowEveryPhaseWithTheSampleLevels) {
    Gallery gallery;
    const auto pills = gallery.findChildren<DictationPill*>();
    // The pills are indexed up to 4 below, so a different count must end the test here.
    ASSERT_EQ(pills.size(), 5);
    using Kind = DictationPill::Phase::Kind;
    // Both arrays run parallel to the pills in the order they are found: index 1 is recording with
    // 18 levels, index 3 processing with none. Reordering the pills in the gallery means
    // reordering these too.
    const Kind kinds[] = {Kind::idle, Kind::recording, Kind::handsFree, Kind::processing, Kind::error};
    const size_t levels[] = {0, 18, 18, 0, 0};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(pills[i]->phase().kind, kinds[i]);
        EXPECT_EQ(pills[i]->levels().size(), levels[i]);
    }
    EXPECT_EQ(pills[4]->phase().message, "No microphone");
    EXPECT_EQ(pills[1]->findChild<LevelMeter*>("meter")->levels().size(), 18u);
    // The hands-free pill holds all 18 levels, but its meter is given only the first 12 of the
    // wave, while the recording pill's meter above shows all 18.
    EXPECT_EQ(pills[2]->findChild<LevelMeter*>("meter")->levels(), std::vector<double>(Gallery::wave().begin(), Gallery::wave().begin() + 12));
}

}  // namespace
