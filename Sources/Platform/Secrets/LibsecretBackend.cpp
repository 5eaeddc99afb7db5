/*
 * Reads, writes and removes keyring items with libsecret's blocking calls, each under a Deadline
 * whose watcher thread cancels it when time runs out. The GError of a call goes through failureOf,
 * and the result is kept in failure_ until the next lookup, store or clear overwrites it. lookup
 * and clear can come back empty-handed without an error; they then call lockedItem, under the same
 * deadline, to tell a locked item from a missing one.
 */
#include "Platform/Secrets/LibsecretBackend.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <libsecret/secret.h>

namespace {

// Items written by hand with secret-tool carry no schema name, so the name is not matched.
const SecretSchema kSchema = {
    "local.quillet.keys",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Cancels the call it guards when it has not finished in time. libsecret's blocking calls run their own
// main context, so cancelling from another thread is what bounds them.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
        // Started in the body, once the mutex, condition and flag it uses have been constructed.
        watcher_ = std::thread([this, timeout] {
            std::unique_lock lock(mutex_);
            // The predicate is checked before waiting, so a call that finishes before the watcher
            // gets going is still noticed. It also keeps spurious wake-ups from cancelling early.
            if (!finished_.wait_for(lock, timeout, [this] { return done_; })) g_cancellable_cancel(cancellable_);
        });
    }
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        finished_.notify_one();
        // The watcher may still be about to cancel, so it has to end before the reference to the
        // cancellable is dropped.
        watcher_.join();
        g_object_unref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    // The call ran out of time (and was cancelled).
    bool expired() const { return g_cancellable_is_cancelled(cancellable_); }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    std::thread watcher_;
};

// Error texts are dropped unread: they never matter to the caller, and nothing here may reach a log. Only
// the kind is kept.
SecretBackend::Failure failureOf(GError* error, bool timedOut) {
    using Failure = SecretBackend::Failure;
    // Without an error the call has succeeded or found nothing, even if the deadline ran out just
    // after it returned; timedOut matters only together with an error.
    if (!error) return Failure::none;
    Failure kind = Failure::unknown;
    // Comes first because a cancelled call reports G_IO_ERROR_CANCELLED, which the branch below
    // would take for a refusal by the user.
    if (timedOut) {
        kind = Failure::noAnswer;
    } else if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
        kind = Failure::locked;
    } else if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
            // In this group the bus can't find or start the service, or what answers lacks the
            // expected object, interface or method.
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_UNKNOWN_METHOD:
            case G_DBUS_ERROR_UNKNOWN_OBJECT:
            case G_DBUS_ERROR_UNKNOWN_INTERFACE: kind = Failure::noService; break;
            case G_DBUS_ERROR_ACCESS_DENIED:
            case G_DBUS_ERROR_AUTH_FAILED: kind = Failure::refused; break;
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT: kind = Failure::noAnswer; break;
            default: break;
        }
    } else if (error->domain == G_IO_ERROR) {
        switch (error->code) {
            // A prompt the user dismissed.
            case G_IO_ERROR_CANCELLED:
            case G_IO_ERROR_PERMISSION_DENIED: kind = Failure::refused; break;
            case G_IO_ERROR_TIMED_OUT: kind = Failure::noAnswer; break;
            // No session bus to reach: no keyring either.
            default: kind = Failure::noService; break;
        }
    }
    // The error is owned here from the call on, so callers must not use or free it afterwards.
    g_error_free(error);
    return kind;
}

}  // namespace

LibsecretBackend::LibsecretBackend(std::chrono::milliseconds timeout) : timeout_(timeout) {}

bool LibsecretBackend::lockedItem(const std::string& service, const std::string& account, GCancellable* cancellable) {
    GError* error = nullptr;
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &error);
    if (!secrets) {
        if (error) g_error_free(error);
        return false;
    }
    // The attributes are passed as name and value pairs, and the closing nullptr ends the variable
    // argument list; without it libsecret would read past the arguments.
    GHashTable* attributes = secret_attributes_build(&kSchema, "service", service.c_str(), "account", account.c_str(), nullptr);
    // SECRET_SEARCH_ALL asks for every match instead of the first one. The unlock flag is left
    // out, so the search brings up no prompt.
    GList* items = secret_service_search_sync(secrets, &kSchema, attributes, SECRET_SEARCH_ALL, cancellable, &error);
    if (error) g_error_free(error);
    bool locked = false;
    // One locked match is enough. After a failed search the list is null, so the loop is skipped
    // and freeing the list does nothing.
    for (GList* item = items; item; item = item->next) locked = locked || secret_item_get_locked(SECRET_ITEM(item->data));
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attributes);
    g_object_unref(secrets);
    return locked;
}

std::optional<std::string> LibsecretBackend::lookup(const std::string& service, const std::string& account) {
    // One deadline covers the whole operation: the lockedItem call below gets only the time the
    // lookup has left.
    Deadline deadline(timeout_);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(&kSchema, deadline.cancellable(), &error, "service",
                                                            service.c_str(), "account", account.c_str(), nullptr);
    Failure failure = failureOf(error, deadline.expired());
    // Nothing and no error: no item, or only one the keyring kept locked.
    if (failure == Failure::none && !value && lockedItem(service, account, deadline.cancellable())) failure = Failure::locked;
    // Stored before either return, so lastFailure speaks of this call and not of an earlier one.
    failure_ = failure;
    if (failure != Failure::none || !value) {
        if (value) secret_value_unref(value);
        return std::nullopt;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The bytes belong to the secret value, so they are copied before it is released. Using the
    // length keeps zero bytes inside the secret.
    std::string out(bytes, length);
    secret_value_unref(value);
    return out;
}

bool LibsecretBackend::store(const std::string& service, const std::string& account, const std::string& label,
                             const std::string& value) {
    Deadline deadline(timeout_);
    // The size is passed explicitly, so a value containing zero bytes is stored whole instead of
    // ending at the first one.
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    GError* error = nullptr;
    const gboolean stored = secret_password_store_binary_sync(
        &kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), secret, deadline.cancellable(), &error, "service",
        service.c_str(), "account", account.c_str(), nullptr);
    // This drops only the reference made here, and must come after the store call that uses it.
    secret_value_unref(secret);
    Failure failure = failureOf(error, deadline.expired());
    // A store that fails without giving an error still has to come out as false, so it gets the
    // kind unknown.
    if (failure == Failure::none && !stored) failure = Failure::unknown;
    failure_ = failure;
    return failure == Failure::none;
}

bool LibsecretBackend::clear(const std::string& service, const std::string& account) {
    Deadline deadline(timeout_);
    GError* error = nullptr;
    // FALSE without an error means nothing was removed: there was none, or only a locked one.
    const gboolean removed = secret_password_clear_sync(&kSchema, deadline.cancellable(), &error, "service",
                                                        service.c_str(), "account", account.c_str(), nullptr);
    Failure failure = failureOf(error, deadline.expired());
    // With nothing removed, only a locked item makes this a failure. If the search finds none, the
    // kind stays none and clear answers true, as for an item that was never there.
    if (failure == Failure::none && !removed && lockedItem(service, account, deadline.cancellable())) failure = Failure::locked;
    failure_ = failure;
    return failure == Failure::none;
}
