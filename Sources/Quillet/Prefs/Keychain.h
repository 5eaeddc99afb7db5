#pragma once
// The user's cloud secrets (provider keys, the relay's invite code) in the system keyring, service
// "local.quillet.keys", one item per account ("groq", "anthropic", "invite"; "keyboard-grant", the desktop's
// restore token for the keyboard it lets the paste use on Wayland).
//
// Callable from any thread (blocking: from the application, off the main thread). A client asks the
// keyring for each account until it answers: its answer, an absence included, is cached; a failure (no
// keyring service, locked, refused, no answer) is not, so the next call asks again. With QUILLET_HOME in the environment when a client is made (a test or
// demo data folder, even an empty value) it never touches the keyring: get answers nothing and set
// answers false. Values never reach a log, an error text or a file.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Secrets/SecretBackend.h"

struct Keychain {
    static constexpr const char* service = "local.quillet.keys";

    // Why the keyring did not give or take a value.
    enum class Problem { noService, locked, refused, noAnswer, unknown, scratch };
    // The problem as the end of a sentence that starts "Couldn't save the key: " ("your keyring is locked.
    // Unlock it and try again.").
    static std::string reason(Problem problem);

    // The keyring's answer to a store: done, or why not. Made from a bool (true: stored) by callers that
    // know no more.
    struct Answer {
        Answer(bool stored) : problem(stored ? std::nullopt : std::optional(Problem::unknown)) {}  // NOLINT
        Answer(Problem why) : problem(why) {}  // NOLINT
        std::optional<Problem> problem;
        bool stored() const { return !problem; }
        explicit operator bool() const { return stored(); }
    };

    // One view of the keyring, with its own cache.
    class Client {
    public:
        explicit Client(std::shared_ptr<SecretBackend> backend);

        // The stored value; nothing when there is none, it is not UTF-8 text, or under QUILLET_HOME.
        std::optional<std::string> get(const std::string& account);
        // Stores the value trimmed of whitespace and line breaks at both ends; an empty result removes
        // the item. Stored when the keyring holds the new state; otherwise the previous value stays, both
        // in the keyring and in what get answers, and the answer says why.
        Answer set(const std::string& account, const std::string& value);

    private:
        // Guards the cache; never held across a keyring call, so a cached answer is never kept waiting
        // behind a slow keyring.
        std::mutex cacheLock_;
        // Serialises the keyring calls. The cache is updated under it too, so the cache and the keyring
        // change in the same order.
        std::mutex keyringLock_;
        std::map<std::string, std::optional<std::string>> cache_;
        const std::shared_ptr<SecretBackend> backend_;
        const bool scratch_;
    };

    // The program's client, on the system keyring: made on first use and kept for the process. The
    // static calls forward to it.
    static Client& shared();

    static std::optional<std::string> get(const std::string& account) { return shared().get(account); }
    static Answer set(const std::string& account, const std::string& value) { return shared().set(account, value); }
};
