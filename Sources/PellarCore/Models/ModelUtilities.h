#pragma once
// Finding a model in a model folder, and reading the shapes of a loaded model's features.

#include "Platform/CoreML/MLModel.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ModelUtilities {

// folder/name.mlmodelc, unless only the package's folder/name.mlpackage/Data/com.apple.CoreML/model.mlmodel
// exists. Never fails: the load reports a missing model.
std::filesystem::path detectModelURL(const std::filesystem::path& folder, const std::string& name);
// With recursive set, a name.mlmodelc anywhere below the folder (packages are not searched).
std::filesystem::path detectModelURL(const std::filesystem::path& folder, const std::string& name,
                                     bool recursive);
// The first compiled model, else the first package's model file, directly in the folder.
std::optional<std::filesystem::path> detectModelURL(const std::filesystem::path& folder);

// The multi-array shape of the named feature; none for no model, no such feature, or not an array.
std::optional<std::vector<int>> getModelInputShape(const std::shared_ptr<MLModel>& model,
                                                   const std::string& name);
std::optional<std::vector<int>> getModelOutputShape(const std::shared_ptr<MLModel>& model,
                                                    const std::string& name);
// One dimension of that shape; none also for a position outside it.
std::optional<int> getModelInputDimension(const std::shared_ptr<MLModel>& model, const std::string& name,
                                          int position);
std::optional<int> getModelOutputDimension(const std::shared_ptr<MLModel>& model, const std::string& name,
                                           int position);

}  // namespace ModelUtilities
