#pragma once
// The JSON value's name, for headers that only name it in declarations (a record's toJson and fromJson);
// what reads and writes it is in Base/Json.h, which the record's source file includes.

#include <nlohmann/json_fwd.hpp>

using Json = nlohmann::ordered_json;

namespace JsonCoding {
template <class T> struct Reader;
template <class T> struct Writer;
}  // namespace JsonCoding
