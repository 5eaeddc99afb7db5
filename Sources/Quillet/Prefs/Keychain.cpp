#include "Quillet/Prefs/Keychain.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "Platform/Secrets/LibsecretBackend.h"
#include "Base/UnicodeText.h"

namespace {

struct KeychainState {
    // Guards the cache, the backend pointer and `scratch`; never held across a keyring call, so a cached
    // answer is never kept waiting behind a slow keyring.
    std::mutex cacheLock;
    // Serialises the keyring calls. The cache is updated under it too, so the cache and the keyring
    // change in the same order.
    std::mutex keyringLock;
    std::map<std::string, std::optional<std::string>> cache;
    std::shared_ptr<SecretBackend> backend;
    bool scratch = false;

    KeychainState() { reset(nullptr); }

    void reset(std::shared_ptr<SecretBackend> replacement) {
        backend = replacement ? std::move(replacement) : std::make_shared<LibsecretBackend>();
        cache.clear();
        scratch = std::getenv("QUILLET_HOME") != nullptr;
    }
};

// Created once, thread-safely, on first use, and left alive for the whole process, so a worker still
// running at exit never meets a destroyed lock.
KeychainState& state() {
    static auto* s = new KeychainState();
    return *s;
}

std::string labelFor(const std::string& account) {
    if (account == "groq") return "Tavro Groq API key";
    if (account == "anthropic") return "Tavro Anthropic API key";
    if (account == "invite") return "Tavro invite code";
    return "Tavro " + account;
}

}  // namespace

std::optional<std::string> Keychain::get(const std::string& account) {
    auto& s = state();
    std::shared_ptr<SecretBackend> backend;
    {
        std::lock_guard lock(s.cacheLock);
        if (s.scratch) return std::nullopt;
        if (auto hit = s.cache.find(account); hit != s.cache.end()) return hit->second;
        backend = s.backend;
    }
    std::lock_guard keyring(s.keyringLock);
    {
        // Another caller may have read or written the account while this one waited.
        std::lock_guard lock(s.cacheLock);
        if (auto hit = s.cache.find(account); hit != s.cache.end()) return hit->second;
    }
    std::optional<std::string> answer = backend->lookup(service, account);
    if (answer && !text::isValidUtf8(*answer)) answer.reset();
    std::lock_guard lock(s.cacheLock);
    s.cache[account] = answer;
    return answer;
}

bool Keychain::set(const std::string& account, const std::string& value) {
    auto& s = state();
    std::shared_ptr<SecretBackend> backend;
    {
        std::lock_guard lock(s.cacheLock);
        if (s.scratch) return false;
        backend = s.backend;
    }
    const std::string trimmed = text::trim(value, text::TrimSet::whitespaceAndNewlines);
    std::lock_guard keyring(s.keyringLock);
    // Replacing in place (rather than removing, then adding) keeps the old value when the new one
    // cannot be stored.
    const bool ok = trimmed.empty() ? backend->clear(service, account)
                                    : backend->store(service, account, labelFor(account), trimmed);
    if (ok) {
        std::lock_guard lock(s.cacheLock);
        s.cache[account] = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
    }
    return ok;
}

void Keychain::setBackendForTesting(std::shared_ptr<SecretBackend> backend) {
    auto& s = state();
    std::lock_guard keyring(s.keyringLock);
    std::lock_guard lock(s.cacheLock);
    s.reset(std::move(backend));
}
