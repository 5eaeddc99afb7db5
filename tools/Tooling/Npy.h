#pragma once
// NumPy .npy files (format 1.0 to 3.0, little-endian, C order): what the model runner and the
// numeric tests exchange with numpy.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct NpyArray {
    std::string dtype;  // "<f4", "<f2", "<f8", "<i4", "<i8"
    std::vector<std::int64_t> shape;
    std::vector<std::uint8_t> bytes;

    std::size_t count() const;
    // Every element converted to float or to int32 (floats truncated toward zero).
    std::vector<float> toFloats() const;
    std::vector<std::int32_t> toInt32() const;
};

// Throws std::runtime_error for a file that is not a supported .npy array.
NpyArray readNpy(const std::filesystem::path& path);
void writeNpy(const std::filesystem::path& path, const NpyArray& array);
NpyArray npyFromFloats(std::vector<std::int64_t> shape, const std::vector<float>& values);
