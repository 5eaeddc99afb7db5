#include "Quillet/main/DesktopParts.h"

#include <QDBusConnection>

#include "Platform/Keys/PortalShortcuts.h"
#include "Platform/Wayland/WaylandDesktop.h"
#include "Quillet/Dictation/DefaultSteps.h"
#include "Quillet/Dictation/Dictation.h"
#include "Quillet/Paster/FrontApp.h"

platform::DesktopFacts DesktopParts::detect() {
    platform::DesktopFacts facts;
    facts.session = platform::sessionKind();
    if (facts.session == platform::SessionKind::wayland) {
        facts.compositor = wl::WaylandDesktop::shared().available();
        facts.shortcutsPortal = keys::PortalShortcuts::version(QDBusConnection::sessionBus()) > 0;
    }
    return facts;
}

DesktopParts::DesktopParts(platform::DesktopChoice choice) : choice_(choice) {
    if (choice_.paste == platform::DesktopChoice::Paste::wayland) {
        // KWin lists its windows to no Wayland client, and Qt applications are not on the accessibility bus
        // by default: KWin itself says which window is active.
        if (wl::KWinWindows::offered(QDBusConnection::sessionBus())) {
            kwin_ = std::make_unique<wl::KWinWindows>(QDBusConnection::sessionBus());
            kwin_->start();
        }
        portal_ = WaylandPaster::programPortal();
        // Its first answer (is there a keyboard to grant?) is in long before the permission row asks.
        portal_->offered();
        paster_ = std::make_unique<WaylandPaster>(*portal_, wl::WaylandDesktop::shared(), kwin_.get());
    }
}

DesktopParts::~DesktopParts() = default;

void DesktopParts::wire(Dictation& dictation) {
    dictation.hotkey().useDesktop(choice_.shortcuts);
    if (paster_)
        dictation.useDesktop(dictation_steps::paste(*paster_), [kwin = kwin_.get()] {
            return FrontApp::onWayland(FrontApp::WaylandWindows{wl::WaylandDesktop::shared(), kwin});
        });
    else
        dictation.useDesktop(dictation_steps::paste(), [] { return FrontApp::current(); });
}
