/*
 * Finds a model by trying paths in a fixed order of preference, and reads array shapes from a
 * loaded model's description. The lookups use the error_code forms of the file system calls, so a
 * missing or unreadable folder leads to a fallback path or no result instead of a file system
 * exception. A null model, an unknown feature and a position outside the shape all end as nullopt.
 */
#include "PellarCore/Models/ModelUtilities.h"

namespace {
const char* packageModelFile = "Data/com.apple.CoreML/model.mlmodel";

bool entryExists(const std::filesystem::path& path) {
    std::error_code error;
    // A path that cannot be examined counts as absent.
    return std::filesystem::exists(path, error);
}

std::optional<std::vector<int>> shapeOf(const std::map<std::string, MLFeatureDescription>& features,
                                        const std::string& name) {
    auto it = features.find(name);
    if (it == features.end() || it->second.type != MLFeatureType::multiArray || !it->second.multiArrayConstraint)
        return std::nullopt;
    return it->second.multiArrayConstraint->shape;
}

std::optional<int> dimensionOf(const std::optional<std::vector<int>>& shape, int position) {
    // For a shape of {1, 80, 3000}, position 1 gives 80, while 3 and -1 give none.
    if (!shape || position < 0 || static_cast<std::size_t>(position) >= shape->size()) return std::nullopt;
    return (*shape)[static_cast<std::size_t>(position)];
}
}  // namespace

std::filesystem::path ModelUtilities::detectModelURL(const std::filesystem::path& folder, const std::string& name) {
    const auto compiled = folder / (name + ".mlmodelc");
    const auto package = folder / (name + ".mlpackage") / packageModelFile;
    // The compiled model wins when both are on disk, and its path is also the answer when neither
    // is.
    if (entryExists(package) && !entryExists(compiled)) return package;
    return compiled;
}

std::filesystem::path ModelUtilities::detectModelURL(const std::filesystem::path& folder, const std::string& name,
                                                     bool recursive) {
    if (!recursive) return detectModelURL(folder, name);
    const auto compiled = folder / (name + ".mlmodelc");
    // The direct child is tried first, so a deeper copy of the same name cannot win and no walk is
    // needed.
    if (entryExists(compiled)) return compiled;
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(folder, error), end;
    // An error ends the walk, and the path directly in the folder is returned as if nothing had
    // been found.
    for (; !error && it != end; it.increment(error)) {
        if (it->path().filename() == name + ".mlmodelc") return it->path();
    }
    return compiled;
}

std::optional<std::filesystem::path> ModelUtilities::detectModelURL(const std::filesystem::path& folder) {
    std::error_code error;
    // Directory order is unspecified, so the entries are collected first and searched twice; a
    // compiled model then wins over a package listed before it. Among several of one kind, the
    // first listed is taken.
    std::vector<std::filesystem::path> entries;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        entries.push_back(it->path());
    // An error partway through also discards the entries already collected.
    if (error) return std::nullopt;
    for (const auto& entry : entries)
        if (entry.extension() == ".mlmodelc") return entry;
    for (const auto& entry : entries)
        if (entry.extension() == ".mlpackage") return entry / packageModelFile;
    return std::nullopt;
}

std::optional<std::vector<int>> ModelUtilities::getModelInputShape(const std::shared_ptr<MLModel>& model,
                                                                   const std::string& name) {
    if (!model) return std::nullopt;
    return shapeOf(model->modelDescription().inputDescriptionsByName, name);
}

std::optional<std::vector<int>> ModelUtilities::getModelOutputShape(const std::shared_ptr<MLModel>& model,
                                                                    const std::string& name) {
    if (!model) return std::nullopt;
    return shapeOf(model->modelDescription().outputDescriptionsByName, name);
}

std::optional<int> ModelUtilities::getModelInputDimension(const std::shared_ptr<MLModel>& model,
                                                          const std::string& name, int position) {
    return dimensionOf(getModelInputShape(model, name), position);
}

std::optional<int> ModelUtilities::getModelOutputDimension(const std::shared_ptr<MLModel>& model,
                                                           const std::string& name, int position) {
    return dimensionOf(getModelOutputShape(model, name), position);
}
