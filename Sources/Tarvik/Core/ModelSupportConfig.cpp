/*
 * Builds a table of device rows, optionally joined with a built-in one, and answers which models a
 * given machine should use. Construction does the joining first, then derives the known models and
 * the default support from the final rows. A lookup picks the row with the longest matching prefix
 * and works out its disabled models on a copy, leaving the table unchanged. The identifier to
 * search with comes from a replaceable, mutex-guarded provider.
 */
#include "Tarvik/Core/ModelSupportConfig.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "Base/Json.h"
#include "PellarCore/Collections/Collections.h"
#include "PellarCore/System/ProcessInfo.h"
#include "PellarCore/Logging/Logging.h"
#include "Tarvik/Core/Constants.h"

using namespace JsonCoding;

namespace {

// Remote rows first, each joined with the first built-in row it shares an identifier with; then the
// built-in rows no remote row touches. One pass over the identifiers: a remote table of any size merges
// in time proportional to it.
std::vector<DeviceSupport> merged(const std::vector<DeviceSupport>& remote, const std::vector<DeviceSupport>& builtIn) {
    // Several built-in rows may share an identifier, so each identifier keeps a list of row
    // indexes, ascending because rows are visited in order.
    std::unordered_map<std::string, std::vector<std::size_t>> rowsOf;  // built-in identifier -> its rows, in order
    for (std::size_t i = 0; i < builtIn.size(); ++i)
        for (const auto& id : builtIn[i].identifiers) {
            auto& rows = rowsOf[id];
            // A row that repeats an identifier is recorded once: its index would already be the
            // last in the list.
            if (rows.empty() || rows.back() != i) rows.push_back(i);
        }
    std::vector<bool> touched(builtIn.size(), false);
    std::vector<DeviceSupport> result;
    result.reserve(remote.size() + builtIn.size());
    for (const auto& row : remote) {
        // One past the last index stands for "no match", and it also loses to any real index in
        // the min below.
        std::size_t match = builtIn.size();
        for (const auto& id : row.identifiers)
            if (auto it = rowsOf.find(id); it != rowsOf.end()) {
                match = std::min(match, it->second.front());
                // Marks every built-in row that shares the identifier, not just the one joined.
                // With built-in rows 0 {"Mac13"}, 1 {"Mac14"} and 2 {"Mac15","Mac16"}, a remote
                // row {"Mac14","Mac15"} joins with row 1, and rows 1 and 2 are both left out of
                // the final pass, so only row 0 is appended.
                for (std::size_t i : it->second) touched[i] = true;
            }
        if (match == builtIn.size()) {
            result.push_back(row);
            continue;
        }
        // Remote models come first, so they keep their place when the duplicates from the built-in
        // row are dropped. Chips, identifiers and the default model are taken from the remote row
        // alone.
        std::vector<std::string> supported = row.models.supported;
        const auto& more = builtIn[match].models.supported;
        supported.insert(supported.end(), more.begin(), more.end());
        result.push_back(DeviceSupport{row.chips, row.identifiers, ModelSupport{row.models.default_, orderedSet(supported), {}}});
    }
    for (std::size_t i = 0; i < builtIn.size(); ++i)
        if (!touched[i]) result.push_back(builtIn[i]);
    return result;
}

// For log text only: quotes inside an item are not escaped, and an empty list gives [].
std::string quotedList(const std::vector<std::string>& items) {
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) text += ", ";
        text += "\"" + items[i] + "\"";
    }
    return text + "]";
}

}  // namespace

// The disabled list is left out because a lookup derives it from the whole table.
Json ModelSupport::toJson(const std::string& path) const {
    Json out = Json::object();
    put(out, "default", default_, path);
    put(out, "supported", supported, path);
    return out;
}

ModelSupport ModelSupport::fromJson(const Json& value, const std::string& path) {
    const Json& object = requireObject(value, path);
    return ModelSupport{required<std::string>(object, "default", path),
                        required<std::vector<std::string>>(object, "supported", path), {}};
}

Json DeviceSupport::toJson(const std::string& path) const {
    Json out = Json::object();
    put(out, "chips", chips, path);
    put(out, "identifiers", identifiers, path);
    put(out, "models", models, path);
    return out;
}

DeviceSupport DeviceSupport::fromJson(const Json& value, const std::string& path) {
    const Json& object = requireObject(value, path);
    return DeviceSupport{optional<std::string>(object, "chips", path),
                         required<std::vector<std::string>>(object, "identifiers", path),
                         required<ModelSupport>(object, "models", path)};
}

ModelSupportConfig::ModelSupportConfig(std::string name, std::string version, std::vector<DeviceSupport> rows,
                                       bool includeFallback)
    : repoName(std::move(name)), repoVersion(std::move(version)), deviceSupports(std::move(rows)) {
    if (includeFallback) {
        const auto& builtIn = Constants::fallbackModelSupportConfig();
        // The built-in name must contain this one, not the reverse: for a built-in "a/b", the name
        // "b" matches and "x/a/b" does not.
        if (builtIn.repoName.find(repoName) != std::string::npos)
            deviceSupports = merged(deviceSupports, builtIn.deviceSupports);
    }

    std::vector<std::string> all;
    for (const auto& row : deviceSupports) all.insert(all.end(), row.models.supported.begin(), row.models.supported.end());
    // Must follow the merge, so that models found only in built-in rows count as known too. Later
    // edits to the public rows do not update this list or the default support.
    knownModels_ = orderedSet(all);
    defaultSupport_ = DeviceSupport{std::nullopt, {}, ModelSupport{"openai_whisper-base", knownModels_, {}}};

    // A row's disabled list is every known model it does not support, so lists for every row would grow
    // with rows × models; each is made when its row is looked up instead.
    for (auto& row : deviceSupports) row.models.disabled.clear();
}

// Appends to the copy's disabled list, so it relies on the constructor having emptied that list in
// each row. The set keeps the work linear in the number of models.
ModelSupport ModelSupportConfig::withDisabled(const ModelSupport& models) const {
    ModelSupport out = models;
    const std::unordered_set<std::string> supported(models.supported.begin(), models.supported.end());
    for (const auto& model : knownModels_)
        if (!supported.count(model)) out.disabled.push_back(model);
    return out;
}

ModelSupport ModelSupportConfig::modelSupport(const std::string& deviceIdentifier) const {
    const DeviceSupport* best = nullptr;
    std::size_t bestLength = 0;
    for (const auto& row : deviceSupports) {
        for (const auto& prefix : row.identifiers) {
            // A plain text comparison: "iPad13,1" also fits "iPad13,16". A prefix longer than the
            // identifier cannot match, and an empty one matches every device.
            if (deviceIdentifier.compare(0, prefix.size(), prefix) != 0) continue;
            // For "iPad13,4", the prefix "iPad13,4" (8 characters) beats "iPad13" (6). The strict
            // comparison keeps the earlier row on a tie, and the null test lets an empty prefix
            // win when nothing else has matched.
            if (!best || prefix.size() > bestLength) {
                best = &row;
                bestLength = prefix.size();
            }
        }
    }
    if (best) {
        Logging::debug("Matched " + deviceIdentifier + " to devices: " + quotedList(best->identifiers));
        return withDisabled(best->models);
    }
    Logging::info("No device support found for " + deviceIdentifier + ", using default");
    // Needs no disabled list, as the default support already covers every known model.
    return defaultSupport_.models;
}

// Writes the rows as they stand after merging, so built-in rows that were joined in are part of
// the output.
Json ModelSupportConfig::toJson(const std::string& path) const {
    Json out = Json::object();
    put(out, "name", repoName, path);
    put(out, "version", repoVersion, path);
    put(out, "device_support", deviceSupports, path);
    return out;
}

ModelSupportConfig ModelSupportConfig::fromJson(const Json& value, const std::string& path) {
    const Json& object = requireObject(value, path);
    return ModelSupportConfig(required<std::string>(object, "name", path), required<std::string>(object, "version", path),
                              required<std::vector<DeviceSupport>>(object, "device_support", path), true);
}

namespace {
// Guards the provider below, which may be set and read from different threads.
std::mutex providerMutex;
DeviceIdentifier::Provider provider;
}  // namespace

std::string DeviceIdentifier::current() {
    Provider current;
    {
        std::lock_guard lock(providerMutex);
        // Copies the provider under the lock and calls it after release, so a provider that itself
        // calls setProvider does not deadlock and a slow one does not block other threads.
        current = provider;
    }
    return current ? current() : ProcessInfo::hwModel();
}

void DeviceIdentifier::setProvider(Provider p) {
    std::lock_guard lock(providerMutex);
    provider = std::move(p);
}
