#pragma once
// The desktop the program runs on, chosen once at start-up: what answered then (the session's kind, the
// compositor, the shortcuts portal), the choice made from it, and the parts built for that choice, handed
// to the controller (its paste and the reader of the application in front, which on KWin asks KWin) and to
// the shortcut listener (its source). Nothing else asks which desktop this is.

#include <memory>

#include "Platform/Session/DesktopChoice.h"
#include "Platform/Wayland/KWinWindows.h"
#include "Platform/Wayland/PortalClipboard.h"
#include "Platform/Wayland/PortalKeyboard.h"
#include "Quillet/Paster/WaylandPaster.h"

class Dictation;

class DesktopParts {
public:
    // Asks the environment, the compositor of WAYLAND_DISPLAY and the session bus (the shortcuts portal, KDE's
    // global-shortcut service); the compositor and the bus only on a Wayland session, where the program first
    // tells the portal its application id. Blocks up to the portal's answer.
    static platform::DesktopFacts detect();

    explicit DesktopParts(platform::DesktopChoice choice);
    ~DesktopParts();

    const platform::DesktopChoice& choice() const { return choice_; }
    // The Wayland session's paster; null on X11.
    WaylandPaster* wayland() const { return paster_.get(); }

    // Hands `dictation` its paste and front-application reader, and its listener the shortcuts' source.
    void wire(Dictation& dictation);

private:
    platform::DesktopChoice choice_;
    std::unique_ptr<wl::KWinWindows> kwin_;
    std::unique_ptr<wl::PortalKeyboard> portal_;
    std::unique_ptr<wl::PortalClipboard> clipboard_;
    std::unique_ptr<WaylandPaster> paster_;
};
