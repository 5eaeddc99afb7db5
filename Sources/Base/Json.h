#pragma once
// The one way of reading and writing records as JSON, for the engine and every layer below the application.
//
// Reads are strict: a missing required key or a value of the wrong type fails the whole read, an
// integer must be an integral number in range (5.5 is not an Int), a Bool must be true or false (0 is
// not), and a 32-bit float must fit. Optional keys read as absent when missing or null.
// Writes keep keys in declared order, print a 32-bit float by its shortest decimal text (0.2f is 0.2,
// not 0.20000000298023224), and refuse NaN and infinities instead of silently writing null.

#include <nlohmann/json.hpp>

#include "Base/JsonFwd.h"

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Reading a record from JSON failed. `codingPath` names the value, such as "segments[2].words[0].start".
class JsonDecodingError : public std::runtime_error {
public:
    enum class Kind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };

    JsonDecodingError(Kind kind, std::string codingPath, std::string description);

    Kind kind() const { return kind_; }
    const std::string& codingPath() const { return codingPath_; }
    // The reason alone, without the path.
    const std::string& description() const { return description_; }

private:
    Kind kind_;
    std::string codingPath_;
    std::string description_;
};

// Writing a record as JSON failed: a number JSON cannot hold (NaN or an infinity).
class JsonEncodingError : public std::runtime_error {
public:
    JsonEncodingError(std::string codingPath, std::string description);
    const std::string& codingPath() const { return codingPath_; }

private:
    std::string codingPath_;
};

namespace JsonCoding {

// The path of a member or an element below `path`.
std::string member(const std::string& path, std::string_view key);
std::string element(const std::string& path, std::size_t index);

// Parses JSON text; text that is not JSON fails with a `dataCorrupted` error.
Json parse(std::string_view text);
// Compact text, or pretty-printed with members one a line, indented by two.
std::string dump(const Json& value, bool pretty = false);

// The value as an object, or a type mismatch at `path`.
const Json& requireObject(const Json& value, const std::string& path);

// Readers of single values. A record type T is read through `static T fromJson(const Json&, const
// std::string& path)`.
template <class T> struct Reader {
    static T read(const Json& value, const std::string& path) { return T::fromJson(value, path); }
};

template <class T> T read(const Json& value, const std::string& path) { return Reader<T>::read(value, path); }

// The member `key` of `object`, which must be there and not null.
template <class T> T required(const Json& object, std::string_view key, const std::string& path) {
    const std::string at = member(path, key);
    auto it = object.find(key);
    if (it == object.end()) {
        throw JsonDecodingError(JsonDecodingError::Kind::keyNotFound, at,
                                "No value for the key \"" + std::string(key) + "\"");
    }
    if (it->is_null()) {
        throw JsonDecodingError(JsonDecodingError::Kind::valueNotFound, at,
                                "Expected a value for \"" + std::string(key) + "\", found null");
    }
    return read<T>(*it, at);
}

// The member `key` of `object`; absent when the key is missing or null.
template <class T> std::optional<T> optional(const Json& object, std::string_view key, const std::string& path) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return read<T>(*it, member(path, key));
}

[[noreturn]] void throwTypeMismatch(const Json& value, const std::string& path, std::string_view expected);

template <> struct Reader<bool> {
    static bool read(const Json& value, const std::string& path);
};
template <> struct Reader<std::string> {
    static std::string read(const Json& value, const std::string& path);
};
template <> struct Reader<std::int64_t> {
    static std::int64_t read(const Json& value, const std::string& path);
};
template <> struct Reader<int> {
    static int read(const Json& value, const std::string& path);
};
template <> struct Reader<float> {
    static float read(const Json& value, const std::string& path);
};
template <> struct Reader<double> {
    static double read(const Json& value, const std::string& path);
};

template <class T> struct Reader<std::vector<T>> {
    static std::vector<T> read(const Json& value, const std::string& path) {
        if (!value.is_array()) throwTypeMismatch(value, path, "an array");
        std::vector<T> out;
        out.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) out.push_back(Reader<T>::read(value[i], element(path, i)));
        return out;
    }
};

// A member name read as a decimal integer key.
std::int64_t integerKey(const std::string& text, const std::string& path);

// A map whose keys are written as member names: text keys as they are, integer keys in decimal.
template <class K, class V> struct Reader<std::map<K, V>> {
    static std::map<K, V> read(const Json& value, const std::string& path) {
        if (!value.is_object()) throwTypeMismatch(value, path, "an object");
        std::map<K, V> out;
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string at = member(path, it.key());
            out.emplace(keyFrom(it.key(), at), Reader<V>::read(it.value(), at));
        }
        return out;
    }

private:
    static K keyFrom(const std::string& text, const std::string& path) {
        if constexpr (std::is_same_v<K, std::string>) {
            return text;
        } else {
            static_assert(std::is_same_v<K, std::int64_t>, "map keys are text or 64-bit integers");
            return integerKey(text, path);
        }
    }
};
// Writers. `number` refuses values that are not finite; `path` only names the value in the error.
Json number(float value, const std::string& path);
Json number(double value, const std::string& path);

// Writers of single values. A record type T is written through `Json toJson(const std::string& path) const`.
template <class T> struct Writer {
    static Json write(const T& value, const std::string& path) { return value.toJson(path); }
};

template <class T> Json write(const T& value, const std::string& path) { return Writer<T>::write(value, path); }

template <> struct Writer<bool> {
    static Json write(bool value, const std::string&) { return value; }
};
template <> struct Writer<std::string> {
    static Json write(const std::string& value, const std::string&) { return value; }
};
template <> struct Writer<std::int64_t> {
    static Json write(std::int64_t value, const std::string&) { return value; }
};
template <> struct Writer<int> {
    static Json write(int value, const std::string&) { return value; }
};
template <> struct Writer<float> {
    static Json write(float value, const std::string& path) { return number(value, path); }
};
template <> struct Writer<double> {
    static Json write(double value, const std::string& path) { return number(value, path); }
};
template <class T> struct Writer<std::vector<T>> {
    static Json write(const std::vector<T>& values, const std::string& path) {
        Json out = Json::array();
        for (std::size_t i = 0; i < values.size(); ++i) out.push_back(Writer<T>::write(values[i], element(path, i)));
        return out;
    }
};
template <class K, class V> struct Writer<std::map<K, V>> {
    static Json write(const std::map<K, V>& values, const std::string& path) {
        Json out = Json::object();
        for (const auto& [key, value] : values) {
            std::string name;
            if constexpr (std::is_same_v<K, std::string>) name = key;
            else name = std::to_string(key);
            out[name] = Writer<V>::write(value, member(path, name));
        }
        return out;
    }
};

// Adds `key` to `object`; an absent optional adds nothing.
template <class T> void put(Json& object, std::string_view key, const T& value, const std::string& path) {
    object[std::string(key)] = write(value, member(path, key));
}
template <class T> void put(Json& object, std::string_view key, const std::optional<T>& value,
                            const std::string& path) {
    if (value) put(object, key, *value, path);
}

}  // namespace JsonCoding
