#pragma once
// Feature values (what a model input or output holds), feature providers (a set of named values), and
// the descriptions of a model's features.

#include "Platform/CoreML/MLMultiArray.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

enum class MLFeatureType { invalid, int64, double_, string, image, multiArray };

std::string_view featureTypeName(MLFeatureType type);

class MLFeatureValue {
public:
    explicit MLFeatureValue(MLMultiArray array) : value_(std::move(array)) {}
    static MLFeatureValue fromInt64(std::int64_t v) { return MLFeatureValue(Value(v)); }
    static MLFeatureValue fromDouble(double v) { return MLFeatureValue(Value(v)); }
    static MLFeatureValue fromString(std::string v) { return MLFeatureValue(Value(std::move(v))); }

    MLFeatureType type() const;
    // The array (a handle sharing its storage), or none when the value is not a multi-array.
    std::optional<MLMultiArray> multiArrayValue() const;
    std::int64_t int64Value() const;  // 0 unless an int64 value
    double doubleValue() const;       // 0 unless a double value
    std::string stringValue() const;  // "" unless a string value

private:
    using Value = std::variant<std::int64_t, double, std::string, MLMultiArray>;
    explicit MLFeatureValue(Value v) : value_(std::move(v)) {}
    Value value_;
};

class MLFeatureProvider {
public:
    virtual ~MLFeatureProvider() = default;
    virtual std::set<std::string> featureNames() const = 0;
    // The value under exactly this name (case matters), or none.
    virtual std::optional<MLFeatureValue> featureValue(const std::string& name) const = 0;
};

class MLDictionaryFeatureProvider : public MLFeatureProvider {
public:
    MLDictionaryFeatureProvider() = default;
    explicit MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> dictionary)
        : dictionary_(std::move(dictionary)) {}
    explicit MLDictionaryFeatureProvider(const std::map<std::string, MLMultiArray>& arrays);

    std::set<std::string> featureNames() const override;
    std::optional<MLFeatureValue> featureValue(const std::string& name) const override;
    const std::map<std::string, MLFeatureValue>& dictionary() const { return dictionary_; }
    void set(const std::string& name, MLFeatureValue value) { dictionary_.insert_or_assign(name, std::move(value)); }

private:
    std::map<std::string, MLFeatureValue> dictionary_;
};

struct MLMultiArrayConstraint {
    std::vector<int> shape;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
};

struct MLFeatureDescription {
    std::string name;
    MLFeatureType type = MLFeatureType::invalid;
    bool isOptional = false;
    std::optional<MLMultiArrayConstraint> multiArrayConstraint;  // present for multi-array features
};

struct MLModelDescription {
    std::map<std::string, MLFeatureDescription> inputDescriptionsByName;
    std::map<std::string, MLFeatureDescription> outputDescriptionsByName;
};
