// The focused text field read over AT-SPI on the desktop fixture, while the test's own event loop runs
// GLib's default main context as the program's does: GTK 3 entries (gtk-entry.py) in processes of their
// own, registered on the desktop's accessibility bus by GTK itself, beside the fixture's background one.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "Platform/Accessibility/FocusedText.h"
#include "Platform/X11/X11Desktop.h"
#include "Support/Desktop.h"

using namespace std::chrono_literals;
using accessibility::focusedText;
using testdesk::GtkEntryApp;

namespace {

class FocusedTextDesktop : public testing::Test {
protected:
    void SetUp() override {
        if (!testdesk::joinDesktop()) GTEST_SKIP() << "needs the desktop fixture";
    }

    static bool inFront(const GtkEntryApp& app) {
        return pumpUntil([&] {
            const auto w = x11::X11Desktop::shared().activeWindow();
            return w && w->pid && *w->pid == app.pid();
        });
    }

    // The first answer within `within`, asking again while there is none (an application registers on the
    // bus a moment after its window shows).
    static std::optional<accessibility::FocusedText> read(std::optional<int32_t> preferPid,
                                                          std::chrono::milliseconds within = testwait::kHangBound) {
        std::optional<accessibility::FocusedText> focused;
        pumpUntil([&] { return (focused = focusedText(1s, preferPid)).has_value(); }, within);
        return focused;
    }
};

}  // namespace

TEST_F(FocusedTextDesktop, TheFrontEntrysCaretAndTheCharacterBeforeItNotTheBackgroundOnes) {
    GtkEntryApp entry;
    ASSERT_TRUE(entry.start("Focused entry", "hello"));
    ASSERT_TRUE(inFront(entry)) << "the window manager gives a new window the focus";
    // The front application's process is searched first; without it the active window is found anyway,
    // and the fixture's background entry ("shopping list") is not taken for it.
    for (const std::optional<int32_t> prefer : {std::optional<int32_t>(int32_t(entry.pid())), std::optional<int32_t>()}) {
        SCOPED_TRACE(prefer ? "front process given" : "no process given");
        const auto focused = read(prefer);
        ASSERT_TRUE(focused);
        EXPECT_FALSE(focused->password);
        EXPECT_EQ(focused->characterCount, 5);
        EXPECT_EQ(focused->location, 5);
        EXPECT_EQ(focused->previous, U'o');
    }
}

TEST_F(FocusedTextDesktop, AHungApplicationCostsABoundedWaitAndNothingElse) {
    GtkEntryApp hung, entry;
    ASSERT_TRUE(hung.start("Hung entry", "stuck", GtkEntryApp::background | GtkEntryApp::hung));
    ASSERT_TRUE(entry.start("Focused entry", "hi"));
    ASSERT_TRUE(inFront(entry));
    const auto focused = read(int32_t(entry.pid()));
    ASSERT_TRUE(focused);
    EXPECT_EQ(focused->previous, U'i');

    // Told that the hung application is in front, the reader asks it first: the caller still has its answer
    // within its own wait, and at most the focused entry's (the hung one is given up after one call).
    QElapsedTimer t;
    t.start();
    const auto passing = focusedText(300ms, int32_t(hung.pid()));
    EXPECT_LT(t.elapsed(), 1000);
    if (passing) {
        EXPECT_EQ(passing->previous, U'i');
    }
    EXPECT_TRUE(pumpUntil([&] { return focusedText(300ms, int32_t(entry.pid())).has_value(); }))
        << "the reader stayed busy with the hung application";
}

// The active window follows the focus from one application to another and back, and names the same window
// the same way each time (never the fixture's background entry, which is not in front).
TEST_F(FocusedTextDesktop, TheActiveWindowIsTheOneInFront) {
    GtkEntryApp first, second;
    ASSERT_TRUE(first.start("First entry"));
    ASSERT_TRUE(second.start("Second entry"));
    const auto activeBecomes = [](const GtkEntryApp& app, std::optional<accessibility::ActiveWindow>* seen) {
        return pumpUntil([&] {
            *seen = accessibility::activeWindow(1s);
            return *seen && (*seen)->pid == app.pid();
        });
    };
    std::optional<accessibility::ActiveWindow> seenSecond, seenFirst, again;
    ASSERT_TRUE(inFront(second));
    ASSERT_TRUE(activeBecomes(second, &seenSecond)) << (seenSecond ? seenSecond->pid : 0);
    EXPECT_EQ(seenSecond->application, "gtk-entry.py");
    EXPECT_FALSE(seenSecond->path.empty());

    first.focus();
    ASSERT_TRUE(inFront(first));
    ASSERT_TRUE(activeBecomes(first, &seenFirst)) << (seenFirst ? seenFirst->pid : 0);
    EXPECT_NE(seenFirst->busName, seenSecond->busName);

    second.focus();
    ASSERT_TRUE(inFront(second));
    ASSERT_TRUE(activeBecomes(second, &again));
    EXPECT_EQ(*again, *seenSecond) << "the same window is named the same way each time";
}

// GNOME's compositor draws X11 windows' frames in a program of its own, whose window is active while an X11
// window is in front: it is never taken for the application in front.
TEST_F(FocusedTextDesktop, TheCompositorsFrameDrawerIsNotTheWindowInFront) {
    GtkEntryApp app, frames;
    ASSERT_TRUE(app.start("An application"));
    ASSERT_TRUE(inFront(app));
    ASSERT_TRUE(pumpUntil([&] {
        const auto w = accessibility::activeWindow(1s);
        return w && w->pid == app.pid();
    }));
    ASSERT_TRUE(frames.start("Frames", "", GtkEntryApp::focused, "mutter-x11-frames"));
    ASSERT_TRUE(inFront(frames));
    std::optional<accessibility::ActiveWindow> seen;
    ASSERT_TRUE(pumpUntil([&] {
        seen = accessibility::activeWindow(1s);
        return !seen || seen->pid != app.pid();
    })) << "the application stayed active";
    EXPECT_FALSE(seen && seen->pid == frames.pid()) << seen->application;
}


