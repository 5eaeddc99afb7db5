#pragma once
// Secrets in the desktop's keyring through the Secret Service (libsecret): items of the default collection
// with the attributes "service" and "account".

#include <chrono>

#include "Platform/Secrets/SecretBackend.h"

class LibsecretBackend final : public SecretBackend {
public:
    // A call still waiting after `timeout` (an unanswered unlock prompt, a stuck bus) is cancelled and
    // treated as a failure.
    explicit LibsecretBackend(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    std::optional<std::string> lookup(const std::string& service, const std::string& account) override;
    bool store(const std::string& service, const std::string& account, const std::string& label,
               const std::string& value) override;
    bool clear(const std::string& service, const std::string& account) override;

private:
    std::chrono::milliseconds timeout_;
};
