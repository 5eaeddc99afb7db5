/*
 * Makes, prints and parses 16-byte identifiers. A new one is filled with random bytes and then
 * stamped with its version and variant bits. Both text forms share one formatter and differ only
 * in the digit table, and the parser accepts either.
 */
#include "Base/UUID.h"

#include <cerrno>
#include <random>
#include <sys/random.h>

UUID UUID::random() {
    UUID id;
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked, so each pass continues at the first unfilled
    // one. A call interrupted by a signal is repeated; other errors end the loop.
    while (filled < id.bytes.size()) {
        const auto n = ::getrandom(id.bytes.data() + filled, id.bytes.size() - filled, 0);
        if (n > 0) filled += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR) break;
    }
    if (filled < id.bytes.size()) {  // no getrandom: fall back to the C++ source of randomness
        // Overwrites all sixteen bytes, including those already filled.
        std::random_device device;
        for (auto& b : id.bytes) b = static_cast<std::uint8_t>(device());
    }
    // The high half of byte 6 becomes 4 and the top two bits of byte 8 become 10: 0xff turns into
    // 0x4f and 0xbf.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
    return id;
}

namespace {
std::string hexText(const std::array<std::uint8_t, 16>& bytes, const char (&digits)[17]) {
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}
}  // namespace

std::string UUID::uuidString() const { return hexText(bytes, "0123456789ABCDEF"); }

std::string UUID::lowercaseString() const { return hexText(bytes, "0123456789abcdef"); }

std::optional<UUID> UUID::fromString(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    UUID id;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        // The groups between these dashes have even lengths, so reading text[i + 1] below stays
        // inside the 36 characters; the last pair is at 34 and 35.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int high = nibble(text[i]), low = nibble(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        id.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    return id;
}
