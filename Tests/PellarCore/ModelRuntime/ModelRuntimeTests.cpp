/*
 * Pins the rules of the multi-array helpers: how arrays are created and filled, how an index
 * becomes an offset, and which input is skipped and which throws. The tests build small arrays and
 * read elements back as doubles through value(), so one comparison serves every data type used.
 * The last test covers the texts for compute units.
 */
#include "PellarCore/ModelRuntime/ComputeUnits.h"
#include "PellarCore/ModelRuntime/MultiArrays.h"
#include "Base/Cancellation.h"

#include <gtest/gtest.h>

#include <stop_token>

namespace {
TEST(ModelRuntime, InitialValuesFillOnlyTheirOwnType) {
    struct Case {
        MLMultiArrayDataType type;
        MLInitialValue value;
        double expected;  // every element; arrays start zeroed whatever the value
    };
    // A value is written only if its C++ type matches the array's data type. Nothing is converted
    // and nothing throws: 1.5f given to a float16 array leaves zeros, and so does 7.0f given to
    // int32.
    const Case cases[] = {
        {MLMultiArrayDataType::float16, Float16(-10000.0f), -10000},
        {MLMultiArrayDataType::float16, 1.5f, 0},
        {MLMultiArrayDataType::float32, Float16(0.5f), 0},
        {MLMultiArrayDataType::float32, 0.25f, 0.25},
        {MLMultiArrayDataType::float64, 2.0, 2},
        {MLMultiArrayDataType::int32, std::int32_t{0}, 0},
        {MLMultiArrayDataType::int32, std::int32_t{7}, 7},
        {MLMultiArrayDataType::int32, 7.0f, 0},
        {MLMultiArrayDataType::int8, std::int8_t{-3}, -3},
    };
    for (const auto& c : cases) {
        const auto array = makeMultiArray({2, 3}, c.type, c.value);
        for (std::size_t i = 0; i < array.count(); ++i) ASSERT_EQ(array.value(i), c.expected) << i;
    }
    try {
        // An empty shape has no pixel buffer to back it, so creation throws instead of returning
        // an empty array.
        makeMultiArray({}, MLMultiArrayDataType::float16, Float16());
        FAIL();
    } catch (const MLMultiArrayCreationError& error) {
        EXPECT_EQ(error, MLMultiArrayCreationError::pixelBufferFailed());
        EXPECT_STREQ(error.what(), "Failed to create IOSurface-backed pixel buffer for MLMultiArray");
    }
}

TEST(ModelRuntime, PixelBufferGeometry) {
    const auto buffer = pixelBuffer({2, 3, 5});
    ASSERT_TRUE(buffer);
    // The last dimension becomes the width and the others multiply into the height: {2, 3, 5}
    // gives 5 wide and 2 * 3 = 6 high. A single dimension gives height 1.
    EXPECT_EQ(buffer->width, 5);
    EXPECT_EQ(buffer->height, 6);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer->storage.get()) % 64, 0u);
    EXPECT_EQ(pixelBuffer({7})->height, 1);
    EXPECT_FALSE(pixelBuffer({}));
}

TEST(ModelRuntime, FillSkipsBadIndexesAndChecksTheType) {
    auto array = makeMultiArray({1, 1, 5}, MLMultiArrayDataType::float16, Float16());
    // The first three indexes are past the end, one dimension short and negative. They are skipped
    // without an error, and the valid one after them is still written.
    fill(array, {{0, 0, 7}, {0, 4}, {0, 0, -1}, {0, 0, 4}}, Float16(2.0f));
    EXPECT_EQ(array.toFloatVector(), (std::vector<float>{0, 0, 0, 0, 2}));
    // Unlike an initial value of the wrong type, which is ignored at creation, a wrong type here
    // throws.
    EXPECT_THROW(fill(array, {{0, 0, 1}}, 1.0f), MLModelError);

    // The end is exclusive: 1 to 3 writes elements 1 and 2 and leaves 3 at zero. These bits are
    // negative infinity in half precision.
    fillLastDimension(array, 1, 3, Float16::fromBits(0xfc00));
    EXPECT_EQ(array.value(1), -INFINITY);
    EXPECT_EQ(array.value(2), -INFINITY);
    EXPECT_EQ(array.value(3), 0);
    // A range past the last element (6 of 5) throws instead of being cut short, as do a shape
    // without the two leading dimensions and a non-float16 array.
    EXPECT_THROW(fillLastDimension(array, 3, 6, Float16()), MLModelError);
    auto wrongShape = makeMultiArray({5}, MLMultiArrayDataType::float16, Float16());
    EXPECT_THROW(fillLastDimension(wrongShape, 0, 1, Float16()), MLModelError);
    auto floats = makeMultiArray({1, 1, 5}, MLMultiArrayDataType::float32, 0.0f);
    EXPECT_THROW(fillLastDimension(floats, 0, 1, Float16()), MLModelError);
}

TEST(ModelRuntime, OffsetsAndIntegerArrays) {
    const MLMultiArray array({2, 2, 5}, MLMultiArrayDataType::float32);
    // With the strides given: 0*10 + 1*5 + 2*1 = 7.
    EXPECT_EQ(linearOffset(array, {0, 1, 2}, std::vector<int>{10, 5, 1}), 7);
    // Without strides they follow from the shape, 10, 5 and 1 here, so 10 + 5 + 2 = 17. A shorter
    // index counts its lacking last part as 0, giving 15.
    EXPECT_EQ(linearOffset(array, {1, 1, 2}), 17);
    EXPECT_EQ(linearOffset(array, {1, 1}), 15);

    const auto ids = multiArrayFrom({50258, -1, 7}, 3);
    EXPECT_EQ(ids.shape(), (std::vector<int>{1, 1, 3}));
    EXPECT_EQ(ids.dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(ids.value(1), -1);
    // A value that does not fit in int32 is refused, not truncated.
    EXPECT_THROW(multiArrayFrom({1ll << 40}, 1), MLModelError);
    EXPECT_THROW(multiArrayFrom({1}, 0), MLModelError);
}

TEST(ModelRuntime, ComputeUnitTexts) {
    struct Case {
        MLComputeUnits units;
        const char* description;
        const char* displayName;
    };
    const Case cases[] = {
        {MLComputeUnits::cpuOnly, "cpuOnly", "CPU"},
        {MLComputeUnits::cpuAndGPU, "cpuAndGPU", "GPU"},
        {MLComputeUnits::all, "all", "All"},
        {MLComputeUnits::cpuAndNeuralEngine, "cpuAndNeuralEngine", "Neural Engine"},
        {static_cast<MLComputeUnits>(9), "unknown", "Unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(description(c.units), c.description);
        EXPECT_EQ(displayName(c.units), c.displayName);
    }
}
}  // namespace
