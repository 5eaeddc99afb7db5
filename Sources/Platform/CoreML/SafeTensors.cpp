/*
 * Reads and writes safetensors files: an 8-byte header length, a JSON header, then the tensors'
 * raw bytes. open maps the file, checks the whole header against the file's size and builds a list
 * of SafeTensor entries that point straight into the mapping, so no tensor data is copied at that
 * time. Those pointers are good only while the SafeTensorsFile lives. Lookups go by name, and
 * release, readAhead and bringIn steer which parts are held in memory; readAhead does nothing
 * until readOnlyWhatIsAsked has been called. writeSafeTensors builds the same layout from entries
 * such as safeTensorF32 and safeTensorF16 make.
 */
#include "Platform/CoreML/SafeTensors.h"

#include "Platform/CoreML/Float16.h"
#include "Platform/CoreML/MLModelError.h"

#include "Base/AtomicFile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Real headers are a few megabytes at most; a larger claim is a corrupt or hostile file.
constexpr std::uint64_t maxHeaderLength = 100u << 20;

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& problem) {
    throw MLModelError("Invalid weights file " + path.string() + ": " + problem);
}

// A system call on the file failed: what it says of the file depends on its errno.
[[noreturn]] void failCall(const std::string& what, const std::filesystem::path& path, int error) {
    throw MLModelError(what + " weights file " + path.string() + ": " + std::strerror(error),
                       MLModelError::causeOf(error));
}

std::string shapeString(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// Closes the descriptor on every way out of open, including the throwing ones. A mapping stays
// valid after its descriptor is closed, so the file need not stay open.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};
}  // namespace

// Bytes for one element. open and writeSafeTensors both hold a tensor's byte length to its element
// count times this.
std::size_t dtypeSize(SafeTensorsDType dtype) {
    switch (dtype) {
        case SafeTensorsDType::BOOL:
        case SafeTensorsDType::U8:
        case SafeTensorsDType::I8: return 1;
        case SafeTensorsDType::I16:
        case SafeTensorsDType::U16:
        case SafeTensorsDType::F16:
        case SafeTensorsDType::BF16: return 2;
        case SafeTensorsDType::I32:
        case SafeTensorsDType::U32:
        case SafeTensorsDType::F32: return 4;
        case SafeTensorsDType::I64:
        case SafeTensorsDType::U64:
        case SafeTensorsDType::F64: return 8;
    }
    return 1;
}

// Makes a float copy of the tensor. The offsets in a file need not be multiples of the element
// size, so the data may be unaligned for its type; values are therefore taken out with memcpy and
// not through a typed pointer.
std::vector<float> SafeTensor::toFloatVector() const {
    std::vector<float> out(count);
    const std::size_t size = dtypeSize(dtype);
    // Only the type of `tag` matters, as it picks how many bytes are read; its value is not used.
    auto element = [&](auto tag, std::size_t i) {
        decltype(tag) v;
        std::memcpy(&v, data + i * size, sizeof v);
        return v;
    };
    switch (dtype) {
        case SafeTensorsDType::F16: {
            // A properly aligned copy, because the converter takes a uint16_t pointer and the
            // mapped bytes may sit at an odd address.
            std::vector<std::uint16_t> halves(count);
            if (count) std::memcpy(halves.data(), data, byteCount);
            convertHalfToFloat(halves.data(), out.data(), count);
            break;
        }
        case SafeTensorsDType::F32:
            if (count) std::memcpy(out.data(), data, byteCount);
            break;
        // A BF16 value is the upper half of a 32-bit float, so a shift restores it: 0x3F80 becomes
        // 0x3F800000, which is 1.0.
        case SafeTensorsDType::BF16:
            for (std::size_t i = 0; i < count; ++i)
                out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(element(std::uint16_t{}, i)) << 16);
            break;
        case SafeTensorsDType::F64:
            for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(element(double{}, i));
            break;
        case SafeTensorsDType::BOOL:
        case SafeTensorsDType::U8:
            for (std::size_t i = 0; i < count; ++i) out[i] = element(std::uint8_t{}, i);
            break;
        case SafeTensorsDType::I8:
            for (std::size_t i = 0; i < count; ++i) out[i] = element(std::int8_t{}, i);
            break;
        case SafeTensorsDType::I16:
            for (std::size_t i = 0; i < count; ++i) out[i] = element(std::int16_t{}, i);
            break;
        case SafeTensorsDType::U16:
            for (std::size_t i = 0; i < count; ++i) out[i] = element(std::uint16_t{}, i);
            break;
        // From here on, integers can have more digits than a float holds and are rounded: 16777217
        // becomes 16777216.
        case SafeTensorsDType::I32:
            for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(element(std::int32_t{}, i));
            break;
        case SafeTensorsDType::U32:
            for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(element(std::uint32_t{}, i));
            break;
        case SafeTensorsDType::I64:
            for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(element(std::int64_t{}, i));
            break;
        case SafeTensorsDType::U64:
            for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(element(std::uint64_t{}, i));
            break;
    }
    return out;
}

// Maps the file and checks it in an order where each step relies on the last: size, header length,
// JSON, each tensor's fields, then the tensors against each other. Any failure throws, so a caller
// never sees a partly read file.
std::shared_ptr<const SafeTensorsFile> SafeTensorsFile::open(const std::filesystem::path& path) {
    FileDescriptor file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) failCall("Cannot open", path, errno);
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) failCall("Cannot read", path, errno);
    if (!S_ISREG(info.st_mode)) fail(path, "not a regular file");
    const auto fileSize = static_cast<std::uint64_t>(info.st_size);
    // Also keeps the subtraction of 8 below from wrapping, and keeps an empty file from reaching
    // mmap, which refuses a length of 0.
    if (fileSize < 8) fail(path, "shorter than its 8-byte header length");

    std::shared_ptr<SafeTensorsFile> result(new SafeTensorsFile());
    result->path_ = path;
    void* mapping = ::mmap(nullptr, fileSize, PROT_READ, MAP_PRIVATE, file.fd, 0);
    if (mapping == MAP_FAILED) failCall("Cannot map", path, errno);
    // Stored in the result right after the map succeeds, so its destructor unmaps the file if a
    // later check throws.
    result->mapping_ = mapping;
    result->mappingSize_ = fileSize;
    const auto* bytes = static_cast<const std::byte*>(mapping);

    std::uint64_t headerLength = 0;
    // The length is little-endian, so the loop goes from the highest byte down: bytes 40 01
    // followed by zeros, in hex, give 0x140, or 320. Building it by shifts works whatever the
    // machine's byte order.
    for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | static_cast<std::uint8_t>(bytes[i]);
    if (headerLength > maxHeaderLength) fail(path, "header length " + std::to_string(headerLength) + " is implausible");
    if (headerLength > fileSize - 8)
        fail(path, "header length " + std::to_string(headerLength) + " runs past the end of the file (" +
                       std::to_string(fileSize) + " bytes)");
    // Tensor offsets in the header count from here, not from the start of the file.
    const std::uint64_t dataStart = 8 + headerLength;
    const std::uint64_t dataSize = fileSize - dataStart;

    // FNV-1a over the header's bytes.
    std::uint64_t headerHash = 0xcbf29ce484222325ull;
    for (std::uint64_t i = 0; i < headerLength; ++i)
        headerHash = (headerHash ^ static_cast<std::uint8_t>(bytes[8 + i])) * 0x100000001b3ull;
    const auto nanoseconds = [](const timespec& t) {
        return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
    };
    // Values that together tell one state of a file from another. The hash covers the header
    // alone, so new tensor data under an unchanged header has to show in the other fields, such as
    // the two times or the inode.
    result->identity_ = {fileSize,
                         nanoseconds(info.st_mtim),
                         static_cast<std::uint64_t>(info.st_ino),
                         static_cast<std::uint64_t>(info.st_dev),
                         headerHash,
                         nanoseconds(info.st_ctim)};

    nlohmann::json header;
    try {
        const char* text = reinterpret_cast<const char*>(bytes + 8);
        header = nlohmann::json::parse(text, text + headerLength);
    } catch (const nlohmann::json::exception& error) {
        fail(path, std::string("header is not valid JSON (") + error.what() + ")");
    }
    if (!header.is_object()) fail(path, "header is not a JSON object");

    // A tensor's byte range, with its index in tensors_ so that the list can be reordered after
    // sorting.
    struct Range {
        std::uint64_t begin, end;
        std::size_t tensor;
    };
    std::vector<Range> ranges;
    for (const auto& [name, entry] : header.items()) {
        // The one reserved key: it holds string pairs about the file and is not a tensor.
        if (name == "__metadata__") {
            if (!entry.is_object()) fail(path, "\"__metadata__\" is not an object");
            for (const auto& [key, value] : entry.items()) {
                if (!value.is_string()) fail(path, "metadata value \"" + key + "\" is not a string");
                result->metadata_[key] = value.get<std::string>();
            }
            continue;
        }
        const std::string where = "tensor \"" + name + "\"";
        if (!entry.is_object()) fail(path, where + " is not an object");
        const auto dtypeField = entry.find("dtype");
        const auto shapeField = entry.find("shape");
        const auto offsetsField = entry.find("data_offsets");
        if (dtypeField == entry.end() || !dtypeField->is_string()) fail(path, where + " has no dtype");
        const auto dtype = fromText<SafeTensorsDType>(dtypeField->get<std::string>());
        if (!dtype) fail(path, where + " has unknown dtype \"" + dtypeField->get<std::string>() + "\"");
        if (shapeField == entry.end() || !shapeField->is_array()) fail(path, where + " has no shape list");
        if (offsetsField == entry.end() || !offsetsField->is_array() || offsetsField->size() != 2)
            fail(path, where + " has no [begin, end] data_offsets");

        SafeTensor tensor;
        tensor.name = name;
        tensor.dtype = *dtype;
        // Starts at 1, so an empty shape list is a scalar with one element.
        std::uint64_t count = 1;
        for (const auto& dimension : *shapeField) {
            if (!dimension.is_number_unsigned()) fail(path, where + " has a shape entry that is not a size");
            const auto d = dimension.get<std::uint64_t>();
            // Keeps the running count within the file's size by dividing before the
            // multiplication. In a 1000-byte file, shape [64, 32] passes 64, then fails because 64
            // is more than 1000 / 32 = 31. The first test is there because dimensions are stored
            // as signed 64-bit numbers.
            if (d > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
                (d != 0 && count > fileSize / d))
                fail(path, where + " has a shape larger than the file");
            count *= d;
            tensor.shape.push_back(static_cast<std::int64_t>(d));
        }
        for (const auto& offset : *offsetsField)
            if (!offset.is_number_unsigned()) fail(path, where + " has an offset that is not a size");
        const auto begin = (*offsetsField)[0].get<std::uint64_t>();
        const auto end = (*offsetsField)[1].get<std::uint64_t>();
        // Must come before the length is computed, since the unsigned end - begin would otherwise
        // wrap to a huge number.
        if (begin > end) fail(path, where + " ends before it begins");
        if (end > dataSize)
            fail(path, where + " lies outside the file (bytes " + std::to_string(begin) + "-" + std::to_string(end) +
                           " of a " + std::to_string(dataSize) + "-byte data section)");
        const std::uint64_t expected = count * dtypeSize(*dtype);  // count <= fileSize, so no overflow
        // The length must match exactly: F32 with shape [2, 3] needs 24 bytes, and 28 is refused
        // as much as 20.
        if (end - begin != expected)
            fail(path, where + " holds " + std::to_string(end - begin) + " bytes, but " +
                           std::string(toText(*dtype)) + " " + shapeString(tensor.shape) + " needs " +
                           std::to_string(expected));
        tensor.count = static_cast<std::size_t>(count);
        tensor.byteCount = static_cast<std::size_t>(expected);
        // Points into the mapping, which this object owns; nothing is copied.
        tensor.data = bytes + dataStart + begin;
        // The index is taken before the push_back below, so it is the place this tensor is about
        // to get.
        ranges.push_back({begin, end, result->tensors_.size()});
        result->tensors_.push_back(std::move(tensor));
    }

    // The tie on begin matters for empty tensors. With ranges 0-0 and 0-16, the empty one must
    // come first; the other way round, the check below would see 0 < 16 and report an overlap.
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    // Comparing neighbours is enough: once each range starts at or after the end of the one
    // before, it starts after all the earlier ones too. Gaps between tensors are accepted.
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].begin < ranges[i - 1].end)
            fail(path, "tensors \"" + result->tensors_[ranges[i - 1].tensor].name + "\" and \"" +
                           result->tensors_[ranges[i].tensor].name + "\" overlap");
    }
    // File order, so that listing the tensors follows the bytes.
    std::vector<SafeTensor> ordered;
    ordered.reserve(ranges.size());
    for (const auto& range : ranges) ordered.push_back(std::move(result->tensors_[range.tensor]));
    result->tensors_ = std::move(ordered);
    // Filled only now, because the reordering above changed every tensor's position.
    for (std::size_t i = 0; i < result->tensors_.size(); ++i) result->byName_[result->tensors_[i].name] = i;
    return result;
}

// Ends the life of every SafeTensor::data pointer taken from this file, including those in copies
// of a SafeTensor.
SafeTensorsFile::~SafeTensorsFile() {
    if (exactReads_ >= 0) ::close(exactReads_);
    if (mapping_) ::munmap(mapping_, mappingSize_);
}

// Lets the system drop the tensor's pages from this mapping; a later access reads them again from
// the file. The range is rounded inward, so pages shared with a neighbouring tensor stay. With
// 4096-byte pages, a tensor at offset 5000 with 10000 bytes gives up only 8192 to 12288, and one
// that covers no whole page gives up nothing. A tensor from elsewhere is ignored.
void SafeTensorsFile::release(const SafeTensor& tensor) const {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(tensor.data);
    const auto base = reinterpret_cast<std::uintptr_t>(mapping_);
    if (!mapping_ || begin < base || begin + tensor.byteCount > base + mappingSize_) return;
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t last = (begin + tensor.byteCount) / page * page;
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

// Opens a second descriptor, marked for random access, for readAhead to read through. The mark
// belongs to that descriptor, so the kernel reads no further than asked there. Later calls return
// at once, and if the open fails readAhead simply stays inactive.
void SafeTensorsFile::readOnlyWhatIsAsked() const {
    if (exactReads_ >= 0 || !mapping_) return;
    exactReads_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (exactReads_ < 0) return;
    ::posix_fadvise(exactReads_, 0, 0, POSIX_FADV_RANDOM);
    // The mapping starts at file offset 0, so an address minus its base is the offset in the file.
    // One-dimensional tensors are requested at once, all in this loop.
    const auto base = reinterpret_cast<std::uintptr_t>(mapping_);
    for (const auto& tensor : tensors_)
        if (tensor.shape.size() == 1 && tensor.byteCount > 0)
            ::posix_fadvise(exactReads_, static_cast<off_t>(reinterpret_cast<std::uintptr_t>(tensor.data) - base),
                            static_cast<off_t>(tensor.byteCount), POSIX_FADV_WILLNEED);
}

// Reads a small tensor's pages from disk before they are touched, so that using it need not wait
// on page faults. It is only a help: when it returns early, the mapping still delivers the data.
void SafeTensorsFile::readAhead(const SafeTensor& tensor) const {
    // Larger tensors are read whole anyway, and their faults read ahead in the file as they should.
    constexpr std::size_t small = std::size_t{4} << 20;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(tensor.data);
    const auto base = reinterpret_cast<std::uintptr_t>(mapping_);
    if (exactReads_ < 0 || tensor.byteCount == 0 || tensor.byteCount > small || begin < base ||
        begin + tensor.byteCount > base + mappingSize_)
        return;
    // Rounded outward to whole pages, unlike in release, as each page the tensor touches is
    // wanted. At offset 5000 with 10000 bytes and 4096-byte pages, this reads 4096 to 16384, cut
    // at the end of the file if that comes first.
    const std::uintptr_t first = (begin - base) / page * page;
    const std::uintptr_t end = std::min<std::uintptr_t>((begin - base + tensor.byteCount + page - 1) / page * page, mappingSize_);
    // Into the page cache, where the mapping finds them; the copy read here is not kept.
    std::vector<std::byte> scratch(std::min<std::size_t>(end - first, std::size_t{256} << 10));
    for (std::uintptr_t at = first; at < end;) {
        // A short read is normal and the loop goes on from where it ended. An error or the end of
        // the file stops it without a report, since nothing depends on the read.
        const ssize_t got = ::pread(exactReads_, scratch.data(), std::min<std::size_t>(scratch.size(), end - at),
                                    static_cast<off_t>(at));
        if (got <= 0) return;
        at += static_cast<std::uintptr_t>(got);
    }
}

// Checks that the tensor lies in this file's mapping before its pages are touched; any other
// tensor is left alone.
void SafeTensorsFile::bringIn(const SafeTensor& tensor) const {
    const auto begin = reinterpret_cast<std::uintptr_t>(tensor.data);
    const auto base = reinterpret_cast<std::uintptr_t>(mapping_);
    if (!mapping_ || begin < base || begin + tensor.byteCount > base + mappingSize_) return;
    bringInMappedPages(tensor.data, tensor.byteCount);
}

// Makes the pages under a range present now, so that later reads do not fault. The range is
// widened to page boundaries because madvise needs a page-aligned start. The memory must be mapped
// and readable, as the fallback reads from it directly.
void bringInMappedPages(const void* data, std::size_t bytes) {
    if (bytes == 0) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = begin / page * page;
    const std::uintptr_t end = (begin + bytes + page - 1) / page * page;
    if (::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_READ) == 0) return;
    // A kernel without it (before Linux 5.14): a read of each page does the same, a fault at a time.
    [[maybe_unused]] volatile std::byte sink{};
    // One byte is enough to bring in its whole page. The volatile target keeps the compiler from
    // dropping reads whose result is not used.
    for (std::uintptr_t at = first; at < end; at += page) sink = *reinterpret_cast<const std::byte*>(at);
}

// Returns null for an unknown name. The pointer leads into tensors_, so it lasts as long as this
// object.
const SafeTensor* SafeTensorsFile::find(const std::string& name) const {
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : &tensors_[it->second];
}

const SafeTensor& SafeTensorsFile::tensor(const std::string& name) const {
    if (const auto* found = find(name)) return *found;
    throw MLModelError("Weights file " + path_.string() + " has no tensor \"" + name + "\"");
}

// For code that knows the shape it needs. The match is exact, with no dropping of dimensions of
// size 1: [1, 80] does not pass for [80].
const SafeTensor& SafeTensorsFile::tensor(const std::string& name, const std::vector<std::int64_t>& expected) const {
    const SafeTensor& found = tensor(name);
    if (found.shape != expected)
        throw MLModelError("Weights file " + path_.string() + ": tensor \"" + name + "\" has shape " +
                           shapeString(found.shape) + ", expected " + shapeString(expected));
    return found;
}

// Builds the whole header first and checks each entry while doing so, so a mismatch throws before
// any file is written. Tensor data is laid out in the order of `entries` without gaps.
void writeSafeTensors(const std::filesystem::path& path, const std::vector<SafeTensorsEntry>& entries,
                      const std::map<std::string, std::string>& metadata) {
    // The ordered variant keeps keys as inserted, so the header lists the tensors in the same
    // order as their bytes.
    nlohmann::ordered_json header = nlohmann::ordered_json::object();
    if (!metadata.empty()) header["__metadata__"] = metadata;
    std::uint64_t offset = 0;
    for (const auto& entry : entries) {
        std::uint64_t count = 1;
        for (auto d : entry.shape) count *= static_cast<std::uint64_t>(d);
        if (count * dtypeSize(entry.dtype) != entry.bytes.size())
            throw MLModelError("Tensor \"" + entry.name + "\" has " + std::to_string(entry.bytes.size()) +
                               " bytes for shape " + shapeString(entry.shape));
        header[entry.name] = {{"dtype", toText(entry.dtype)},
                              {"shape", entry.shape},
                              {"data_offsets", {offset, offset + entry.bytes.size()}}};
        offset += entry.bytes.size();
    }
    // For a header of 100 characters, 8 + 100 is 44 past a multiple of 64, so 20 spaces are added
    // and the data starts at 128. The outer remainder turns a padding of 64 into 0 when the length
    // already fits. The offsets count from the data section, so the padding does not shift them.
    std::string text = header.dump();
    // The data section from a 64-byte boundary (the header's JSON padded with spaces).
    text.append((64 - (8 + text.size()) % 64) % 64, ' ');

    try {
        writeFileAtomically(path, [&](std::FILE* out) {
            unsigned char length[8];
            std::uint64_t n = text.size();
            // Lowest byte first, the reverse of the loop in open. The length includes the padding
            // spaces, which a JSON parser skips.
            for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(n >> (8 * i));
            std::fwrite(length, 1, 8, out);
            std::fwrite(text.data(), 1, text.size(), out);
            // An empty tensor has no bytes (and possibly no buffer): nothing to write.
            for (const auto& entry : entries)
                if (!entry.bytes.empty()) std::fwrite(entry.bytes.data(), 1, entry.bytes.size(), out);
        });
    } catch (const std::filesystem::filesystem_error& e) {
        throw MLModelError("Cannot write weights file " + path.string() + ": " + e.code().message());
    }
}

// Copies the values as they are. The shape is not compared with their number here;
// writeSafeTensors does that.
SafeTensorsEntry safeTensorF32(std::string name, std::vector<std::int64_t> shape, const std::vector<float>& values) {
    SafeTensorsEntry entry{std::move(name), SafeTensorsDType::F32, std::move(shape), {}};
    entry.bytes.resize(values.size() * sizeof(float));
    if (!values.empty()) std::memcpy(entry.bytes.data(), values.data(), entry.bytes.size());
    return entry;
}

// Takes floats but stores halves, so values are rounded and each needs 2 bytes: 1000 values make
// 2000 bytes. Reading the tensor back gives the rounded values.
SafeTensorsEntry safeTensorF16(std::string name, std::vector<std::int64_t> shape, const std::vector<float>& values) {
    SafeTensorsEntry entry{std::move(name), SafeTensorsDType::F16, std::move(shape), {}};
    std::vector<std::uint16_t> halves(values.size());
    convertFloatToHalf(values.data(), halves.data(), values.size());
    entry.bytes.resize(values.size() * 2);
    if (!values.empty()) std::memcpy(entry.bytes.data(), halves.data(), entry.bytes.size());
    return entry;
}
