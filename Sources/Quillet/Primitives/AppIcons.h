#pragma once
// The icons of front applications for the history list, looked up once per application per process.
//
// An application's id (Paster's bundle id: the GTK application id or the WM_CLASS class) names a desktop
// entry "<id>.desktop" in the XDG data folders' "applications"; its Icon= is loaded from the icon theme or
// an absolute path. Nothing in the entry is ever run. Misses are remembered too. Main thread only.

#include <QIcon>
#include <QString>
#include <functional>
#include <optional>

namespace AppIcons {

// The icon of the application `bundleID`; none for no id, an unsafe id, or an application without one.
std::optional<QIcon> icon(const std::optional<QString>& bundleID);

// What looks an id up when it is not cached yet (the desktop-entry lookup by default). Clears the cache.
using Resolver = std::function<std::optional<QIcon>(const QString& bundleID)>;
void setResolver(Resolver resolver);

// The default lookup, through the desktop entries of `dataDirs` (the XDG data folders when empty).
std::optional<QIcon> fromDesktopEntry(const QString& bundleID, const QStringList& dataDirs = {});

}  // namespace AppIcons
