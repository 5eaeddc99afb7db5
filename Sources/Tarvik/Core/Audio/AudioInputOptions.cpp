/*
 * Writes a channel mode to JSON and back, and hashes channel modes and audio devices. Both JSON
 * directions use one shape: a single key names the case and holds the payload, and fromJson()
 * refuses an object with both keys or neither. The hashes take in the same fields that equality
 * compares, so equal values hash alike.
 */
#include "Tarvik/Core/Audio/AudioInputOptions.h"

#include "Base/Json.h"
#include "Tarvik/Core/Audio/AudioDevice.h"

namespace {

// Each step depends on the hash so far, so the order of the calls matters, as does the order of a
// channel list.
void mix(std::size_t& h, std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); }

}  // namespace

Json AudioInputOptions::ChannelMode::toJson(const std::string& path) const {
    if (const auto c = channel()) return Json{{"specificChannel", Json{{"_0", *c}}}};
    Json payload = Json::object();
    // Without a list the payload stays {}, while an empty list still gets its "_0" key, so the two
    // remain different when read back.
    if (const auto& list = channels()) payload["_0"] = JsonCoding::write(*list, JsonCoding::member(path, "_0"));
    return Json{{"sumChannels", payload}};
}

AudioInputOptions::ChannelMode AudioInputOptions::ChannelMode::fromJson(const Json& value, const std::string& path) {
    const Json& object = JsonCoding::requireObject(value, path);
    const bool specific = object.contains("specificChannel");
    const bool sum = object.contains("sumChannels");
    if (specific == sum)
        throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, path,
                                "Expected ChannelMode: Invalid number of keys found, expected one.");
    if (specific) {
        const std::string at = JsonCoding::member(path, "specificChannel");
        const Json& payload = JsonCoding::requireObject(object.at("specificChannel"), at);
        return specificChannel(JsonCoding::required<std::int64_t>(payload, "_0", at));
    }
    const std::string at = JsonCoding::member(path, "sumChannels");
    const Json& payload = JsonCoding::requireObject(object.at("sumChannels"), at);
    return sumChannels(JsonCoding::optional<std::vector<std::int64_t>>(payload, "_0", at));
}

std::size_t std::hash<AudioInputOptions::ChannelMode>::operator()(
    const AudioInputOptions::ChannelMode& mode) const noexcept {
    if (const auto c = mode.channel()) {
        std::size_t h = 0;
        mix(h, std::hash<std::int64_t>{}(*c));
        return h;
    }
    // Starting from 1 here and from 0 above sets the two cases apart.
    std::size_t h = 1;
    const auto& list = mode.channels();
    mix(h, list.has_value());
    if (list) {
        mix(h, list->size());
        for (const auto c : *list) mix(h, std::hash<std::int64_t>{}(c));
    }
    return h;
}

std::size_t std::hash<AudioDevice>::operator()(const AudioDevice& device) const noexcept {
    std::size_t h = std::hash<std::uint32_t>{}(device.id);
    mix(h, std::hash<std::string>{}(device.name));
    return h;
}
