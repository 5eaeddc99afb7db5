/*
 * Stores weight matrices, in the form the model multiplies with, in a file of their own, so that a
 * later load can map them instead of making them again. The constructor maps the first file,
 * beside the weights or in the cache, whose header matches the source's identity. Matrices then
 * come from find, or are made by the caller and handed to add; finish writes both kinds to a new
 * file if anything was added. Matrices from find point into the mapping, and finish reads through
 * the pointers it was given, so both must still be valid then.
 */
#include "Platform/CoreML/Whisper/PreparedWeights.h"

#include "Base/AtomicFile.h"
#include "Platform/CoreML/Whisper/WhisperMatmul.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace fs = std::filesystem;

namespace whisper {
namespace {

constexpr char magic[8] = {'Q', 'P', 'R', 'E', 'P', 'W', 'T', '\n'};
constexpr std::size_t preamble = 16;  // the magic and the header's length
// Both the data's start and each matrix's offset are multiples of this, so a matrix's address in
// the mapping is one too.
constexpr std::size_t alignment = 4096;
// 16 MiB, which bounds what headerJson allocates on the strength of a length read from the file.
constexpr std::uint64_t maxHeaderBytes = std::uint64_t{16} << 20;

// Leaves 0 and exact multiples as they are: with step 4096, 5000 becomes 8192 and 8192 stays.
std::size_t roundedUp(std::size_t value, std::size_t step) { return (value + step - 1) / step * step; }

nlohmann::ordered_json identityJson(const SafeTensorsFileIdentity& id) {
    return {{"size", id.size}, {"modifiedNs", id.modifiedNs}, {"inode", id.inode}, {"device", id.device},
            {"headerHash", id.headerHash}, {"changedNs", id.changedNs}};
}

// pread may return fewer bytes than asked for, so the loop goes on from where it stopped. An
// error, or the file's end before the last byte, counts as failure.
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

// Throws instead of returning a default, so a missing, negative or fractional field ends in the
// caller's catch: readHeader then refuses the file, and removeStaleCacheFiles leaves it alone.
std::uint64_t unsignedField(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number_unsigned()) throw std::invalid_argument(name);
    return it->get<std::uint64_t>();
}

// The header of a prepared file open as `fd`, the file's length and where its data starts, when it
// begins as one.
struct HeaderJson {
    nlohmann::json json;
    std::uint64_t fileSize = 0, dataStart = 0;
};
std::optional<HeaderJson> headerJson(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    const auto fileSize = static_cast<std::uint64_t>(info.st_size);
    unsigned char start[preamble];
    if (fileSize < preamble || !readAll(fd, start, preamble, 0) || std::memcmp(start, magic, sizeof magic) != 0)
        return std::nullopt;
    std::uint64_t headerBytes = 0;
    // The length is little-endian in bytes 8 to 15, so it is built from the highest byte down: F0
    // 0F and six zero bytes give 0x0FF0 = 4080, which with the preamble puts the data at 4096.
    for (int i = 15; i >= 8; --i) headerBytes = (headerBytes << 8) | start[i];
    // Checked before the text is allocated. The file is known to hold at least the preamble here,
    // so the subtraction cannot wrap.
    if (headerBytes > maxHeaderBytes || headerBytes > fileSize - preamble) return std::nullopt;
    if ((preamble + headerBytes) % alignment != 0) return std::nullopt;
    std::string text(static_cast<std::size_t>(headerBytes), '\0');
    if (!readAll(fd, text.data(), text.size(), preamble)) return std::nullopt;
    // With false the parser reports bad text as a discarded value instead of throwing, and
    // is_object refuses that. The padding spaces after the object are plain whitespace to it.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    return HeaderJson{std::move(json), fileSize, preamble + headerBytes};
}

// The vectors run in parallel, one index per matrix, so readHeader appends to all of them for each
// entry.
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
    const auto read = headerJson(fd);
    if (!read) return std::nullopt;
    const auto& [json, fileSize, dataStart] = *read;
    try {
        // A change of format needs a new version number, or files in the old format would be taken
        // for current ones.
        if (!json.contains("version") || json["version"] != PreparedWeights::version) return std::nullopt;
        const auto held = json.find("source");
        if (held == json.end() || !held->is_object()) return std::nullopt;
        // All six fields must agree: a replacement with the same size and modification time can
        // still be told apart by its inode or change time.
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
            // The order of the checks below keeps the arithmetic from wrapping: values is bounded
            // before it is doubled, and offset before it is subtracted. In a file of 12288 bytes
            // with data from 4096, offset 4096 leaves 4096 bytes, room for 2048 values.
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

// Closes the file on every way out of its scope, early returns and continues included; the -1 of a
// failed open is left alone.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// What a new file in `folder` may take beyond `bytes`: the file system's own bookkeeping, and what
// others write meanwhile.
constexpr std::uint64_t headroom = std::uint64_t{64} << 20;

// Decimal megabytes, rounded up: 1,500,000 bytes read as 2 MB.
std::string megabytes(std::uint64_t bytes) { return std::to_string((bytes + 999'999) / 1'000'000) + " MB"; }

// Why `folder` takes no new file of `bytes`, or nothing where it does: a file made there and removed
// again (what a read-only mount, a folder of another user or a full inode table refuses), and the room
// the file system leaves this user.
std::string refusalOf(const fs::path& folder, std::uint64_t bytes) {
    std::string probe = (folder / ".prepared-probe-XXXXXX").string();
    // mkostemp writes the unique name over the six X's in the string itself, so the unlink below
    // removes exactly the file made here.
    const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    ::unlink(probe.c_str());
    struct statvfs space {};
    if (::statvfs(folder.c_str(), &space) != 0) return std::strerror(errno);
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. With the
    // headroom of 67,108,864 bytes, a file of 100,000,000 bytes needs 167,108,864 available.
    const std::uint64_t available = std::uint64_t{space.f_bavail} * space.f_frsize;
    if (available < bytes + headroom) return "needs " + megabytes(bytes) + ", " + megabytes(available) + " free";
    return {};
}

// The same for the cache's file `cached` (none where no cache folder is known), its folder made first.
std::string cacheRefusalOf(const fs::path& cached, std::uint64_t bytes) {
    if (cached.empty()) return "no cache folder: neither XDG_CACHE_HOME nor HOME names one";
    std::error_code error;
    fs::create_directories(cached.parent_path(), error);
    return error ? error.message() : refusalOf(cached.parent_path(), bytes);
}

// Looks at the cache only when the weights' folder refuses, so the cache folder is not made
// without need. The refusals stay in the result: a place in the cache still tells why the weights'
// folder was passed over, and nowhere carries both reasons and leaves the file unset.
PreparedWeights::Place placeIn(const fs::path& beside, const fs::path& cached, std::uint64_t bytes) {
    using Kind = PreparedWeights::Place::Kind;
    PreparedWeights::Place place;
    place.besideRefusal = refusalOf(beside.parent_path(), bytes);
    if (place.besideRefusal.empty()) return {Kind::besideWeights, beside, {}, {}};
    place.cacheRefusal = cacheRefusalOf(cached, bytes);
    if (place.cacheRefusal.empty()) {
        place.kind = Kind::cache;
        place.file = cached;
    } else {
        place.kind = Kind::nowhere;
    }
    return place;
}

// Removes the prepared files in the cache, but `keep`, whose weights are no longer as they were made
// from: gone, or changed since (their identity as stat() tells it). Files that are not prepared ones,
// or whose weights cannot be looked at just now, stay.
void removeStaleCacheFiles(const fs::path& keep) {
    // A cache file is named after its weights' identity, so changed weights get a new name and the
    // old file would otherwise stay behind.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(keep.parent_path(), error)) {
        const fs::path& path = entry.path();
        if (path == keep || path.extension() != ".prepared") continue;
        bool stale = false;
        {
            FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
            const auto header = file.fd >= 0 ? headerJson(file.fd) : std::nullopt;
            if (!header) continue;
            try {
                const auto& held = header->json.at("source");
                struct stat info {};
                if (::stat(header->json.at("path").get<std::string>().c_str(), &info) != 0) {
                    // Only a path that no longer exists counts as gone. Other failures, such as a
                    // denied permission, may pass, so the file is kept.
                    stale = errno == ENOENT || errno == ENOTDIR;
                } else {
                    // Seconds and nanoseconds in one number, as the header holds its times: 2 s
                    // and 5 ns make 2,000,000,005.
                    const auto ns = [](const timespec& t) {
                        return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
                    };
                    // headerHash is not compared, since stat() cannot tell it and the weights
                    // would have to be read.
                    stale = unsignedField(held, "size") != static_cast<std::uint64_t>(info.st_size) ||
                            unsignedField(held, "modifiedNs") != ns(info.st_mtim) ||
                            unsignedField(held, "changedNs") != ns(info.st_ctim) ||
                            unsignedField(held, "inode") != static_cast<std::uint64_t>(info.st_ino) ||
                            unsignedField(held, "device") != static_cast<std::uint64_t>(info.st_dev);
                }
            } catch (const std::exception&) {
                continue;
            }
        }
        if (stale) fs::remove(path, error);
    }
}

}  // namespace

// Replaces the last extension: model.safetensors gives model.prepared in the same folder.
fs::path PreparedWeights::pathFor(const fs::path& weights) {
    return weights.parent_path() / (weights.stem().string() + ".prepared");
}

// The first absolute path wins: XDG_CACHE_HOME, then .cache under HOME, then .cache under the home
// folder in the user database. Unset or relative values are passed over, and the result is empty
// when none serves, which cachePathFor hands on as an empty path.
fs::path PreparedWeights::cacheFolder() {
    fs::path base;
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && fs::path(cache).is_absolute()) {
        base = cache;
    } else if (const char* home = std::getenv("HOME"); home && fs::path(home).is_absolute()) {
        base = fs::path(home) / ".cache";
    } else {
        std::vector<char> buffer(16384);
        passwd entry{}, *found = nullptr;
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
            fs::path(found->pw_dir).is_absolute())
            base = fs::path(found->pw_dir) / ".cache";
    }
    return base.empty() ? base : base / "Quillet" / "prepared";
}

fs::path PreparedWeights::cachePathFor(const SafeTensorsFile& source) {
    const fs::path folder = cacheFolder();
    if (folder.empty()) return {};
    // FNV-1a over the identity's fields.
    const auto& id = source.identity();
    std::uint64_t hash = 0xcbf29ce484222325ull;
    // Each field goes in low byte first, whatever the machine's byte order. Changing the order of
    // the fields would change the names, and files already in the cache would no longer be found.
    for (const std::uint64_t field : {id.device, id.inode, id.size, id.modifiedNs, id.changedNs, id.headerHash})
        for (int i = 0; i < 8; ++i) hash = (hash ^ ((field >> (8 * i)) & 0xffu)) * 0x100000001b3ull;
    // Sixteen hex digits, nine characters of extension and the terminator take 26 of the 32 bytes.
    char name[32];
    std::snprintf(name, sizeof name, "%016llx.prepared", static_cast<unsigned long long>(hash));
    return folder / name;
}

std::optional<fs::path> PreparedWeights::currentFile(const SafeTensorsFile& source) {
    // The same order as in the constructor, so both settle on the same file as long as it can be
    // mapped.
    for (const fs::path& path : {pathFor(source.path()), cachePathFor(source)}) {
        if (path.empty()) continue;
        FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        if (file.fd >= 0 && readHeader(file.fd, source.identity())) return path;
    }
    return std::nullopt;
}

PreparedWeights::Place PreparedWeights::placeFor(const SafeTensorsFile& source, std::uint64_t bytes) {
    return placeIn(pathFor(source.path()), cachePathFor(source), bytes);
}

// Counts the values alone, at two bytes each; the header and the padding between matrices are not
// in it. For a decoder of width 1280 with 4 layers, 4 · 2 · 1280 · 1280 = 13,107,200 values make
// 26,214,400 bytes.
std::uint64_t PreparedWeights::expectedBytes(const WhisperDimensions& d, bool encoder) {
    const auto w = static_cast<std::uint64_t>(d.width);
    const std::uint64_t values =
        encoder ? w * 3 * static_cast<std::uint64_t>(d.melBins) + w * 3 * w +
                      static_cast<std::uint64_t>(d.encoderLayers) * (4 * w * w + 2 * w * static_cast<std::uint64_t>(d.encoderFfnWidth))
                : static_cast<std::uint64_t>(d.decoderLayers) * 2 * w * w;
    return 2 * values;
}

PreparedWeights::PreparedWeights(const SafeTensorsFile& source)
    : weights_(source.path()), source_(source.identity()), cachePath_(cachePathFor(source)) {
    for (const fs::path& path : {pathFor(weights_), cachePath_}) {
        if (path.empty()) continue;
        FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        if (file.fd < 0) continue;
        const auto header = readHeader(file.fd, source_);
        if (!header) continue;
        // The mapping outlasts the descriptor, which closes at the end of this iteration. If
        // mapping fails the next path is tried, and with no file mapped held_ stays empty, so find
        // returns nothing.
        void* mapping = ::mmap(nullptr, header->fileSize, PROT_READ, MAP_PRIVATE, file.fd, 0);
        if (mapping == MAP_FAILED) continue;
        mapping_ = mapping;
        mappingSize_ = header->fileSize;
        for (std::size_t i = 0; i < header->names.size(); ++i)
            held_.push_back({header->names[i], header->n[i], header->k[i], header->layouts[i], header->offsets[i],
                             header->values[i],
                             reinterpret_cast<const std::uint16_t*>(static_cast<const std::byte*>(mapping_) +
                                                                    header->offsets[i])});
        return;
    }
}

// Matrices returned by find point into this mapping and must not be read after it goes.
PreparedWeights::~PreparedWeights() {
    if (mapping_) ::munmap(mapping_, mappingSize_);
}

std::optional<HalfMatrix> PreparedWeights::find(const std::string& name, std::size_t n, std::size_t k,
                                                WeightLayout layout) {
    const auto it = std::find_if(held_.begin(), held_.end(), [&](const Entry& e) { return e.name == name; });
    // The name alone is not enough: another shape or layout, or a stored count other than the one
    // largeProductValues gives, would have the products read the wrong extent, so it counts as not
    // found.
    if (it == held_.end() || it->n != n || it->k != k || it->layout != layout ||
        it->values != largeProductValues(n, k, layout))
        return std::nullopt;
    // Its pages brought in now, not faulted in one by one by the first window.
    bringInMappedPages(it->data, it->values * 2);
    // Recorded just as add does, so that a file written by finish also holds the matrices found,
    // not only those that were missing.
    model_.push_back(*it);
    ++found_;
    HalfMatrix matrix;
    // The file records no element type and its values are taken as bfloat16, so matrices given to
    // add have to be of that type.
    matrix.type = WeightType::bfloat16;
    matrix.layout = layout;
    matrix.mapped = it->data;
    return matrix;
}

// Keeps the pointer from matrix.values() and no copy, so the values must stay where they are until
// finish has run. The offset 0 is not used: finish works out the offsets itself.
void PreparedWeights::add(const std::string& name, std::size_t n, std::size_t k, const HalfMatrix& matrix) {
    model_.push_back({name, n, k, matrix.layout, 0, largeProductValues(n, k, matrix.layout), matrix.values()});
    added_ = true;
}

bool PreparedWeights::finish() {
    // Without an add there is nothing new to store, and a file already in use stays as it is.
    if (!added_) return true;
    nlohmann::ordered_json matrices = nlohmann::ordered_json::array();
    std::size_t data = 0;
    for (const auto& e : model_) {
        matrices.push_back({{"name", e.name}, {"n", e.n}, {"k", e.k},
                            {"layout", e.layout == WeightLayout::productTiles ? "tiles" : "rows"},
                            {"offset", data}, {"values", e.values}});
        // Offsets count from the start of the data, and readHeader adds that start back. Matrices
        // of 5000 and 100 bytes lie at 0 and 8192, and the data comes to 12288 bytes.
        data += roundedUp(e.values * 2, alignment);
    }
    // The header is padded with spaces to where the data starts; its "size" depends on that start.
    std::string text;
    // Tries one block more each time until the text fits, writing it anew because a larger "size"
    // may take more digits. A text of 5000 characters does not fit before 4096, so the data starts
    // at 8192 and the text is padded to 8176.
    for (std::size_t dataStart = alignment;; dataStart += alignment) {
        nlohmann::ordered_json header{{"version", version},
                                      {"source", identityJson(source_)},
                                      {"path", weights_.string()},
                                      {"size", dataStart + data},
                                      {"matrices", matrices}};
        text = header.dump();
        if (preamble + text.size() <= dataStart) {
            text.resize(dataStart - preamble, ' ');
            break;
        }
    }
    // Equal to the header's "size", which readHeader holds against the file's real length.
    const std::uint64_t bytes = text.size() + preamble + data;
    // Turns a failed write into false instead of an exception, so that a failure beside the
    // weights can still lead on to the cache.
    const auto written = [&](const fs::path& path) {
        try {
            writeFileAtomically(path, [&](std::FILE* out) {
                const auto put = [&](const void* values, std::size_t count) {
                    if (count > 0 && std::fwrite(values, 1, count, out) != count)
                        throw fs::filesystem_error("cannot write", path, std::error_code(errno, std::generic_category()));
                };
                unsigned char length[8];
                // Lowest byte first, as headerJson reads it back.
                for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(std::uint64_t{text.size()} >> (8 * i));
                put(magic, sizeof magic);
                put(length, sizeof length);
                put(text.data(), text.size());
                static const std::vector<std::byte> zeros(alignment);
                for (const auto& e : model_) {
                    // For a matrix from find this reads the old file's mapping, which therefore
                    // has to stay in place until the new file is written.
                    put(e.data, e.values * 2);
                    // At most 4095 zeros, so the one block is enough; an exact multiple gets none.
                    put(zeros.data(), roundedUp(e.values * 2, alignment) - e.values * 2);
                }
            });
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    const Place place = placeIn(pathFor(weights_), cachePath_, bytes);
    std::error_code ignored;
    if (place.kind == Place::Kind::besideWeights && written(place.file)) {
        // The weights' folder is looked at first, so a cached copy would no longer be read.
        // Removing its name does not disturb a mapping of it that is still in use.
        if (!cachePath_.empty()) fs::remove(cachePath_, ignored);
        return true;
    }
    // Refused beside the weights, or failed there all the same (the disk filled meanwhile): the cache.
    const bool cacheTakes = place.kind == Place::Kind::cache ||
                            (place.kind == Place::Kind::besideWeights && cacheRefusalOf(cachePath_, bytes).empty());
    if (cacheTakes && written(cachePath_)) {
        // Runs only once the new file is written, and spares it by name.
        removeStaleCacheFiles(cachePath_);
        return true;
    }
    return true;
}

}  // namespace whisper
