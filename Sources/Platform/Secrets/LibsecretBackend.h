#pragma once
// Secrets in the desktop's keyring through the Secret Service (libsecret): items of the default collection
// with the attributes "service" and "account". A lookup that finds only a locked item (the keyring is
// locked and could not be unlocked) answers nothing with Failure::locked, not as if there were none.

#include <atomic>
#include <chrono>

#include "Platform/Secrets/SecretBackend.h"

using GCancellable = struct _GCancellable;

class LibsecretBackend final : public SecretBackend {
public:
    // A call still waiting after `timeout` (an unanswered unlock prompt, a stuck bus) is cancelled and
    // treated as a failure.
    explicit LibsecretBackend(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    std::optional<std::string> lookup(const std::string& service, const std::string& account) override;
    bool store(const std::string& service, const std::string& account, const std::string& label,
               const std::string& value) override;
    bool clear(const std::string& service, const std::string& account) override;
    Failure lastFailure() const override { return failure_; }

private:
    // Whether an item of the pair is in the keyring but locked; asks without unlocking.
    bool lockedItem(const std::string& service, const std::string& account, GCancellable* cancellable);

    std::chrono::milliseconds timeout_;
    std::atomic<Failure> failure_{Failure::none};
};
