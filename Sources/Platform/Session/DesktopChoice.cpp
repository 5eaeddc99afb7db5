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
    if (facts.shortcutsPortal && facts.hostRegistry) shortcuts = Shortcuts::portal;
    else if (facts.kdeShortcuts) shortcuts = Shortcuts::kde;
    else if (facts.shortcutsPortal) shortcuts = Shortcuts::portal;
    return {shortcuts, Paste::wayland, !facts.dataControl && facts.clipboardPortal};
}

bool namesGnome(std::string_view currentDesktop) {
    while (!currentDesktop.empty()) {
        const size_t end = std::min(currentDesktop.find(':'), currentDesktop.size());
        const std::string_view name = currentDesktop.substr(0, end);
        if (name.size() == 5 && std::equal(name.begin(), name.end(), "gnome", [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            }))
            return true;
        currentDesktop.remove_prefix(std::min(end + 1, currentDesktop.size()));
    }
    return false;
}

}  // namespace platform
