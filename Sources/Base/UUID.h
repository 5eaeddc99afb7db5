#pragma once
// A random (version 4) UUID, the one maker of identifiers for every layer. Its text is hexadecimal in
// the 8-4-4-4-12 form without braces: upper case for transcripts, recordings and request boundaries,
// lower case where the rows made so far hold lower case (dictionary words and snippets).

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    static UUID random();
    static std::optional<UUID> fromString(std::string_view text);  // either case
    std::string uuidString() const;       // upper case
    std::string lowercaseString() const;

    auto operator<=>(const UUID&) const = default;
};

template <> struct std::hash<UUID> {
    std::size_t operator()(const UUID& id) const noexcept {
        std::size_t h = 1469598103934665603ull;
        for (auto b : id.bytes) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};
