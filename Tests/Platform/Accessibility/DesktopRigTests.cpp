// The desktop fixture itself, as the tests that run on it rely on it: the window manager puts a new GTK
// window in front (and leaves it there when a background one opens), and keys typed through XTest reach
// the focused entry.
#include <gtest/gtest.h>


#include "Platform/X11/X11Desktop.h"
#include "Support/Desktop.h"
#include "Support/XTestClient.h"

using namespace std::chrono_literals;

namespace {

class DesktopRig : public testing::Test {
protected:
    void SetUp() override {
        if (!testdesk::joinDesktop()) GTEST_SKIP() << "needs the desktop fixture";
    }

    static std::optional<int32_t> frontPid() {
        const auto w = x11::X11Desktop::shared().activeWindow();
        return w ? w->pid : std::nullopt;
    }
};

}  // namespace

TEST_F(DesktopRig, ANewWindowComesToTheFrontAndABackgroundOneStaysBehind) {
    testdesk::GtkEntryApp front, behind;
    ASSERT_TRUE(front.start("Front entry")) << "the GTK application did not show its window";
    ASSERT_TRUE(pumpUntil([&] { return frontPid() == front.pid(); })) << "the new window did not come to the front";
    ASSERT_TRUE(behind.start("Behind entry", "", testdesk::GtkEntryApp::background))
        << "the GTK application did not show its window";
    pumpFor(300ms);
    EXPECT_EQ(frontPid(), front.pid());
    behind.focus();
    EXPECT_TRUE(pumpUntil([&] { return frontPid() == behind.pid(); })) << "the focused window did not come to the front";
}

TEST_F(DesktopRig, KeysTypedThroughXTestReachTheFocusedEntry) {
    testdesk::GtkEntryApp entry;
    ASSERT_TRUE(entry.start("Typing entry", "ab")) << "the GTK application did not show its window";
    ASSERT_TRUE(pumpUntil([&] { return frontPid() == entry.pid(); })) << "the entry did not come to the front";
    testx::XTestClient keyboard(testdesk::display());
    ASSERT_TRUE(keyboard.ok());
    keyboard.tap(testx::kc::d);
    keyboard.sync();
    EXPECT_TRUE(entry.waitForText("abd")) << entry.text();
}
