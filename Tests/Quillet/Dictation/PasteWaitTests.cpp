// A paste waits with the event loop running: for the desktop to grant its keyboard (the user may be reading
// the desktop's dialog), for XWayland's clipboard to reach the compositor, and for the field to fetch the text
// after the chord. What may happen meanwhile, through the controller with the real Wayland paster on the
// fixture's headless sway, seen through a filter that hides sway's virtual keyboard (as GNOME and KDE offer
// none) and, for the XWayland rows, its data control: the chord goes through the desktop portal's keyboard, a
// stand-in on a private bus, and the test types each chord it receives on the seat, as the desktop would. The
// program's clipboard is XWayland's, as where the program runs.
#include <cstdlib>

#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTimer>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "DictationRig.h"
#include "Platform/Wayland/PortalKeyboard.h"
#include "Platform/Wayland/WaylandDesktop.h"
#include "PrivateSessionBus.h"
#include "Quillet/Dictation/DictationTexts.h"
#include "Quillet/Paster/FrontApp.h"
#include "Quillet/Paster/WaylandPaster.h"
#include "RemoteDesktopPortal.h"
#include "Support/HangBound.h"
#include "Support/Wayland.h"

using namespace std::chrono_literals;
using Toolkit = testwl::WaylandField::Toolkit;

namespace {

enum class Wait { grant, xwayland, fetch };
enum class Then { secondDictation, quit };

struct Row {
    const char* name;
    Wait wait;
    Then then;
};

// Tells of each request for a selection this process holds (on XWayland: the compositor asking for the
// formats of the clipboard the paste put there).
class SelectionRequests : public QAbstractNativeEventFilter {
public:
    explicit SelectionRequests(std::function<void()> seen) : seen_(std::move(seen)) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type == "xcb_generic_event_t" &&
            (static_cast<const xcb_generic_event_t*>(message)->response_type & 0x7f) == XCB_SELECTION_REQUEST)
            seen_();
        return false;
    }

private:
    std::function<void()> seen_;
};

// The chords the stand-in portal received: one release of V each.
int chordsIn(const testbus::RemoteDesktopPortal& portal) {
    int chords = 0;
    for (const auto& [key, state] : portal.record().keys) chords += key == 47 && state == 0;
    return chords;
}

}  // namespace

TEST(PasteWaits, ASecondDictationGoesAfterThePasteUnderWayAndAQuitEndsItsWaits) {
    if (testwl::folder().empty()) GTEST_SKIP() << "needs the Wayland fixture";
    ::setenv("WAYLAND_DISPLAY", testwl::socket().c_str(), 1);
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    auto& seat = wl::WaylandDesktop::shared();
    ASSERT_TRUE(seat.available() && seat.hasVirtualKeyboard());
    ASSERT_TRUE(seat.prepareKeyboard());

    const Row rows[] = {
        {"a second dictation during the grant wait", Wait::grant, Then::secondDictation},
        {"a second dictation during the XWayland wait", Wait::xwayland, Then::secondDictation},
        {"a second dictation during the fetch wait", Wait::fetch, Then::secondDictation},
        {"quit during the grant wait", Wait::grant, Then::quit},
        {"quit during the XWayland wait", Wait::xwayland, Then::quit},
        {"quit during the fetch wait", Wait::fetch, Then::quit},
    };
    int launch = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testbus::PrivateSessionBus bus;
        ASSERT_TRUE(bus.ok()) << bus.problem();
        testbus::RemoteDesktopPortal standIn;
        ASSERT_TRUE(standIn.start(QString::fromStdString(bus.address())));
        if (row.wait == Wait::grant) standIn.holdStart();
        const QString name = QStringLiteral("paste-waits-%1").arg(++launch);
        wl::PortalKeyboard keyboard(QDBusConnection::connectToBus(QString::fromStdString(bus.address()), name), {});
        testwl::FilteredCompositor filtered;
        const bool bridged = row.wait == Wait::xwayland;
        QStringList hidden = {"zwp_virtual_keyboard_manager_v1"};
        if (bridged) hidden.append("zwlr_data_control_manager_v1");
        ASSERT_TRUE(filtered.start(hidden));
        wl::WaylandDesktop desktop(filtered.socket());
        ASSERT_TRUE(desktop.available() && desktop.hasDataControl() != bridged && !desktop.hasVirtualKeyboard());
        WaylandPaster paster(keyboard, desktop);

        DictationRig rig;
        rig.prefs->setCleanup(CleanupLevel::none);
        rig.transcriber.script({{"one"}, {"two"}});
        rig.build();
        std::vector<PasteOutcome> outcomes;
        rig.dictation->pasteText = [&](const std::string& text, const PasteTarget& target) {
            outcomes.push_back(paster.paste(QString::fromStdString(text), QGuiApplication::clipboard(), target));
            return outcomes.back();
        };

        ASSERT_TRUE(testwl::copy("before"));
        testwl::WaylandField field;
        // Sway hands XWayland's clipboard on only while an X11 window has the focus.
        ASSERT_TRUE(field.start(bridged ? Toolkit::gtkOnXWayland : Toolkit::gtk, "Dictated into", ""));
        ASSERT_TRUE(field.focus());
        ASSERT_TRUE(pumpUntil([&] { return keyboard.offered(); }));
        rig.front = FrontApp::onWayland(desktop);
        ASSERT_TRUE(std::holds_alternative<wl::Toplevel>(rig.front.window));

        // Everything from here on happens inside the first paste's wait: only timers run it.
        bool relayHeld = row.wait == Wait::fetch;
        int relayed = 0;
        int step = 0;
        QElapsedTimer sinceQuit;
        const auto act = [&] {
            if (step != 0) return;
            step = 1;
            if (row.then == Then::quit) {
                sinceQuit.start();
                QCoreApplication::quit();
                return;
            }
            // The user gives up on the first (Escape) and dictates again into the same field.
            rig.dictation->handle(HotkeyEvent::cancel);
            rig.holdAndRelease(2.0);
        };
        // The paste waits until the compositor has asked for the formats, and then a moment more: a zero timer
        // posted at the request runs within that wait.
        const SelectionRequests requests([&] {
            if (bridged && step == 0) QTimer::singleShot(0, act);
        });
        QTimer driver;
        QObject::connect(&driver, &QTimer::timeout, [&] {
            if (!relayHeld && chordsIn(standIn) > relayed) {
                ++relayed;
                seat.sendPasteKeys(platform::PasteKeys::ctrlV);
            }
            const bool waiting =
                row.wait == Wait::grant ? standIn.startWaiting() : row.wait == Wait::fetch && chordsIn(standIn) > 0;
            if (step == 0 && waiting) {
                act();
            } else if (step == 1 && row.then == Then::secondDictation &&
                       rig.log().find(dictation_texts::logPasteQueued) != std::string::npos) {
                // The second waits for the first: now the desktop answers, or the field gets the first chord.
                step = 2;
                if (row.wait == Wait::grant) standIn.answerStart();
                relayHeld = false;
            }
        });
        driver.start(10);

        if (row.then == Then::quit) {
            QTimer::singleShot(0, [&] { rig.holdAndRelease(2.0); });
            QTimer hang;
            hang.setSingleShot(true);
            QObject::connect(&hang, &QTimer::timeout, [] { QCoreApplication::exit(1); });
            hang.start(std::chrono::milliseconds(testwait::kHangBound) * 3);
            const int status = QCoreApplication::exec();
            EXPECT_EQ(status, 0) << "the program did not end";
            ASSERT_TRUE(sinceQuit.isValid()) << "the paste never waited";
            EXPECT_LT(sinceQuit.elapsed(), std::chrono::milliseconds(testwait::kHangBound).count())
                << "the quit waited for the paste";
            rig.dictation->stopForQuit();
            driver.stop();
            EXPECT_EQ(outcomes, std::vector<PasteOutcome>{PasteOutcome::stopped});
            EXPECT_TRUE(testwl::clipboardBecomes("before"))
                << "the clipboard was not given back: " << testwl::clipboard().value_or("(nothing)");
            const auto saved = rig.store->transcripts();
            ASSERT_EQ(saved.size(), 1u);
            EXPECT_EQ(saved[0].formattedText, "one") << "the text stays in the history";
            EXPECT_EQ(saved[0].error.value_or(""), dictation_texts::notPastedQuit);
            // No chord after the quit (in the fetch wait, the one before it was never typed on the seat).
            EXPECT_EQ(chordsIn(standIn), row.wait == Wait::fetch ? 1 : 0);
            EXPECT_EQ(rig.recorder->starts, 1) << "no second dictation in a quit row";
            EXPECT_EQ(field.text(), "");
            standIn.answerStart();
            QDBusConnection::disconnectFromBus(name);
            continue;
        }

        rig.holdAndRelease(2.0);
        EXPECT_TRUE(field.waitForText("onetwo")) << "each text once, in order: " << field.text() << "\n" << rig.log();
        EXPECT_TRUE(pumpUntil([&] { return outcomes.size() == 2; })) << outcomes.size();
        EXPECT_EQ(outcomes, (std::vector<PasteOutcome>{PasteOutcome::pasted, PasteOutcome::pasted}));
        EXPECT_TRUE(rig.waitIdle(testwait::kHangBound));
        EXPECT_TRUE(testwl::clipboardBecomes("before")) << testwl::clipboard().value_or("(nothing)");
        EXPECT_EQ(field.text(), "onetwo");
        QDBusConnection::disconnectFromBus(name);
    }
}

// The program's windows and clipboard on the fixture's XWayland, as where the program runs on such a desktop.
int main(int argc, char** argv) {
    if (const std::string x = testwl::xDisplay(); !testwl::folder().empty() && !x.empty()) {
        ::setenv("DISPLAY", x.c_str(), 1);
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
