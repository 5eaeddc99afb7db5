/*
 * Checks that number formatting ignores a thread locale with a decimal comma, and leaves that
 * locale in force afterwards. The shortest-text helpers are held to the same table, including
 * whole numbers, negative zero, infinity and NaN.
 */
#include "Base/FormatC.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "Support/CommaLocale.h"

TEST_F(CommaLocale, FormatsAsTheCLocaleDoes) {
    ASSERT_EQ(plainPrintf(1.5), "1,50");  // the locale is in force for plain printf
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string formatted, expected;
    } cases[] = {
        {formatC("%.2f|%s", 1.5, "x"), "1.50|x"},
        {formatC("%'d", 1234567), "1234567"},  // no thousands separator either
        {formatC("%g %e", 1e-5, 2.5), "1e-05 2.500000e+00"},
        {formatC("%.2f|%5.2f", nan, -nan), "nan|  nan"},  // never "-nan"
        {formatC("%s", ""), ""},
        {shortestDoubleText(0), "0.0"},
        {shortestDoubleText(2), "2.0"},
        {shortestDoubleText(1.5), "1.5"},
        {shortestDoubleText(0.1), "0.1"},
        {shortestDoubleText(-0.0), "-0.0"},
        {shortestDoubleText(1e21), "1e+21"},
        {shortestDoubleText(-nan), "nan"},
        {shortestDoubleText(-std::numeric_limits<double>::infinity()), "-inf"},
        {shortestFloatText(0.1f), "0.1"},
        {shortestFloatText(3.0f), "3.0"},
        {shortestFloatText(1.0e-7f), "1e-07"},
    };
    // The texts were already made while the array was initialised, under the comma locale; this
    // loop only compares them.
    for (const Case& c : cases) EXPECT_EQ(c.formatted, c.expected);
    EXPECT_EQ(plainPrintf(1.5), "1,50");  // formatting left the thread's locale as it was
}

// 5000 characters outgrow a small fixed buffer. 0.25 is exact in binary, so one decimal is a tie,
// which rounds to the even digit: 0.2.
TEST_F(CommaLocale, LongTextIsWhole) {
    const std::string word(5000, 'w');
    EXPECT_EQ(formatC("%s %.1f", word.c_str(), 0.25), word + " 0.2");
}
