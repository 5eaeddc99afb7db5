// The floating bar on a real X server (the fixture's Xvfb, no window manager) beside the paste-target
// window of another process that holds the keyboard focus: showing the bar, clicking its pill and typing
// leave the focus and the keys with the target, and only the pill and the notice take clicks.
#include <cstdlib>
#include <memory>
#include <utility>

#include <QApplication>
#include <QLocale>
#include <QMouseEvent>
#include <QTest>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "Dictation/DictationRig.h"
#include "Paster/PasteTargetClient.h"
#include "Platform/X11/WindowShape.h"
#include "Quillet/Bar/FloatingBar.h"
#include "Quillet/Primitives/DictationPill.h"
#include "Quillet/Primitives/KitButton.h"
#include "Quillet/Primitives/Toast.h"
#include "Quillet/Theme/Theme.h"
#include "Support/XvfbTest.h"

using namespace std::chrono_literals;
using K = PillPhase::Kind;

namespace {

// The test's application on the fixture's display, in the program's theme.
void startApplication(const std::string& display) {
    static bool themed = false;
    QApplication& app = testx::application<QApplication>(display, "FloatingBarX11Tests");
    if (!std::exchange(themed, true)) Theme::install(app);
}

// Counts the presses that reach a widget.
class PressCounter : public QObject {
public:
    int presses = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonPress) ++presses;
        return false;
    }
};

class FloatingBarX11 : public testx::XvfbTest<> {
protected:
    void SetUp() override {
        XvfbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        startApplication(display);
        ASSERT_TRUE(target.start({}, display, nullptr));
        focusBefore = focus();
        ASSERT_GT(focusBefore, 1u) << "the target holds the focus";
        rig.timing.notice = 0.05;  // notices without Retry hide after 50 ms
        rig.build();
    }

    xcb_window_t focus() {
        auto* c = client->connection();
        xcb_get_input_focus_reply_t* r = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
        const xcb_window_t w = r ? r->focus : 0;
        std::free(r);
        return w;
    }

    // A left click through XTest at a point of the screen, as a user's would be.
    void clickAt(QPoint global) {
        client->click(global.x(), global.y());
        client->sync();
        pumpFor(150ms);
    }

    // Types a letter and waits for it to reach the target's field.
    bool typeReachesTarget(uint8_t keycode, const std::string& expected) {
        client->tap(keycode);
        client->sync();
        return target.waitForText(expected);
    }

    std::vector<x11::ShapeRect> expectedShape(const BarView& view) {
        std::vector<x11::ShapeRect> out;
        for (const QRect& r : view.hitRegion())
            out.push_back({int16_t(r.x()), int16_t(r.y()), uint16_t(r.width()), uint16_t(r.height())});
        return out;
    }

    PasteTargetClient target;
    xcb_window_t focusBefore = 0;
    DictationRig rig;
};

TEST_F(FloatingBarX11, ShowingAndClickingTheBarLeavesTheFocusWithTheTarget) {
    BarPanel panel(*rig.dictation, false);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    pumpFor(200ms);
    EXPECT_EQ(focus(), focusBefore);
    EXPECT_FALSE(panel.isActiveWindow());
    EXPECT_TRUE(typeReachesTarget(testx::kc::a, "a"));

    BarView* view = panel.view();
    clickAt(panel.mapToGlobal(view->pill()->geometry().center()));
    ASSERT_TRUE(pumpUntil([&] { return rig.dictation->phase().kind == K::handsFree; }))
        << "the click on the pill started no hands-free dictation: " << rig.toastText();
    EXPECT_EQ(focus(), focusBefore);
    EXPECT_FALSE(panel.isActiveWindow());
    EXPECT_TRUE(typeReachesTarget(testx::kc::d, "ad"));

    // The stop button, a real child button of the pill, takes its click without taking the focus either.
    clickAt(panel.mapToGlobal(view->pill()->geometry().topLeft()) + view->pill()->findChild<KitButton*>("stop")->geometry().center());
    EXPECT_TRUE(pumpUntil([&] { return rig.dictation->phase().kind != K::handsFree; }))
        << "the stop button did not stop the dictation";
    EXPECT_TRUE(rig.waitIdle());
    EXPECT_EQ(focus(), focusBefore);
    EXPECT_EQ(rig.pasted.size(), 1u);
}

TEST_F(FloatingBarX11, OnlyThePillAndTheNoticeTakeClicks) {
    BarPanel panel(*rig.dictation, false);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    BarView* view = panel.view();
    EXPECT_TRUE(pumpUntil([&] { return x11::inputShape(client->connection(), uint32_t(panel.winId())) == expectedShape(*view); }))
        << "the shown bar's input region is not the pill's";

    PressCounter counter;
    view->installEventFilter(&counter);
    panel.installEventFilter(&counter);
    clickAt(panel.mapToGlobal(QPoint(20, 20)));  // the transparent top corner
    clickAt(panel.mapToGlobal(QPoint(210, 60)));  // above the idle pill, where a notice would be
    EXPECT_EQ(counter.presses, 0);
    EXPECT_EQ(rig.dictation->phase().kind, K::idle);

    // A notice widens the region; once it goes, the region shrinks back.
    rig.dictation->show(ToastKind::error, "You're offline.");  // shaped at once, and gone after 50 ms
    ASSERT_NE(view->toast(), nullptr);
    EXPECT_EQ(x11::inputShape(client->connection(), uint32_t(panel.winId())), expectedShape(*view));
    EXPECT_GT(expectedShape(*view).size(), 1u);
    ASSERT_TRUE(pumpUntil([&] { return !rig.dictation->toast(); }));
    EXPECT_TRUE(pumpUntil([&] { return x11::inputShape(client->connection(), uint32_t(panel.winId())) == expectedShape(*view); }))
        << "the input region did not shrink back once the notice went";
    EXPECT_EQ(focus(), focusBefore);
}

}  // namespace

int main(int argc, char** argv) {
    QLocale::setDefault(QLocale(QStringLiteral("en_US")));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
