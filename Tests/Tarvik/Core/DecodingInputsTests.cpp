/*
 * Gives the masks, the cache length and the key cache recognisable starting values, calls reset
 * with a context length, and reads back which slots changed.
 */
#include "Tarvik/Core/DecodingInputs.h"

#include <gtest/gtest.h>

namespace {

DecodingInputs makeInputs(MLMultiArrayDataType maskType, int length) {
    MLMultiArray keyCache({1, 4, 1, length}, MLMultiArrayDataType::float16);
    for (std::size_t i = 0; i < keyCache.count(); ++i) keyCache.setValue(i, 0.5);
    MLMultiArray padding({1, length}, maskType);
    MLMultiArray update({1, length}, maskType);
    // reset writes 0, 1 or -10000 into the masks, so a slot that still holds 7 afterwards was not
    // touched.
    for (int i = 0; i < length; ++i) {
        padding.setValue(i, 7);
        update.setValue(i, 7);
    }
    MLMultiArray cacheLength({1}, MLMultiArrayDataType::int32);
    // A non-zero start makes the 0 expected after reset show that it was written.
    cacheLength.setValue(0, 42);
    return DecodingInputs({50258}, MLMultiArray({1}, MLMultiArrayDataType::int32), cacheLength, keyCache,
                          keyCache.copy(), MLMultiArray({1, length}, MLMultiArrayDataType::float16), update, padding);
}

TEST(DecodingInputs, ResetUnmasksOnlyThePositionZeroAndLeavesTheCaches) {
    for (auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32}) {
        for (int n : {1, 5, 8}) {
            SCOPED_TRACE(::testing::Message() << toText(type) << " n=" << n);
            DecodingInputs inputs = makeInputs(type, 8);
            inputs.reset(n);
            EXPECT_EQ(inputs.cacheLength.value(0), 0);
            for (int i = 0; i < 8; ++i) {
                const bool written = i < n;
                // With n = 5, slot 0 of the padding mask becomes 0, slots 1 to 4 become -10000 and
                // slots 5 to 7 keep 7. Over the same range the update mask gets one 1 followed by
                // zeros.
                EXPECT_EQ(inputs.decoderKeyPaddingMask.value(i), !written ? 7 : i == 0 ? 0 : -10000) << i;
                EXPECT_EQ(inputs.kvCacheUpdateMask.value(i), !written ? 7 : i == 0 ? 1 : 0) << i;
            }
            for (std::size_t i = 0; i < inputs.keyCache.count(); ++i) ASSERT_EQ(inputs.keyCache.value(i), 0.5);
            EXPECT_EQ(inputs.initialPrompt, std::vector<std::int64_t>{50258});
        }
    }
    // -10000 as a half float is 0xF0E2.
    DecodingInputs inputs = makeInputs(MLMultiArrayDataType::float16, 4);
    inputs.reset(4);
    EXPECT_EQ(inputs.decoderKeyPaddingMask.data<Float16>()[1].bits, 0xF0E2);
    // A context longer than the masks stops at their end.
    inputs.reset(400);
    EXPECT_EQ(inputs.decoderKeyPaddingMask.value(3), -10000);
}

}  // namespace
