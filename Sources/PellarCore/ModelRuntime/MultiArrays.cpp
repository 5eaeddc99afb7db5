/*
 * Creates and fills the runtime's arrays and computes positions in them. Two functions return new
 * arrays, while fillLastDimension writes into the caller's array through its stride. Input that
 * fails a check ends in an exception, except in pixelBuffer, which returns nothing, and
 * linearOffset, which checks no bounds.
 */
#include "PellarCore/ModelRuntime/MultiArrays.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

std::optional<HalfPixelBuffer> pixelBuffer(const std::vector<int>& shape) {
    if (shape.empty()) return std::nullopt;
    // Starting at 1 gives a one-dimensional shape a single row. Shape [2, 3, 4] becomes height 6
    // and width 4.
    long long height = 1;
    for (std::size_t i = 0; i + 1 < shape.size(); ++i) {
        if (shape[i] < 0) return std::nullopt;
        height *= shape[i];
        // Checked after each factor: both operands fit in an int at that point, so the 64-bit
        // product cannot overflow before the test.
        if (height > std::numeric_limits<int>::max()) return std::nullopt;
    }
    const int width = shape.back();
    if (width < 0 || (width && height > std::numeric_limits<long long>::max() / 2 / width)) return std::nullopt;
    // Two bytes per element, rounded up to a multiple of 64 to suit the alignment passed to
    // aligned_alloc: 24 elements take 48 bytes and get 64, 33 take 66 and get 128.
    const std::size_t bytes = (static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 2 + 63) / 64 * 64;
    // A shape with a zero dimension still gets 64 bytes, so a null result means failure and not
    // emptiness.
    void* memory = std::aligned_alloc(64, bytes ? bytes : 64);
    if (!memory) return std::nullopt;
    std::memset(memory, 0, bytes ? bytes : 64);
    HalfPixelBuffer buffer;
    buffer.width = width;
    buffer.height = static_cast<int>(height);
    // Memory from aligned_alloc must go back through free, so the default deleter would be wrong
    // here.
    buffer.storage = std::shared_ptr<Float16>(static_cast<Float16*>(memory), [](Float16* p) { std::free(p); });
    return buffer;
}

namespace {
template <class T> void fillAll(MLMultiArray& array, T value) {
    T* data = array.data<T>();
    std::fill(data, data + array.count(), value);
}
}  // namespace

MLMultiArray makeMultiArray(const std::vector<int>& shape, MLMultiArrayDataType dataType,
                            const MLInitialValue& initialValue) {
    if (dataType == MLMultiArrayDataType::float16 && shape.empty()) throw MLMultiArrayCreationError::pixelBufferFailed();
    MLMultiArray array(shape, dataType);
    std::visit(
        [&](auto value) {
            using T = decltype(value);
            // The visitor is compiled for each type the variant can hold, so the match is decided
            // at run time. On a mismatch nothing is converted and the data is not touched.
            if (MLDataTypeOf<T>::value == dataType) fillAll<T>(array, value);
        },
        initialValue);
    return array;
}

MLMultiArray multiArrayFrom(const std::vector<std::int64_t>& values, int dims) {
    if (dims < 1) throw MLModelError("An array needs at least one dimension");
    // The count becomes an int dimension below, so it is checked before it is narrowed. With dims
    // 3, five values give the shape [1, 1, 5].
    if (values.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw MLModelError("Too many values for one array");
    std::vector<int> shape(static_cast<std::size_t>(dims), 1);
    shape.back() = static_cast<int>(values.size());
    MLMultiArray array(shape, MLMultiArrayDataType::int32);
    auto* data = array.data<std::int32_t>();
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Compared while still 64 bits wide, since the cast would change the value. A throw midway
        // discards the partly filled array.
        if (values[i] < std::numeric_limits<std::int32_t>::min() || values[i] > std::numeric_limits<std::int32_t>::max())
            throw MLModelError("Value " + std::to_string(values[i]) + " does not fit in 32 bits");
        data[i] = static_cast<std::int32_t>(values[i]);
    }
    return array;
}

std::int64_t linearOffset(const MLMultiArray& array, const std::vector<int>& index,
                          const std::optional<std::vector<int>>& strides) {
    const auto& s = strides ? *strides : array.strides();
    std::int64_t offset = 0;
    // Surplus entries in the longer list are ignored: with strides [12, 4, 1], index [1, 2] gives
    // 20 and [1, 2, 3] gives 23.
    for (std::size_t i = 0; i < std::min(index.size(), s.size()); ++i)
        offset += static_cast<std::int64_t>(index[i]) * s[i];
    return offset;
}

void fillLastDimension(MLMultiArray& array, int begin, int end, Float16 value) {
    const auto& shape = array.shape();
    if (shape.size() != 3 || shape[0] != 1 || shape[1] != 1)
        throw MLModelError("fillLastDimension needs an array of shape [1, 1, n], not " + shapeText(shape));
    // An empty range with begin equal to end is accepted and writes nothing.
    if (begin < 0 || end > shape[2] || begin > end)
        throw MLModelError("Range " + std::to_string(begin) + "..<" + std::to_string(end) + " is outside 0..<" +
                           std::to_string(shape[2]));
    Float16* data = array.data<Float16>();
    // The first two indexes are 0 and add nothing to the offset, so the last stride alone places
    // each element, even where neighbours are not adjacent in memory.
    const int stride = array.strides()[2];
    for (int k = begin; k < end; ++k) data[static_cast<std::size_t>(k) * stride] = value;
}
