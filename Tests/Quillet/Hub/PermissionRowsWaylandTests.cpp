// The keyboard row on a Wayland desktop (the fixture's headless sway): where the desktop portal has to grant
// its keyboard for the paste, the row says so and "Allow" asks the desktop (a stand-in portal on a private
// bus); where the compositor's virtual keyboard serves, nothing is asked.
#include <cstdlib>

#include <QDBusConnection>
#include <QTest>

#include "Platform/Wayland/PortalKeyboard.h"
#include "Platform/Wayland/WaylandDesktop.h"
#include "Quillet/Hub/PermissionProbe.h"
#include "Quillet/Hub/PermissionRows.h"
#include "Quillet/Onboarding/OnboardingView.h"
#include "Paster/PrivateSessionBus.h"
#include "Paster/RemoteDesktopPortal.h"
#include "Quillet/Paster/WaylandPaster.h"
#include "Quillet/Primitives/AppButton.h"
#include "Quillet/Primitives/Text.h"
#include "RowsFixture.h"
#include "Support/Wayland.h"

namespace {

using rows::RowsTest;

QStringList texts(const QWidget& w) {
    QStringList out;
    for (const Text* t : w.findChildren<Text*>())
        if (t->isVisibleTo(&w)) out << t->text();
    return out;
}

// The shortcut listener runs and the microphone is there: only the paste's keyboard is in question.
std::shared_ptr<PermissionProbe> allGranted() {
    PermissionProbe::Questions q;
    q.microphone = [] { return PermissionProbe::Access{true, {}}; };
    q.keyboard = [] { return PermissionProbe::Access{true, {}}; };
    q.openSoundSettings = [] { return true; };
    q.startKeyboard = [] {};
    return std::make_shared<PermissionProbe>(std::move(q));
}

class WaylandRowsTest : public RowsTest {
protected:
    void SetUp() override {
        if (testwl::folder().empty()) GTEST_SKIP() << "needs the Wayland fixture";
        ASSERT_TRUE(bus.ok()) << bus.problem();
        ::setenv("WAYLAND_DISPLAY", testwl::socket().c_str(), 1);
        ::setenv("XDG_SESSION_TYPE", "wayland", 1);
        ASSERT_TRUE(wl::WaylandDesktop::shared().available());
        services.permissions = allGranted();
    }

    testbus::PrivateSessionBus bus;
};

// Once granted, a desktop that cannot keep the grant (RemoteDesktop version 1, GNOME 43), which asks again
// at each launch and shows its sign that something may type for as long as the program runs, is said to.
TEST_F(WaylandRowsTest, TheRowAsksForThePortalsKeyboardWhereTheDesktopMustGrantIt) {
    const struct {
        uint version;
        QString granted;
    } cases[] = {
        {2, "To notice your shortcut and paste into other apps."},
        {1, "Allowed until Tavro quits: this desktop can't keep the permission, so it asks again at each launch "
            "and shows that Tavro may type meanwhile."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        testbus::RemoteDesktopPortal portal;
        portal.setVersion(c.version);
        ASSERT_TRUE(portal.start(QString::fromStdString(bus.address())));
        const QString name = QStringLiteral("rows-v%1").arg(c.version);
        wl::PortalKeyboard keyboard(QDBusConnection::connectToBus(QString::fromStdString(bus.address()), name), {});
        // A compositor with no keyboard of its own, as GNOME's and KDE's.
        testwl::FilteredCompositor filtered;
        ASSERT_TRUE(filtered.start({"zwp_virtual_keyboard_manager_v1"}));
        wl::WaylandDesktop noKeyboard(filtered.socket());
        WaylandPaster paster(keyboard, noKeyboard);
        services.waylandPaster = &paster;

        PermissionRows rows(services);
        rows.show();
        const QString needed = "To paste into other apps, Tavro needs your desktop to let it use the keyboard.";
        ASSERT_TRUE(QTest::qWaitFor([&] { return texts(rows).contains(needed); }, testwait::kHangBoundMs));
        auto buttons = rows.findChildren<AppButton*>();
        ASSERT_EQ(buttons.size(), 2);
        EXPECT_EQ(buttons[1]->text(), "Allow");
        ASSERT_TRUE(buttons[1]->isVisibleTo(&rows));
        EXPECT_EQ(portal.record().dialogs, 0) << "nothing is asked before the user says so";

        buttons[1]->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return texts(rows).count("Allowed") == 2; }, testwait::kHangBoundMs))
            << texts(rows).join(" | ").toStdString();
        EXPECT_EQ(portal.record().dialogs, 1);
        EXPECT_TRUE(QTest::qWaitFor([&] { return texts(rows).contains(c.granted); }, testwait::kHangBoundMs))
            << texts(rows).join(" | ").toStdString();
        EXPECT_FALSE(buttons[1]->isVisibleTo(&rows));
        services.waylandPaster = nullptr;
        QDBusConnection::disconnectFromBus(name);
    }
}

// Onboarding's permissions step goes on only once the row asks for nothing: the shortcuts working is not
// enough while the paste still needs the desktop's keyboard.
TEST_F(WaylandRowsTest, ThePermissionsStepWaitsForThePastesKeyboardAsTheRowDoes) {
    testbus::RemoteDesktopPortal portal;
    ASSERT_TRUE(portal.start(QString::fromStdString(bus.address())));
    wl::PortalKeyboard keyboard(QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "steps"), {});
    // A compositor with no keyboard of its own, as GNOME's and KDE's.
    testwl::FilteredCompositor filtered;
    ASSERT_TRUE(filtered.start({"zwp_virtual_keyboard_manager_v1"}));
    wl::WaylandDesktop noKeyboard(filtered.socket());
    WaylandPaster paster(keyboard, noKeyboard);
    services.waylandPaster = &paster;

    OnboardingView view(services, 1);
    view.show();
    const QString needed = "To paste into other apps, Tavro needs your desktop to let it use the keyboard.";
    ASSERT_TRUE(QTest::qWaitFor([&] { return texts(view).contains(needed); }, testwait::kHangBoundMs));
    const auto buttons = view.stepContent()->findChildren<AppButton*>();
    ASSERT_EQ(buttons.size(), 2);
    AppButton* allow = buttons[1];  // the keyboard row's
    ASSERT_EQ(allow->text(), "Allow");
    // The flow re-reads the probe before the row does (it connected first): the row's answer is its answer too.
    EXPECT_FALSE(view.mainButton()->isEnabled());
    EXPECT_EQ(view.blocker(), "Allow both to continue.");

    allow->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.mainButton()->isEnabled(); }, testwait::kHangBoundMs));
    EXPECT_TRUE(QTest::qWaitFor([&] { return texts(view).count("Allowed") == 2; }, testwait::kHangBoundMs))
        << texts(view).join(" | ").toStdString();
    QDBusConnection::disconnectFromBus("steps");
}

// Also with a remote-desktop portal on the bus (another desktop's, installed beside it): it is not asked.
TEST_F(WaylandRowsTest, TheCompositorsVirtualKeyboardNeedsNoGrant) {
    testbus::RemoteDesktopPortal portal;
    ASSERT_TRUE(portal.start(QString::fromStdString(bus.address())));
    wl::PortalKeyboard none(QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "rows-none"), {});
    WaylandPaster paster(none);
    services.waylandPaster = &paster;
    PermissionRows rows(services);
    rows.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return texts(rows).count("Allowed") == 2; }, testwait::kHangBoundMs))
        << texts(rows).join(" | ").toStdString();
    EXPECT_EQ(portal.record().dialogs, 0);
    EXPECT_TRUE(portal.record().selections.empty());
    QDBusConnection::disconnectFromBus("rows-none");
}

}  // namespace
