#pragma once
// Multi-dimensional arrays of numbers, the values that models take and give.
//
// An MLMultiArray is a handle: copies share one storage (as references to one array would), and
// copy() makes an independent array. Storage is 64-byte aligned, zero-filled, row-major without
// padding, and carries an id unique to its allocation (never reused within the process), so a cache
// can key on "this very array" without trusting addresses.

#include "Base/EnumText.h"
#include "Platform/CoreML/Float16.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class MLMultiArrayDataType { float16, float32, float64, int32, int8 };

// The types' names in a model's manifest.
constexpr std::array<EnumText<MLMultiArrayDataType>, 5> enumTexts(MLMultiArrayDataType) {
    using T = MLMultiArrayDataType;
    return {{{T::float16, "float16"}, {T::float32, "float32"}, {T::float64, "float64"}, {T::int32, "int32"}, {T::int8, "int8"}}};
}

std::size_t elementSize(MLMultiArrayDataType type);

template <class T> struct MLDataTypeOf;
template <> struct MLDataTypeOf<Float16> { static constexpr auto value = MLMultiArrayDataType::float16; };
template <> struct MLDataTypeOf<float> { static constexpr auto value = MLMultiArrayDataType::float32; };
template <> struct MLDataTypeOf<double> { static constexpr auto value = MLMultiArrayDataType::float64; };
template <> struct MLDataTypeOf<std::int32_t> { static constexpr auto value = MLMultiArrayDataType::int32; };
template <> struct MLDataTypeOf<std::int8_t> { static constexpr auto value = MLMultiArrayDataType::int8; };

// Text form of a shape: "[1, 80, 1, 3000]".
std::string shapeText(const std::vector<int>& shape);

template <class T> class MLShapedArray;

class MLMultiArray {
public:
    // Zero-filled. Throws MLModelError for an empty shape, a negative dimension or a size that overflows.
    MLMultiArray(std::vector<int> shape, MLMultiArrayDataType dataType);
    template <class T> explicit MLMultiArray(const MLShapedArray<T>& shaped);

    const std::vector<int>& shape() const { return shape_; }
    const std::vector<int>& strides() const { return strides_; }  // in elements
    MLMultiArrayDataType dataType() const { return dataType_; }
    std::size_t count() const { return count_; }
    std::size_t byteCount() const { return count_ * elementSize(dataType_); }
    std::uint64_t storageId() const;
    // Calls `released` once no array shares this one's storage any more, on the thread that lets go
    // of it last, so that what a cache made from these values goes with them (it must not throw).
    void whenStorageReleased(std::function<void()> released) const;

    void* dataPointer();
    const void* dataPointer() const;
    // Typed storage; throws MLModelError when T is not the array's data type.
    template <class T> T* data() { checkType(MLDataTypeOf<T>::value); return static_cast<T*>(dataPointer()); }
    template <class T> const T* data() const {
        checkType(MLDataTypeOf<T>::value);
        return static_cast<const T*>(dataPointer());
    }

    // Numeric access, converting to and from the array's data type (halves round to nearest even,
    // integers truncate toward zero and saturate). Out-of-range indexes throw MLModelError.
    double value(std::size_t linearIndex) const;
    void setValue(std::size_t linearIndex, double value);
    double value(const std::vector<int>& index) const;
    void setValue(const std::vector<int>& index, double value);
    std::size_t linearIndex(const std::vector<int>& index) const;

    // Every element widened (or narrowed) to float, in storage order.
    std::vector<float> toFloatVector() const;

    MLMultiArray copy() const;

private:
    struct Storage;
    void checkType(MLMultiArrayDataType wanted) const;

    std::vector<int> shape_;
    std::vector<int> strides_;
    MLMultiArrayDataType dataType_;
    std::size_t count_ = 0;
    std::shared_ptr<Storage> storage_;
};

// An array that owns its scalars by value, of one element type.
template <class T> class MLShapedArray {
public:
    MLShapedArray(std::vector<int> shape, std::vector<T> scalars);
    // Converts every element of the array to T.
    explicit MLShapedArray(const MLMultiArray& array);

    const std::vector<int>& shape() const { return shape_; }
    const std::vector<T>& scalars() const { return scalars_; }
    std::vector<T>& scalars() { return scalars_; }

private:
    std::vector<int> shape_;
    std::vector<T> scalars_;
};
