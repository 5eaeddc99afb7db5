/*
 * Checks theme colours by painting small widgets and reading pixels back, and checks the desktop's
 * dark or light choice by running a fake settings portal on a real D-Bus daemon. Widgets resolve
 * their colour tokens against their own window first, then the application, whose appearance is
 * shared by the whole process. The bus tests start a fresh daemon each, connect to it under fixed
 * names, and drop those names before the daemon is killed.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QLineEdit>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Theme/SystemAppearance.h"
#include "Quillet/Theme/Theme.h"
#include "Support/SealedBus.h"
#include "Support/SettingsPortal.h"

namespace {

// Turns 0xRRGGBB into an opaque QRgb, so 0x16161D gives (22, 22, 29) with alpha 255 and compares
// equal to a pixel of an opaque picture.
QRgb rgb(quint32 v) { return qRgb((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF); }

// A widget that fills itself with one token, resolved when it paints.
class Swatch : public QWidget {
public:
    explicit Swatch(const Theme::Color& token, QWidget* parent = nullptr) : QWidget(parent), token_(token) {
        resize(20, 20);
    }
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), token_(this)); }

private:
    Theme::Color token_;
};

// grab() renders the widget whether or not it was shown, so no window has to open first. The pixel
// (10, 10) needs a widget larger than 10 by 10; Swatch makes itself 20 by 20.
QRgb sampled(QWidget& w) { return w.grab().toImage().pixel(10, 10); }

TEST(Theme, TokensResolveToTheirLightAndDarkValues) {
    struct Case {
        const char* name;
        Theme::Color token;
        QRgb light, dark;
    } cases[] = {
        {"text", Theme::text, qRgb(26, 26, 31), qRgb(236, 236, 241)},
        {"bg", Theme::bg, qRgb(251, 251, 253), qRgb(15, 15, 20)},
        {"sidebar", Theme::sidebar, qRgb(0xF3, 0xF3, 0xF7), qRgb(0x16, 0x16, 0x1D)},
        {"accent", Theme::accent, qRgb(0x3B, 0x3B, 0xDB), qRgb(0x9D, 0x9D, 0xFF)},
        {"bar", Theme::bar, qRgb(0x11, 0x11, 0x11), qRgb(0x11, 0x11, 0x11)},
        {"onBar", Theme::onBar, qRgb(255, 255, 255), qRgb(255, 255, 255)},
        {"brand", Theme::brand, qRgb(0x3B, 0x3B, 0xDB), qRgb(0x3B, 0x3B, 0xDB)},
        {"onBrand", Theme::onBrand, qRgb(255, 255, 255), qRgb(255, 255, 255)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.token.resolve(false).rgba(), c.light) << c.name;
        EXPECT_EQ(c.token.resolve(true).rgba(), c.dark) << c.name;
        EXPECT_EQ(c.token.resolve(true).alpha(), 255) << c.name;
    }
}

TEST(Theme, EachWindowPaintsInItsOwnAppearance) {
    // The application is light; one window is forced dark, as a dark render is.
    Swatch light(Theme::sidebar), dark(Theme::sidebar);
    Theme::setWindowAppearance(&dark, true);
    EXPECT_EQ(sampled(light), rgb(0xF3F3F7));
    EXPECT_EQ(sampled(dark), rgb(0x16161D));
    // A child resolves against its window.
    Swatch child(Theme::bg, &dark);
    // At 6 by 6 the child is too small for sampled(), hence the pixel (3, 3) below. It also stays
    // clear of the parent's pixel (10, 10), which is read again at the end.
    child.setGeometry(0, 0, 6, 6);
    EXPECT_TRUE(Theme::isDark(&child));
    EXPECT_EQ(child.grab().toImage().pixel(3, 3), rgb(0x0F0F14));
    // The stock widgets of the dark window get the dark palette.
    QLineEdit edit(&dark);
    // Hidden explicitly, or grabbing the dark window below would paint the edit over the sampled
    // pixel.
    edit.hide();
    EXPECT_EQ(edit.palette().color(QPalette::Base).rgb(), rgb(0x0F0F14));
    EXPECT_EQ(edit.palette().color(QPalette::Text).rgb(), rgb(0xECECF1));
    Theme::setWindowAppearance(&dark, std::nullopt);
    EXPECT_EQ(sampled(dark), rgb(0xF3F3F7));
}

TEST(Theme, TheAppearanceSettingRecoloursOpenWindowsAtOnce) {
    // Declared before the preferences, so the folder outlives the object that keeps its file
    // there.
    QTemporaryDir dir;
    Prefs prefs(dir.filePath("Quillet.conf"));
    Swatch shown(Theme::bg);
    QLineEdit edit;
    shown.show();
    edit.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&shown));

    prefs.setAppearance(Appearance::dark);
    // No event is processed between the setting and these two checks, so the new appearance must
    // be in place when setAppearance() returns.
    EXPECT_EQ(sampled(shown), rgb(0x0F0F14));
    EXPECT_EQ(QApplication::palette().color(QPalette::Window).rgb(), rgb(0x0F0F14));
    // Delivers what the change has posted to existing widgets before the edit's own palette is
    // read.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(edit.palette().color(QPalette::Window).rgb(), rgb(0x0F0F14));
    prefs.setAppearance(Appearance::light);
    EXPECT_EQ(sampled(shown), rgb(0xFBFBFD));
    prefs.setAppearance(Appearance::system);  // no desktop in the tests: light
    EXPECT_EQ(sampled(shown), rgb(0xFBFBFD));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(edit.palette().color(QPalette::Window).rgb(), rgb(0xFBFBFD));
}

TEST(Theme, FontTokensHaveTheirPixelSizesAndWeights) {
    struct Case {
        const QFont& font;
        int px;
        int weight;
    } cases[] = {{Theme::xs(), 11, QFont::Medium},   {Theme::sm(), 13, QFont::Normal},
                 {Theme::base(), 15, QFont::Normal}, {Theme::lg(), 20, QFont::DemiBold},
                 {Theme::xl(), 28, QFont::Bold}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.font.pixelSize(), c.px);
        EXPECT_EQ(c.font.weight(), c.weight) << c.px;
        // value(0) gives an empty string for an empty list, so a font without families fails here
        // instead of reading out of range.
        EXPECT_EQ(c.font.families().value(0), "Inter");
    }
}

TEST(SystemAppearance, ReadsThePortalsAnswer) {
    struct Case {
        QVariant value;
        // Empty means the answer could not be read, which is kept apart from light. Of the numbers
        // here only 1 is dark; 0 and 2 are both false, and a number wrapped in one or two D-Bus
        // variants is unwrapped first.
        std::optional<bool> dark;
    } cases[] = {
        {QVariant(1u), true},
        {QVariant(0u), false},
        {QVariant(2u), false},
        {QVariant::fromValue(QDBusVariant(1u)), true},
        {QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(1u)))), true},
        {QVariant(QStringLiteral("dark")), std::nullopt},
        {QVariant(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SystemAppearance::schemeIsDark(c.value), c.dark) << c.value.typeName();
}

// A private session bus for one test, on which only the test's own portal answers (none of the machine's
// services can be started there).
class PrivateBus : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string config = testbus::sealedBusConfig(busFolder.path().toStdString());
        ASSERT_FALSE(config.empty());
        daemon.setProgram("dbus-daemon");
        // Without forking, the daemon stays this QProcess's child, so TearDown() can kill it. It
        // prints its address on standard output, where readLine() picks it up.
        daemon.setArguments({"--config-file=" + QString::fromStdString(config), "--nofork", "--print-address=1"});
        daemon.start();
        ASSERT_TRUE(daemon.waitForStarted(5000));
        // Waits for a whole line, at most 100 times 50 ms, so that a partly written address is not
        // used. If none comes, the address stays empty and the test stops at the assertion.
        for (int i = 0; i < 100 && !daemon.canReadLine(); ++i) daemon.waitForReadyRead(50);
        address = QString::fromUtf8(daemon.readLine()).trimmed();
        ASSERT_FALSE(address.isEmpty());
    }
    void TearDown() override {
        // Connection names are global to the process: left registered, "client" would hand the
        // next test this test's connection, to a daemon that is gone.
        QDBusConnection::disconnectFromBus("client");
        QDBusConnection::disconnectFromBus("portal");
        daemon.kill();
        daemon.waitForFinished(5000);
    }
    QDBusConnection connect(const QString& name) { return QDBusConnection::connectToBus(address, name); }
    QTemporaryDir busFolder;
    QProcess daemon;
    QString address;
};

TEST_F(PrivateBus, FollowsTheDesktopColourScheme) {
    QDBusConnection portalBus = connect("portal");
    ASSERT_TRUE(portalBus.isConnected());
    testbus::SettingsPortal portal(1);
    ASSERT_TRUE(portal.serve(portalBus));

    SystemAppearance appearance;
    int changes = 0;
    // Connected before start(), so the change made by the first answer is counted too.
    QObject::connect(&appearance, &SystemAppearance::changed, [&] { ++changes; });
    appearance.start(connect("client"));
    EXPECT_FALSE(appearance.isDark());  // light until the portal answers
    EXPECT_TRUE(QTest::qWaitFor([&] { return appearance.isDark(); }, 3000));

    // The subscription is made as the first answer arrives, a moment after isDark() turns; until then a
    // signal can pass unseen, so the fake portal repeats it.
    bool light = false;
    // Each round sends the scheme again and waits up to 200 ms, about 10 seconds in all before
    // giving up.
    for (int i = 0; i < 50 && !light; ++i) {
        ASSERT_TRUE(portal.setScheme(0));
        light = QTest::qWaitFor([&] { return !appearance.isDark(); }, 200);
    }
    EXPECT_TRUE(light);
    // One change from light to dark on the first answer (1), one back to light on the signal (0).
    // Repeated signals with the same scheme must not add to the count.
    EXPECT_EQ(changes, 2);
}

TEST_F(PrivateBus, NoPortalMeansLight) {
    SystemAppearance appearance;
    appearance.start(connect("client"));
    // isDark() is false from the start, so the wait gives a failed request time to come back and
    // wrongly change it.
    QTest::qWait(300);
    EXPECT_FALSE(appearance.isDark());
}

}  // namespace

