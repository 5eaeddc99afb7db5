// The floating bar on the offscreen platform with two screens side by side (two-screens.json), over a
// controller with a fake recorder, scripted steps and a scratch store: where it goes, what it shows for
// each phase and notice, and what its clicks do.
#include <cstdlib>

#include <QAccessible>
#include <QCursor>
#include <QTest>
#include <QTextDocumentFragment>

#include <gtest/gtest.h>

#include "Dictation/DictationRig.h"
#include "Primitives/KitTestSupport.h"
#include "Quillet/Bar/FloatingBar.h"
#include "Quillet/Gallery/RenderToPng.h"
#include "Quillet/Primitives/AppButton.h"
#include "Quillet/Primitives/DictationPill.h"
#include "Quillet/Primitives/KitButton.h"
#include "Quillet/Primitives/Toast.h"
#include "Quillet/Theme/Theme.h"

using namespace std::chrono_literals;
using K = PillPhase::Kind;

namespace {

// Builds a new rig for each test and offers short ways to the controller, its phase, and the texts
// and clicks of the bar's widgets. The bars are locals of the tests, so they are destroyed before
// the rig whose controller they show.
class FloatingBar : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is in seconds.
        rig.timing.notice = 0.05;  // notices without Retry hide after 50 ms
        rig.build();
        dictation().transcribe = rig.transcriber.transcribe();
    }
    Dictation& dictation() { return *rig.dictation; }
    K phase() { return dictation().phase().kind; }

    // The tooltip as the user reads it.
    static QString tip(QWidget* w) { return QTextDocumentFragment::fromHtml(w->toolTip()).toPlainText(); }
    // What assistive technologies read as its description.
    static QString description(QWidget* w) {
        // Qt owns the returned interface, so it is not deleted here.
        return QAccessible::queryAccessibleInterface(w)->text(QAccessible::Description);
    }

    // A click at the middle of `w` (a piece of the bar).
    static void click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center()); }

    DictationRig rig;
};

TEST_F(FloatingBar, SitsAtTheBottomCentreOfTheScreenUnderThePointer) {
    struct Case {
        QPoint pointer;
        // Expected corner of the 420×140 panel, centred with 8 px left below it. On the first
        // screen, 1280×800, that is 640 − 210 = 430 and 800 − 8 − 140 = 652.
        QPoint topLeft;
        const char* where;
    } cases[] = {
        // Second screen (1280,0 1024×768): 1280 + 512 − 210, 768 − 8 − 140.
        {{1500, 300}, {1582, 620}, "second screen"},
        {{100, 100}, {430, 652}, "first screen"},
        {{5000, 5000}, {430, 652}, "no screen under the pointer: the primary one"},
    };
    // The expected corners hold only for this two-screen layout, so a wrong platform setup stops
    // the test here.
    ASSERT_EQ(QGuiApplication::screens().size(), 2);
    for (const auto& c : cases) {
        // The pointer must be in place before the panel is built, because the panel picks its
        // screen then.
        QCursor::setPos(c.pointer);
        BarPanel panel(dictation(), false);
        EXPECT_EQ(panel.geometry(), QRect(c.topLeft, QSize(420, 140))) << c.where;
        EXPECT_TRUE(panel.isVisible()) << c.where;
        // It stays put when the pointer moves on, until it is placed again.
        QCursor::setPos(c.pointer == QPoint(1500, 300) ? QPoint(100, 100) : QPoint(1500, 300));
        // Turns the event loop, so that any reaction to the moved pointer would have happened
        // before the position is compared.
        QTest::qWait(10);
        EXPECT_EQ(panel.pos(), c.topLeft) << c.where;
    }
}

TEST_F(FloatingBar, IsAWindowThatNeverTakesTheFocus) {
    BarPanel panel(dictation(), false);
    const Qt::WindowFlags flags = panel.windowFlags();
    // Checked one by one, so that a failure prints the flag that is missing.
    for (Qt::WindowType flag : {Qt::Tool, Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint,
                                Qt::WindowDoesNotAcceptFocus, Qt::X11BypassWindowManagerHint})
        EXPECT_TRUE(flags.testFlag(flag)) << flag;
    EXPECT_TRUE(panel.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(panel.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_FALSE(panel.isActiveWindow());
}

TEST_F(FloatingBar, LaysOutThePillAndTheNoticeFromTheBottomAndTakesClicksOnlyThere) {
    BarView bar(dictation(), false);
    DictationPill* pill = bar.pill();
    EXPECT_EQ(pill->geometry(), QRect(190, 128, 40, 8));  // centred, 4 above the bottom edge
    EXPECT_EQ(bar.hitRegion(), QRegion(190, 128, 40, 8));
    EXPECT_EQ(bar.toast(), nullptr);

    const std::string longMessage = "The private speech model is still downloading. Try again in a minute, "
                                    "or switch to Cloud mode in Settings.";
    dictation().show(ToastKind::info, longMessage);
    dictation().begin(Dictation::Mode::hold);
    ASSERT_EQ(phase(), K::recording) << rig.toastText();
    // Shown again after begin(), so the card is up beside the recording pill whatever begin() did
    // with the first notice.
    dictation().show(ToastKind::info, longMessage);
    ASSERT_NE(bar.toast(), nullptr);
    // The card's geometry is relative to its parent widget; adding the parent's position puts it
    // in the same coordinates as the pill.
    const QRect pillRect = pill->geometry(), card = bar.toast()->geometry().translated(bar.toast()->parentWidget()->pos());
    // The larger pill keeps the idle one's centre line and bottom gap: 144 + 66 = 210, and 102 +
    // 34 = 136, 4 above 140.
    EXPECT_EQ(pillRect, QRect(144, 102, 132, 34));
    EXPECT_LE(card.width(), 380);
    // QRect::right() is the last pixel inside, hence the + 1. A card 380 wide would have left 20
    // and right 399, and 420 − 400 = 20.
    EXPECT_EQ(card.left(), 420 - (card.right() + 1));  // centred
    // An 8 px gap separates card and pill: with the pill's top at 102, the card's bottom() must be
    // 93.
    EXPECT_EQ(card.bottom() + 1 + 8, pillRect.top());
    // A union of two rectangles, not their bounding box, so the gap between them takes no clicks.
    EXPECT_EQ(bar.hitRegion(), QRegion(pillRect) + QRegion(card));
    // A long notice wraps inside the card rather than losing its end.
    EXPECT_GT(card.height(), 40);
    // The painted region follows the rounded shape while the hit region is the full rectangle: the
    // corner at (144, 102) takes clicks but is not painted.
    EXPECT_TRUE(bar.paintedRegion().contains(pillRect.center()));
    EXPECT_FALSE(bar.paintedRegion().contains(QPoint(pillRect.left(), pillRect.top())));  // capsule corner
}

TEST_F(FloatingBar, TheNoticeOffersRetryOnlyWithARetryIdAndRetryRunsTheDictationAgain) {
    BarView bar(dictation(), false);
    dictation().show(ToastKind::info, "That was too short to catch.");
    ASSERT_NE(bar.toast(), nullptr);
    EXPECT_EQ(bar.toast()->message(), "That was too short to catch.");
    EXPECT_EQ(bar.toast()->button(), nullptr);

    const Transcript failed = rig.failedRow("F1");
    // The answer the retried dictation will get; it has to be scripted before the click starts the
    // run.
    rig.transcriber.script({{"second time lucky"}});
    // The id passed as third argument is what makes the card carry a button.
    dictation().show(ToastKind::error, "You're offline.", failed.id);
    ASSERT_NE(bar.toast(), nullptr);
    EXPECT_EQ(bar.toast()->kind(), ToastKind::error);
    ASSERT_NE(bar.toast()->button(), nullptr);
    EXPECT_EQ(bar.toast()->button()->text(), "Retry");
    const QRegion withCard = bar.hitRegion();

    click(bar.toast()->button());
    // The click clears the notice at once, so the notice awaited below can only come from the new
    // run.
    EXPECT_FALSE(dictation().toast().has_value());
    EXPECT_EQ(bar.toast(), nullptr);
    EXPECT_EQ(bar.hitRegion(), QRegion(bar.pill()->geometry()));
    EXPECT_NE(bar.hitRegion(), withCard);
    ASSERT_TRUE(pumpUntil([&] { return dictation().toast().has_value(); }));
    EXPECT_EQ(rig.toastText(), "Transcribed and copied.");
    // A retried dictation is copied to the clipboard and not pasted.
    EXPECT_EQ(rig.copied.size(), 1u);
    EXPECT_TRUE(rig.pasted.empty());
    EXPECT_EQ(bar.toast()->kind(), ToastKind::success);
    EXPECT_EQ(bar.toast()->button(), nullptr);
}

TEST_F(FloatingBar, AClickOnThePillStartsHandsFreeOnlyWhileIdle) {
    // The blocking answer keeps the dictation in processing until release(), so that phase can be
    // examined without racing its end.
    rig.transcriber.script({ScriptedStep::Answer::blocking("hands free words")});
    BarView bar(dictation(), false);
    EXPECT_EQ(tip(bar.pill()), "Click to dictate hands-free");
    EXPECT_EQ(description(bar.pill()), "Click to dictate hands-free") << "plain text, no markup";

    click(bar.pill());
    ASSERT_EQ(phase(), K::handsFree) << rig.toastText();
    EXPECT_EQ(bar.pill()->phase(), PillPhase::handsFree());
    EXPECT_EQ(tip(bar.pill()), "");
    EXPECT_EQ(description(bar.pill()), "");
    EXPECT_EQ(rig.recorder->starts, 1);
    EXPECT_EQ(bar.hitRegion(), QRegion(bar.pill()->geometry()));
    EXPECT_EQ(bar.pill()->geometry().size(), QSize(132, 34));

    // The pill's middle is its meter: clicking there while recording does nothing.
    click(bar.pill());
    EXPECT_EQ(phase(), K::handsFree);
    EXPECT_EQ(rig.recorder->starts, 1);

    click(bar.pill()->findChild<KitButton*>("stop"));  // finish: the recording goes to the pipeline
    // Once the transcriber has been called, the pipeline is held at the blocking answer and the
    // phase stays at processing.
    ASSERT_TRUE(pumpUntil([&] { return rig.transcriber.callCount() == 1; }));
    EXPECT_EQ(phase(), K::processing);
    EXPECT_EQ(bar.pill()->phase(), PillPhase::processing());
    // Processing ignores the click as well: the phase stays and the recorder's start count remains
    // 1.
    click(bar.pill());
    EXPECT_EQ(phase(), K::processing);
    EXPECT_EQ(rig.recorder->starts, 1);

    rig.transcriber.release();
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_EQ(rig.pasted.size(), 1u);
    EXPECT_EQ(bar.pill()->phase(), PillPhase::idle());
    EXPECT_EQ(tip(bar.pill()), "Click to dictate hands-free");
}

TEST_F(FloatingBar, TheStopButtonStartsWhileIdleAndCancelDropsTheRecording) {
    BarView bar(dictation(), false);
    // Called directly, since the idle bar is not recording: here the stop action starts a
    // hands-free dictation instead of ending one.
    bar.stopAction();
    ASSERT_EQ(phase(), K::handsFree);
    click(bar.pill()->findChild<KitButton*>("cancel"));
    EXPECT_EQ(phase(), K::idle);
    EXPECT_EQ(rig.recorder->cancels, 1);
    // Cancelling leaves no recording behind and, as checked next, sends nothing to the
    // transcriber.
    EXPECT_TRUE(rig.recordings().empty());
    EXPECT_EQ(rig.transcriber.callCount(), 0u);
}

TEST_F(FloatingBar, ANoticeThatChangesIsUpdatedInPlaceAndFadesOutWhenCleared) {
    // Passing true lets the card fade; with it the widget outlives its notice, which the end of
    // this test relies on.
    BarView bar(dictation(), true);
    dictation().show(ToastKind::info, "That was too short to catch.");
    Toast* first = bar.toast();
    ASSERT_NE(first, nullptr);
    dictation().show(ToastKind::error, "Couldn't paste here. It's on your clipboard: press Ctrl+V.");
    // The same widget takes the new message and kind; no second card is made.
    EXPECT_EQ(bar.toast(), first);
    EXPECT_EQ(first->message(), "Couldn't paste here. It's on your clipboard: press Ctrl+V.");
    EXPECT_EQ(first->kind(), ToastKind::error);

    // The notice hides on its own after a while (50 ms here).
    QPointer<Toast> leaving = first;
    ASSERT_TRUE(pumpUntil([&] { return !dictation().toast(); }));
    // The bar lets go of the card as soon as the notice clears, and the hit region shrinks with
    // it, so a fading card takes no clicks.
    EXPECT_EQ(bar.toast(), nullptr);
    EXPECT_EQ(bar.hitRegion(), QRegion(bar.pill()->geometry()));
    EXPECT_TRUE(leaving);  // still fading
    EXPECT_TRUE(pumpUntil([&] { return leaving.isNull(); }, 2s));
}

// Where the message handler below puts what it catches. Qt takes a plain function pointer, so the
// lambda cannot capture the test's list and reaches it through this global.
QStringList* painterWarnings = nullptr;

TEST_F(FloatingBar, ANoticeFadesInAndOutOnTheScreenWithoutPainterWarnings) {
    QStringList warnings;
    painterWarnings = &warnings;
    // While installed, it collects messages that mention a painter and drops the others.
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
        if (m.contains(QLatin1String("QPainter")) || m.contains(QLatin1String("painter"))) *painterWarnings << m;
    });
    {
        // The bar lives in an inner block, so warnings raised while it is destroyed are caught
        // too.
        BarView bar(dictation(), true);
        bar.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
        dictation().show(ToastKind::info, "That was too short to catch.");
        QPointer<QWidget> card = bar.toast();
        // Painted on the screen while it fades in, rests and fades out (the notice hides after 50 ms).
        ASSERT_TRUE(pumpUntil([&] {
            // repaint() paints immediately, so each check of the condition also draws the card at
            // its current stage of the fade.
            bar.repaint();
            return card.isNull();
        }, 3s));
    }
    // The handler is put back before the pointer is cleared, as it dereferences that pointer for
    // each painter message.
    qInstallMessageHandler(previous);
    painterWarnings = nullptr;
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

TEST_F(FloatingBar, RendersIdleAsALoneCapsuleAndANoticeAboveIt) {
    for (bool dark : {false, true}) {
        BarView idle(dictation(), false);
        const QImage picture = renderToImage(idle, QSize(420, 140), dark).convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(picture.size(), QSize(420, 140));
        // The next three points must be fully transparent: a corner, the space where a notice
        // would stand, and a point 10 px left of the capsule, which starts at x = 190.
        EXPECT_EQ(qAlpha(picture.pixel(5, 5)), 0);
        EXPECT_EQ(qAlpha(picture.pixel(210, 100)), 0);
        EXPECT_EQ(qAlpha(picture.pixel(180, 132)), 0);  // beside the capsule
        // The capsule has the same fill in the light and dark themes, unlike the card, whose
        // background follows the theme.
        EXPECT_COLOR(picture.pixel(210, 132), 0x111111);
        EXPECT_COLOR(picture.pixel(196, 132), 0x111111);
        EXPECT_EQ(qAlpha(picture.pixel(210, 132)), 255);

        BarView notice(dictation(), false);
        dictation().show(ToastKind::error, "Couldn't paste here. It's on your clipboard: press Ctrl+V.");
        const QImage withNotice = renderToImage(notice, QSize(420, 140), dark).convertToFormat(QImage::Format_ARGB32);
        ASSERT_NE(notice.toast(), nullptr);
        EXPECT_EQ(notice.toast()->button(), nullptr);
        const QRect card = notice.toast()->geometry().translated(notice.toast()->parentWidget()->pos());
        // Samples the card 4 px in from its left edge, at half its height.
        EXPECT_COLOR(withNotice.pixel(card.left() + 4, card.center().y()), KitTest::rgb(Theme::bg, dark));
        EXPECT_COLOR(withNotice.pixel(210, 132), 0x111111);
        // When the variable names a folder, both pictures are also saved there, with "-dark" added
        // in the dark pass.
        if (const char* folder = std::getenv("QUILLET_BAR_RENDERS")) {
            picture.save(QString("%1/S09-bar-idle%2.png").arg(folder, dark ? "-dark" : ""));
            withNotice.save(QString("%1/S23-bar-notice%2.png").arg(folder, dark ? "-dark" : ""));
        }
        // Both passes share one controller, so the notice must be gone before the dark pass
        // renders its idle bar.
        ASSERT_TRUE(pumpUntil([&] { return !dictation().toast(); }));  // hidden after 50 ms here
    }
}

}  // namespace
