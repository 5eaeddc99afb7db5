/*
 * Covers the array type that carries model inputs and outputs, and the typed and named wrappers
 * around it. An MLMultiArray is a handle: copying it shares the storage, copy() makes new storage,
 * and storageId tells the two apart. That identity, the alignment, the reuse of freed memory and
 * the release callbacks are tested as promises other code can build on. The remaining tests cover
 * conversion on writing, refusal of misuse, and MLShapedArray and MLFeatureValue.
 */
#include "Platform/CoreML/MLFeature.h"
#include "Platform/CoreML/MLModelError.h"
#include "Platform/CoreML/MLMultiArray.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {
TEST(MLMultiArray, StorageIsZeroedAlignedAndUniquelyIdentified) {
    // Collects ids across all types and rounds, so an id given out twice fails at insert even
    // after its first array is gone.
    std::set<std::uint64_t> ids;
    for (auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32, MLMultiArrayDataType::float64,
                      MLMultiArrayDataType::int32, MLMultiArrayDataType::int8}) {
        for (int round = 0; round < 3; ++round) {  // freed and reallocated storage still gets a new id
            MLMultiArray array({2, 3, 5}, type);
            EXPECT_EQ(array.count(), 30u);
            // Strides count elements, with the last axis densest: 3 * 5 = 15, then 5, then 1.
            EXPECT_EQ(array.strides(), (std::vector<int>{15, 5, 1}));
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array.dataPointer()) % 64, 0u);
            for (std::size_t i = 0; i < array.count(); ++i) ASSERT_EQ(array.value(i), 0.0);
            EXPECT_TRUE(ids.insert(array.storageId()).second);
        }
    }
}

// Shapes with a zero dimension are valid and hold no elements, but their pointer must meet the
// 64-byte rule too. For the others the first and last elements are read, which would show zeroing
// that stops short of the end.
TEST(MLMultiArray, StorageOfAnySizeIsAlignedAndZeroedToItsEnd) {
    for (const auto& shape : std::vector<std::vector<int>>{{0}, {1}, {17}, {3, 0, 2}, {1, 480000}}) {
        MLMultiArray array(shape, MLMultiArrayDataType::float32);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array.dataPointer()) % 64, 0u) << shapeText(shape);
        // With no elements, value(0) would be out of range.
        if (array.count() == 0) continue;
        EXPECT_EQ(array.value(0), 0.0) << shapeText(shape);
        EXPECT_EQ(array.value(array.count() - 1), 0.0) << shapeText(shape);
    }
}

// Arrays of one size made one after another (one a window) with small objects that stay made between
// them, as a long transcription does: each takes the block the one before freed, so the heap stays
// near one array's size instead of growing by an array a round.
TEST(MLMultiArray, ArraysOfOneSizeReuseTheStorageFreedBeforeThem) {
#if defined(__GLIBC__)
    // Above glibc's threshold, blocks are mapped and unmapped one by one; a transcription lifts the
    // threshold past window-sized arrays as soon as it frees its first large buffer.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    const std::size_t before = mallinfo2().arena;
    std::vector<std::unique_ptr<char[]>> kept;
    std::size_t arrayBytes = 0;
    for (int round = 0; round < 100; ++round) {
        MLMultiArray window({1, 480000}, MLMultiArrayDataType::float32);
        arrayBytes = window.byteCount();
        // Sizes from 200 to 296 bytes. Kept to the end, these objects could settle in the freed
        // space and leave a gap too small for the next array.
        kept.push_back(std::make_unique<char[]>(200 + (round % 7) * 16));
    }
    const std::size_t grown = mallinfo2().arena - before;
    // Without reuse, 100 rounds would add about 100 arrays, or 192 MB; the bound allows less than
    // three.
    EXPECT_LT(grown, 3 * arrayBytes) << "the heap grew by " << grown / arrayBytes << " arrays";
    // The threshold is a setting of the whole process, so it goes back to 128 KiB, glibc's
    // default, for the tests that follow.
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
#else
    GTEST_SKIP() << "measures glibc's heap";
#endif
}

// Assignment gives a second handle, so a write through one shows in the other; after copy() writes
// stay separate.
TEST(MLMultiArray, HandlesShareStorageAndCopyDoesNot) {
    MLMultiArray a({4}, MLMultiArrayDataType::float32);
    MLMultiArray shared = a;
    shared.setValue(1, 2.5);
    EXPECT_EQ(a.value(1), 2.5);
    EXPECT_EQ(shared.storageId(), a.storageId());
    MLMultiArray copy = a.copy();
    copy.setValue(1, 7);
    EXPECT_EQ(a.value(1), 2.5);
    EXPECT_NE(copy.storageId(), a.storageId());
}

// What a cache made from an array's values is told to let go of once the last handle is gone (a
// copy's storage is its own and tells nothing of the original's).
TEST(MLMultiArray, ReleaseCallsComeWhenTheLastHandleGoes) {
    int released = 0;
    // Held in optionals so that reset() can drop each handle at a chosen moment.
    std::optional<MLMultiArray> a(MLMultiArray({4}, MLMultiArrayDataType::float16));
    a->whenStorageReleased([&] { ++released; });
    a->whenStorageReleased([&] { ++released; });
    std::optional<MLMultiArray> handle = *a;
    std::optional<MLMultiArray> copy = a->copy();
    a.reset();
    copy.reset();
    // The original handle and the copy are gone, but the second handle still holds the storage, so
    // nothing has been called yet.
    EXPECT_EQ(released, 0);
    handle.reset();
    // Both callbacks run, although they were registered through a handle that no longer exists.
    EXPECT_EQ(released, 2);
}

// Integers cut off the fraction towards zero, so -2.7 becomes -2, and clamp to their range, so
// -300 becomes -128 in int8. Half floats round to the nearest value and overflow to infinity, as
// 1e6 does beyond 65504.
TEST(MLMultiArray, ValuesConvertToTheDataType) {
    struct Case {
        MLMultiArrayDataType type;
        double stored, expected;
    };
    const Case cases[] = {
        {MLMultiArrayDataType::float16, -10000, -10000},
        {MLMultiArrayDataType::float16, 0.1, 0.0999755859375},
        {MLMultiArrayDataType::float16, 1e6, INFINITY},
        {MLMultiArrayDataType::float32, 0.1, static_cast<double>(0.1f)},
        {MLMultiArrayDataType::int32, -2.7, -2},
        {MLMultiArrayDataType::int32, 1e12, 2147483647},
        {MLMultiArrayDataType::int8, -300, -128},
    };
    for (const auto& c : cases) {
        MLMultiArray array({1, 2}, c.type);
        // Written by index per axis and read back by flat index: {0, 1} in shape {1, 2} is element
        // 1.
        array.setValue({0, 1}, c.stored);
        EXPECT_EQ(array.value(1), c.expected) << toText(c.type) << " " << c.stored;
        EXPECT_EQ(array.toFloatVector()[1], static_cast<float>(c.expected));
    }
}

// Index 5 is one past the end, {0, 5} has too few indices for three axes, and data<float>() asks
// for a type the array does not hold. An empty shape and a negative dimension are refused at
// construction.
TEST(MLMultiArray, MisuseThrowsInsteadOfTouchingMemory) {
    MLMultiArray array({1, 1, 5}, MLMultiArrayDataType::float16);
    EXPECT_THROW(array.value(5), MLModelError);
    EXPECT_THROW(array.setValue({0, 0, 5}, 1), MLModelError);
    EXPECT_THROW(array.setValue({0, 5}, 1), MLModelError);
    EXPECT_THROW(array.value({0, -1, 0}), MLModelError);
    EXPECT_THROW(array.data<float>(), MLModelError);
    EXPECT_NO_THROW(array.data<Float16>());
    EXPECT_THROW(MLMultiArray({}, MLMultiArrayDataType::float32), MLModelError);
    EXPECT_THROW(MLMultiArray({3, -1}, MLMultiArrayDataType::float32), MLModelError);
    // The element count would be 2^90, which wraps to 0 in 64 bits; unchecked, this would pass for
    // an empty array.
    EXPECT_THROW(MLMultiArray({1 << 30, 1 << 30, 1 << 30}, MLMultiArrayDataType::float32), MLModelError);
}

// Conversion goes through MLMultiArray in both directions. The same three floats become halves,
// where -10000 is 0xf0e2, and integers, where 0.5 is cut to 0.
TEST(MLShapedArray, ConvertsBetweenElementTypes) {
    MLShapedArray<float> floats({1, 3}, {0.5f, 2.0f, -10000.0f});
    MLMultiArray array(floats);
    EXPECT_EQ(array.dataType(), MLMultiArrayDataType::float32);
    MLShapedArray<Float16> halves(array);
    EXPECT_EQ(halves.shape(), (std::vector<int>{1, 3}));
    EXPECT_EQ(halves.scalars()[2].bits, 0xf0e2);
    MLShapedArray<std::int32_t> ints(array);
    EXPECT_EQ(ints.scalars(), (std::vector<std::int32_t>{0, 2, -10000}));
    // Shape {2, 2} needs four scalars and gets one.
    EXPECT_THROW(MLShapedArray<float>({2, 2}, {1.0f}), MLModelError);
}

TEST(MLFeatureValue, GivesTheArrayOnlyForArrayValues) {
    MLMultiArray array({2}, MLMultiArrayDataType::int32);
    const MLFeatureValue value(array);
    EXPECT_EQ(value.type(), MLFeatureType::multiArray);
    // The same storage id shows that the value wraps the array without copying its contents.
    EXPECT_EQ(value.multiArrayValue()->storageId(), array.storageId());
    EXPECT_FALSE(MLFeatureValue::fromInt64(3).multiArrayValue());
    EXPECT_EQ(MLFeatureValue::fromString("x").type(), MLFeatureType::string);

    const MLDictionaryFeatureProvider provider(std::map<std::string, MLMultiArray>{{"input_ids", array}});
    EXPECT_EQ(provider.featureNames(), (std::set<std::string>{"input_ids"}));
    EXPECT_TRUE(provider.featureValue("input_ids"));
    // Names are matched with regard to case.
    EXPECT_FALSE(provider.featureValue("Input_ids"));
}
}  // namespace
