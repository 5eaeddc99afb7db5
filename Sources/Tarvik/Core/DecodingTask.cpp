/*
 * Converts the two decoding enums to and from their names and JSON forms. A task becomes an object
 * whose single key is its name, while a strategy becomes a plain string. Both parsers walk the
 * enum's constant list and compare against the same function the writer uses, so each spelling
 * lives in one place.
 */
#include "Tarvik/Core/DecodingTask.h"

#include "Base/Json.h"

std::string_view description(DecodingTask task) {
    return task == DecodingTask::transcribe ? "transcribe" : "translate";
}

Json toJson(DecodingTask task) {
    Json out = Json::object();
    out[std::string(description(task))] = Json::object();
    return out;
}

DecodingTask decodingTaskFromJson(const Json& value, const std::string& path) {
    JsonCoding::requireObject(value, path);
    std::optional<DecodingTask> found;
    int count = 0;
    for (DecodingTask task : allDecodingTasks) {
        const std::string name(description(task));
        auto it = value.find(name);
        if (it == value.end()) continue;
        ++count;
        // Runs before the count is judged, so {"transcribe":1,"translate":{}} fails as a type
        // mismatch at that member, not as a wrong number of keys.
        if (!it->is_object()) JsonCoding::throwTypeMismatch(*it, JsonCoding::member(path, name), "an object");
        found = task;
    }
    if (count != 1) {
        throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, path,
                                "Invalid number of keys found, expected one.");
    }
    // A count of 1 means the loop assigned a task exactly once, so the optional holds a value
    // here.
    return *found;
}

std::string_view rawValue(ChunkingStrategy strategy) { return strategy == ChunkingStrategy::none ? "none" : "vad"; }

std::optional<ChunkingStrategy> chunkingStrategy(std::string_view text) {
    for (ChunkingStrategy strategy : allChunkingStrategies) {
        if (rawValue(strategy) == text) return strategy;
    }
    return std::nullopt;
}

namespace JsonCoding {
ChunkingStrategy Reader<ChunkingStrategy>::read(const Json& value, const std::string& path) {
    const std::string text = Reader<std::string>::read(value, path);
    if (auto strategy = chunkingStrategy(text)) return *strategy;
    // The JSON type was right and only the text is unknown, hence corrupted data and not a type
    // mismatch.
    throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted, path,
                            "Cannot make a ChunkingStrategy from the value \"" + text + "\"");
}
Json Writer<DecodingTask>::write(DecodingTask task, const std::string&) { return toJson(task); }
Json Writer<ChunkingStrategy>::write(ChunkingStrategy strategy, const std::string&) {
    return std::string(rawValue(strategy));
}
}  // namespace JsonCoding
