#pragma once
// Helpers on the runtime's arrays: creation with an initial value, integer arrays from a list, offsets,
// filling by index lists.

#include "Platform/CoreML/MLModelError.h"
#include "Platform/CoreML/MLMultiArray.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

class MLMultiArrayCreationError : public std::runtime_error {
public:
    enum class Code { pixelBufferFailed };
    explicit MLMultiArrayCreationError(Code code = Code::pixelBufferFailed)
        : std::runtime_error("Failed to create IOSurface-backed pixel buffer for MLMultiArray"), code_(code) {}
    static MLMultiArrayCreationError pixelBufferFailed() { return MLMultiArrayCreationError(Code::pixelBufferFailed); }
    Code code() const { return code_; }
    bool operator==(const MLMultiArrayCreationError& other) const { return code_ == other.code_; }

private:
    Code code_;
};

// A half-float buffer able to back an array: width = the last dimension, height = the product of the others.
struct HalfPixelBuffer {
    int width = 0;
    int height = 0;
    std::shared_ptr<Float16> storage;  // width x height halves, 64-byte aligned, zeroed
};
std::optional<HalfPixelBuffer> pixelBuffer(const std::vector<int>& shape);  // none for an empty shape

using MLInitialValue = std::variant<Float16, float, double, std::int32_t, std::int8_t>;

// A new array, zero-filled, then filled with the initial value when its type is the array's data type
// (a float16 array with a float value, for example, stays zero). A float16 array of an empty shape
// fails with MLMultiArrayCreationError.
MLMultiArray makeMultiArray(const std::vector<int>& shape, MLMultiArrayDataType dataType,
                            const MLInitialValue& initialValue);

// An int32 array of shape [1, ..., 1, n] (dims entries) holding the values; each must fit in 32 bits.
MLMultiArray multiArrayFrom(const std::vector<std::int64_t>& values, int dims);

// Σ index[i] x stride[i] over the positions both lists have; the array's own strides by default.
std::int64_t linearOffset(const MLMultiArray& array, const std::vector<int>& index,
                          const std::optional<std::vector<int>>& strides = std::nullopt);

// Sets [0, 0, k] for begin <= k < end on a float16 array of shape [1, 1, n]; throws MLModelError otherwise.
void fillLastDimension(MLMultiArray& array, int begin, int end, Float16 value);

// Stores the value at each full index within the shape; other indexes are skipped. Throws MLModelError
// when T is not the array's data type.
template <class T> void fill(MLMultiArray& array, const std::vector<std::vector<int>>& indexes, T value) {
    T* data = array.data<T>();
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    for (const auto& index : indexes) {
        if (index.size() != shape.size()) continue;
        std::size_t offset = 0;
        bool inside = true;
        for (std::size_t i = 0; i < index.size() && inside; ++i) {
            inside = index[i] >= 0 && index[i] < shape[i];
            offset += static_cast<std::size_t>(index[i]) * static_cast<std::size_t>(strides[i]);
        }
        if (inside) data[offset] = value;
    }
}
