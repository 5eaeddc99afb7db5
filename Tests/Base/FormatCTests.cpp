#include "Base/FormatC.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "Support/TempFolder.h"

namespace {

// A German desktop's number format, compiled from the system's locale sources into a scratch folder, so
// the cases run under a comma locale even where none is installed. False when it cannot be made.
class CommaLocale : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TempFolder;
        const std::string command =
            "localedef -i de_DE -f UTF-8 '" + (*folder_ / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
        (void)std::system(command.c_str());
        ::setenv("LOCPATH", folder_->path().c_str(), 1);
    }
    static void TearDownTestSuite() {
        ::unsetenv("LOCPATH");
        delete folder_;
        folder_ = nullptr;
    }
    void SetUp() override {
        const char* previous = std::setlocale(LC_ALL, nullptr);
        saved_ = previous ? previous : "C";
        if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "no de_DE locale sources (package locales)";
    }
    void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

    static std::string plainPrintf(double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", value);
        return text;
    }

private:
    static inline TempFolder* folder_ = nullptr;
    std::string saved_;
};

}  // namespace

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
    for (const Case& c : cases) EXPECT_EQ(c.formatted, c.expected);
    EXPECT_EQ(plainPrintf(1.5), "1,50");  // formatting left the thread's locale as it was
}

TEST_F(CommaLocale, LongTextIsWhole) {
    const std::string word(5000, 'w');
    EXPECT_EQ(formatC("%s %.1f", word.c_str(), 0.25), word + " 0.2");
}
