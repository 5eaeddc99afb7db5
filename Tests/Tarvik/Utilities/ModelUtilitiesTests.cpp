/*
 * Checks how a model's variant is detected, how model folders are listed and matched to devices,
 * and how a tokenizer is found for a variant. Loading tries the local folders in order and turns
 * to the hub only when no copy loads. The tests steer it with scratch folders, a fake hub and an
 * environment variable for the endpoint, and read the captured log to see which path was taken.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "FakeHub.h"
#include "LogCapture.h"
#include "PellarCore/Hub/HubClient.h"
#include "Tarvik/Core/WhisperTokenizerWrapper.h"
#include "Tarvik/Utilities/ModelUtilities.h"

namespace fs = std::filesystem;

namespace {

const fs::path kFixture = QUILLET_TOKENIZER_FIXTURE;

// Copies the two files a tokenizer is loaded from. The target must not hold them yet, because
// copy_file throws when the destination exists.
void copyFixtureTo(const fs::path& folder) {
    fs::create_directories(folder);
    for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) fs::copy_file(kFixture / name, folder / name);
}

// The hub the client finds in its environment, for the life of the object.
class HubEnvironment {
public:
    // The environment belongs to the whole process, so one of these should live at a time. The
    // token variables are cleared so that requests do not depend on the machine's own settings.
    explicit HubEnvironment(const std::string& endpoint) {
        ::setenv("HF_ENDPOINT", endpoint.c_str(), 1);
        ::unsetenv("HF_TOKEN");
        ::unsetenv("HUGGING_FACE_HUB_TOKEN");
    }
    ~HubEnvironment() { ::unsetenv("HF_ENDPOINT"); }
};

}  // namespace

TEST(ModelUtilities, DetectVariantFromTheModelWidths) {
    struct Case {
        int logits, encoder;
        ModelVariant variant;
        bool logged;
    };
    // The logits width picks the family and the encoder width the size within it. English has no
    // 1280 model, so that pair gives baseEn, and the unknown width 1152 gives base, both without a
    // log line. At 51866 the encoder width does not matter. Only an unknown vocabulary size is
    // logged.
    const Case cases[] = {
        {51864, 384, ModelVariant::tinyEn, false},   {51864, 512, ModelVariant::baseEn, false},
        {51864, 768, ModelVariant::smallEn, false},  {51864, 1024, ModelVariant::mediumEn, false},
        {51864, 1280, ModelVariant::baseEn, false},  {51865, 384, ModelVariant::tiny, false},
        {51865, 512, ModelVariant::base, false},     {51865, 768, ModelVariant::small, false},
        {51865, 1024, ModelVariant::medium, false},  {51865, 1280, ModelVariant::largev2, false},
        {51865, 1152, ModelVariant::base, false},    {51866, 384, ModelVariant::largev3, false},
        {51866, 1280, ModelVariant::largev3, false}, {50000, 512, ModelVariant::base, true},
    };
    for (const auto& c : cases) {
        // Created per case, so the line count below belongs to that case alone.
        LogCapture log;
        EXPECT_EQ(ModelUtilities::detectVariant(c.logits, c.encoder), c.variant) << c.logits << " " << c.encoder;
        EXPECT_EQ(log.lines.size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_EQ(log.lines[0], "Unrecognized vocabulary size: 50000, defaulting to base variant");
        }
    }
}

TEST(ModelUtilities, TokenizerRepositoryOfEachSize) {
    EXPECT_EQ(ModelUtilities::tokenizerNameForVariant(ModelVariant::largev3), "openai/whisper-large-v3");
    EXPECT_EQ(ModelUtilities::tokenizerNameForVariant(ModelVariant::mediumEn), "openai/whisper-medium.en");
    EXPECT_EQ(ModelUtilities::tokenizerNameForVariant(ModelVariant::tiny), "openai/whisper-tiny");
}

TEST(ModelUtilities, FormatModelFilesKeepsModelFoldersOnceInSizeOrder) {
    // The first path component is the model folder, and both files of the base model yield one
    // entry. Names without a folder, such as "README.md", are dropped.
    EXPECT_EQ(ModelUtilities::formatModelFiles({
                  "openai_whisper-base/AudioEncoder.mlmodelc/weights/weight.bin",
                  "openai_whisper-tiny.en/config.json",
                  "openai_whisper-large-v3-v20240930_626MB/TextDecoder.mlmodelc/model.mil",
                  "openai_whisper-base/MelSpectrogram.mlmodelc/coremldata.bin",
                  "README.md",
              }),
              (std::vector<std::string>{"openai_whisper-tiny.en", "openai_whisper-base",
                                        "openai_whisper-large-v3-v20240930_626MB"}));
    EXPECT_TRUE(ModelUtilities::formatModelFiles({}).empty());
    // A small size must end the folder's name; equal sizes are ordered by name.
    EXPECT_EQ(ModelUtilities::formatModelFiles({"openai_whisper-small_216MB/a", "openai_whisper-small/a",
                                                "distil-whisper_distil-large-v3/a", "openai_whisper-large-v2/b",
                                                "openai_whisper-tiny/x", "config.json", "base/"}),
              (std::vector<std::string>{"openai_whisper-tiny", "base", "openai_whisper-small",
                                        "distil-whisper_distil-large-v3", "openai_whisper-large-v2"}));
}

TEST(ModelUtilities, ModelSupportUsesTheGivenTableOrTheBuiltInOne) {
    EXPECT_EQ(ModelUtilities::modelSupport("Mac14,2").default_, "openai_whisper-large-v3-v20240930");
    const ModelSupportConfig own("mine", "1", {DeviceSupport{std::nullopt, {"Mac14"}, {"x", {"x"}, {}}}});
    // The table's "Mac14" matches "Mac14,2" as a prefix.
    EXPECT_EQ(ModelUtilities::modelSupport("Mac14,2", own).default_, "x");
    // No entry names this device, yet it still gets the model of the given table.
    EXPECT_EQ(ModelUtilities::modelSupport("Linux-aarch64", own).supported, std::vector<std::string>{"x"});
}

TEST(ModelUtilities, LoadTokenizerFromALocalFolderWithoutTheNetwork) {
    ScratchDir dir;
    // Repositories are stored under <base>/models/<owner>/<name>, the same layout a download
    // writes.
    const fs::path place = dir.path() / "models" / "openai" / "whisper-base";
    copyFixtureTo(place);
    // Nothing is expected to answer at this endpoint, so an attempt to download would fail the
    // test.
    HubEnvironment unreachable("http://127.0.0.1:1");
    LogCapture log;
    auto tokenizer = ModelUtilities::loadTokenizer(ModelVariant::base, dir.path());
    auto* wrapper = dynamic_cast<WhisperTokenizerWrapper*>(tokenizer.get());
    ASSERT_TRUE(wrapper);
    EXPECT_EQ(wrapper->tokenizerFolder, place);
    EXPECT_EQ(tokenizer->specialTokens().startOfTranscriptToken, 50258);
    // Further log lines are allowed; the check only makes the three indexes below valid.
    ASSERT_GE(log.lines.size(), 3u);
    EXPECT_EQ(log.lines[0], "Checking for local tokenizer at " + (place / "tokenizer.json").string() + " - found");
    EXPECT_EQ(log.lines[1], "Found local tokenizer at " + place.string());
    EXPECT_EQ(log.lines[2], "Loading tokenizer from " + place.string());
}

TEST(ModelUtilities, LoadTokenizerSearchesTheExtraFoldersInOrder) {
    ScratchDir dir;
    copyFixtureTo(dir.path() / "second");
    copyFixtureTo(dir.path() / "third");
    HubEnvironment unreachable("http://127.0.0.1:1");
    auto tokenizer = ModelUtilities::loadTokenizer(ModelVariant::tinyEn, dir.path() / "base",
                                                   {dir.path() / "first", dir.path() / "second", dir.path() / "third"});
    // Neither the base folder nor "first" exists, so both are passed over, and "third" is not used
    // although it would load too.
    EXPECT_EQ(dynamic_cast<WhisperTokenizerWrapper&>(*tokenizer).tokenizerFolder, dir.path() / "second");
}

TEST(ModelUtilities, LoadTokenizerDownloadsWhenNoLocalCopyLoads) {
    // An empty base folder, and one whose copy is broken: both download into <base>/models/openai/whisper-base.
    for (const bool brokenCopy : {false, true}) {
        // A new folder per round, so the first download cannot serve as the local copy of the
        // second.
        ScratchDir dir;
        copyFixtureTo(dir.path() / "tree" / "openai" / "whisper-base");
        FakeHub hub(dir.path() / "tree");
        // Declared after the hub and so destroyed before it: the endpoint is unset while the hub
        // still exists.
        HubEnvironment environment(hub.endpoint());
        const fs::path base = dir.path() / "base";
        const fs::path place = base / "models" / "openai" / "whisper-base";
        if (brokenCopy) writeFile(place / "tokenizer.json", "{ not json");
        LogCapture log;
        auto tokenizer = ModelUtilities::loadTokenizer(ModelVariant::base, base);
        EXPECT_EQ(dynamic_cast<WhisperTokenizerWrapper&>(*tokenizer).tokenizerFolder, place);
        // Neither round starts with this file in place, so it must have come from the download.
        EXPECT_TRUE(fs::exists(place / "tokenizer_config.json"));
        EXPECT_EQ(tokenizer->decode(tokenizer->encode(" hello")),
                  "<|startoftranscript|><|notimestamps|> hello<|endoftext|>");
        EXPECT_GT(hub.fileRequests(), 0u);
        const auto logged = [&](const std::string& prefix) {
            // rfind with position 0 can match only at the start of the line, which makes it a
            // prefix test.
            return std::any_of(log.lines.begin(), log.lines.end(),
                               [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
        };
        // The two messages exclude each other: a copy that fails to load is reported as an error,
        // an absent one as not found. Both lead to the download.
        EXPECT_EQ(logged("Error loading local tokenizer: "), brokenCopy);
        EXPECT_EQ(logged("No tokenizer found in any local search paths"), !brokenCopy);
        EXPECT_TRUE(logged("Downloading tokenizer from Hub at " + place.string()));
    }
}

TEST(ModelUtilities, LoadTokenizerPassesOnAFailedDownload) {
    ScratchDir dir;
    // The hub runs but its tree is empty, so the request is answered without the files.
    fs::create_directories(dir.path() / "tree");
    FakeHub hub(dir.path() / "tree");
    HubEnvironment environment(hub.endpoint());
    // The hub's own exception type reaches the caller unchanged. In `hub::HubError` the name
    // before the colons is the namespace, because that lookup ignores the local variable `hub`.
    EXPECT_THROW(ModelUtilities::loadTokenizer(ModelVariant::small, dir.path() / "base"), hub::HubError);
}
