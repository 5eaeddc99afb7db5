/*
 * Turns a model's JSON manifest into an MLModelManifest, checking each field it reads before
 * storing it. Control runs from read, which finds and loads the file, to parse, which checks the
 * header fields and hands the two feature lists to readFeatures, which calls readFeature for each
 * entry. A failed check in parse or below it ends in fail, so a bad field yields an exception and
 * not a half-filled manifest. description then regroups the finished lists by feature name.
 */
#include "Platform/CoreML/MLModelManifest.h"

#include "Base/JsonNesting.h"
#include "Platform/CoreML/MLModelError.h"

#include <fstream>
#include <limits>
#include <set>
#include <sstream>

namespace {
[[noreturn]] void fail(const std::filesystem::path& path, const std::string& problem) {
    throw MLModelError("Invalid model manifest " + path.string() + ": " + problem);
}

// Checks one entry of a feature list and returns it as a description. `where` is the entry's
// position, such as "input 0"; once the name is known, messages use `what`, which adds it.
MLFeatureDescription readFeature(const nlohmann::json& entry, const std::string& where,
                                 const std::filesystem::path& path) {
    if (!entry.is_object()) fail(path, where + " is not an object");
    MLFeatureDescription feature;
    const auto name = entry.find("name");
    if (name == entry.end() || !name->is_string() || name->get<std::string>().empty())
        fail(path, where + " has no \"name\"");
    feature.name = name->get<std::string>();
    const std::string what = where + " (\"" + feature.name + "\")";

    const auto dataType = entry.find("dataType");
    if (dataType == entry.end() || !dataType->is_string()) fail(path, what + " has no \"dataType\"");
    const auto typeName = dataType->get<std::string>();
    // The five array type names are tried first, and only these need a shape. The other names are
    // matched below, and a "shape" given with them is not looked at.
    if (const auto arrayType = fromText<MLMultiArrayDataType>(typeName)) {
        feature.type = MLFeatureType::multiArray;
        const auto shape = entry.find("shape");
        if (shape == entry.end() || !shape->is_array() || shape->empty())
            fail(path, what + " needs a non-empty \"shape\" list");
        MLMultiArrayConstraint constraint;
        constraint.dataType = *arrayType;
        for (const auto& dimension : *shape) {
            // The JSON parser stores -1 as a signed number and 3.0 as a float, so both fail the
            // unsigned test. Zero is refused, and so is anything above 2147483647, which keeps the
            // later get<int> from cutting the value.
            if (!dimension.is_number_unsigned() || dimension.get<std::uint64_t>() == 0 ||
                dimension.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
                fail(path, what + " has a shape entry that is not a positive integer");
            constraint.shape.push_back(dimension.get<int>());
        }
        feature.multiArrayConstraint = std::move(constraint);
    } else if (typeName == "int64") {
        feature.type = MLFeatureType::int64;
    } else if (typeName == "double") {
        feature.type = MLFeatureType::double_;
    } else if (typeName == "string") {
        feature.type = MLFeatureType::string;
    } else if (typeName == "image") {
        feature.type = MLFeatureType::image;
    } else {
        fail(path, what + " has unknown dataType \"" + typeName + "\"");
    }
    // A missing key leaves the description's default. A key that is present must be a boolean, so
    // null is an error and not a way to leave it out.
    if (const auto optional = entry.find("optional"); optional != entry.end()) {
        if (!optional->is_boolean()) fail(path, what + ": \"optional\" must be true or false");
        feature.isOptional = optional->get<bool>();
    }
    return feature;
}

std::vector<MLFeatureDescription> readFeatures(const nlohmann::json& root, const char* key,
                                               const std::filesystem::path& path) {
    const auto list = root.find(key);
    if (list == root.end() || !list->is_array()) fail(path, std::string("\"") + key + "\" must be a list");
    std::vector<MLFeatureDescription> features;
    // One set for each call, so a name may appear once among the inputs and once more among the
    // outputs, but not twice in one list.
    std::set<std::string> seen;
    for (std::size_t i = 0; i < list->size(); ++i) {
        // Cuts the last letter off the key to name the entry in messages: "inputs" at index 2
        // becomes "input 2".
        auto feature = readFeature((*list)[i], std::string(key).substr(0, std::string(key).size() - 1) + " " +
                                                   std::to_string(i), path);
        if (!seen.insert(feature.name).second) fail(path, "feature \"" + feature.name + "\" is listed twice");
        features.push_back(std::move(feature));
    }
    return features;
}

// Accepts a relative path made only of ordinary names. "weights.safetensors" and "sub/w.bin" pass;
// "/w.bin", "../w.bin" and "./w.bin" do not, nor does "sub/", whose last part is empty.
bool isPlainRelative(const std::filesystem::path& p) {
    if (p.empty() || p.is_absolute()) return false;
    for (const auto& part : p) {
        const auto text = part.string();
        if (text.empty() || text == "." || text == "..") return false;
    }
    // JSON text can carry a NUL character, and a system call would take the path as ending there,
    // so the name checked would differ from the name opened.
    return p.string().find('\0') == std::string::npos;
}
}  // namespace

// Loses the manifest's order, which stays in the two vectors. For a parsed manifest each feature
// gets its own key, since readFeatures has refused duplicates.
MLModelDescription MLModelManifest::description() const {
    MLModelDescription d;
    for (const auto& f : inputs) d.inputDescriptionsByName.emplace(f.name, f);
    for (const auto& f : outputs) d.outputDescriptionsByName.emplace(f.name, f);
    return d;
}

// Works on text alone and opens no file; `path` serves for messages and for finding the weights
// beside it.
MLModelManifest MLModelManifest::parse(const std::string& text, const std::filesystem::path& path) {
    // Runs on the raw text, so that too deep a document is refused before the parser builds a tree
    // from it.
    if (!jsonNestingWithin(text))
        fail(path, "nested more than " + std::to_string(kMaxJsonNesting) + " levels deep");
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        fail(path, std::string("not valid JSON (") + error.what() + ")");
    }
    if (!root.is_object()) fail(path, "not a JSON object");

    const auto format = root.find("format");
    if (format == root.end() || !format->is_string() || format->get<std::string>() != "quillet-model")
        fail(path, "\"format\" must be \"quillet-model\"");
    const auto version = root.find("formatVersion");
    // Accepts integers only: 1.0 is a float to the parser and is refused here, before the value is
    // compared.
    if (version == root.end() || !version->is_number_integer())
        fail(path, "\"formatVersion\" must be an integer");
    if (version->get<std::int64_t>() != 1)
        fail(path, "formatVersion " + version->dump() + " is not supported (this program reads version 1)");
    const auto kind = root.find("kind");
    if (kind == root.end() || !kind->is_string() || kind->get<std::string>().empty())
        fail(path, "\"kind\" must name the model kind");

    MLModelManifest manifest;
    manifest.manifestPath = path;
    manifest.kind = kind->get<std::string>();
    manifest.inputs = readFeatures(root, "inputs", path);
    manifest.outputs = readFeatures(root, "outputs", path);
    // Without the key, config stays the empty object from its declaration, so later code can look
    // up fields without testing for null.
    if (const auto config = root.find("config"); config != root.end()) {
        if (!config->is_object()) fail(path, "\"config\" must be an object");
        manifest.config = *config;
    }
    // Whether the weights file exists is not checked here. For a manifest at /m/model.json,
    // "w.bin" becomes /m/w.bin.
    if (const auto weights = root.find("weights"); weights != root.end()) {
        if (!weights->is_string()) fail(path, "\"weights\" must be a file name");
        const std::filesystem::path name(weights->get<std::string>());
        // The weights live beside the manifest; a manifest never points elsewhere on the disk.
        if (!isPlainRelative(name)) fail(path, "\"weights\" must be a file name beside the manifest");
        manifest.weightsPath = path.parent_path() / name;
    }
    return manifest;
}

MLModelManifest MLModelManifest::read(const std::filesystem::path& modelLocation) {
    std::error_code error;
    const auto status = std::filesystem::status(modelLocation, error);
    if (error || !std::filesystem::exists(status))
        throw MLModelError("No model at " + modelLocation.string());
    const auto manifestPath =
        std::filesystem::is_directory(status) ? modelLocation / "model.json" : modelLocation;
    // A file stream need not set errno when it fails to open, so an old value is cleared first. If
    // it is still 0 afterwards, causeOf takes its default and answers model.
    errno = 0;
    std::ifstream in(manifestPath, std::ios::binary);
    if (!in) {
        // Saved at once, because building the message below may itself change errno.
        const int cause = errno;
        throw MLModelError("Cannot read model manifest " + manifestPath.string(), MLModelError::causeOf(cause));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw MLModelError("Cannot read model manifest " + manifestPath.string());
    return parse(text.str(), manifestPath);
}
