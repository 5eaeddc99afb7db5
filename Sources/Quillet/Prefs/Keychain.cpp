#include "Quillet/Prefs/Keychain.h"

#include <cstdlib>

#include "Platform/Secrets/LibsecretBackend.h"
#include "Base/UnicodeText.h"

namespace {

std::string labelFor(const std::string& account) {
    if (account == "groq") return "Tavro Groq API key";
    if (account == "anthropic") return "Tavro Anthropic API key";
    if (account == "invite") return "Tavro invite code";
    if (account == "keyboard-grant") return "Tavro keyboard grant";
    return "Tavro " + account;
}

}  // namespace

Keychain::Client::Client(std::shared_ptr<SecretBackend> backend)
    : backend_(std::move(backend)), scratch_(std::getenv("QUILLET_HOME") != nullptr) {}

Keychain::Client& Keychain::shared() {
    // Left alive for the whole process, so a worker still running at exit never meets a destroyed lock.
    static auto* client = new Client(std::make_shared<LibsecretBackend>());
    return *client;
}

std::optional<std::string> Keychain::Client::get(const std::string& account) {
    if (scratch_) return std::nullopt;
    {
        std::lock_guard lock(cacheLock_);
        if (auto hit = cache_.find(account); hit != cache_.end()) return hit->second;
    }
    std::lock_guard keyring(keyringLock_);
    {
        // Another caller may have read or written the account while this one waited.
        std::lock_guard lock(cacheLock_);
        if (auto hit = cache_.find(account); hit != cache_.end()) return hit->second;
    }
    std::optional<std::string> answer = backend_->lookup(service, account);
    if (answer && !text::isValidUtf8(*answer)) answer.reset();
    std::lock_guard lock(cacheLock_);
    cache_[account] = answer;
    return answer;
}

bool Keychain::Client::set(const std::string& account, const std::string& value) {
    if (scratch_) return false;
    const std::string trimmed = text::trim(value, text::TrimSet::whitespaceAndNewlines);
    std::lock_guard keyring(keyringLock_);
    // Replacing in place (rather than removing, then adding) keeps the old value when the new one
    // cannot be stored.
    const bool ok = trimmed.empty() ? backend_->clear(service, account)
                                    : backend_->store(service, account, labelFor(account), trimmed);
    if (ok) {
        std::lock_guard lock(cacheLock_);
        cache_[account] = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
    }
    return ok;
}
