/*
 * Reads typed values out of a variant and looks them up by name in an ordered map. A getter asked
 * for a type the value doesn't hold returns an empty or zero result instead of throwing, so a
 * caller that must tell a real zero from a mismatch asks type() first.
 */
#include "Platform/CoreML/MLFeature.h"

std::string_view featureTypeName(MLFeatureType type) {
    switch (type) {
        case MLFeatureType::invalid: return "invalid";
        case MLFeatureType::int64: return "int64";
        case MLFeatureType::double_: return "double";
        case MLFeatureType::string: return "string";
        case MLFeatureType::image: return "image";
        case MLFeatureType::multiArray: return "multiArray";
    }
    return "invalid";
}

MLFeatureType MLFeatureValue::type() const {
    // The cases follow the order of the alternatives in Value; reordering them there would change
    // the answers here without a compile error.
    switch (value_.index()) {
        case 0: return MLFeatureType::int64;
        case 1: return MLFeatureType::double_;
        case 2: return MLFeatureType::string;
        case 3: return MLFeatureType::multiArray;
    }
    // Reached only by a variant that an exception left without a value.
    return MLFeatureType::invalid;
}

std::optional<MLMultiArray> MLFeatureValue::multiArrayValue() const {
    if (const auto* array = std::get_if<MLMultiArray>(&value_)) return *array;
    return std::nullopt;
}

std::int64_t MLFeatureValue::int64Value() const {
    const auto* v = std::get_if<std::int64_t>(&value_);
    return v ? *v : 0;
}

double MLFeatureValue::doubleValue() const {
    const auto* v = std::get_if<double>(&value_);
    return v ? *v : 0.0;
}

std::string MLFeatureValue::stringValue() const {
    const auto* v = std::get_if<std::string>(&value_);
    return v ? *v : std::string();
}

MLDictionaryFeatureProvider::MLDictionaryFeatureProvider(const std::map<std::string, MLMultiArray>& arrays) {
    for (const auto& [name, array] : arrays) dictionary_.emplace(name, MLFeatureValue(array));
}

std::set<std::string> MLDictionaryFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& entry : dictionary_) names.insert(entry.first);
    return names;
}

std::optional<MLFeatureValue> MLDictionaryFeatureProvider::featureValue(const std::string& name) const {
    auto it = dictionary_.find(name);
    if (it == dictionary_.end()) return std::nullopt;
    // Returns a copy, so a later set() under this name leaves it alone, though a copied array
    // still shares its storage.
    return it->second;
}
