#pragma once
// The user's cloud secrets (provider keys, the relay's invite code) in the system keyring, service
// "local.quillet.keys", one item per account ("groq", "anthropic", "invite").
//
// Callable from any thread. Each account is asked of the keyring at most once per process: the answer,
// an absence included, is cached. With QUILLET_HOME in the environment (a test or demo data folder, even
// an empty value) the keyring is never touched: get answers nothing and set answers false.
// Values never reach a log, an error text or a file.

#include <memory>
#include <optional>
#include <string>

class SecretBackend;

struct Keychain {
    static constexpr const char* service = "local.quillet.keys";

    // The stored value; nothing when there is none, it is not UTF-8 text, or under QUILLET_HOME.
    static std::optional<std::string> get(const std::string& account);
    // Stores the value trimmed of whitespace and line breaks at both ends; an empty result removes the
    // item. True when the keyring holds the new state. On false the previous value stays, both in the
    // keyring and in what get answers.
    static bool set(const std::string& account, const std::string& value);

    // Replaces the key source (nullptr: the system keyring again), empties the cache and reads
    // QUILLET_HOME again.
    static void setBackendForTesting(std::shared_ptr<SecretBackend> backend);
};
