#pragma once
// Weights files in the safetensors layout: an 8-byte little-endian header length, a JSON header
// naming each tensor's dtype, shape and byte range, then the raw little-endian tensor bytes.
//
// Weights files come from outside, so open() checks everything before handing out a byte: the header
// length against the file size, every dtype, shape and offset pair, that each byte range holds exactly
// shape x dtype bytes inside the data section, and that no two ranges overlap. Any fault is an
// MLModelError naming the file. The file is memory-mapped read-only; tensors point into the mapping.
// The writer starts the data section on a 64-byte boundary, so that the tensors of a model whose
// sizes are multiples of 64 bytes each start on one too (a reader takes any alignment).

#include "Base/EnumText.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class SafeTensorsDType { BOOL, U8, I8, I16, U16, F16, BF16, I32, U32, F32, I64, U64, F64 };

// The dtypes' names in a header.
constexpr std::array<EnumText<SafeTensorsDType>, 13> enumTexts(SafeTensorsDType) {
    using D = SafeTensorsDType;
    return {{{D::BOOL, "BOOL"}, {D::U8, "U8"},   {D::I8, "I8"},   {D::I16, "I16"}, {D::U16, "U16"},
             {D::F16, "F16"},   {D::BF16, "BF16"}, {D::I32, "I32"}, {D::U32, "U32"}, {D::F32, "F32"},
             {D::I64, "I64"},   {D::U64, "U64"}, {D::F64, "F64"}}};
}

std::size_t dtypeSize(SafeTensorsDType dtype);

struct SafeTensor {
    std::string name;
    SafeTensorsDType dtype = SafeTensorsDType::F32;
    std::vector<std::int64_t> shape;
    std::size_t count = 0;          // elements
    const std::byte* data = nullptr;  // inside the mapping; may be unaligned
    std::size_t byteCount = 0;

    // Every element as float (F16, BF16, F32, F64 and the integer types), copied out of the mapping.
    std::vector<float> toFloatVector() const;
};

// What tells a weights file apart from another, or from its own earlier contents: as it was when
// opened, its size, modification time (nanoseconds), inode and device, a hash of its header, and the
// inode's change time (nanoseconds), which every write moves on and which no one can put back: a file
// rewritten in place with its size and modification time restored (as `cp --preserve`, `rsync -t` or
// a restore from backup leave it) differs in that alone.
struct SafeTensorsFileIdentity {
    std::uint64_t size = 0, modifiedNs = 0, inode = 0, device = 0, headerHash = 0, changedNs = 0;
    bool operator==(const SafeTensorsFileIdentity&) const = default;
};

class SafeTensorsFile {
public:
    static std::shared_ptr<const SafeTensorsFile> open(const std::filesystem::path& path);
    ~SafeTensorsFile();
    SafeTensorsFile(const SafeTensorsFile&) = delete;
    SafeTensorsFile& operator=(const SafeTensorsFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const std::vector<SafeTensor>& tensors() const { return tensors_; }  // in file order
    const std::map<std::string, std::string>& metadata() const { return metadata_; }
    const SafeTensorsFileIdentity& identity() const { return identity_; }
    const SafeTensor* find(const std::string& name) const;
    // Throws MLModelError naming the file when the tensor is missing or, if a shape is given, has another one.
    const SafeTensor& tensor(const std::string& name) const;
    const SafeTensor& tensor(const std::string& name, const std::vector<std::int64_t>& expectedShape) const;
    // Lets the pages that lie wholly inside a tensor's bytes leave memory (a model that keeps its own
    // copy of a tensor needs them no more); reading the tensor again pages them back in from the file.
    void release(const SafeTensor& tensor) const;
    // Maps in the pages of a tensor's bytes now (read from the file where they are not in memory), for
    // a model that reads the tensor in place, so that its first use does not fault them in one by one.
    void bringIn(const SafeTensor& tensor) const;
    // For a model that reads only some of the file, the rest held elsewhere (the bfloat16 path's
    // prepared matrices): the vectors (norms, biases) start being read at once, each by itself, and
    // readAhead() then reads a small tensor's bytes from the file by themselves, before the model
    // touches them in the mapping, whose faults would otherwise read the file around them too (from a
    // cold disk, the unused matrices on either side of each norm and bias).
    void readOnlyWhatIsAsked() const;
    void readAhead(const SafeTensor& tensor) const;

private:
    SafeTensorsFile() = default;
    std::filesystem::path path_;
    void* mapping_ = nullptr;
    std::size_t mappingSize_ = 0;
    mutable int exactReads_ = -1;  // the file, read without readahead, once readOnlyWhatIsAsked()
    std::vector<SafeTensor> tensors_;
    std::map<std::string, std::size_t> byName_;
    std::map<std::string, std::string> metadata_;
    SafeTensorsFileIdentity identity_;
};

// Maps in the pages of `bytes` bytes at `data`, inside a file's read-only mapping, now (read from the
// file where they are not in memory).
void bringInMappedPages(const void* data, std::size_t bytes);

// Writes a weights file (for the converter and for test models), replacing any file at the path.
struct SafeTensorsEntry {
    std::string name;
    SafeTensorsDType dtype = SafeTensorsDType::F32;
    std::vector<std::int64_t> shape;
    std::vector<std::byte> bytes;  // little-endian, count x dtype size
};
void writeSafeTensors(const std::filesystem::path& path, const std::vector<SafeTensorsEntry>& entries,
                      const std::map<std::string, std::string>& metadata = {});
// Convenience entries from float values.
SafeTensorsEntry safeTensorF32(std::string name, std::vector<std::int64_t> shape, const std::vector<float>& values);
SafeTensorsEntry safeTensorF16(std::string name, std::vector<std::int64_t> shape, const std::vector<float>& values);
