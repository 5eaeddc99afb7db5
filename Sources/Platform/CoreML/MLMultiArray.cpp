/*
 * Holds numbers of one of five element types in a shared, aligned block and converts them on
 * access. The constructor checks the shape, derives the strides and makes a Storage; copies of the
 * handle share that Storage, and the last one to go frees it and runs the registered callbacks.
 * Element access goes through linearIndex for the position, then load or store, which pass each
 * value through double. MLShapedArray moves the same data to and from a plain vector, by memcpy
 * where the types agree and element by element otherwise.
 */
#include "Platform/CoreML/MLMultiArray.h"

#include "Platform/CoreML/MLModelError.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <type_traits>

// Bytes taken by one element. byteCount multiplies by this, so the allocation and the bulk copies
// depend on it matching the types that load and store use. The return after the switch is reached
// only by a value outside the enum.
std::size_t elementSize(MLMultiArrayDataType type) {
    switch (type) {
        case MLMultiArrayDataType::float16: return 2;
        case MLMultiArrayDataType::float32: return 4;
        case MLMultiArrayDataType::float64: return 8;
        case MLMultiArrayDataType::int32: return 4;
        case MLMultiArrayDataType::int8: return 1;
    }
    return 1;
}

std::string shapeText(const std::vector<int>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

// The bytes are 64-byte aligned by hand inside a plain allocation rather than with aligned_alloc.
// glibc serves an aligned request of n bytes from a free block of n + 64 and more, so the block an
// array of the same size freed never fits the next one: arrays made once per window (the padded
// samples, the features) then grew the heap by one array a window, to the whole input's size over a
// two-hour file, while the freed blocks stayed resident. A plain request of the same size reuses
// the block the last array freed.
struct MLMultiArray::Storage {
    static constexpr std::size_t alignment = 64;
    // What malloc returned, and so the pointer that free must get. `bytes` is the aligned address
    // inside it, up to 63 bytes further on.
    void* allocation = nullptr;
    void* bytes = nullptr;
    std::uint64_t id = 0;
    std::mutex mutex;  // for `released`
    std::vector<std::function<void()>> released;

    // Rounds the size up to whole 64-byte units, with at least one, so that an empty array still
    // has a valid pointer. For 100 bytes, `rounded` is 128 and malloc is asked for 191; if it
    // returns address 4112, `bytes` becomes 4160, and the 48 bytes skipped fit within the 63 spare
    // ones.
    explicit Storage(std::size_t byteCount) {
        // Shared by all arrays in the process. Relaxed order is enough, because the ids need only
        // differ from each other and order no other memory access.
        static std::atomic<std::uint64_t> nextId{1};
        const std::size_t rounded = std::max<std::size_t>(alignment, (byteCount + alignment - 1) / alignment * alignment);
        allocation = std::malloc(rounded + alignment - 1);
        if (!allocation) throw std::bad_alloc();
        const auto address = reinterpret_cast<std::uintptr_t>(allocation);
        bytes = reinterpret_cast<void*>((address + alignment - 1) / alignment * alignment);
        std::memset(bytes, 0, rounded);
        id = nextId.fetch_add(1, std::memory_order_relaxed);
    }
    // Takes no lock, since no handle is left that could register another callback. The values are
    // already freed when the callbacks run, in the order they were registered, so a callback must
    // not read the array. One that throws would end the process, as destructors are noexcept.
    ~Storage() {
        std::free(allocation);
        for (const auto& call : released) call();
    }
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
};

MLMultiArray::MLMultiArray(std::vector<int> shape, MLMultiArrayDataType dataType)
    : shape_(std::move(shape)), dataType_(dataType) {
    if (shape_.empty()) throw MLModelError("A multi-array needs at least one dimension");
    std::size_t count = 1;
    // The widest element is 8 bytes, so a count within this limit can be multiplied by any element
    // size without overflow.
    const std::size_t limit = std::numeric_limits<std::size_t>::max() / 8;
    for (int dimension : shape_) {
        if (dimension < 0) throw MLModelError("Invalid multi-array shape " + shapeText(shape_));
        // Divides instead of multiplying, so the test itself cannot overflow. A zero dimension is
        // allowed and makes the count 0, an array without elements.
        if (dimension != 0 && count > limit / static_cast<std::size_t>(dimension))
            throw MLModelError("Multi-array shape " + shapeText(shape_) + " is too large");
        count *= static_cast<std::size_t>(dimension);
    }
    count_ = count;
    // Row-major strides, filled from the last dimension backwards: shape [1, 80, 1, 3000] gives
    // [240000, 3000, 3000, 1]. A zero dimension counts as 1 here, so no stride becomes 0. The
    // product is formed in long long, where two ints always fit, before it is checked against int.
    strides_.assign(shape_.size(), 1);
    for (std::size_t i = shape_.size() - 1; i > 0; --i) {
        const long long stride = static_cast<long long>(strides_[i]) * std::max(shape_[i], 1);
        if (stride > std::numeric_limits<int>::max())
            throw MLModelError("Multi-array shape " + shapeText(shape_) + " is too large");
        strides_[i - 1] = static_cast<int>(stride);
    }
    storage_ = std::make_shared<Storage>(byteCount());
}

std::uint64_t MLMultiArray::storageId() const { return storage_->id; }

// The lock lets handles on several threads register at once. A callback must not hold a handle to
// this same array: the storage would then keep itself alive and the callback would never run.
void MLMultiArray::whenStorageReleased(std::function<void()> released) const {
    const std::lock_guard lock(storage_->mutex);
    storage_->released.push_back(std::move(released));
}
void* MLMultiArray::dataPointer() { return storage_->bytes; }
const void* MLMultiArray::dataPointer() const { return storage_->bytes; }

// Asks for an exact match and converts nothing: an int32 array cannot be viewed as float, though
// both have 4 bytes.
void MLMultiArray::checkType(MLMultiArrayDataType wanted) const {
    if (wanted != dataType_)
        throw MLModelError("Multi-array holds " + std::string(toText(dataType_)) + ", not " +
                           std::string(toText(wanted)));
}

namespace {
// Converts to an integer type without leaving its range: for int8, 300 gives 127 and -1.9 gives
// -1. NaN is handled first because it fails both comparisons and would reach the cast, which is
// undefined for it.
template <class I> I saturate(double v) {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
    if (v >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
    return static_cast<I>(v);
}

// Reads element i as a double, which holds each of the five types exactly. It checks no bounds;
// the callers do.
double load(MLMultiArrayDataType type, const void* base, std::size_t i) {
    switch (type) {
        case MLMultiArrayDataType::float16: return halfBitsToFloat(static_cast<const std::uint16_t*>(base)[i]);
        case MLMultiArrayDataType::float32: return static_cast<const float*>(base)[i];
        case MLMultiArrayDataType::float64: return static_cast<const double*>(base)[i];
        case MLMultiArrayDataType::int32: return static_cast<const std::int32_t*>(base)[i];
        case MLMultiArrayDataType::int8: return static_cast<const std::int8_t*>(base)[i];
    }
    return 0;
}

// The reverse of load, and the step where precision or range can be lost. A float16 is reached by
// way of float.
void store(MLMultiArrayDataType type, void* base, std::size_t i, double v) {
    switch (type) {
        case MLMultiArrayDataType::float16:
            static_cast<std::uint16_t*>(base)[i] = floatToHalfBits(static_cast<float>(v));
            break;
        case MLMultiArrayDataType::float32: static_cast<float*>(base)[i] = static_cast<float>(v); break;
        case MLMultiArrayDataType::float64: static_cast<double*>(base)[i] = v; break;
        case MLMultiArrayDataType::int32: static_cast<std::int32_t*>(base)[i] = saturate<std::int32_t>(v); break;
        case MLMultiArrayDataType::int8: static_cast<std::int8_t*>(base)[i] = saturate<std::int8_t>(v); break;
    }
}
}  // namespace

double MLMultiArray::value(std::size_t linearIndex) const {
    if (linearIndex >= count_)
        throw MLModelError("Index " + std::to_string(linearIndex) + " is outside a multi-array of " +
                           std::to_string(count_) + " elements");
    return load(dataType_, storage_->bytes, linearIndex);
}

void MLMultiArray::setValue(std::size_t linearIndex, double v) {
    if (linearIndex >= count_)
        throw MLModelError("Index " + std::to_string(linearIndex) + " is outside a multi-array of " +
                           std::to_string(count_) + " elements");
    store(dataType_, storage_->bytes, linearIndex, v);
}

// Sums index times stride over the dimensions. With shape [1, 80, 1, 3000], index [0, 2, 0, 5]
// gives 2 * 3000 + 5 = 6005. Each part is checked against its own dimension, since a part that is
// too large could otherwise land on a valid element of another row.
std::size_t MLMultiArray::linearIndex(const std::vector<int>& index) const {
    if (index.size() != shape_.size())
        throw MLModelError("Index " + shapeText(index) + " does not fit a multi-array of shape " + shapeText(shape_));
    std::size_t offset = 0;
    for (std::size_t i = 0; i < index.size(); ++i) {
        if (index[i] < 0 || index[i] >= shape_[i])
            throw MLModelError("Index " + shapeText(index) + " is outside a multi-array of shape " +
                               shapeText(shape_));
        offset += static_cast<std::size_t>(index[i]) * static_cast<std::size_t>(strides_[i]);
    }
    return offset;
}

double MLMultiArray::value(const std::vector<int>& index) const { return value(linearIndex(index)); }
void MLMultiArray::setValue(const std::vector<int>& index, double v) { setValue(linearIndex(index), v); }

std::vector<float> MLMultiArray::toFloatVector() const {
    std::vector<float> out(count_);
    switch (dataType_) {
        case MLMultiArrayDataType::float16:
            convertHalfToFloat(static_cast<const std::uint16_t*>(storage_->bytes), out.data(), count_);
            break;
        case MLMultiArrayDataType::float32:
            // An empty vector's data() may be null, which memcpy does not allow even for 0 bytes.
            if (count_) std::memcpy(out.data(), storage_->bytes, count_ * sizeof(float));
            break;
        default:
            for (std::size_t i = 0; i < count_; ++i) out[i] = static_cast<float>(load(dataType_, storage_->bytes, i));
    }
    return out;
}

// The new array has its own storage id, and callbacks registered on the original are not carried
// over.
MLMultiArray MLMultiArray::copy() const {
    MLMultiArray result(shape_, dataType_);
    if (byteCount()) std::memcpy(result.storage_->bytes, storage_->bytes, byteCount());
    return result;
}

namespace {
// Integer targets go through saturate, because a plain cast of an out-of-range floating value is
// undefined.
template <class T> T convertElement(MLMultiArrayDataType type, const void* base, std::size_t i) {
    if constexpr (std::is_same_v<T, Float16>) {
        if (type == MLMultiArrayDataType::float16) return Float16::fromBits(static_cast<const std::uint16_t*>(base)[i]);
        return Float16(static_cast<float>(load(type, base, i)));
    } else if constexpr (std::is_integral_v<T>) {
        return saturate<T>(load(type, base, i));
    } else {
        return static_cast<T>(load(type, base, i));
    }
}
}  // namespace

// Allocates through the main constructor, then copies the scalars as raw bytes. It reads as many
// as the shape asks for, so code that edits scalars() must leave the vector's length alone.
template <class T>
MLMultiArray::MLMultiArray(const MLShapedArray<T>& shaped) : MLMultiArray(shaped.shape(), MLDataTypeOf<T>::value) {
    if (count_) std::memcpy(storage_->bytes, shaped.scalars().data(), count_ * sizeof(T));
}

template <class T>
MLShapedArray<T>::MLShapedArray(std::vector<int> shape, std::vector<T> scalars)
    : shape_(std::move(shape)), scalars_(std::move(scalars)) {
    std::size_t count = 1;
    for (int d : shape_) {
        if (d < 0) throw MLModelError("Invalid shaped-array shape " + shapeText(shape_));
        count *= static_cast<std::size_t>(d);
    }
    // The empty shape needs its own test: its product is 1, so it would otherwise match a single
    // scalar. A shape with a zero dimension is fine and takes no scalars.
    if (shape_.empty() || count != scalars_.size())
        throw MLModelError("Shaped array of shape " + shapeText(shape_) + " given " + std::to_string(scalars_.size()) +
                           " scalars");
}

// The shape needs no check, as the MLMultiArray has already been through one. Equal types are
// copied byte for byte; others are converted one element at a time.
template <class T> MLShapedArray<T>::MLShapedArray(const MLMultiArray& array) : shape_(array.shape()) {
    scalars_.resize(array.count());
    if (array.dataType() == MLDataTypeOf<T>::value) {
        if (!scalars_.empty()) std::memcpy(scalars_.data(), array.dataPointer(), array.byteCount());
        return;
    }
    for (std::size_t i = 0; i < scalars_.size(); ++i)
        scalars_[i] = convertElement<T>(array.dataType(), array.dataPointer(), i);
}

// The template bodies are in this .cpp, so other files can link only to the element types
// instantiated here. A new type also needs an MLDataTypeOf specialization, an enum value and its
// cases in elementSize, load and store.
#define QUILLET_SHAPED(T)                                                   \
    template class MLShapedArray<T>;                                        \
    template MLMultiArray::MLMultiArray(const MLShapedArray<T>& shaped);
QUILLET_SHAPED(Float16)
QUILLET_SHAPED(float)
QUILLET_SHAPED(double)
QUILLET_SHAPED(std::int32_t)
QUILLET_SHAPED(std::int8_t)
#undef QUILLET_SHAPED
