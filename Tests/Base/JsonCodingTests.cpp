/*
 * Checks strict JSON reading and writing through a sample record. A valid text is parsed, one
 * member is swapped or removed, and the record is read again, so a failure can be pinned to that
 * member by its kind, path and message. Further tests cover text that is malformed, not an object
 * or nested too deeply, and the writing of floats, where non-finite numbers must be refused.
 */
#include "Base/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Its members cover the kinds of read under test: both integer widths, a float, a flag, a string,
// an optional, and a list of maps with integer keys.
struct Probe {
    std::int64_t count = 0;
    int small = 0;
    float ratio = 0;
    bool flag = false;
    std::string name;
    std::optional<float> threshold;
    std::vector<std::map<std::int64_t, float>> logProbs;

    // `path` is where the record sits in the whole document; empty means the root, so a fault in
    // `count` is reported as "count". Reads run in order and the first one that throws ends the
    // decoding.
    static Probe fromJson(const Json& value, const std::string& path) {
        using JsonCoding::optional;
        using JsonCoding::required;
        // This must come before the member reads, which look keys up in an object.
        const Json& j = JsonCoding::requireObject(value, path);
        Probe p;
        p.count = required<std::int64_t>(j, "count", path);
        p.small = required<int>(j, "small", path);
        p.ratio = required<float>(j, "ratio", path);
        p.flag = required<bool>(j, "flag", path);
        p.name = required<std::string>(j, "name", path);
        // Absent and null both give no value, but a value of the wrong type still throws, as
        // "high" does below.
        p.threshold = optional<float>(j, "threshold", path);
        // JSON member names are strings, so the keys are converted: "50258" becomes 50258, while
        // "x1" fails with its own name in the path.
        p.logProbs = required<std::vector<std::map<std::int64_t, float>>>(j, "logProbs", path);
        return p;
    }
};

// `threshold` is left out, so the unmodified text also tests an absent optional.
const char* kGood = R"({"count":3,"small":-2,"ratio":2.5,"flag":true,"name":"x","logProbs":[{"50258":-0.5}]})";

// Returns the good record with one member changed. A discarded value means remove the key; any
// other, null included, replaces the member or adds it.
Json goodWith(const char* key, Json value) {
    Json j = JsonCoding::parse(kGood);
    if (value.is_discarded()) j.erase(key);
    else j[key] = value;
    return j;
}

TEST(JsonCoding, StrictReadsAcceptWhatFitsAndReadAbsentOptionalsAsAbsent) {
    Probe p = Probe::fromJson(JsonCoding::parse(kGood), "");
    EXPECT_EQ(p.count, 3);
    EXPECT_EQ(p.small, -2);
    EXPECT_EQ(p.ratio, 2.5f);
    EXPECT_TRUE(p.flag);
    EXPECT_FALSE(p.threshold);
    ASSERT_EQ(p.logProbs.size(), 1u);
    EXPECT_EQ(p.logProbs[0].at(50258), -0.5f);
    // An integral float is a whole number; an integer is a float; null reads as absent.
    EXPECT_EQ(Probe::fromJson(goodWith("count", 5.0), "").count, 5);
    EXPECT_EQ(Probe::fromJson(goodWith("ratio", 2), "").ratio, 2.0f);
    EXPECT_FALSE(Probe::fromJson(goodWith("threshold", nullptr), "").threshold);
}

// Each case spoils a single member of the good record, so the error can only come from that
// member.
TEST(JsonCoding, WrongValuesFailWithTheKindAndPathNamed) {
    struct Case {
        const char* key;
        Json value;
        JsonDecodingError::Kind kind;
        const char* path;
        const char* says;
    };
    const Json missing = Json(Json::value_t::discarded);
    // The numeric cases lie just outside or far beyond their type: 9.3e18 exceeds the signed
    // 64-bit maximum of about 9.22e18, 3000000000 exceeds 2147483647, and 1e300 exceeds the
    // largest float, about 3.4e38.
    const Case cases[] = {
        {"count", missing, JsonDecodingError::Kind::keyNotFound, "count", "No value for the key \"count\""},
        {"count", nullptr, JsonDecodingError::Kind::valueNotFound, "count", "found null"},
        {"count", 5.5, JsonDecodingError::Kind::typeMismatch, "count", "found 5.5"},
        {"count", "3", JsonDecodingError::Kind::typeMismatch, "count", "found a string"},
        {"count", 9.3e18, JsonDecodingError::Kind::typeMismatch, "count", "fits 64 bits"},
        {"count", std::numeric_limits<std::uint64_t>::max(), JsonDecodingError::Kind::typeMismatch, "count", "64 bits"},
        {"small", 3000000000LL, JsonDecodingError::Kind::typeMismatch, "small", "fits 32 bits"},
        {"ratio", 1e300, JsonDecodingError::Kind::typeMismatch, "ratio", "32-bit float"},
        {"flag", 0, JsonDecodingError::Kind::typeMismatch, "flag", "Expected true or false, found 0"},
        {"name", 1, JsonDecodingError::Kind::typeMismatch, "name", "Expected a string"},
        {"threshold", "high", JsonDecodingError::Kind::typeMismatch, "threshold", "Expected a number"},
        {"logProbs", Json::parse(R"([{"50258":-0.5},{"x1":-1}])"), JsonDecodingError::Kind::typeMismatch,
         "logProbs[1].x1", "member name"},
        {"logProbs", Json::parse(R"([{"50258":"a"}])"), JsonDecodingError::Kind::typeMismatch, "logProbs[0].50258",
         "Expected a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        try {
            Probe::fromJson(goodWith(c.key, c.value), "");
            // Without this a read that wrongly succeeds would skip the checks in the handler and
            // pass.
            ADD_FAILURE() << "read succeeded";
        } catch (const JsonDecodingError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.codingPath(), c.path);
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST(JsonCoding, TextThatIsNotJsonOrNotAnObjectIsRefused) {
    try {
        JsonCoding::parse("{\"count\": 3,");
        ADD_FAILURE();
    } catch (const JsonDecodingError& e) {
        EXPECT_EQ(e.kind(), JsonDecodingError::Kind::dataCorrupted);
        EXPECT_NE(std::string(e.what()).find("not valid JSON"), std::string::npos);
    }
    // The expectation wraps both parsing and reading, so a refusal by either satisfies it.
    EXPECT_THROW(Probe::fromJson(JsonCoding::parse("[1]"), ""), JsonDecodingError);
    // Deeper than any record nests: refused before a copy could recurse that deep.
    try {
        // The brackets balance and the text is otherwise valid, so depth is the only ground for
        // refusal.
        JsonCoding::parse("{\"count\": 3, \"x\": " + std::string(50'000, '[') + std::string(50'000, ']') + "}");
        ADD_FAILURE();
    } catch (const JsonDecodingError& e) {
        EXPECT_EQ(e.kind(), JsonDecodingError::Kind::dataCorrupted);
        EXPECT_NE(std::string(e.what()).find("nests too deeply"), std::string::npos) << e.what();
    }
}

// 0.2f widened to double is about 0.200000003, so writing the widened value as it stands would
// give a long tail of digits instead of 0.2.
TEST(JsonCoding, FloatsWriteTheirShortestTextAndNonFiniteNumbersAreRefused) {
    Json j = Json::object();
    JsonCoding::put(j, "a", 0.2f, "");
    JsonCoding::put(j, "b", -1.5f, "");
    JsonCoding::put(j, "c", 2.4f, "");
    JsonCoding::put(j, "d", 1e-7f, "");
    // An empty optional writes no member at all, not a null: "e" is missing from the text below.
    JsonCoding::put(j, "e", std::optional<float>(), "");
    EXPECT_EQ(JsonCoding::dump(j), R"({"a":0.2,"b":-1.5,"c":2.4,"d":1e-07})");
    EXPECT_EQ(JsonCoding::read<float>(j["c"], ""), 2.4f);

    // Infinity stays infinite and NaN stays NaN when cast to float, so both overloads meet the
    // same bad values.
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        EXPECT_THROW(JsonCoding::number(bad, "x"), JsonEncodingError);
        EXPECT_THROW(JsonCoding::number(static_cast<float>(bad), "x"), JsonEncodingError);
    }
    try {
        Json k = Json::object();
        // The key is joined to the parent path with a dot, giving "segments[0].ratio".
        JsonCoding::put(k, "ratio", std::numeric_limits<float>::infinity(), "segments[0]");
        ADD_FAILURE();
    } catch (const JsonEncodingError& e) {
        EXPECT_EQ(e.codingPath(), "segments[0].ratio");
        EXPECT_NE(std::string(e.what()).find("inf"), std::string::npos);
    }
}

}  // namespace
