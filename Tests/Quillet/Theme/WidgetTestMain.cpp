// The main of the widget tests: one QApplication on the offscreen platform, the theme installed, no desktop
// (no display, no session bus), so every run paints the same light pictures. A test that needs particular
// screens names an offscreen configuration file in QT_QPA_PLATFORM ("offscreen:configfile=...").
#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>

#include "Quillet/Theme/Theme.h"

int main(int argc, char** argv) {
    if (!qgetenv("QT_QPA_PLATFORM").startsWith("offscreen")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    QLocale::setDefault(QLocale(QStringLiteral("en_US")));
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    Theme::install(app);
    return RUN_ALL_TESTS();
}
