/*
 * Feeds hand-made NumPy files to the reader and checks which ones it refuses and with what kind of
 * error. writeRaw() joins a header and raw element bytes into a file, and bytesOf() supplies those
 * bytes, so a test can make header and data disagree. The second half checks the conversion of
 * elements to int32 at the exact edges of its range.
 */
#include "Tooling/Npy.h"

#include "Support/TempFolder.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

namespace fs = std::filesystem;

namespace {

// A version 1.0 file with the given header dict and raw element bytes.
fs::path writeRaw(const TempFolder& folder, const std::string& name, std::string header, const std::string& body) {
    // The newline ends the header and counts towards its length, so it is added before the length
    // is taken.
    header += '\n';
    // The explicit length 8 keeps the final zero byte, at which a plain C string would end.
    std::string file = std::string("\x93NUMPY\x01\x00", 8);
    // The header length is two bytes, low byte first: 300 would be 0x2C, 0x01. Headers must
    // therefore stay below 65536 bytes.
    file += static_cast<char>(header.size() & 0xFF);
    file += static_cast<char>(header.size() >> 8);
    const fs::path path = folder.path() / name;
    std::ofstream(path, std::ios::binary) << file << header << body;
    return path;
}

// Copies the values in the machine's own byte order, which matches the '<' in the headers on a
// little-endian host.
template <class T> std::string bytesOf(std::initializer_list<T> values) {
    std::string out;
    for (T v : values) out.append(reinterpret_cast<const char*>(&v), sizeof v);
    return out;
}

}  // namespace

// Every way a header or a size can be wrong gives the reader's one documented error.
TEST(Npy, BrokenHeadersAndSizesAreTheReadersError) {
    struct Case {
        const char* what;
        const char* shape;
        std::string body;
    };
    // Both wrapping cases multiply out to 2^64 bytes or elements, which is 0 in 64 bits and would
    // agree with the empty body. The last case declares 12 bytes and has 8.
    const Case cases[] = {
        {"dimension that is not a number", "(abc,)", ""},
        {"dimension beyond 64 bits", "(99999999999999999999,)", ""},
        {"negative dimension", "(-3,)", ""},
        {"size that wraps to nothing", "(4611686018427387904,)", ""},  // 2^62 four-byte elements
        {"sizes whose product wraps", "(4294967296, 4294967296)", ""},
        {"one element short", "(3,)", bytesOf<float>({1, 2})},
    };
    TempFolder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = writeRaw(folder, "bad.npy",
                                   std::string("{'descr': '<f4', 'fortran_order': False, 'shape': ") + c.shape + ", }",
                                   c.body);
        // The standard number parsers throw invalid_argument and out_of_range, which are logic
        // errors and not runtime errors. They are caught by name to show that a parse failure got
        // out untranslated.
        try {
            readNpy(path);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            ADD_FAILURE() << "escaped as invalid_argument: " << error.what();
        } catch (const std::out_of_range& error) {
            ADD_FAILURE() << "escaped as out_of_range: " << error.what();
        } catch (const std::runtime_error&) {
        }
    }
}

// Floats truncate toward zero into int32 when they fit; one that does not (or is not a number) is
// refused, as is a 64-bit integer beyond int32, instead of turning into whatever the cast gives.
TEST(Npy, ElementsConvertToInt32OnlyWhenTheyFit) {
    TempFolder folder;
    const auto read = [&](const char* dtype, const std::string& body, std::size_t count) {
        return readNpy(writeRaw(folder, "x.npy",
                                std::string("{'descr': '") + dtype + "', 'fortran_order': False, 'shape': (" +
                                    std::to_string(count) + ",), }",
                                body));
    };
    // 2147483520 is the largest float below 2^31, and -2^31 is itself a float, so both ends of the
    // range are reached.
    EXPECT_EQ(read("<f4", bytesOf<float>({2147483520.0f, -2147483648.0f, -1.9f, 0.5f}), 4).toInt32(),
              (std::vector<std::int32_t>{2147483520, INT_MIN, -1, 0}));
    // The limit applies after truncation: 2147483647.9 becomes INT_MAX and is accepted.
    EXPECT_EQ(read("<f8", bytesOf<double>({2147483647.9, -2147483648.9}), 2).toInt32(),
              (std::vector<std::int32_t>{INT_MAX, INT_MIN}));
    EXPECT_EQ(read("<i8", bytesOf<std::int64_t>({INT_MAX, INT_MIN}), 2).toInt32(),
              (std::vector<std::int32_t>{INT_MAX, INT_MIN}));
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // The first two are the nearest floats outside the range on either side.
    for (float bad : {2147483648.0f, -2147483904.0f, 3e9f, nan, inf, -inf}) {
        SCOPED_TRACE(bad);
        // The bad value comes second, so checking the first element alone would not be enough.
        EXPECT_THROW(read("<f4", bytesOf<float>({1, bad}), 2).toInt32(), std::runtime_error);
    }
    EXPECT_THROW(read("<f8", bytesOf<double>({2147483648.0}), 1).toInt32(), std::runtime_error);
    EXPECT_THROW(read("<i8", bytesOf<std::int64_t>({std::int64_t{1} << 40}), 1).toInt32(), std::runtime_error);
}
