#pragma once
// The manifest of a model, model.json:
//   {"format": "quillet-model", "formatVersion": 1, "kind": "<kind>",
//    "inputs":  [{"name": "...", "dataType": "float16" | "float32" | "float64" | "int32" | "int8", "shape": [...],
//                 "optional": false}, ...],
//    "outputs": [...], "config": {...}, "weights": "weights.safetensors"}
// "dataType" may also be "int64", "double", "string" or "image" (a feature without an array shape);
// "optional", "config" and "weights" may be left out. A model location is either a folder holding
// model.json or the manifest file itself; "weights" is a file name beside the manifest.

#include "Platform/CoreML/MLFeature.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct MLModelManifest {
    std::filesystem::path manifestPath;
    std::string kind;
    std::vector<MLFeatureDescription> inputs;   // in the manifest's order
    std::vector<MLFeatureDescription> outputs;  // in the manifest's order
    nlohmann::json config = nlohmann::json::object();
    std::optional<std::filesystem::path> weightsPath;  // absolute, beside the manifest

    MLModelDescription description() const;

    // Throws MLModelError naming the manifest file for a missing file, bad JSON or a bad field.
    static MLModelManifest read(const std::filesystem::path& modelLocation);
    static MLModelManifest parse(const std::string& text, const std::filesystem::path& manifestPath);
};
