// The microphone test with a recorder that records nothing: when it starts, cancels and restarts, what it
// shows on a failed start, and what assistive technologies hear of the level.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QTest>

#include "FakeRecorder.h"
#include "Quillet/Onboarding/MicTest.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Primitives/LevelMeter.h"
#include "Quillet/Primitives/Text.h"
#include "Support/HangBound.h"
#include "Support/TempFolder.h"

namespace {

using Calls = std::vector<std::string>;

class MicTestFixture : public testing::Test {
protected:
    MicTestFixture() : prefs(QString::fromStdString((folder.path() / "Quillet.conf").string())) {
        prefs.setMicID("usb-0");
    }
    std::unique_ptr<MicTest> make() {
        return std::make_unique<MicTest>(std::make_unique<FakeRecorder>(log), prefs, folder.path() / "mic-test.m4a",
                                         nullptr);
    }
    static QString accessibleValue(MicTest& test) {
        for (QWidget* w : test.findChildren<QWidget*>())
            if (w->accessibleName() == "Input level")
                return QAccessible::queryAccessibleInterface(w)->text(QAccessible::Value);
        return "(no level box)";
    }
    // Waits for the restart on `mic` that a change of microphone brings after its pause.
    bool restarted(const std::string& mic) {
        return QTest::qWaitFor([&] { return !log->calls.empty() && log->calls.back() == "start " + mic; },
                               testwait::kHangBoundMs);
    }

    TempFolder folder;
    Prefs prefs;
    std::shared_ptr<FakeRecorderLog> log = std::make_shared<FakeRecorderLog>();
};

TEST_F(MicTestFixture, RecordsWhileShownAndCancelsWhenHiddenOrDestroyed) {
    auto test = make();
    EXPECT_EQ(log->calls, Calls{}) << "nothing records before the step shows";
    test->show();
    EXPECT_EQ(log->calls, (Calls{"start usb-0"}));
    test->hide();
    EXPECT_EQ(log->calls, (Calls{"start usb-0", "cancel"}));
    test->show();
    test.reset();
    EXPECT_EQ(log->calls, (Calls{"start usb-0", "cancel", "start usb-0", "cancel"}));
}

TEST_F(MicTestFixture, AMicrophoneChangeRestartsOnTheNewOneAfterAPause) {
    auto test = make();
    test->show();
    prefs.setMicID("usb-0");  // the same one again: no change, no restart
    prefs.setMicID("usb-1");
    EXPECT_EQ(log->calls, (Calls{"start usb-0", "cancel"}));
    QTest::qWait(MicTest::restartDelayMs / 2);
    EXPECT_EQ(log->calls.size(), 2u) << "restarted before the pause was over";
    EXPECT_TRUE(QTest::qWaitFor([&] { return log->calls.size() > 2; }, testwait::kHangBoundMs));
    EXPECT_EQ(log->calls, (Calls{"start usb-0", "cancel", "start usb-1"}));
    prefs.setMicID("");  // System default
    EXPECT_TRUE(QTest::qWaitFor([&] { return log->calls.size() > 4; }, testwait::kHangBoundMs));
    EXPECT_EQ(log->calls, (Calls{"start usb-0", "cancel", "start usb-1", "cancel", "start "}));
}

TEST_F(MicTestFixture, ARestartDueAfterTheStepLeftStartsNothing) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "hidden");
        log->calls.clear();
        const std::string before = prefs.micID().toStdString();
        auto test = make();
        test->show();
        prefs.setMicID(destroy ? "usb-2" : "usb-3");
        if (destroy)
            test.reset();
        else
            test->hide();
        QTest::qWait(MicTest::restartDelayMs * 2);
        EXPECT_EQ(log->calls, (Calls{"start " + before, "cancel"}));
        EXPECT_FALSE(log->recording);
    }
}

TEST_F(MicTestFixture, AFailedStartShowsItsMessageInsteadOfTheMeterUntilAStartWorks) {
    log->failWith = "No microphone found.";
    auto test = make();
    test->show();
    ASSERT_TRUE(test->error());
    EXPECT_EQ(*test->error(), "No microphone found.");
    auto* meter = test->findChild<LevelMeter*>();
    EXPECT_FALSE(meter->isVisible());
    bool shown = false;
    for (Text* text : test->findChildren<Text*>())
        if (text->isVisible() && text->text() == "No microphone found.") shown = text->color().light == Theme::danger.light;
    EXPECT_TRUE(shown) << "the message is not shown in the danger colour";

    log->failWith.reset();
    prefs.setMicID("usb-1");
    ASSERT_TRUE(restarted("usb-1"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !test->error(); }, testwait::kHangBoundMs));
    EXPECT_FALSE(test->error());
    EXPECT_TRUE(meter->isVisible());
}

TEST_F(MicTestFixture, TheLevelReadsHearingYouOnlyAboveTheThresholdUntilTheNextStart) {
    auto test = make();
    test->show();
    EXPECT_EQ(accessibleValue(*test), "Quiet");
    log->levels.back() = 0.15;
    QTest::qWait(150);
    EXPECT_EQ(accessibleValue(*test), "Quiet") << "0.15 itself is quiet";
    log->levels.back() = 0.16;
    EXPECT_TRUE(QTest::qWaitFor([&] { return accessibleValue(*test) == "Hearing you"; }, testwait::kHangBoundMs));
    EXPECT_EQ(accessibleValue(*test), "Hearing you");
    EXPECT_DOUBLE_EQ(test->findChild<LevelMeter*>()->levels().back(), 0.16) << "the meter draws the levels";
    log->levels.assign(18, 0.0);
    QTest::qWait(150);
    EXPECT_EQ(accessibleValue(*test), "Hearing you") << "the peak holds while the recording lasts";
    prefs.setMicID("usb-1");
    ASSERT_TRUE(restarted("usb-1"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return accessibleValue(*test) == "Quiet"; }, testwait::kHangBoundMs));
    EXPECT_EQ(accessibleValue(*test), "Quiet");
}

}  // namespace
