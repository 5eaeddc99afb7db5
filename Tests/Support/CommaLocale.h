#pragma once
// A test fixture whose cases run under a German desktop's number format (a decimal comma), as a user
// under such a locale would see them. The build compiles the locale from the system's locale sources
// (Tests/Support/CMakeLists.txt: QUILLET_TEST_LOCALES), so the cases run even where none is installed;
// where it could not be made they are skipped, saying why.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

class CommaLocale : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ::setenv("LOCPATH", QUILLET_TEST_LOCALES, 1); }
    static void TearDownTestSuite() { ::unsetenv("LOCPATH"); }
    void SetUp() override {
        const char* previous = std::setlocale(LC_ALL, nullptr);
        saved_ = previous ? previous : "C";
        if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "no de_DE locale sources (package locales)";
    }
    void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

    // "%.2f" as plain printf prints it under the locale in force: "1,50" here.
    static std::string plainPrintf(double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", value);
        return text;
    }

private:
    std::string saved_;
};
