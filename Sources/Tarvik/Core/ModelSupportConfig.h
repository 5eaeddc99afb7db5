#pragma once
// Which models suit which machines: rows of hardware identifier prefixes with their model lists,
// read from a repository's config.json and merged with the built-in table.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Base/JsonFwd.h"

struct ModelSupport {
    std::string default_;                 // the model folder recommended for the device
    std::vector<std::string> supported;   // model folders that run on it
    std::vector<std::string> disabled;    // known models it does not support; filled in by a lookup, never coded

    // {"default": ..., "supported": [...]}.
    Json toJson(const std::string& path = "") const;
    static ModelSupport fromJson(const Json& value, const std::string& path = "");

    bool operator==(const ModelSupport&) const = default;
};

struct DeviceSupport {
    std::optional<std::string> chips;     // informative, such as "M2, M3, M4"
    std::vector<std::string> identifiers;  // hardware identifier prefixes, such as "Mac14" or "iPad13,4"
    ModelSupport models;

    // {"chips"?, "identifiers", "models"}; no chips writes no key.
    Json toJson(const std::string& path = "") const;
    static DeviceSupport fromJson(const Json& value, const std::string& path = "");

    bool operator==(const DeviceSupport&) const = default;
};

class ModelSupportConfig {
public:
    // When the built-in table's name contains `repoName` (an empty name always matches) and
    // `includeFallback` is set, the rows are merged with the built-in rows, in time proportional to the
    // rows. The known models and the default support are then computed. The rows keep empty disabled
    // lists: a lookup fills in the one of the row it chooses.
    ModelSupportConfig(std::string repoName, std::string repoVersion, std::vector<DeviceSupport> deviceSupports,
                       bool includeFallback = true);

    std::string repoName;
    std::string repoVersion;
    std::vector<DeviceSupport> deviceSupports;

    // Every supported model of every row, each once, in first-appearance order.
    const std::vector<std::string>& knownModels() const { return knownModels_; }
    // No chips, no identifiers, "openai_whisper-base" recommended and every known model supported.
    const DeviceSupport& defaultSupport() const { return defaultSupport_; }

    // The models of the row whose identifier is the longest prefix of `deviceIdentifier` (the earliest
    // row among equals), with its disabled list (every known model it does not support), else those of
    // the default support. The choice is logged.
    ModelSupport modelSupport(const std::string& deviceIdentifier) const;

    // {"name", "version", "device_support"}. Reading merges as the constructor does.
    Json toJson(const std::string& path = "") const;
    static ModelSupportConfig fromJson(const Json& value, const std::string& path = "");

private:
    ModelSupport withDisabled(const ModelSupport& models) const;

    std::vector<std::string> knownModels_;
    DeviceSupport defaultSupport_;
};

// The machine's hardware identifier that the device table is searched with: ProcessInfo::hwModel()
// ("Linux-x86_64" and the like), unless a provider is set.
namespace DeviceIdentifier {
using Provider = std::function<std::string()>;
std::string current();
// An empty provider restores the default.
void setProvider(Provider provider);
}  // namespace DeviceIdentifier
