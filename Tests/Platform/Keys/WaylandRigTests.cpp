// The headless Wayland desktop the Wayland tests run on (Tests/Support/wayland.sh): what they rely on.

#include <xcb/xcb.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "Support/EventLoop.h"
#include "Support/Wayland.h"

namespace {

class WaylandRig : public ::testing::Test {
protected:
    void SetUp() override {
        if (testwl::folder().empty()) GTEST_SKIP() << "needs the Wayland fixture";
        eventLoopApplication<QCoreApplication>("wayland-rig-test");
        ASSERT_FALSE(testwl::socket().empty()) << "the rig wrote no environment";
    }
    // Its keys are free again for the next test whatever happens in this one.
    void TearDown() override {
        for (const std::string& keys : bound_) testwl::unbind(keys);
    }

    // Adds a binding for this test alone; `keys` as unbindsym takes them.
    bool bindForTest(const std::string& line, const std::string& keys) {
        bound_.push_back(keys);
        return testwl::bind(line);
    }

private:
    std::vector<std::string> bound_;
};

TEST_F(WaylandRig, BindingsReachTheTestThroughTheRelay) {
    testwl::Relay relay;
    ASSERT_TRUE(bindForTest("bindsym --no-repeat Control_R exec printenv QUILLET_RIG_PROBE", "Control_R"));
    ASSERT_TRUE(bindForTest("bindsym --release Control_R exec printf up", "--release Control_R"));
    // A virtual keyboard's keys go up when its client ends, so the key is held within one run of wtype.
    ASSERT_TRUE(testwl::wtype({"-P", "Control_R", "-s", "300", "-p", "Control_R"}));
    std::vector<std::string> lines;
    ASSERT_TRUE(pumpUntil([&] {
        for (auto& l : relay.take()) lines.push_back(l);
        return lines.size() >= 2;
    })) << lines.size() << " commands relayed";
    EXPECT_EQ(lines.size(), 2u);
    // Each binding's command is a process of its own, so their order is the one they reached the relay in.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines[0], "printenv QUILLET_RIG_PROBE");
    EXPECT_EQ(lines[1], "printf up");
    // A relayed command runs in the test's environment, not the compositor's.
    auto env = testwl::clientEnvironment();
    env.insert("QUILLET_RIG_PROBE", "the test's");
    std::string out;
    ASSERT_TRUE(testwl::run("/bin/bash", {"-c", QString::fromStdString(lines[0])}, env, &out)) << lines[0];
    EXPECT_EQ(out, "the test's\n");
}

// What the sway lines of a shortcut with Right Ctrl and a key rest on: sway folds a held modifier key into its
// modifier, so Right Ctrl held with Space is Ctrl+space to it, as Left Ctrl is. The virtual keyboard presses
// as a keyboard does: the key, then its modifier on, then Space.
TEST_F(WaylandRig, ModifierKeysHeldWithAKeyAreTheirModifier) {
    testwl::Relay relay;
    ASSERT_TRUE(bindForTest("bindsym --no-repeat Ctrl+space exec printf ctrl", "Ctrl+space"));
    ASSERT_TRUE(bindForTest("bindsym --no-repeat Control_R+space exec printf right", "Control_R+space"));
    std::vector<std::string> lines;
    for (const char* ctrl : {"Control_R", "Control_L"}) {
        SCOPED_TRACE(ctrl);
        ASSERT_TRUE(testwl::wtype({"-P", ctrl, "-M", "ctrl", "-k", "space", "-m", "ctrl", "-p", ctrl}));
        ASSERT_TRUE(pumpUntil([&] {
            for (auto& l : relay.take()) lines.push_back(l);
            return !lines.empty();
        }));
        EXPECT_EQ(lines, std::vector<std::string>{"printf ctrl"});
        lines.clear();
    }
}

TEST_F(WaylandRig, NativeFieldsTakeTheVirtualKeyboardsKeys) {
    for (auto toolkit : {testwl::WaylandField::Toolkit::gtk, testwl::WaylandField::Toolkit::qt}) {
        SCOPED_TRACE(toolkit == testwl::WaylandField::Toolkit::gtk ? "GTK" : "Qt");
        testwl::WaylandField field;
        ASSERT_TRUE(field.start(toolkit, "Wayland notes", "to do:"));
        EXPECT_EQ(field.text(), "to do:");
        ASSERT_TRUE(field.focus());
        // A virtual keyboard's first keys can be lost while the field takes its keymap: type until one
        // arrives, and take any repeats of it that were on their way meanwhile.
        ASSERT_TRUE(pumpUntil([&] {
            const std::string text = field.text();
            if (text == "to do:") testwl::wtype({"-k", "Shift_L", "m"});
            return text.rfind("to do:", 0) == 0 && text.size() > 6 && text.find_first_not_of('m', 6) == std::string::npos;
        })) << field.text();
    }
}

TEST_F(WaylandRig, XWaylandAdmitsRoot) {
    const std::string display = testwl::xDisplay();
    ASSERT_FALSE(display.empty());
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    EXPECT_EQ(xcb_connection_has_error(c), 0) << display;
    xcb_disconnect(c);
}

}  // namespace
