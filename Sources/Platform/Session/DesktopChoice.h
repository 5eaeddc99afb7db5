#pragma once
// How the program meets the desktop, chosen once at start-up from what answered then: where the shortcuts
// come from and which way the paste goes. The two always agree: an X11 session gets the X11 listener and
// the X11 paster; a Wayland session gets the desktop's shortcuts (its portal, else the commands its key
// bindings run, or KDE's own global-shortcut service) and the Wayland paster, whatever of the compositor
// answers (without it, the Wayland paster goes through XWayland's clipboard and the portal's keyboard).
// GNOME without the portal (before 48) runs commands too, but only its custom shortcuts in its own settings,
// on the press alone: no key can be held.

#include <string_view>

#include "Platform/Session/SessionKind.h"

namespace platform {

// What answered when the program started.
struct DesktopFacts {
    SessionKind session = SessionKind::none;
    bool compositor = false;       // the Wayland compositor of WAYLAND_DISPLAY took the connection
    bool shortcutsPortal = false;  // the desktop's GlobalShortcuts portal told its version
    bool hostRegistry = false;     // the portal takes the program's application id (xdg-desktop-portal 1.18+)
    bool kdeShortcuts = false;     // KDE's global-shortcut service (org.kde.kglobalaccel) is on the session bus
    bool gnome = false;            // the session's desktop is GNOME (XDG_CURRENT_DESKTOP)
    bool kde = false;              // the session's desktop is KDE (XDG_CURRENT_DESKTOP)
    bool dataControl = false;      // the compositor offers its clipboard through data control
    bool clipboardPortal = false;  // the desktop portal's Clipboard told its version
};

struct DesktopChoice {
    enum class Shortcuts { x11, portal, commands, kde, gnomeCustom };
    enum class Paste { x11, wayland };
    Shortcuts shortcuts = Shortcuts::x11;
    Paste paste = Paste::x11;
    // The Wayland paste's text goes through the portal's Clipboard, with its remote-desktop session: where the
    // compositor has no data control and the portal offers it (GNOME 46 and later).
    bool clipboardPortal = false;
    bool operator==(const DesktopChoice&) const = default;

    static DesktopChoice of(const DesktopFacts& facts);
};

// Whether an XDG_CURRENT_DESKTOP value ("ubuntu:GNOME", "GNOME-Flashback:GNOME") names `desktop` ("GNOME",
// "KDE"; letters compared in either case) among its desktops.
bool namesDesktop(std::string_view currentDesktop, std::string_view desktop);
inline bool namesGnome(std::string_view currentDesktop) { return namesDesktop(currentDesktop, "GNOME"); }

}  // namespace platform
