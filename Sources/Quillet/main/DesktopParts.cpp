#include "Quillet/main/DesktopParts.h"

#include <QDBusConnection>

#include "Platform/Keys/KdeShortcuts.h"
#include "Platform/Keys/PortalRequest.h"
#include "Platform/Keys/PortalShortcuts.h"
#include "Platform/Wayland/PortalClipboard.h"
#include "Platform/Wayland/WaylandDesktop.h"
#include "Quillet/Dictation/DefaultSteps.h"
#include "Quillet/Dictation/Dictation.h"
#include "Quillet/Paster/FrontApp.h"

namespace {

const QString kShortcutsBus = QStringLiteral("quillet-shortcuts");

}  // namespace

platform::DesktopFacts DesktopParts::detect() {
    platform::DesktopFacts facts;
    facts.session = platform::sessionKind();
    if (facts.session == platform::SessionKind::wayland) {
        facts.compositor = wl::WaylandDesktop::shared().available();
        facts.dataControl = facts.compositor && wl::WaylandDesktop::shared().hasDataControl();
        // A connection of the shortcuts' own: the portal learns who calls it at a connection's first call, and
        // Qt's platform theme has asked the portal for its settings on the session bus's already.
        const QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, kShortcutsBus);
        facts.hostRegistry = !portal::registerApplication(bus, Hotkey::desktopEntry());
        facts.shortcutsPortal = keys::PortalShortcuts::version(bus) > 0;
        facts.kdeShortcuts = keys::KdeShortcuts::available(bus);
        facts.clipboardPortal = !facts.dataControl && wl::PortalClipboard::version(QDBusConnection::sessionBus()) > 0;
        const std::string current = qEnvironmentVariable("XDG_CURRENT_DESKTOP").toStdString();
        facts.gnome = platform::namesGnome(current);
        facts.kde = platform::namesDesktop(current, "KDE");
    }
    return facts;
}

DesktopParts::DesktopParts(platform::DesktopChoice choice) : choice_(choice) {
    if (choice_.paste == platform::DesktopChoice::Paste::wayland) {
        // KWin lists its windows to no Wayland client, and Qt applications are not on the accessibility bus
        // by default: KWin itself says which window is active.
        if (wl::KWinWindows::offered(QDBusConnection::sessionBus())) {
            // A script of its own for each running program: another's launch or quit leaves this one's alone.
            kwin_ = std::make_unique<wl::KWinWindows>(QDBusConnection::sessionBus(),
                                                      "quillet-active-window-" + Hotkey::instanceName());
            kwin_->start();
        }
        portal_ = WaylandPaster::programPortal();
        // Its first answer (is there a keyboard to grant?) is in long before the permission row asks.
        portal_->offered();
        if (choice_.clipboardPortal) {
            portal_->useClipboard();
            clipboard_ = std::make_unique<wl::PortalClipboard>(QDBusConnection::sessionBus(), *portal_);
        }
        paster_ = std::make_unique<WaylandPaster>(*portal_, wl::WaylandDesktop::shared(), kwin_.get(), clipboard_.get());
    }
}

DesktopParts::~DesktopParts() = default;

void DesktopParts::wire(Dictation& dictation) {
    if (choice_.shortcuts == platform::DesktopChoice::Shortcuts::x11) dictation.hotkey().useDesktop(choice_.shortcuts);
    else dictation.hotkey().useDesktop(choice_.shortcuts, QDBusConnection(kShortcutsBus));
    if (paster_)
        dictation.useDesktop(dictation_steps::paste(*paster_), [kwin = kwin_.get()] {
            return FrontApp::onWayland(FrontApp::WaylandWindows{wl::WaylandDesktop::shared(), kwin});
        });
    else
        dictation.useDesktop(dictation_steps::paste(), [] { return FrontApp::current(); });
    dictation.copyText = paster_ ? dictation_steps::copy(*paster_) : dictation_steps::copy();
}
