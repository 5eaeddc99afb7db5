#pragma once
// One request to a desktop portal (org.freedesktop.portal.*): the method call, whose reply names a Request
// object, and that object's Response signal, which carries the answer. The Response is subscribed to at the
// path the portal is known to use before the call goes out (the answer may come before the reply), and
// again at the path the reply names where the portal picks one of its own (older portals do).
// Main thread; the answer comes on the event loop.

#include <functional>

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

// Calls `method` of `interface` on the desktop portal with `arguments`, then `options` with a fresh
// handle_token. `done` is called once: with the Response, or with 2 and an "error" entry when the call
// itself failed or its reply is not a request's path. Nothing is called once `owner` is gone.
void request(QDBusConnection bus, const QString& interface, const QString& method, QList<QVariant> arguments,
             QVariantMap options, QObject* owner, Done done);

}  // namespace portal
