#include "Platform/CoreML/Whisper/PreparedWeights.h"

#include "Base/AtomicFile.h"
#include "Platform/CoreML/Whisper/WhisperMatmul.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

namespace fs = std::filesystem;

namespace whisper {
namespace {

constexpr char magic[8] = {'Q', 'P', 'R', 'E', 'P', 'W', 'T', '\n'};
constexpr std::size_t preamble = 16;  // the magic and the header's length
constexpr std::size_t alignment = 4096;
constexpr std::uint64_t maxHeaderBytes = std::uint64_t{16} << 20;

std::size_t roundedUp(std::size_t value, std::size_t step) { return (value + step - 1) / step * step; }

nlohmann::ordered_json identityJson(const SafeTensorsFileIdentity& id) {
    return {{"size", id.size}, {"modifiedNs", id.modifiedNs}, {"inode", id.inode}, {"device", id.device},
            {"headerHash", id.headerHash}, {"changedNs", id.changedNs}};
}

bool readAll(int fd, void* into, std::size_t bytes, std::size_t at) {
    auto* out = static_cast<std::byte*>(into);
    while (bytes > 0) {
        const ssize_t got = ::pread(fd, out, bytes, static_cast<off_t>(at));
        if (got <= 0) return false;
        out += got;
        at += static_cast<std::size_t>(got);
        bytes -= static_cast<std::size_t>(got);
    }
    return true;
}

std::uint64_t unsignedField(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number_unsigned()) throw std::invalid_argument(name);
    return it->get<std::uint64_t>();
}

struct Header {
    std::size_t fileSize = 0;
    std::vector<std::size_t> offsets;  // absolute, per matrix
    std::vector<std::string> names;
    std::vector<std::size_t> n, k, values;
    std::vector<WeightLayout> layouts;
};

// The header of the prepared file open as `fd`, when the file is whole and made from `source` as it
// is now; none for anything else.
std::optional<Header> readHeader(int fd, const SafeTensorsFileIdentity& source) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    const auto fileSize = static_cast<std::uint64_t>(info.st_size);
    unsigned char start[preamble];
    if (fileSize < preamble || !readAll(fd, start, preamble, 0) || std::memcmp(start, magic, sizeof magic) != 0)
        return std::nullopt;
    std::uint64_t headerBytes = 0;
    for (int i = 15; i >= 8; --i) headerBytes = (headerBytes << 8) | start[i];
    if (headerBytes > maxHeaderBytes || headerBytes > fileSize - preamble) return std::nullopt;
    const std::uint64_t dataStart = preamble + headerBytes;
    if (dataStart % alignment != 0) return std::nullopt;
    std::string text(static_cast<std::size_t>(headerBytes), '\0');
    if (!readAll(fd, text.data(), text.size(), preamble)) return std::nullopt;
    try {
        const auto json = nlohmann::json::parse(text);
        if (!json.is_object() || !json.contains("version") || json["version"] != PreparedWeights::version)
            return std::nullopt;
        const auto held = json.find("source");
        if (held == json.end() || !held->is_object()) return std::nullopt;
        if (unsignedField(*held, "size") != source.size || unsignedField(*held, "modifiedNs") != source.modifiedNs ||
            unsignedField(*held, "inode") != source.inode || unsignedField(*held, "device") != source.device ||
            unsignedField(*held, "headerHash") != source.headerHash ||
            unsignedField(*held, "changedNs") != source.changedNs)
            return std::nullopt;
        if (unsignedField(json, "size") != fileSize) return std::nullopt;  // cut, or grown
        const auto matrices = json.find("matrices");
        if (matrices == json.end() || !matrices->is_array()) return std::nullopt;
        Header header;
        header.fileSize = static_cast<std::size_t>(fileSize);
        for (const auto& m : *matrices) {
            if (!m.is_object() || !m.contains("name") || !m["name"].is_string() || !m.contains("layout") ||
                !m["layout"].is_string())
                return std::nullopt;
            const std::string layout = m["layout"].get<std::string>();
            if (layout != "rows" && layout != "tiles") return std::nullopt;
            const std::uint64_t offset = unsignedField(m, "offset"), values = unsignedField(m, "values");
            if (offset % alignment != 0 || values > fileSize / 2 || offset > fileSize - dataStart ||
                values * 2 > fileSize - dataStart - offset)
                return std::nullopt;
            header.names.push_back(m["name"].get<std::string>());
            header.n.push_back(static_cast<std::size_t>(unsignedField(m, "n")));
            header.k.push_back(static_cast<std::size_t>(unsignedField(m, "k")));
            header.layouts.push_back(layout == "tiles" ? WeightLayout::productTiles : WeightLayout::rows);
            header.offsets.push_back(static_cast<std::size_t>(dataStart + offset));
            header.values.push_back(static_cast<std::size_t>(values));
        }
        return header;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

fs::path PreparedWeights::pathFor(const fs::path& weights) {
    return weights.parent_path() / (weights.stem().string() + ".prepared");
}

bool PreparedWeights::isCurrent(const SafeTensorsFile& source) {
    FileDescriptor file{::open(pathFor(source.path()).c_str(), O_RDONLY | O_CLOEXEC)};
    return file.fd >= 0 && readHeader(file.fd, source.identity()).has_value();
}

PreparedWeights::PreparedWeights(const SafeTensorsFile& source)
    : path_(pathFor(source.path())), source_(source.identity()) {
    FileDescriptor file{::open(path_.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return;
    const auto header = readHeader(file.fd, source_);
    if (!header) return;
    void* mapping = ::mmap(nullptr, header->fileSize, PROT_READ, MAP_PRIVATE, file.fd, 0);
    if (mapping == MAP_FAILED) return;
    mapping_ = mapping;
    mappingSize_ = header->fileSize;
    for (std::size_t i = 0; i < header->names.size(); ++i)
        held_.push_back({header->names[i], header->n[i], header->k[i], header->layouts[i], header->offsets[i],
                         header->values[i],
                         reinterpret_cast<const std::uint16_t*>(static_cast<const std::byte*>(mapping_) +
                                                                header->offsets[i])});
}

PreparedWeights::~PreparedWeights() {
    if (mapping_) ::munmap(mapping_, mappingSize_);
}

std::optional<HalfMatrix> PreparedWeights::find(const std::string& name, std::size_t n, std::size_t k,
                                                WeightLayout layout) {
    const auto it = std::find_if(held_.begin(), held_.end(), [&](const Entry& e) { return e.name == name; });
    if (it == held_.end() || it->n != n || it->k != k || it->layout != layout ||
        it->values != largeProductValues(n, k, layout))
        return std::nullopt;
    // Its pages brought in now, not faulted in one by one by the first window.
    bringInMappedPages(it->data, it->values * 2);
    model_.push_back(*it);
    ++found_;
    HalfMatrix matrix;
    matrix.type = WeightType::bfloat16;
    matrix.layout = layout;
    matrix.mapped = it->data;
    return matrix;
}

void PreparedWeights::add(const std::string& name, std::size_t n, std::size_t k, const HalfMatrix& matrix) {
    model_.push_back({name, n, k, matrix.layout, 0, largeProductValues(n, k, matrix.layout), matrix.values()});
    added_ = true;
}

bool PreparedWeights::finish() {
    if (!added_) return true;
    nlohmann::ordered_json matrices = nlohmann::ordered_json::array();
    std::size_t data = 0;
    for (const auto& e : model_) {
        matrices.push_back({{"name", e.name}, {"n", e.n}, {"k", e.k},
                            {"layout", e.layout == WeightLayout::productTiles ? "tiles" : "rows"},
                            {"offset", data}, {"values", e.values}});
        data += roundedUp(e.values * 2, alignment);
    }
    // The header is padded with spaces to where the data starts; its "size" depends on that start.
    std::string text;
    for (std::size_t dataStart = alignment;; dataStart += alignment) {
        nlohmann::ordered_json header{{"version", version},
                                      {"source", identityJson(source_)},
                                      {"size", dataStart + data},
                                      {"matrices", matrices}};
        text = header.dump();
        if (preamble + text.size() <= dataStart) {
            text.resize(dataStart - preamble, ' ');
            break;
        }
    }
    try {
        writeFileAtomically(path_, [&](std::FILE* out) {
            const auto put = [&](const void* bytes, std::size_t count) {
                if (count > 0 && std::fwrite(bytes, 1, count, out) != count)
                    throw fs::filesystem_error("cannot write", path_, std::error_code(errno, std::generic_category()));
            };
            unsigned char length[8];
            for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(std::uint64_t{text.size()} >> (8 * i));
            put(magic, sizeof magic);
            put(length, sizeof length);
            put(text.data(), text.size());
            static const std::vector<std::byte> zeros(alignment);
            for (const auto& e : model_) {
                put(e.data, e.values * 2);
                put(zeros.data(), roundedUp(e.values * 2, alignment) - e.values * 2);
            }
        });
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace whisper
