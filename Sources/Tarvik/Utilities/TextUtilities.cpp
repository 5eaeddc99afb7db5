/*
 * Measures how well tokens or text compress, and cleans text for display or comparison. Both
 * compressionRatio overloads bring their input to bytes and share one path through ratio and
 * deflatedSize, where a compressor failure travels as an empty optional and ends as infinity.
 * normalized goes through ICU's UTF-16 strings and works by code point, returning UTF-8.
 */
#include "Tarvik/Utilities/TextUtilities.h"

#include "Tarvik/Core/TranscriptionSegment.h"

#include "PellarCore/Logging/Logging.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace {

// The compressed size of the bytes, or none when the compressor fails.
std::optional<std::size_t> deflatedSize(const unsigned char* bytes, std::size_t count) {
    // Negative window bits select raw DEFLATE, so no zlib header or checksum adds to the size of
    // short inputs.
    z_stream stream{};
    if (const int status = deflateInit2(&stream, 5, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); status != Z_OK) {
        Logging::debug("Compression error: " + std::string(zError(status)));
        return std::nullopt;
    }
    // deflateBound gives the worst-case size, so a single Z_FINISH call has room to reach
    // Z_STREAM_END.
    std::vector<unsigned char> out(deflateBound(&stream, static_cast<uLong>(count)));
    stream.next_in = const_cast<unsigned char*>(bytes);
    stream.avail_in = static_cast<uInt>(count);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    const std::size_t size = stream.total_out;
    // Released before the status is tested, so the failure path frees the compressor's memory too.
    deflateEnd(&stream);
    if (status != Z_STREAM_END || size == 0) {
        Logging::debug("Compression error: " + std::string(zError(status)));
        return std::nullopt;
    }
    return size;
}

float ratio(const unsigned char* bytes, std::size_t count) {
    auto compressed = deflatedSize(bytes, count);
    if (!compressed) return std::numeric_limits<float>::infinity();
    return static_cast<float>(count) / static_cast<float>(*compressed);
}

}  // namespace

namespace TextUtilities {

float compressionRatio(const std::vector<std::int64_t>& tokens) {
    std::vector<unsigned char> bytes;
    bytes.reserve(tokens.size() * 4);
    // Ids are narrowed to 32 bits and written low byte first: 258 gives 02 01 00 00. An empty list
    // is not singled out as the empty text is: 0 bytes over a non-empty stream give 0.
    for (std::int64_t id : tokens) {
        const auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(id));
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<unsigned char>(v >> shift));
    }
    return ratio(bytes.data(), bytes.size());
}

float compressionRatio(std::string_view text) {
    if (text.empty()) return std::numeric_limits<float>::infinity();
    return ratio(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

}  // namespace TextUtilities

std::string trimmingSpecialTokenCharacters(std::string_view text) {
    constexpr std::string_view special = "<|>";
    // Strips any mix of the three characters, not whole markers; inner ones stay, so "<|a|b|>"
    // gives "a|b".
    const auto first = text.find_first_not_of(special);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(special);
    return std::string(text.substr(first, last - first + 1));
}

std::string normalized(std::string_view text) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps lower-casing independent of the user's language, such as Turkish with
    // its dotless i.
    s.toLower(icu::Locale::getRoot());
    icu::UnicodeString kept;
    bool lastWasBlank = false;
    for (int32_t i = 0; i < s.length();) {
        const UChar32 c = s.char32At(i);
        i += U16_LENGTH(c);
        // Dropped punctuation leaves lastWasBlank as it was, so "a , b" gives "a b" with one
        // blank. Other white space, such as a tab, is kept here and trimmed only at the ends.
        if (c == '-' || c == ' ') {
            if (!lastWasBlank) kept.append(static_cast<UChar>(' '));
            lastWasBlank = true;
        } else if (!u_ispunct(c)) {
            kept.append(c);
            lastWasBlank = false;
        }
    }
    // Trim white space and line breaks at both ends.
    int32_t begin = 0;
    // Both ends move by whole code points, so a surrogate pair is never split.
    int32_t end = kept.length();
    while (begin < end && u_isUWhiteSpace(kept.char32At(begin))) begin += U16_LENGTH(kept.char32At(begin));
    while (end > begin && u_isUWhiteSpace(kept.char32At(end - 1))) end = kept.moveIndex32(end, -1);
    std::string out;
    kept.tempSubStringBetween(begin, end).toUTF8String(out);
    return out;
}

bool contains(const std::vector<TranscriptionSegment>& segments, const TranscriptionSegment& segment) {
    return std::any_of(segments.begin(), segments.end(),
                       [&](const TranscriptionSegment& s) { return s.start == segment.start; });
}
