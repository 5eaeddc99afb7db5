#pragma once
// A keyring whose reads wait until the test opens the gate, for the settings' and the views' tests.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "MemorySecretBackend.h"
#include "Support/HangBound.h"

// A keyring whose reads wait until the test opens the gate (or the hang bound passes), as one that waits
// on an unlock prompt or never answers does.
class GatedSecretBackend final : public SecretBackend {
public:
    explicit GatedSecretBackend(std::shared_ptr<MemorySecretBackend> items) : items_(std::move(items)) {}
    std::optional<std::string> lookup(const std::string& service, const std::string& account) override {
        std::unique_lock lock(mutex_);
        ++waiting_;
        opened_.wait_for(lock, testwait::kHangBound, [this] { return open_; });
        --waiting_;
        return items_->lookup(service, account);
    }
    bool store(const std::string& s, const std::string& a, const std::string& l, const std::string& v) override {
        return items_->store(s, a, l, v);
    }
    bool clear(const std::string& s, const std::string& a) override { return items_->clear(s, a); }
    Failure lastFailure() const override { return items_->lastFailure(); }

    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    bool isOpen() {
        std::lock_guard lock(mutex_);
        return open_;
    }
    bool waiting() {
        std::lock_guard lock(mutex_);
        return waiting_ > 0;
    }

private:
    std::shared_ptr<MemorySecretBackend> items_;
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
    int waiting_ = 0;
};
