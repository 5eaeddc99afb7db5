// A paste waits with the event loop running: for the desktop to grant its keyboard (the user may be reading
// the desktop's dialog), and for the field to fetch the text after the chord. What may happen meanwhile, through
// the controller with the real Wayland paster on the fixture's headless sway, seen through a filter that hides
// sway's virtual keyboard (as GNOME and KDE offer none): the chord goes through the desktop portal's keyboard, a
// stand-in on a private bus, and the test types each chord it receives on the seat, as the desktop would.
#include <QClipboard>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTimer>

#include <gtest/gtest.h>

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

enum class Wait { grant, fetch };
enum class Then { secondDictation, quit };

struct Row {
    const char* name;
    Wait wait;
    Then then;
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
        {"a second dictation during the fetch wait", Wait::fetch, Then::secondDictation},
        {"quit during the grant wait", Wait::grant, Then::quit},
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
        ASSERT_TRUE(filtered.start({"zwp_virtual_keyboard_manager_v1"}));
        wl::WaylandDesktop desktop(filtered.socket());
        ASSERT_TRUE(desktop.available() && desktop.hasDataControl() && !desktop.hasVirtualKeyboard());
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
        ASSERT_TRUE(field.start(Toolkit::gtk, "Dictated into", ""));
        ASSERT_TRUE(field.focus());
        ASSERT_TRUE(pumpUntil([&] { return keyboard.offered(); }));
        rig.front = FrontApp::onWayland(desktop);
        ASSERT_TRUE(std::holds_alternative<wl::Toplevel>(rig.front.window));

        // Everything from here on happens inside the first paste's wait: only timers run it.
        bool relayHeld = row.wait == Wait::fetch;
        int relayed = 0;
        int step = 0;
        QElapsedTimer sinceQuit;
        QTimer driver;
        QObject::connect(&driver, &QTimer::timeout, [&] {
            if (!relayHeld && chordsIn(standIn) > relayed) {
                ++relayed;
                seat.sendPasteKeys(platform::PasteKeys::ctrlV);
            }
            const bool waiting = row.wait == Wait::grant ? standIn.startWaiting() : chordsIn(standIn) > 0;
            if (step == 0 && waiting) {
                step = 1;
                if (row.then == Then::quit) {
                    sinceQuit.start();
                    QCoreApplication::quit();
                    return;
                }
                // The user gives up on the first (Escape) and dictates again into the same field.
                rig.dictation->handle(HotkeyEvent::cancel);
                rig.holdAndRelease(2.0);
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
            EXPECT_EQ(testwl::clipboard(), "before") << "the clipboard was not given back";
            const auto saved = rig.store->transcripts();
            ASSERT_EQ(saved.size(), 1u);
            EXPECT_EQ(saved[0].formattedText, "one") << "the text stays in the history";
            EXPECT_EQ(saved[0].error.value_or(""), dictation_texts::notPastedQuit);
            // No chord after the quit (in the fetch wait, the one before it was never typed on the seat).
            EXPECT_EQ(chordsIn(standIn), row.wait == Wait::fetch ? 1 : 0);
            EXPECT_EQ(field.text(), "");
            standIn.answerStart();
            continue;
        }

        rig.holdAndRelease(2.0);
        EXPECT_TRUE(field.waitForText("onetwo")) << "each text once, in order: " << field.text();
        EXPECT_TRUE(pumpUntil([&] { return outcomes.size() == 2; })) << outcomes.size();
        EXPECT_EQ(outcomes, (std::vector<PasteOutcome>{PasteOutcome::pasted, PasteOutcome::pasted}));
        EXPECT_TRUE(rig.waitIdle(testwait::kHangBound));
        EXPECT_TRUE(testwl::clipboardBecomes("before")) << testwl::clipboard().value_or("(nothing)");
        EXPECT_EQ(field.text(), "onetwo");
        QDBusConnection::disconnectFromBus(name);
    }
}
