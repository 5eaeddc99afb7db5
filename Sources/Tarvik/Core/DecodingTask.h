#pragma once
// What the decoder is asked to do with a window, and how long audio is split before decoding.

#include "Base/JsonFwd.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

enum class DecodingTask { transcribe, translate };

inline constexpr std::array<DecodingTask, 2> allDecodingTasks{DecodingTask::transcribe, DecodingTask::translate};

// "transcribe" or "translate".
std::string_view description(DecodingTask task);

// {"transcribe":{}} or {"translate":{}}. Reading ignores other members, but exactly one of the two
// names must be there, holding an object.
Json toJson(DecodingTask task);
DecodingTask decodingTaskFromJson(const Json& value, const std::string& path = "");

enum class ChunkingStrategy { none, vad };

inline constexpr std::array<ChunkingStrategy, 2> allChunkingStrategies{ChunkingStrategy::none, ChunkingStrategy::vad};

// "none" or "vad".
std::string_view rawValue(ChunkingStrategy strategy);
// Exact, case-sensitive match: "VAD" gives none.
std::optional<ChunkingStrategy> chunkingStrategy(std::string_view rawValue);

namespace JsonCoding {
template <> struct Reader<DecodingTask> {
    static DecodingTask read(const Json& value, const std::string& path) { return decodingTaskFromJson(value, path); }
};
// A JSON string holding the raw value.
template <> struct Reader<ChunkingStrategy> {
    static ChunkingStrategy read(const Json& value, const std::string& path);
};
template <> struct Writer<DecodingTask> {
    static Json write(DecodingTask task, const std::string& path);
};
template <> struct Writer<ChunkingStrategy> {
    static Json write(ChunkingStrategy strategy, const std::string& path);
};
}  // namespace JsonCoding
