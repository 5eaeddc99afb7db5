#pragma once
// Where the program keeps its secrets: one item per (service, account) pair, its data the value's bytes.
// Implementations may be called from any thread, one call at a time.

#include <optional>
#include <string>

class SecretBackend {
public:
    // What went wrong in the last call: `none` when its answer stands (an item found, stored or removed, or
    // no such item), else why the keyring did not answer or do it.
    enum class Failure { none, noService, locked, refused, noAnswer, unknown };

    virtual ~SecretBackend() = default;

    // The item's data; nothing when there is no item or it cannot be read (locked, no service, timed out).
    virtual std::optional<std::string> lookup(const std::string& service, const std::string& account) = 0;
    // Creates the item or replaces its data in place. On false the previous item, if any, is unchanged.
    virtual bool store(const std::string& service, const std::string& account, const std::string& label,
                       const std::string& value) = 0;
    // Removes the item. True when no such item is left, including when there was none.
    virtual bool clear(const std::string& service, const std::string& account) = 0;
    // Of the last lookup, store or clear, read by its caller right after it. A backend that cannot tell
    // says `none` (a false store or clear is then a failure of no known kind).
    virtual Failure lastFailure() const { return Failure::none; }
};
