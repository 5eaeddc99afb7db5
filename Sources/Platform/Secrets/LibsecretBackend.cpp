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
        watcher_ = std::thread([this, timeout] {
            std::unique_lock lock(mutex_);
            if (!finished_.wait_for(lock, timeout, [this] { return done_; })) g_cancellable_cancel(cancellable_);
        });
    }
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        finished_.notify_one();
        watcher_.join();
        g_object_unref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    std::thread watcher_;
};

// Error texts are dropped unread: they never matter to the caller, and nothing here may reach a log.
bool succeeded(GError* error) {
    if (!error) return true;
    g_error_free(error);
    return false;
}

}  // namespace

LibsecretBackend::LibsecretBackend(std::chrono::milliseconds timeout) : timeout_(timeout) {}

std::optional<std::string> LibsecretBackend::lookup(const std::string& service, const std::string& account) {
    Deadline deadline(timeout_);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(&kSchema, deadline.cancellable(), &error, "service",
                                                            service.c_str(), "account", account.c_str(), nullptr);
    if (!succeeded(error) || !value) {
        if (value) secret_value_unref(value);
        return std::nullopt;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string out(bytes, length);
    secret_value_unref(value);
    return out;
}

bool LibsecretBackend::store(const std::string& service, const std::string& account, const std::string& label,
                             const std::string& value) {
    Deadline deadline(timeout_);
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    GError* error = nullptr;
    const gboolean stored = secret_password_store_binary_sync(
        &kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), secret, deadline.cancellable(), &error, "service",
        service.c_str(), "account", account.c_str(), nullptr);
    secret_value_unref(secret);
    return succeeded(error) && stored;
}

bool LibsecretBackend::clear(const std::string& service, const std::string& account) {
    Deadline deadline(timeout_);
    GError* error = nullptr;
    // FALSE without an error means there was nothing to remove.
    secret_password_clear_sync(&kSchema, deadline.cancellable(), &error, "service", service.c_str(), "account",
                               account.c_str(), nullptr);
    return succeeded(error);
}
