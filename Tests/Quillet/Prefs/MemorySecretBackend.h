#pragma once
// Secrets kept in memory, for the keychain and settings tests: counts its calls and can be made to refuse
// writes, or to fail every call as a keyring does (`failing`: locked, no service...).

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "Platform/Secrets/SecretBackend.h"

class MemorySecretBackend final : public SecretBackend {
public:
    std::optional<std::string> lookup(const std::string& service, const std::string& account) override {
        ++lookups;
        last_ = failing.load();
        if (last_ != Failure::none) return std::nullopt;
        std::lock_guard lock(mutex_);
        auto it = items_.find({service, account});
        if (it == items_.end()) return std::nullopt;
        return it->second;
    }
    bool store(const std::string& service, const std::string& account, const std::string&,
               const std::string& value) override {
        ++writes;
        last_ = failing.load();
        if (refuseWrites || last_ != Failure::none) return false;
        std::lock_guard lock(mutex_);
        items_[{service, account}] = value;
        return true;
    }
    bool clear(const std::string& service, const std::string& account) override {
        ++writes;
        last_ = failing.load();
        if (refuseWrites || last_ != Failure::none) return false;
        std::lock_guard lock(mutex_);
        items_.erase({service, account});
        return true;
    }

    // Direct access to the items, bypassing the counters.
    void put(const std::string& service, const std::string& account, const std::string& value) {
        std::lock_guard lock(mutex_);
        items_[{service, account}] = value;
    }
    std::optional<std::string> item(const std::string& service, const std::string& account) const {
        std::lock_guard lock(mutex_);
        auto it = items_.find({service, account});
        if (it == items_.end()) return std::nullopt;
        return it->second;
    }

    std::atomic<int> lookups{0};
    std::atomic<int> writes{0};
    std::atomic<bool> refuseWrites{false};
    std::atomic<Failure> failing{Failure::none};
    Failure lastFailure() const override { return last_; }

private:
    std::atomic<Failure> last_{Failure::none};
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
};
