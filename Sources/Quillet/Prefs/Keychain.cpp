/*
 * Secrets pass through a per-client cache before they reach the keyring backend. A read tries the
 * cache, then waits its turn for the keyring and tries the cache again before it asks the backend.
 * A write goes to the backend first and reaches the cache only once that succeeded. Where both
 * locks are held, keyringLock_ is taken before cacheLock_; taking them the other way round could
 * deadlock.
 */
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

// Called after a failed write, so even a backend that reports no failure has to yield a problem:
// none ends as unknown, and the answer cannot pass for stored.
Keychain::Problem problemOf(SecretBackend::Failure failure) {
    using Failure = SecretBackend::Failure;
    switch (failure) {
        case Failure::noService: return Keychain::Problem::noService;
        case Failure::locked: return Keychain::Problem::locked;
        case Failure::refused: return Keychain::Problem::refused;
        case Failure::noAnswer: return Keychain::Problem::noAnswer;
        case Failure::none:
        case Failure::unknown: break;
    }
    return Keychain::Problem::unknown;
}

}  // namespace

std::string Keychain::reason(Problem problem) {
    switch (problem) {
        case Problem::noService:
            return "there's no keyring service on this desktop (such as GNOME Keyring or KWallet) to keep it in.";
        case Problem::locked: return "your keyring is locked. Unlock it and try again.";
        case Problem::refused: return "the keyring refused it. Try again and allow it when the keyring asks.";
        case Problem::noAnswer: return "the keyring didn't answer. Try again.";
        case Problem::scratch: return "this data folder is for testing, so nothing goes into the keyring.";
        case Problem::unknown: break;
    }
    return "the keyring couldn't store it. Try again.";
}

// The environment is looked at once, here: setting or removing the variable later does not change
// an existing client.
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
        // The hit itself may hold nothing: that is a remembered absence, returned without asking
        // the keyring.
        if (auto hit = cache_.find(account); hit != cache_.end()) return hit->second;
    }
    std::lock_guard keyring(keyringLock_);
    {
        // Another caller may have read or written the account while this one waited.
        std::lock_guard lock(cacheLock_);
        if (auto hit = cache_.find(account); hit != cache_.end()) return hit->second;
    }
    std::optional<std::string> answer = backend_->lookup(service, account);
    // A keyring that did not answer (locked, no service) is asked again next time.
    if (backend_->lastFailure() != SecretBackend::Failure::none) return std::nullopt;
    // Bytes that are not UTF-8 turn into an absence, which is then cached like a real one: this
    // client does not ask again until a set succeeds.
    if (answer && !text::isValidUtf8(*answer)) answer.reset();
    std::lock_guard lock(cacheLock_);
    cache_[account] = answer;
    return answer;
}

Keychain::Answer Keychain::Client::set(const std::string& account, const std::string& value) {
    if (scratch_) return Problem::scratch;
    const std::string trimmed = text::trim(value, text::TrimSet::whitespaceAndNewlines);
    std::lock_guard keyring(keyringLock_);
    // Replacing in place (rather than removing, then adding) keeps the old value when the new one
    // cannot be stored.
    const bool ok = trimmed.empty() ? backend_->clear(service, account)
                                    : backend_->store(service, account, labelFor(account), trimmed);
    // Read while keyringLock_ is still held, so no other call of this client can replace the
    // failure first. The cache has not been touched yet.
    if (!ok) return problemOf(backend_->lastFailure());
    std::lock_guard lock(cacheLock_);
    // A removal is cached as nothing, not as an empty string: after setting " \n", get answers as
    // for an account never stored.
    cache_[account] = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
    return true;
}
