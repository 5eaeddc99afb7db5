#pragma once
// Small locking primitives of the engine. None is re-entrant: a body run under a lock must not touch
// the same lock or wrapper again.

#include "Base/UUID.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

class UnfairLock {
public:
    // Runs body under the lock; the lock is released whether body returns or throws.
    template <class Body> decltype(auto) withLock(Body&& body) {
        std::lock_guard guard(mutex_);
        return std::forward<Body>(body)();
    }

private:
    std::mutex mutex_;
};

// One field whose every read and write goes through a lock. A copy shares the lock and copies the value.
// Encodes to and decodes from exactly the JSON of the bare value.
template <class Value> class PropertyLock {
public:
    PropertyLock() : lock_(std::make_shared<UnfairLock>()) {}
    PropertyLock(Value value) : lock_(std::make_shared<UnfairLock>()), value_(std::move(value)) {}
    PropertyLock(const PropertyLock& other) : lock_(other.lock_), value_(other.get()) {}
    PropertyLock& operator=(const PropertyLock& other) {
        if (this != &other) set(other.get());
        return *this;
    }

    Value get() const {
        return lock_->withLock([&] { return value_; });
    }
    void set(Value value) {
        lock_->withLock([&] { std::swap(value_, value); });
    }  // the old value is released after the lock
    PropertyLock& operator=(Value value) {
        set(std::move(value));
        return *this;
    }
    // Changes the value in place under one hold of the lock, so that overlapping changes never lose one.
    template <class Change> void modify(Change&& change) {
        lock_->withLock([&] { std::forward<Change>(change)(value_); });
    }
    template <class Body> decltype(auto) withLock(Body&& body) const {
        return lock_->withLock([&]() -> decltype(auto) { return std::forward<Body>(body)(value_); });
    }

private:
    std::shared_ptr<UnfairLock> lock_;
    Value value_{};
};

template <class Json, class Value> void to_json(Json& json, const PropertyLock<Value>& field) {
    field.withLock([&](const Value& value) { json = value; });
}
template <class Json, class Value> void from_json(const Json& json, PropertyLock<Value>& field) {
    field.set(json.template get<Value>());
}

// A value behind a lock that owns it; copies share the one locked value. A reader gets its own copy
// (for a shared_ptr, its own reference), so a value replaced meanwhile stays alive for that reader.
template <class Value> class Protected {
public:
    Protected() : state_(std::make_shared<State>()) {}
    explicit Protected(Value value) : state_(std::make_shared<State>()) { state_->value = std::move(value); }

    Value get() const {
        std::lock_guard guard(state_->mutex);
        return state_->value;
    }
    void set(Value value) {
        {
            std::lock_guard guard(state_->mutex);
            std::swap(state_->value, value);
        }
        // the old value is destroyed here, outside the lock
    }
    template <class Change> void modify(Change&& change) {
        std::lock_guard guard(state_->mutex);
        std::forward<Change>(change)(state_->value);
    }

private:
    struct State {
        std::mutex mutex;
        Value value{};
    };
    std::shared_ptr<State> state_;
};

// Holds an object without keeping it alive.
template <class T> class WeakSendableWrapper {
public:
    explicit WeakSendableWrapper(const std::shared_ptr<T>& value = nullptr) : value_(value) {}
    std::shared_ptr<T> value() const {
        std::lock_guard guard(mutex_);
        return value_.lock();
    }
    void setValue(const std::shared_ptr<T>& value) {
        std::lock_guard guard(mutex_);
        value_ = value;
    }

private:
    mutable std::mutex mutex_;
    std::weak_ptr<T> value_;
};

// One early-stop flag per decoding run, keyed by the run's id.
class EarlyStopActor {
public:
    void set(bool value, const UUID& id);
    // Sets the flag only while the id has one, so a late request cannot bring back a removed flag.
    // Whether it was set.
    bool setIfPresent(bool value, const UUID& id);
    bool get(const UUID& id) const;                // false for an unknown id
    std::optional<bool> remove(const UUID& id);    // none for an unknown id

private:
    mutable std::mutex mutex_;
    std::map<UUID, bool> shouldStop_;
};

namespace ConcurrencyUtilities {
// The processors this process may run on.
int activeProcessorCount();
}  // namespace ConcurrencyUtilities
