// The program: the tray application, or one of the developer modes of the command line.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <sys/prctl.h>

#include <QApplication>
#include <QCoreApplication>

#include "Platform/Keys/ShortcutCommands.h"
#include "Platform/Session/SessionKind.h"
#include "Quillet/DataFolder/DebugLog.h"
#include "Quillet/Dictation/Dictation.h"
#include "Quillet/Gallery/Gallery.h"
#include "Quillet/Hotkey/Hotkey.h"
#include "Quillet/Identity/ProductIdentity.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Theme/Theme.h"
#include "Quillet/main/AppDelegate.h"
#include "Quillet/main/DesktopParts.h"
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
    // The program's windows go through X11 (XWayland on Wayland desktops): the bar places itself, which a
    // native Wayland window cannot.
    if (!set("DISPLAY")) {
        std::cerr << appName
                  << (set("WAYLAND_DISPLAY") ? " needs XWayland on a Wayland desktop: its windows run through it."
                                             : " needs a desktop session: neither DISPLAY nor WAYLAND_DISPLAY is set.")
                  << std::endl;
        return 1;
    }
    // On Wayland Qt would pick its Wayland platform by itself; the shortcuts come from the desktop there.
    if (platform::sessionKind() == platform::SessionKind::wayland && !set("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");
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
    // Which desktop this is, once: the shortcuts and the paste go its way from here on.
    DesktopParts desktop(platform::DesktopChoice::of(DesktopParts::detect()));
    AppDelegate delegate(desktop);
    instance.onReopen([&delegate] { delegate.openHub(); });
    delegate.launch(autostart ? AppDelegate::Start::quiet : AppDelegate::Start::window);
    const int status = QApplication::exec();
    // A dictation's step may still run on a worker, in work that cannot stop (the offline recognizer): its
    // row was saved when the recording stopped, so the program ends now rather than wait for it.
    if (Dictation::shared().working()) {
        debugLog("quit: a dictation's run left to the next launch");
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

}  // namespace

// Hands a compositor key binding's shortcut to the running program.
int sendShortcut(int argc, char** argv, const ProgramMode& mode, uint64_t started) {
    QCoreApplication app(argc, argv);
    const auto action = keys::actionFromId(mode.argument);
    if (!action) return 2;  // the parser let through only known actions
    if (const auto problem = keys::ShortcutCommands::send(QDBusConnection::sessionBus(), Hotkey::commandService(),
                                                          *action, mode.pressed, started)) {
        std::cerr << "quillet: the shortcut did not reach " << appName << ": " << *problem << std::endl;
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    // When a key binding ran this command: a quick tap's release may overtake its press on the way.
    const uint64_t started = keys::ShortcutCommands::now();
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
    case ProgramMode::Kind::shortcut:
        return sendShortcut(argc, argv, mode, started);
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
