/*
 * Builds the dictation pill, its level meter and the toast as real widgets and checks their sizes,
 * accessible names, painted pixels and callbacks. Children are found by object name ("meter",
 * "stop", "cancel"), so those names are part of what the tests rely on. The pill tests check how
 * many levels and what width the meter receives, while the meter tests pin the bar geometry behind
 * those widths. Pixel checks draw the widget on a Backdrop page and read colours from the
 * resulting image.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QTest>

#include "KitTestSupport.h"
#include "Quillet/Primitives/AppButton.h"
#include "Quillet/Primitives/DictationPill.h"
#include "Quillet/Primitives/KitButton.h"
#include "Quillet/Primitives/LevelMeter.h"
#include "Quillet/Primitives/Toast.h"

using namespace KitTest;
using Phase = DictationPill::Phase;

namespace {

// Rises from 0 in equal steps and stays below 1: ramp(5) gives 0, 0.2, 0.4, 0.6, 0.8. No two
// values are equal, so a comparison shows which end of the list was dropped.
std::vector<double> ramp(int count) {
    std::vector<double> levels;
    for (int i = 0; i < count; ++i) levels.push_back(i / double(count));
    return levels;
}

QString accessibleName(QWidget* w) { return QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name); }

TEST(DictationPill, SizeAndNameFollowThePhase) {
    struct Case {
        Phase phase;
        QSize size;
        const char* name;
    } cases[] = {
        {Phase::idle(), {40, 8}, "Dictation ready"},
        {Phase::recording(), {132, 34}, "Listening"},
        {Phase::handsFree(), {132, 34}, "Listening"},
        {Phase::processing(), {132, 34}, "Transcribing"},
    };
    // One pill passes through all the phases, so setPhase has to resize and rename a live widget;
    // checking fresh pills would miss a size left over from the phase before.
    DictationPill pill;
    for (const auto& c : cases) {
        pill.setPhase(c.phase);
        EXPECT_EQ(pill.size(), c.size) << c.name;
        EXPECT_EQ(pill.minimumSize(), pill.maximumSize()) << c.name;  // fixed, so the bar follows
        EXPECT_EQ(accessibleName(&pill), c.name);
    }
}

TEST(DictationPill, TheErrorPillWidensForItsMessage) {
    DictationPill shortPill(Phase::error("No microphone"), {});
    DictationPill longPill(Phase::error("Couldn't reach the speech service. Check your connection."), {});
    EXPECT_EQ(shortPill.height(), 34);
    EXPECT_EQ(longPill.height(), 34);
    // The margin of 100 proves that the width follows the text, while the height stays at 34.
    EXPECT_GT(longPill.width(), shortPill.width() + 100);
    EXPECT_EQ(accessibleName(&shortPill), "No microphone");
}

TEST(DictationPill, HandsFreeShowsTheOldestTwelveLevelsRecordingAll) {
    const std::vector<double> levels = ramp(18);
    DictationPill recording(Phase::recording(), levels), handsFree(Phase::handsFree(), levels);
    EXPECT_EQ(recording.findChild<LevelMeter*>("meter")->levels(), levels);
    EXPECT_EQ(recording.findChild<LevelMeter*>("meter")->width(), 88);
    // With 18 levels, hands-free keeps indexes 0 to 11, that is 0 to 11/18, which leaves room for
    // the buttons.
    EXPECT_EQ(handsFree.findChild<LevelMeter*>("meter")->levels(), std::vector<double>(levels.begin(), levels.begin() + 12));
    EXPECT_EQ(handsFree.findChild<LevelMeter*>("meter")->width(), 58);
    DictationPill few(Phase::handsFree(), ramp(5));
    // Fewer than twelve levels are passed on as they are, without padding.
    EXPECT_EQ(few.findChild<LevelMeter*>("meter")->levels().size(), 5u);
    // isHidden reads the button's own state. isVisible would be false for both pills, since
    // neither is shown.
    EXPECT_TRUE(recording.findChild<KitButton*>("stop")->isHidden());
    EXPECT_FALSE(handsFree.findChild<KitButton*>("stop")->isHidden());
}

TEST(DictationPill, HandsFreeButtonsCallTheirActionsOnce) {
    DictationPill pill(Phase::handsFree(), ramp(18));
    int stops = 0, cancels = 0;
    pill.onStop = [&] { ++stops; };
    pill.onCancel = [&] { ++cancels; };
    pill.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pill));
    QTest::mouseClick(pill.findChild<KitButton*>("cancel"), Qt::LeftButton);
    EXPECT_EQ(cancels, 1);
    // Checked between the two actions, so a cancel click that also stopped the dictation would be
    // caught here.
    EXPECT_EQ(stops, 0);
    // Stop is driven from the keyboard and cancel with the mouse, which covers both ways of input.
    pill.findChild<KitButton*>("stop")->setFocus(Qt::TabFocusReason);
    QTest::keyClick(pill.findChild<KitButton*>("stop"), Qt::Key_Space);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(accessibleName(pill.findChild<KitButton*>("cancel")), "Cancel dictation");
    EXPECT_EQ(accessibleName(pill.findChild<KitButton*>("stop")), "Stop and paste");
    // The group keeps the buttons reachable for assistive technologies.
    EXPECT_GE(QAccessible::queryAccessibleInterface(&pill)->childCount(), 2);
}

TEST(DictationPill, TheIdlePillIsADarkDashWithAFaintBorderInBothAppearances) {
    for (bool dark : {false, true}) {
        auto* pill = new DictationPill;
        Backdrop page(pill, 4);
        Theme::setWindowAppearance(&page, dark);
        const QImage image = picture(page);
        // The idle pill is 40 by 8 and sits 4 pixels in, so this is its centre; the next check
        // reads its top edge.
        EXPECT_COLOR(image.pixel(4 + 20, 4 + 4), qRgb(0x11, 0x11, 0x11));
        // The border: white at 25 % over the bar colour.
        const int edge = 0x11 + (0xFF - 0x11) / 4;
        // The edge works out as 17 + 238 / 4 = 76. The bare bar colour, 17, is 59 away, well
        // beyond the tolerance of 20, so a missing border fails.
        EXPECT_TRUE(near(image.pixel(4 + 20, 4), qRgb(edge, edge, edge), 20)) << dark;
        EXPECT_COLOR(image.pixel(1, 1), rgb(Theme::bg, dark));
    }
}

TEST(LevelMeter, BarsAreThreeWideAtLeastThreeTallAndAtMostTheHeight) {
    // At height 16, level 0.5 gives 8. Levels 1.7 and -1.0 lie outside 0 to 1 and are clamped to
    // the full 16 and the minimum of 3.
    LevelMeter meter({0.0, 0.5, 1.0, 1.7, -1.0}, Theme::onBar, 16);
    EXPECT_EQ(meter.size(), QSize(23, 16));
    const auto bars = meter.bars();
    const double heights[] = {3, 8, 16, 16, 3};
    for (size_t i = 0; i < bars.size(); ++i) {
        EXPECT_DOUBLE_EQ(bars[i].width(), 3);
        EXPECT_DOUBLE_EQ(bars[i].height(), heights[i]) << i;
        EXPECT_DOUBLE_EQ(bars[i].center().y(), 8);
        // Each bar takes 3 plus a gap of 2, with no gap after the last: five bars need 5 * 5 - 2 =
        // 23, twelve need 58 and eighteen need 88.
        EXPECT_DOUBLE_EQ(bars[i].x(), i * 5.0);
    }
    EXPECT_EQ(LevelMeter::widthFor(12), 58);
    EXPECT_EQ(LevelMeter::widthFor(18), 88);
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(&meter)->state().invisible);
}

TEST(LevelMeter, PaintsItsBarsInItsColour) {
    auto* meter = new LevelMeter({0.0, 1.0}, Theme::accent, 16);
    Backdrop page(meter);
    const QImage image = picture(page);
    EXPECT_COLOR(image.pixel(6, 8), rgb(Theme::accent));  // level 1: the full height
    EXPECT_COLOR(image.pixel(6, 1), rgb(Theme::accent));
    EXPECT_COLOR(image.pixel(1, 8), rgb(Theme::accent));  // level 0: a dot in the middle
    // The dot is 3 tall and centred on 8, so it spans 6.5 to 9.5 and row 2 shows the page behind
    // it.
    EXPECT_COLOR(image.pixel(1, 2), rgb(Theme::bg));
}

TEST(Toast, AButtonOnlyWithAnActionTitle) {
    Toast plain(Toast::Kind::info, "Hold the key while you speak.");
    EXPECT_EQ(plain.button(), nullptr);
    // Looks for real child widgets too, since a null button() alone would not rule out a stray
    // one.
    EXPECT_TRUE(plain.findChildren<QAbstractButton*>().isEmpty());

    Toast retry(Toast::Kind::error, "Couldn't transcribe.", QString("Retry"));
    ASSERT_NE(retry.button(), nullptr);
    EXPECT_EQ(retry.button()->sizeHint().height(), 24);
    EXPECT_EQ(retry.button()->buttonStyle().variant, AppButtonStyle::Variant::secondary);
    EXPECT_TRUE(retry.button()->buttonStyle().small);
    int actions = 0;
    retry.action = [&] { ++actions; };
    QTest::mouseClick(retry.button(), Qt::LeftButton);
    EXPECT_EQ(actions, 1);
    // The action may clear the notice's button from inside its own click.
    retry.action = [&] {
        ++actions;
        // Runs while the button is still handling its click, so the button must outlive this call
        // even though the toast lets go of it here.
        retry.setActionTitle(std::nullopt);
    };
    QTest::mouseClick(retry.button(), Qt::LeftButton);
    EXPECT_EQ(actions, 2);
    EXPECT_EQ(retry.button(), nullptr);
    // Deferred deletes wait for an event loop, and none runs here, so they are delivered by hand
    // before checking that the old button is really gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(retry.findChildren<QAbstractButton*>().isEmpty());
    EXPECT_EQ(accessibleName(&retry), "Couldn't transcribe.");
}

TEST(Toast, EachKindHasItsSymbol) {
    EXPECT_EQ(Toast::symbolFor(Toast::Kind::info), "info.circle.fill");
    EXPECT_EQ(Toast::symbolFor(Toast::Kind::error), "exclamationmark.triangle.fill");
    EXPECT_EQ(Toast::symbolFor(Toast::Kind::success), "checkmark.circle.fill");
    // The notice record the controller hands over compares by all three fields.
    EXPECT_EQ((ToastItem{ToastKind::error, "Couldn't paste.", "id-1"}), (ToastItem{ToastKind::error, "Couldn't paste.", "id-1"}));
    EXPECT_NE((ToastItem{ToastKind::error, "Couldn't paste.", "id-1"}), (ToastItem{ToastKind::error, "Couldn't paste.", std::nullopt}));
    // An error phase carries its message into the comparison, so a new message counts as a
    // different phase.
    EXPECT_NE(Phase::error("a"), Phase::error("b"));
    EXPECT_EQ(Phase::recording(), Phase::recording());
}

}  // namespace
