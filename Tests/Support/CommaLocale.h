#pragma once
// A test fixture whose cases run under a German desktop's number format (a decimal comma), as a user
// under such a locale would see them. The locale is compiled from the system's locale sources into a
// scratch folder, so the cases run even where none is installed; where it cannot be made they are
// skipped, saying why.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Support/TempFolder.h"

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

    // "%.2f" as plain printf prints it under the locale in force: "1,50" here.
    static std::string plainPrintf(double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", value);
        return text;
    }

private:
    static inline TempFolder* folder_ = nullptr;
    std::string saved_;
};
