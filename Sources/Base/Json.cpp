/*
 * Implements the strict reading and writing of JSON values. Text passes a nesting check and the
 * parser, then Reader specializations check each value's kind and range before converting it;
 * failures become JsonDecodingError carrying the path built up by member and element. On the way
 * out, both number overloads refuse non-finite values and pass through plainNumber, which decides
 * between an integer and a floating-point JSON value.
 */
#include "Base/Json.h"

#include "Base/JsonNesting.h"

#include <charconv>
#include <cfloat>
#include <cmath>
#include <limits>

namespace {

std::string pathText(const std::string& path) { return path.empty() ? "the top level" : "\"" + path + "\""; }

std::string decodingMessage(const std::string& path, const std::string& description) {
    return description + " (at " + pathText(path) + ")";
}

// Numbers and booleans are shown by value, so a message can say "found 5.5"; strings, arrays and
// objects are named by kind only, which keeps their contents out of errors.
std::string kindOf(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return value.dump();
    default: return "a value of another kind";
    }
}

// The number as a 64-bit integer when it is integral and in range.
std::optional<std::int64_t> integralValue(const Json& value) {
    // The library's is_number_integer is also true for unsigned values, so those are excluded here
    // and range-checked below.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        // Anything above 9223372036854775807 would turn negative in the cast.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_float()) {
        // A whole number written with a fraction or exponent is accepted: 5.0 and 5e0 both give 5,
        // while 5.5 gives none. The lower bound, -2^63, is itself allowed.
        double d = value.get<double>();
        // 2^63 itself is out of range; every double below it converts exactly.
        if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

}  // namespace

// The base class is built first and only reads the two strings, so moving them into the members
// afterwards is sound.
JsonDecodingError::JsonDecodingError(Kind kind, std::string codingPath, std::string description)
    : std::runtime_error(decodingMessage(codingPath, description)), kind_(kind), codingPath_(std::move(codingPath)),
      description_(std::move(description)) {}

JsonEncodingError::JsonEncodingError(std::string codingPath, std::string description)
    : std::runtime_error(description + " (at " + pathText(codingPath) + ")"), codingPath_(std::move(codingPath)) {}

namespace JsonCoding {

// At the top level the key stands alone, without a leading dot: "segments", then "segments[2]"
// from element, then "segments[2].start".
std::string member(const std::string& path, std::string_view key) {
    if (path.empty()) return std::string(key);
    std::string out = path;
    out += '.';
    out += key;
    return out;
}

std::string element(const std::string& path, std::size_t index) {
    return path + "[" + std::to_string(index) + "]";
}

Json parse(std::string_view text) {
    // Nesting is checked on the raw text, before a value exists whose copying or printing would
    // recurse once per level.
    if (!jsonNestingWithin(text))
        throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted, "", "The data nests too deeply.");
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {
        // The library's own exception is translated, so callers need to catch only
        // JsonDecodingError for bad text.
        throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted, "",
                                std::string("The data is not valid JSON: ") + e.what());
    }
}

std::string dump(const Json& value, bool pretty) {
    // Strings read from JSON are valid UTF-8; others may not be, and are written with U+FFFD.
    return value.dump(pretty ? 2 : -1, ' ', false, Json::error_handler_t::replace);
}

// Returns the same reference it was given, so the result lives only as long as `value`.
const Json& requireObject(const Json& value, const std::string& path) {
    if (!value.is_object()) throwTypeMismatch(value, path, "an object");
    return value;
}

void throwTypeMismatch(const Json& value, const std::string& path, std::string_view expected) {
    throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, path,
                            "Expected " + std::string(expected) + ", found " + kindOf(value));
}

bool Reader<bool>::read(const Json& value, const std::string& path) {
    if (!value.is_boolean()) throwTypeMismatch(value, path, "true or false");
    return value.get<bool>();
}

std::string Reader<std::string>::read(const Json& value, const std::string& path) {
    if (!value.is_string()) throwTypeMismatch(value, path, "a string");
    return value.get<std::string>();
}

std::int64_t Reader<std::int64_t>::read(const Json& value, const std::string& path) {
    auto v = integralValue(value);
    // throwTypeMismatch never returns, so the dereference below is reached only with a value
    // present.
    if (!v) throwTypeMismatch(value, path, "a whole number that fits 64 bits");
    return *v;
}

int Reader<int>::read(const Json& value, const std::string& path) {
    auto v = integralValue(value);
    // The range is tested on the 64-bit value before narrowing, so 2147483648 is refused rather
    // than wrapped.
    if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
        throwTypeMismatch(value, path, "a whole number that fits 32 bits");
    }
    return static_cast<int>(*v);
}

float Reader<float>::read(const Json& value, const std::string& path) {
    if (!value.is_number()) throwTypeMismatch(value, path, "a number");
    double d = value.get<double>();
    // Tested before the cast, since converting a double outside float's range is undefined; 1e39
    // is refused. Ordinary loss of precision is accepted.
    if (std::fabs(d) > static_cast<double>(FLT_MAX)) throwTypeMismatch(value, path, "a number that fits a 32-bit float");
    return static_cast<float>(d);
}

double Reader<double>::read(const Json& value, const std::string& path) {
    if (!value.is_number()) throwTypeMismatch(value, path, "a number");
    return value.get<double>();
}

// The whole name must be consumed: "-12" gives -12, but "12a", " 12", "+12", an empty name and a
// number beyond 64 bits are all refused.
std::int64_t integerKey(const std::string& text, const std::string& path) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, path,
                                "Expected a whole number as the member name, found \"" + text + "\"");
    }
    return v;
}

[[noreturn]] void throwNotFinite(double value, const std::string& path) {
    // A NaN compares false with everything, so it has to be tested before the sign.
    const char* text = std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf";
    throw JsonEncodingError(path, std::string("Cannot write the number ") + text + " as JSON");
}

// Whole numbers are written without a fraction ("1", not "1.0"), as other JSON writers do.
Json plainNumber(double value) {
    // Below 2^53 every whole double is exact and fits the integer type, so 3.0 is stored as 3.
    // Larger values stay doubles, and so does negative zero, whose sign an integer would lose.
    if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0 && !(value == 0 && std::signbit(value))) {
        return static_cast<std::int64_t>(value);
    }
    return value;
}

// Widening 0.2f directly would give 0.20000000298023224; going through the text "0.2" gives the
// double 0.2 instead. A whole float such as 2.0f comes back as 2 and is then written as an
// integer.
Json number(float value, const std::string& path) {
    if (!std::isfinite(value)) throwNotFinite(value, path);
    // The shortest text that reads back as this float, held as the double that text denotes
    // (from_chars, unlike strtod, ignores the locale).
    char text[32];
    auto written = std::to_chars(text, text + sizeof text, value);
    double shortest = 0;
    std::from_chars(text, written.ptr, shortest);
    return plainNumber(shortest);
}

Json number(double value, const std::string& path) {
    // plainNumber relies on this check: an infinity or NaN would pass through it as a double, and
    // the library would print it as null.
    if (!std::isfinite(value)) throwNotFinite(value, path);
    return plainNumber(value);
}

}  // namespace JsonCoding
