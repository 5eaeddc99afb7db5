#include "Platform/Session/DesktopChoice.h"

#include <algorithm>
#include <cctype>

namespace platform {

DesktopChoice DesktopChoice::of(const DesktopFacts& facts) {
    // No session at all keeps the X11 parts: they say "no display" where the user can read it.
    if (facts.session != SessionKind::wayland) return {Shortcuts::x11, Paste::x11};
    // On Wayland no key reaches an X11 listener unless an XWayland window has the focus, and XTEST reaches
    // only XWayland's windows: the X11 parts would serve one kind of window and miss the rest.
    // A portal that cannot learn who calls it gives the program no entry in the desktop's shortcut settings
    // (KDE Plasma 5.27 binds nothing then): KDE's own service serves where it is on the bus.
    Shortcuts shortcuts = facts.gnome ? Shortcuts::gnomeCustom : Shortcuts::commands;
    // A KDE session whose service is not on the bus yet (KWin still starting) binds there once it is: its
    // compositor runs no lines of ours.
    if (facts.shortcutsPortal && facts.hostRegistry) shortcuts = Shortcuts::portal;
    else if (facts.kdeShortcuts || facts.kde) shortcuts = Shortcuts::kde;
    else if (facts.shortcutsPortal) shortcuts = Shortcuts::portal;
    return {shortcuts, Paste::wayland, !facts.dataControl && facts.clipboardPortal};
}

bool namesDesktop(std::string_view currentDesktop, std::string_view desktop) {
    while (!currentDesktop.empty()) {
        const size_t end = std::min(currentDesktop.find(':'), currentDesktop.size());
        const std::string_view name = currentDesktop.substr(0, end);
        if (name.size() == desktop.size() && std::equal(name.begin(), name.end(), desktop.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return true;
        currentDesktop.remove_prefix(std::min(end + 1, currentDesktop.size()));
    }
    return false;
}

}  // namespace platform
