/*
 * Checks the table that maps a device identifier to a recommended model and to the models it
 * supports or does not support. Rows are tested from three sources: the built-in table, JSON
 * tables and tables built in code, which may be merged with the built-in rows. A lookup picks the
 * row with the longest matching identifier prefix and works out the disabled models as the known
 * ones that the row does not support. The device provider is state shared by the whole process, so
 * the test that replaces it also puts it back. Smaller tests cover the model variants and the
 * default compute units.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "LogCapture.h"
#include "Base/Json.h"
#include "PellarCore/Collections/Collections.h"
#include "PellarCore/System/ProcessInfo.h"
#include "Tarvik/Core/Constants.h"
#include "Tarvik/Core/ModelSupportConfig.h"
#include "Tarvik/Core/ModelVariant.h"

namespace {

const ModelSupportConfig& builtIn() { return Constants::fallbackModelSupportConfig(); }

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

TEST(ModelVariant, DescriptionsAndLanguages) {
    std::vector<std::string> texts;
    for (auto v : allModelVariants) texts.push_back(description(v));
    // The comparison fixes the order of allModelVariants as well as the texts.
    EXPECT_EQ(texts, (std::vector<std::string>{"tiny", "tiny.en", "base", "base.en", "small", "small.en", "medium",
                                               "medium.en", "large", "large-v2", "large-v3"}));
    // A variant is multilingual exactly when its text lacks ".en": "base" is, "base.en" is not.
    for (auto v : allModelVariants)
        EXPECT_EQ(isMultilingual(v), description(v).find(".en") == std::string::npos) << description(v);
}

TEST(ModelComputeOptions, AbsentEncoderChoiceTakesTheNeuralEngine) {
    const ModelComputeOptions defaults;
    EXPECT_EQ(defaults.melCompute, MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(defaults.audioEncoderCompute, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(defaults.textDecoderCompute, MLComputeUnits::cpuAndNeuralEngine);
    // Designated initialisers must follow the declaration order of the fields, so reordering the
    // struct breaks this line.
    const ModelComputeOptions chosen{.melCompute = MLComputeUnits::cpuOnly,
                                     .audioEncoderCompute = MLComputeUnits::all,
                                     .textDecoderCompute = MLComputeUnits::cpuAndGPU};
    EXPECT_EQ(chosen.audioEncoderCompute, MLComputeUnits::all);
    EXPECT_EQ(chosen.textDecoderCompute, MLComputeUnits::cpuAndGPU);
}

TEST(ModelSupportConfig, BuiltInTableKnowsItsModelsAndDisablesTheRest) {
    const auto& table = builtIn();
    EXPECT_EQ(table.repoName, "tarvik-coreml-fallback");
    EXPECT_EQ(table.repoVersion, "0.4");
    ASSERT_EQ(table.deviceSupports.size(), 6u);
    ASSERT_EQ(Constants::knownModels().size(), 22u);
    EXPECT_EQ(Constants::knownModels(), table.knownModels());
    EXPECT_EQ(Constants::knownModels().front(), "openai_whisper-base");
    EXPECT_EQ(Constants::knownModels()[6], "openai_whisper-large-v2_949MB");
    EXPECT_EQ(Constants::knownModels().back(), "openai_whisper-large-v3-v20240930_turbo");
    // Removing duplicates leaves the count at 22, so no model is listed twice.
    EXPECT_EQ(orderedSet(Constants::knownModels()).size(), 22u);

    // Supported and disabled models together make up the 22 known ones: row 1 supports 4 and
    // disables 18, while row 4 supports all 22 and disables none.
    const std::vector<std::size_t> supportedCounts = {4, 14, 13, 22, 6, 14};
    for (std::size_t i = 0; i < 6; ++i) {
        // The lookup of a row's own identifier gives that row, with its disabled list filled in.
        const auto models = table.modelSupport(table.deviceSupports[i].identifiers.front());
        // Comparing with the stored row shows that the lookup changes nothing in the supported
        // list, neither its order nor its contents.
        EXPECT_EQ(models.supported, table.deviceSupports[i].models.supported) << "row " << i + 1;
        EXPECT_EQ(models.supported.size(), supportedCounts[i]) << "row " << i + 1;
        EXPECT_EQ(models.disabled.size(), 22 - supportedCounts[i]) << "row " << i + 1;
        for (const auto& name : models.disabled) EXPECT_FALSE(contains(models.supported, name));
    }
    // The default row supports every known model and disables none, so an unknown device is told a
    // modest default but may still choose freely.
    EXPECT_EQ(table.defaultSupport().models,
              (ModelSupport{"openai_whisper-base", Constants::knownModels(), {}}));
    EXPECT_FALSE(table.defaultSupport().chips);
    EXPECT_TRUE(table.defaultSupport().identifiers.empty());
}

TEST(ModelSupportConfig, DeviceLookupTakesTheLongestPrefix) {
    struct Case {
        const char* device;
        const char* recommended;
        std::size_t supported;
    };
    const Case cases[] = {
        {"Mac14,2", "openai_whisper-large-v3-v20240930", 22},
        {"MacBookPro18,3", "openai_whisper-large-v3-v20240930_626MB", 13},
        {"iPhone14,5", "openai_whisper-base", 14},
        {"iPad13,10", "openai_whisper-large-v3-v20240930_626MB", 13},  // not row 5's shorter "iPad13,1"
        {"iPad13,1", "openai_whisper-base", 6},
        {"Watch7,4", "openai_whisper-tiny", 4},
        {"Mac99,1", "openai_whisper-base", 22},
        {"Linux-x86_64", "openai_whisper-base", 22},
        {"", "openai_whisper-base", 22},
    };
    // Devices that match no row, among them "Mac99,1" and the empty string, get the default row
    // with its 22 models.
    for (const auto& c : cases) {
        const auto support = builtIn().modelSupport(c.device);
        EXPECT_EQ(support.default_, c.recommended) << c.device;
        EXPECT_EQ(support.supported.size(), c.supported) << c.device;
    }
    // Among equally long prefixes the earliest row wins.
    const ModelSupportConfig twice("x", "1",
                                   {DeviceSupport{std::nullopt, {"Mac1", "Mac14"}, {"first", {"first"}, {}}},
                                    DeviceSupport{std::nullopt, {"Mac14"}, {"second", {"second"}, {}}}},
                                   false);
    // "Mac14,1" matches "Mac1" with 4 characters and "Mac14" with 5 in the first row, and "Mac14"
    // again in the second. The two matches of length 5 tie, and the earlier row is taken.
    EXPECT_EQ(twice.modelSupport("Mac14,1").default_, "first");
}

TEST(ModelSupportConfig, LookupLogsWhatItChose) {
    // The capture must exist before the lookups, as the log lines are their only effect that is
    // checked here.
    LogCapture log;
    builtIn().modelSupport("iPhone14,5");
    builtIn().modelSupport("Linux-x86_64");
    // The line names all identifiers of the chosen row, not just the prefix "iPhone14" that
    // matched.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"Matched iPhone14,5 to devices: [\"iPhone14\", \"iPad14,1\", \"iPad14,2\"]",
                                                   "No device support found for Linux-x86_64, using default"}));
}

TEST(ModelSupportConfig, ThisMachineGetsTheDefaultUnlessTheProviderSaysOtherwise) {
    EXPECT_EQ(DeviceIdentifier::current(), ProcessInfo::hwModel());
    // A result of 0 from rfind with start position 0 means the text begins with "Linux-"; the test
    // therefore expects to run on Linux.
    EXPECT_EQ(DeviceIdentifier::current().rfind("Linux-", 0), 0u);
    EXPECT_EQ(builtIn().modelSupport(DeviceIdentifier::current()), builtIn().defaultSupport().models);
    // The provider is global. It overrides the real machine name until it is cleared, so leaving
    // it set would make later tests see a Mac.
    DeviceIdentifier::setProvider([] { return std::string("Mac15,3"); });
    EXPECT_EQ(builtIn().modelSupport(DeviceIdentifier::current()).default_, "openai_whisper-large-v3-v20240930");
    // A null provider restores the machine's own name.
    DeviceIdentifier::setProvider(nullptr);
    EXPECT_EQ(DeviceIdentifier::current(), ProcessInfo::hwModel());
}

TEST(ModelSupportConfig, RemoteTableOfOurRepositoryMergesWithTheBuiltInOne) {
    // The name lets this table merge with the built-in rows, and the unknown key "extra" must be
    // ignored rather than rejected.
    const auto table = ModelSupportConfig::fromJson(JsonCoding::parse(R"({
        "name": "tarvik-coreml", "version": "1.0", "extra": true,
        "device_support": [{"chips": "M2", "identifiers": ["Mac14"],
                            "models": {"default": "new-model", "supported": ["new-model", "openai_whisper-tiny"]}}]})"));
    // The remote row shares "Mac14" with built-in row 4, so the two become one. It comes first,
    // followed by the five rows left over, which gives 6 again.
    ASSERT_EQ(table.deviceSupports.size(), 6u);
    const auto& merged = table.deviceSupports[0];
    EXPECT_EQ(merged.chips, "M2");
    // The merged row keeps the remote identifiers alone, while its model list joins both sources.
    EXPECT_EQ(merged.identifiers, std::vector<std::string>{"Mac14"});
    EXPECT_EQ(merged.models.default_, "new-model");
    // Adding only "new-model" in front is enough: the remote list continues with tiny, which is
    // also where list E starts, so the merged order is the same.
    std::vector<std::string> expected = {"new-model"};
    const auto& listE = builtIn().deviceSupports[3].models.supported;
    expected.insert(expected.end(), listE.begin(), listE.end());
    EXPECT_EQ(merged.models.supported, expected) << "the remote list, then list E without the repeated tiny";
    // Row 4, at index 3, is missing because it was merged. The others follow the merged row in
    // their old order, hence the i + 1 below.
    const std::size_t untouched[] = {0, 1, 2, 4, 5};
    for (std::size_t i = 0; i < 5; ++i) {
        const auto& row = builtIn().deviceSupports[untouched[i]];
        EXPECT_EQ(table.deviceSupports[i + 1].identifiers, row.identifiers) << "built-in row " << untouched[i] + 1;
        EXPECT_EQ(table.deviceSupports[i + 1].models.supported, row.models.supported);
    }
    // The 22 built-in models plus "new-model"; the remote tiny was known already.
    EXPECT_EQ(table.knownModels().size(), 23u);
    // The merged row supports all 23 known models, so nothing is left to disable, whereas an
    // untouched row does not list the new model and must disable it.
    EXPECT_TRUE(table.modelSupport("Mac14,7").disabled.empty());
    EXPECT_TRUE(contains(table.modelSupport(table.deviceSupports[1].identifiers.front()).disabled, "new-model"));
    EXPECT_EQ(table.modelSupport("Mac14,7").default_, "new-model");
    // The merged row no longer carries the "Mac15" identifier, so this device falls back to the
    // default.
    EXPECT_EQ(table.modelSupport("Mac15,1").default_, "openai_whisper-base") << "Mac15 left with row 4";
}

TEST(ModelSupportConfig, OtherRepositoriesUseTheirRowsAlone) {
    const auto table = ModelSupportConfig::fromJson(JsonCoding::parse(R"({
        "name": "someone-else", "version": "2",
        "device_support": [{"identifiers": ["Mac14"], "models": {"default": "a", "supported": ["a", "b"]}},
                           {"chips": null, "identifiers": ["iPhone"], "models": {"default": "a", "supported": ["a"]}}]})"));
    // No built-in rows are added for a foreign repository name, so the two rows read are all there
    // are.
    ASSERT_EQ(table.deviceSupports.size(), 2u);
    // A missing "chips" key and an explicit null both read as no value.
    EXPECT_FALSE(table.deviceSupports[0].chips);
    EXPECT_FALSE(table.deviceSupports[1].chips);
    // "a" appears in both rows but is known once, in order of first appearance.
    EXPECT_EQ(table.knownModels(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(table.modelSupport("iPhone15,2").disabled, std::vector<std::string>{"b"});
    EXPECT_EQ(table.defaultSupport().models.supported, table.knownModels());

    const ModelSupportConfig parts("", "1", {}, true);
    EXPECT_EQ(parts.deviceSupports.size(), 6u) << "an empty name is part of every name";
    // With the last argument false the built-in rows stay out whatever the name is, so an empty
    // list of rows leaves an empty table.
    const ModelSupportConfig alone("", "1", {}, false);
    EXPECT_TRUE(alone.deviceSupports.empty());
    EXPECT_TRUE(alone.knownModels().empty());
}

// A remote table names its rows and models freely: 20,000 rows of one model each know 20,000 models,
// and a disabled list for every row would hold 400 million names. The table merges in time and
// memory proportional to its rows, and a lookup lists what the chosen row does not support.
TEST(ModelSupportConfig, ALargeRemoteTableMergesInProportionToItsRows) {
    constexpr int rows = 20'000;
    std::vector<DeviceSupport> remote;
    for (int i = 0; i < rows; ++i) {
        const std::string n = std::to_string(i);
        // The comma ends the number, so "Device1," is no prefix of "Device17,3" and the device
        // matches its own row only.
        remote.push_back(DeviceSupport{std::nullopt, {"Device" + n + ","}, {"model-" + n, {"model-" + n}, {}}});
    }
    // "Watch7" ties this row to built-in row 1, and "model-0" repeats a model that an earlier
    // remote row already supplied.
    remote.push_back(DeviceSupport{std::nullopt, {"Watch8", "Watch7"}, {"model-0", {"model-0"}, {}}});
    const ModelSupportConfig table("tarvik-coreml", "9", remote, true);
    // That is 20000 generated rows, the extra one and the five built-in rows that found no
    // partner: 20006.
    ASSERT_EQ(table.deviceSupports.size(), std::size_t(rows) + 1 + 5) << "row 1 joined the last remote row";
    // The repeated "model-0" adds nothing, so 20000 generated names and 22 built-in ones make
    // 20022.
    EXPECT_EQ(table.knownModels().size(), std::size_t(rows) + 22);
    const auto chosen = table.modelSupport("Device17,3");
    EXPECT_EQ(chosen.default_, "model-17");
    // The chosen row supports one of the 20022 known models, which leaves 20021 disabled.
    EXPECT_EQ(chosen.disabled.size(), std::size_t(rows) + 21);
    EXPECT_FALSE(contains(chosen.disabled, "model-17"));
    const auto joined = table.modelSupport("Watch7,1");
    EXPECT_EQ(joined.supported.front(), "model-0");
    // One remote model and the four of built-in row 1 give 5.
    EXPECT_EQ(joined.supported.size(), 1 + builtIn().deviceSupports[0].models.supported.size());
    // Stored rows keep their disabled list empty, and only the copy returned by a lookup has it
    // filled in. Filling it in the table would bring back the quadratic size.
    for (const auto& row : table.deviceSupports) EXPECT_TRUE(row.models.disabled.empty());
}

TEST(ModelSupportConfig, JsonRoundTripRecomputesTheDerivedLists) {
    const Json written = builtIn().toJson();
    EXPECT_EQ(written.size(), 3u);
    // The disabled list follows from the other data, so it is not written and cannot disagree with
    // the supported list after reading.
    EXPECT_FALSE(written["device_support"][0]["models"].contains("disabled"));
    EXPECT_EQ(written["device_support"][0]["chips"], "A12, A13, S9, S10");
    // A row without chips leaves the key out instead of writing null.
    EXPECT_FALSE(builtIn().defaultSupport().toJson().contains("chips"));

    // Going through text and not just the Json object also covers dumping and parsing.
    const auto reread = ModelSupportConfig::fromJson(JsonCoding::parse(JsonCoding::dump(written)));
    EXPECT_EQ(reread.repoName, builtIn().repoName);
    EXPECT_EQ(reread.deviceSupports, builtIn().deviceSupports);
    EXPECT_EQ(reread.knownModels(), builtIn().knownModels());
    EXPECT_EQ(reread.defaultSupport(), builtIn().defaultSupport());
}

TEST(ModelSupportConfig, MalformedTablesFailToRead) {
    // In order: no version, a version that is a number, no identifiers, no default model, a
    // supported entry that is a number, an object in place of the row list, and an array in place
    // of the table.
    const char* bad[] = {
        R"({"name": "x", "device_support": []})",
        R"({"name": "x", "version": 4, "device_support": []})",
        R"({"name": "x", "version": "1", "device_support": [{"models": {"default": "a", "supported": []}}]})",
        R"({"name": "x", "version": "1", "device_support": [{"identifiers": ["a"], "models": {"supported": []}}]})",
        R"({"name": "x", "version": "1", "device_support": [{"identifiers": ["a"], "models": {"default": "a", "supported": [1]}}]})",
        R"({"name": "x", "version": "1", "device_support": {}})",
        R"([])",
    };
    // Each text is valid JSON, so the error comes from reading the table and not from the parser.
    for (const char* text : bad)
        EXPECT_THROW(ModelSupportConfig::fromJson(JsonCoding::parse(text)), JsonDecodingError) << text;
    // EXPECT_THROW does not hand over the exception, so the first table is read again to look at
    // its kind and path.
    try {
        ModelSupportConfig::fromJson(JsonCoding::parse(bad[0]));
    } catch (const JsonDecodingError& e) {
        EXPECT_EQ(e.kind(), JsonDecodingError::Kind::keyNotFound);
        EXPECT_EQ(e.codingPath(), "version");
    }
}
