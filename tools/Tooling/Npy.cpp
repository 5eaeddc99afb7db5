/*
 * Reads and writes .npy arrays and converts their elements to float or int32. An NpyArray keeps
 * its elements as raw bytes beside a dtype string and a shape, and the conversions interpret those
 * bytes only when asked. Reading loads the whole file, takes three entries from the text header,
 * and accepts the array only if type and shape account for the file's exact length. Writing makes
 * the same size check before it builds a header. Bytes are copied without swapping, so the code
 * relies on a little-endian host.
 */
#include "Tooling/Npy.h"

#include "Platform/CoreML/Float16.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

// Whatever is not named here throws, which lets the last branch of toFloats take its element for
// an <i8. A new type needs a line here and in the conversions.
std::size_t itemSize(const std::string& dtype) {
    if (dtype == "<f4" || dtype == "<i4") return 4;
    if (dtype == "<f8" || dtype == "<i8") return 8;
    if (dtype == "<f2") return 2;
    throw std::runtime_error("unsupported .npy element type " + dtype);
}

// The value of 'key': ... in the header's Python dict literal.
std::string field(const std::string& header, const std::string& key) {
    const auto at = header.find("'" + key + "'");
    if (at == std::string::npos) throw std::runtime_error(".npy header has no " + key);
    auto begin = header.find(':', at);
    if (begin == std::string::npos) throw std::runtime_error(".npy header is malformed");
    ++begin;
    while (begin < header.size() && header[begin] == ' ') ++begin;
    if (begin >= header.size()) throw std::runtime_error(".npy header is malformed");
    // The first character of the value tells where it ends. For 'shape': (3, 4), the result is 3,
    // 4 without the parentheses; '<f4' loses its quotes; False is neither and runs to the next
    // comma.
    const char open = header[begin];
    const char close = open == '(' ? ')' : open == '\'' ? '\'' : ',';
    const auto end = header.find(close, begin + 1);
    if (end == std::string::npos) throw std::runtime_error(".npy header is malformed");
    if (open == '(' || open == '\'') return header.substr(begin + 1, end - begin - 1);
    return header.substr(begin, end - begin);
}

}  // namespace

// An empty shape is a scalar and counts 1; a zero dimension makes the count 0.
std::size_t NpyArray::count() const {
    std::size_t n = 1;
    for (auto d : shape) n *= static_cast<std::size_t>(d);
    return n;
}

// Expects bytes to hold count() elements of dtype, as readNpy and npyFromFloats leave it. The size
// is not tested here, so an array filled by hand must keep to this too.
std::vector<float> NpyArray::toFloats() const {
    const std::size_t n = count();
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* p = bytes.data() + i * itemSize(dtype);
        if (dtype == "<f4") {
            std::memcpy(&out[i], p, 4);
        } else if (dtype == "<f8") {
            double d;
            std::memcpy(&d, p, 8);
            out[i] = static_cast<float>(d);
        } else if (dtype == "<f2") {
            std::uint16_t h;
            std::memcpy(&h, p, 2);
            out[i] = halfBitsToFloat(h);
        } else if (dtype == "<i4") {
            std::int32_t v;
            std::memcpy(&v, p, 4);
            out[i] = static_cast<float>(v);
        } else {
            std::int64_t v;
            std::memcpy(&v, p, 8);
            out[i] = static_cast<float>(v);
        }
    }
    return out;
}

namespace {

// An element as an int32, or the reader's error for one that does not fit (a cast would be undefined
// for floats and wrap for 64-bit integers).
std::int32_t toInt32Checked(double value) {
    // Floats are truncated toward zero, so everything above -2^31 - 1 and below 2^31 fits.
    if (!(value > -2147483649.0 && value < 2147483648.0))
        throw std::runtime_error(".npy element " + std::to_string(value) + " does not fit an int32");
    // NaN fails both comparisons, so the negated test throws for it; -2147483648.9 passes and is
    // cut to -2147483648.
    return static_cast<std::int32_t>(value);
}

}  // namespace

// Integer types do not pass through a floating type, which keeps their values exact; <f8 is tested
// as a double, and <f2 and <f4 go by way of toFloats.
std::vector<std::int32_t> NpyArray::toInt32() const {
    if (dtype == "<i4" || dtype == "<i8") {
        std::vector<std::int32_t> out(count());
        for (std::size_t i = 0; i < out.size(); ++i) {
            std::int64_t v = 0;
            if (dtype == "<i4") {
                std::int32_t w;
                std::memcpy(&w, bytes.data() + 4 * i, 4);
                v = w;
            } else {
                std::memcpy(&v, bytes.data() + 8 * i, 8);
                if (v < INT32_MIN || v > INT32_MAX)
                    throw std::runtime_error(".npy element " + std::to_string(v) + " does not fit an int32");
            }
            out[i] = static_cast<std::int32_t>(v);
        }
        return out;
    }
    std::vector<std::int32_t> out(count());
    if (dtype == "<f8") {  // not through float, which would round 2147483647.5 up out of range
        for (std::size_t i = 0; i < out.size(); ++i) {
            double v;
            std::memcpy(&v, bytes.data() + 8 * i, 8);
            out[i] = toInt32Checked(v);
        }
        return out;
    }
    const auto floats = toFloats();
    for (std::size_t i = 0; i < floats.size(); ++i) out[i] = toInt32Checked(floats[i]);
    return out;
}

NpyArray readNpy(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() < 10 || std::memcmp(data.data(), "\x93NUMPY", 6) != 0)
        throw std::runtime_error(path.string() + " is not a .npy file");
    const int major = data[6];
    std::size_t headerLength;
    std::size_t offset;
    if (major == 1) {
        headerLength = data[8] | (data[9] << 8);
        offset = 10;
    } else if (major == 2 || major == 3) {
        if (data.size() < 12) throw std::runtime_error(path.string() + " is truncated");
        // The top byte is widened before its shift, since a value of 128 or more shifted by 24
        // would not fit an int.
        headerLength = data[8] | (data[9] << 8) | (data[10] << 16) | (static_cast<std::size_t>(data[11]) << 24);
        offset = 12;
    } else {
        throw std::runtime_error(path.string() + " has an unknown .npy version");
    }
    if (offset + headerLength > data.size()) throw std::runtime_error(path.string() + " is truncated");
    const std::string header(data.begin() + static_cast<std::ptrdiff_t>(offset),
                             data.begin() + static_cast<std::ptrdiff_t>(offset + headerLength));
    NpyArray array;
    array.dtype = field(header, "descr");
    if (array.dtype == "|i1" || array.dtype.empty()) throw std::runtime_error("unsupported .npy element type");
    if (field(header, "fortran_order").find("True") != std::string::npos)
        throw std::runtime_error(path.string() + " is in Fortran order");
    const std::string shape = field(header, "shape");
    const std::size_t item = itemSize(array.dtype);
    std::size_t pos = 0;
    std::size_t bytes = item;  // of the whole array, checked against the file as each dimension comes
    while (pos < shape.size()) {
        while (pos < shape.size() && (shape[pos] == ' ' || shape[pos] == ',')) ++pos;
        if (pos >= shape.size()) break;
        std::size_t used = 0;
        const char* digits = shape.c_str() + pos;
        // strtoll would also take blanks and a sign, so this digit test is what keeps negative
        // dimensions out.
        if (*digits < '0' || *digits > '9') throw std::runtime_error(path.string() + " has an unreadable shape");
        char* end = nullptr;
        errno = 0;
        const long long dimension = std::strtoll(digits, &end, 10);
        used = static_cast<std::size_t>(end - digits);
        if (errno == ERANGE) throw std::runtime_error(path.string() + " has the wrong size");
        array.shape.push_back(dimension);
        // Dividing the payload size instead of multiplying first keeps the product from
        // overflowing. With <f4, shape (3, 4) and 48 bytes, 4 <= 48 / 3 lets bytes become 12, then
        // 12 <= 48 / 4 lets it become 48. The zero test guards the division.
        if (dimension != 0 && bytes > (data.size() - offset - headerLength) / static_cast<std::size_t>(dimension))
            throw std::runtime_error(path.string() + " has the wrong size");
        bytes *= static_cast<std::size_t>(dimension);
        pos += used;
    }
    // The loop only bounds the size from above; this asks for an exact match. For an empty shape,
    // bytes is still one item.
    if (offset + headerLength + bytes != data.size()) throw std::runtime_error(path.string() + " has the wrong size");
    array.bytes.assign(data.begin() + static_cast<std::ptrdiff_t>(offset + headerLength), data.end());
    return array;
}

void writeNpy(const std::filesystem::path& path, const NpyArray& array) {
    if (array.bytes.size() != array.count() * itemSize(array.dtype))
        throw std::runtime_error("array bytes do not match its shape");
    std::string shape = "(";
    for (auto d : array.shape) shape += std::to_string(d) + ", ";
    // Drops the trailing separator, so {3, 4} gives (3, 4). A single dimension loses only the
    // space, since Python needs the comma to see a tuple: {5} gives (5,).
    if (array.shape.size() > 1) shape.resize(shape.size() - 2);
    else if (array.shape.size() == 1) shape.resize(shape.size() - 1);
    shape += ")";
    std::string header = "{'descr': '" + array.dtype + "', 'fortran_order': False, 'shape': " + shape + ", }";
    const std::size_t total = 10 + header.size() + 1;
    // Spaces bring preamble, header and newline to a multiple of 64. For <f4 and (3, 4) the header
    // has 59 characters, total is 70, and 58 spaces make it 128. The outer remainder gives no
    // padding when total already fits.
    header.append((64 - total % 64) % 64, ' ');
    header += '\n';
    std::ofstream out(path, std::ios::binary);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    // Version 1.0 stores the header length in two bytes, low byte first. The length includes
    // padding and newline, so it is taken after both are added.
    const std::uint8_t preamble[10] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0,
                                       static_cast<std::uint8_t>(header.size() & 0xFF),
                                       static_cast<std::uint8_t>(header.size() >> 8)};
    out.write(reinterpret_cast<const char*>(preamble), 10);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.write(reinterpret_cast<const char*>(array.bytes.data()), static_cast<std::streamsize>(array.bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

NpyArray npyFromFloats(std::vector<std::int64_t> shape, const std::vector<float>& values) {
    NpyArray array{"<f4", std::move(shape), std::vector<std::uint8_t>(values.size() * 4)};
    // The shape argument has been moved from by now, so the count comes from the array.
    if (array.count() != values.size()) throw std::runtime_error("values do not match the shape");
    std::memcpy(array.bytes.data(), values.data(), array.bytes.size());
    return array;
}
