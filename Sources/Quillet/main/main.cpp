// The program: the tray application, or one of the developer modes of the command line.

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <sys/prctl.h>

#include <QApplication>
#include <QCoreApplication>

#include "Quillet/Gallery/Gallery.h"
#include "Quillet/Identity/ProductIdentity.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Theme/Theme.h"
#include "Quillet/main/AppDelegate.h"
#include "Quillet/main/MenuBarMark.h"
#include "Quillet/main/Modes.h"
#include "Quillet/main/ProgramMode.h"
#include "Quillet/main/Screens.h"
#include "Quillet/main/SingleInstance.h"
#include "Quillet/main/Termination.h"

namespace {

bool set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// Every mode with windows starts here, so the program people run is the one the pictures show: the
// product's name and icon (every window's, in title bars, task switchers and taskbars), the theme (Fusion,
// the font, the palette of the tokens, the desktop's colour scheme followed) and the appearance setting.
void startInterface(QApplication& app) {
    QApplication::setApplicationName(QString::fromUtf8(appName.data(), appName.size()));
    QApplication::setWindowIcon(menuBarMark());
    Theme::install(app);
    Prefs::shared().applyAppearance();
}

int runApplication(int argc, char** argv, bool autostart) {
    // Global shortcuts and synthetic paste keys need an X server (XWayland serves on Wayland desktops).
    if (!set("DISPLAY")) {
        std::cerr << appName
                  << (set("WAYLAND_DISPLAY")
                          ? " needs an X11 session or XWayland: global shortcuts and pasting work through X11."
                          : " needs a desktop session: neither DISPLAY nor WAYLAND_DISPLAY is set.")
                  << std::endl;
        return 1;
    }
    QApplication app(argc, argv);
    // Before anything is set up: a later launch hands over (the running program shows its window) and ends.
    SingleInstance instance;
    switch (instance.claim()) {
    case SingleInstance::Claim::first:
        break;
    case SingleInstance::Claim::handedOver:
        return 0;
    case SingleInstance::Claim::noAnswer:
        std::cerr << appName << " is already running but doesn't answer." << std::endl;
        return 1;
    }
    startInterface(app);
    QApplication::setQuitOnLastWindowClosed(false);
    termination::quitOnTerminate(&app);
    AppDelegate delegate;
    instance.onReopen([&delegate] { delegate.openHub(); });
    delegate.launch(autostart ? AppDelegate::Start::quiet : AppDelegate::Start::window);
    return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    // A core dump would hold the keys and the invite code in the clear: this program never leaves one.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const ProgramMode mode = ProgramMode::parse(std::vector<std::string>(argv, argv + argc));
    switch (mode.kind) {
    case ProgramMode::Kind::app:
        return runApplication(argc, argv, mode.autostart);
    case ProgramMode::Kind::help:
        std::cout << usageText("quillet");
        return 0;
    case ProgramMode::Kind::version:
        std::cout << appFullName() << std::endl;
        return 0;
    case ProgramMode::Kind::usageError:
        std::cerr << "quillet: " << mode.problem << "\n\n" << usageText("quillet");
        return 2;
    case ProgramMode::Kind::gallery:
    case ProgramMode::Kind::screens: {
        // The demo data and settings go into a data folder of their own, never the user's; checked before
        // anything (even the application object) can write a file.
        if (mode.kind == ProgramMode::Kind::screens) {
            if (const std::optional<std::string> refusal = modes::prepareScreens()) {
                std::cerr << *refusal << std::endl;
                return 1;
            }
        }
        // The pictures need no display: render offscreen unless a platform is chosen.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        // The offscreen platform has no window manager to tell a window's size limits to, and says so for
        // every fixed-size window it renders; nothing is wrong with the pictures.
        static const QtMessageHandler qtDefault = qInstallMessageHandler(nullptr);
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& message) {
            if (message == QLatin1String("This plugin does not support propagateSizeHints()")) return;
            if (qtDefault) qtDefault(type, context, message);
            else std::cerr << message.toStdString() << std::endl;
        });
        QApplication app(argc, argv);
        startInterface(app);
        const QString folder = QString::fromStdString(mode.argument);
        return mode.kind == ProgramMode::Kind::gallery ? renderGallery(folder) : modes::screens(folder);
    }
    default:
        break;
    }
    QCoreApplication app(argc, argv);
    // The settings are read on the main thread first; worker threads see them through their snapshot.
    Prefs::shared();
    switch (mode.kind) {
    case ProgramMode::Kind::bakeoff: return modes::bakeoff(mode.argument);
    case ProgramMode::Kind::replayGuard: return modes::replayGuard();
    case ProgramMode::Kind::mictest: return modes::mictest();
    case ProgramMode::Kind::selftest: return modes::selftest();
    default: return 2;
    }
}
