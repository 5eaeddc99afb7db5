#pragma once

#include "Platform/CoreML/Whisper/WhisperModelLayout.h"

#include <filesystem>
#include <string>
#include <vector>

// A private folder made with mkdtemp, removed with everything in it.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The tiny model the tests run: width 64, 2 + 2 layers, 2 heads, real frame counts.
WhisperDimensions tinyTestDimensions(int vocabularySize = 51865, int melBins = 80);

// Runs the numpy reference script with these arguments; fails the test when it exits non-zero.
void runReference(const std::vector<std::string>& arguments);

// Largest |a − b| divided by the largest |b| (b the reference).
double relativeError(const std::vector<float>& actual, const std::vector<float>& reference);
