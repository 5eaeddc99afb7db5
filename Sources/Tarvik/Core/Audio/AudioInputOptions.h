#pragma once
// How the engine takes in an audio file: which channels make the mono signal, and whether the file is
// decoded whole or window by window.

#include "Base/JsonFwd.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

struct AudioInputOptions {
    class ChannelMode {
    public:
        // Zero-based channel indexes.
        static ChannelMode specificChannel(std::int64_t channel) { return ChannelMode(channel); }
        // No list, or an empty one, means every channel; the two are still different values.
        static ChannelMode sumChannels(std::optional<std::vector<std::int64_t>> channels = std::nullopt) {
            return ChannelMode(std::move(channels));
        }

        bool isSpecificChannel() const { return std::holds_alternative<std::int64_t>(value_); }
        // The channel of specificChannel; none for sumChannels.
        std::optional<std::int64_t> channel() const {
            if (auto* c = std::get_if<std::int64_t>(&value_)) return *c;
            return std::nullopt;
        }
        // The list of sumChannels; none for specificChannel and for sumChannels without a list.
        const std::optional<std::vector<std::int64_t>>& channels() const {
            static const std::optional<std::vector<std::int64_t>> noList;
            if (auto* c = std::get_if<std::optional<std::vector<std::int64_t>>>(&value_)) return *c;
            return noList;
        }

        bool operator==(const ChannelMode&) const = default;

        // {"specificChannel": {"_0": 1}}, {"sumChannels": {"_0": [0, 2]}}, {"sumChannels": {}} for no
        // list. A read needs exactly one of the two keys (others are passed over); a null list is no list.
        Json toJson(const std::string& path = "") const;
        static ChannelMode fromJson(const Json& value, const std::string& path = "");

    private:
        explicit ChannelMode(std::int64_t channel) : value_(channel) {}
        explicit ChannelMode(std::optional<std::vector<std::int64_t>> channels) : value_(std::move(channels)) {}
        std::variant<std::int64_t, std::optional<std::vector<std::int64_t>>> value_;
    };

    class AudioLoadingMode {
    public:
        static constexpr double defaultChunkDurationSeconds = 120.0;
        static constexpr std::int64_t defaultMaxBufferedChunks = 2;

        // Read and transcribe the file window by window, with at most maxBufferedChunks windows waiting.
        static AudioLoadingMode incremental(double chunkDurationSeconds = defaultChunkDurationSeconds,
                                            std::int64_t maxBufferedChunks = defaultMaxBufferedChunks) {
            return AudioLoadingMode(Incremental{chunkDurationSeconds, maxBufferedChunks});
        }
        // Decode the whole file into one sample array first.
        static AudioLoadingMode fullFile() { return AudioLoadingMode(std::monostate{}); }

        bool isIncremental() const { return std::holds_alternative<Incremental>(value_); }
        // Zero for fullFile.
        double chunkDurationSeconds() const { return isIncremental() ? std::get<Incremental>(value_).seconds : 0; }
        std::int64_t maxBufferedChunks() const { return isIncremental() ? std::get<Incremental>(value_).chunks : 0; }

    private:
        struct Incremental {
            double seconds;
            std::int64_t chunks;
        };
        explicit AudioLoadingMode(std::variant<std::monostate, Incremental> value) : value_(value) {}
        std::variant<std::monostate, Incremental> value_;
    };

    // The defaults are the engine's own: every channel summed, the whole file at once.
    ChannelMode channelMode = ChannelMode::sumChannels();
    AudioLoadingMode audioLoadingMode = AudioLoadingMode::fullFile();

    static AudioInputOptions engineDefault() { return {}; }
};

// The case first, then the payload: for sumChannels whether there is a list, then its length and entries.
template <> struct std::hash<AudioInputOptions::ChannelMode> {
    std::size_t operator()(const AudioInputOptions::ChannelMode& mode) const noexcept;
};
