/*
 * Locks and unlocks the default collection of the session's secret service through synchronous
 * D-Bus calls. Both functions take the session bus, look up the collection's path, make their call
 * and return whether it was answered; a missing bus, collection or reply gives false. Unlocking
 * first opens a session, whose path has to go into the secret that carries the password.
 */
#include "Support/KeyringRig.h"

#include <cstdio>
#include <string>

#include <gio/gio.h>

namespace {

constexpr const char* kService = "org.freedesktop.secrets";
constexpr const char* kPath = "/org/freedesktop/secrets";
constexpr const char* kPassword = "quillet-test-password";  // with-keyring.sh's

// The answer of one call on the keyring's service object; null (the reason printed) on failure.
GVariant* call(GDBusConnection* bus, const char* interface, const char* method, GVariant* arguments) {
    GError* error = nullptr;
    // The call takes over `arguments`, which arrive as floating references, so callers release
    // only the answer. It gives up after 30000 ms.
    GVariant* answer = g_dbus_connection_call_sync(bus, kService, kPath, interface, method, arguments, nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    if (!answer) {
        std::fprintf(stderr, "keyring rig: %s failed: %s\n", method, error->message);
        g_error_free(error);
    }
    return answer;
}

// The object path of the default collection, or an empty string.
std::string defaultCollection(GDBusConnection* bus) {
    GVariant* answer = call(bus, "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"));
    if (!answer) return {};
    const gchar* path = nullptr;
    g_variant_get(answer, "(&o)", &path);
    // `path` points into the answer, so it is copied before the answer is released.
    std::string out = path;
    g_variant_unref(answer);
    // The service answers "/" when no collection has the alias.
    return out == "/" ? std::string() : out;
}

GDBusConnection* sessionBus() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "keyring rig: no session bus: %s\n", error->message);
        g_error_free(error);
    }
    // The connection is shared within the process; the caller owns one reference and has to drop
    // it.
    return bus;
}

}  // namespace

namespace keyring_rig {

bool lock() {
    GDBusConnection* bus = sessionBus();
    if (!bus) return false;
    const std::string collection = defaultCollection(bus);
    bool done = false;
    if (!collection.empty()) {
        const gchar* paths[] = {collection.c_str(), nullptr};
        GVariant* answer = call(bus, "org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", paths));
        done = answer != nullptr;
        if (answer) g_variant_unref(answer);
    }
    g_object_unref(bus);
    return done;
}

bool unlock() {
    GDBusConnection* bus = sessionBus();
    if (!bus) return false;
    const std::string collection = defaultCollection(bus);
    bool done = false;
    // A "plain" session carries the password as it is; the session belongs to this connection.
    GVariant* session = collection.empty() ? nullptr
                                           : call(bus, "org.freedesktop.Secret.Service", "OpenSession",
                                                  g_variant_new("(sv)", "plain", g_variant_new_string("")));
    if (session) {
        GVariant* output = nullptr;
        const gchar* sessionPath = nullptr;
        // `output` comes back as a new reference, released below, while `sessionPath` is borrowed
        // from `session`, which must therefore outlive the building of the secret.
        g_variant_get(session, "(v&o)", &output, &sessionPath);
        // Still floating, the secret is taken over by the argument tuple of the next call, so it
        // gets no unref of its own.
        GVariant* secret = g_variant_new(
            "(o@ay@ays)", sessionPath, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, std::char_traits<char>::length(kPassword), 1),
            "text/plain");
        GVariant* answer = call(bus, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                                g_variant_new("(o@(oayays))", collection.c_str(), secret));
        done = answer != nullptr;
        if (answer) g_variant_unref(answer);
        g_variant_unref(output);
        g_variant_unref(session);
    }
    g_object_unref(bus);
    return done;
}

}  // namespace keyring_rig
