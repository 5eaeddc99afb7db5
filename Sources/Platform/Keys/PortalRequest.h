#pragma once
// One request to a desktop portal (org.freedesktop.portal.*): the method call, whose reply names a Request
// object, and that object's Response signal, which carries the answer. The Response is subscribed to at the
// path the portal is known to use before the call goes out (the answer may come before the reply), and
// again at the path the reply names where the portal picks one of its own (older portals do).
// Main thread; the answer comes on the event loop.

#include <functional>
#include <optional>

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace portal {

// The portal's response code (0 success, 1 cancelled by the user, 2 anything else) and its results.
using Done = std::function<void(uint response, const QVariantMap& results)>;

// A token no other request or session of this process has used: the portal keys requests and sessions by
// the caller's bus name and the token, so two parts of the program must never pick the same one.
QString uniqueToken();

// Tells the portal which application this program is (`appId`, its desktop entry's id), through the host
// registry of xdg-desktop-portal 1.18 and later (org.freedesktop.host.portal.Registry); without it the portal
// takes an unsandboxed program for the application "" (no entry in the desktop's settings, no dialog on some).
// Must come before this connection's first portal call. Nothing, or why not: the portal has no registry, or
// refused.
std::optional<QString> registerApplication(QDBusConnection bus, const QString& appId);

// Calls `method` of `interface` on the desktop portal with `arguments`, then `options` with a fresh
// handle_token. `done` is called once: with the Response, or with 2 and an "error" entry when the call
// itself failed or its reply is not a request's path. Nothing is called once `owner` is gone.
void request(QDBusConnection bus, const QString& interface, const QString& method, QList<QVariant> arguments,
             QVariantMap options, QObject* owner, Done done);

}  // namespace portal
