/*
 * Checks rounding to a given number of decimals, with halves going away from zero.
 */
#include "PellarCore/Numbers/Rounding.h"

#include <gtest/gtest.h>

namespace {
TEST(Rounding, RoundingHalvesAwayFromZero) {
    EXPECT_FLOAT_EQ(rounded(3.14159f, 2), 3.14f);
    EXPECT_EQ(rounded(2.5f, 0), 3.0f);
    EXPECT_EQ(rounded(-2.5f, 0), -3.0f);
    EXPECT_FLOAT_EQ(rounded(1.005f, 1), 1.0f);
}
}  // namespace
