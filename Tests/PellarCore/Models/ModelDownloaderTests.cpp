/*
 * Runs the model downloader against a fake hub that serves a scratch directory, and checks where a
 * model is taken from: a given model folder, the local copy of the repository, or a download. The
 * `tree` folder is what the hub offers and `base` is where downloads land. Every call to
 * downloader() builds a new object, so what one call leaves for the next is on disk. The fake's
 * request counts show whether an answer came from disk or from the hub. The ModelInfo test needs
 * none of this, as it checks patterns and paths alone.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "FakeHub.h"
#include "LogCapture.h"
#include "PellarCore/Models/ModelDownloader.h"

namespace fs = std::filesystem;

namespace {

// A repository "org/models" holding whisper/v1/base with a compiled decoder and whisper/v1/tiny.
class DownloaderTest : public ::testing::Test {
protected:
    // The repository id "org/models" is also its path below the tree. The two variants let a test
    // show that a pattern for one leaves the other alone, and config.json lies outside both.
    DownloaderTest() {
        const fs::path repo = scratch.path() / "tree" / "org" / "models";
        writeFile(repo / "whisper" / "v1" / "base" / "TextDecoder.mlmodelc" / "model.json", "{}");
        writeFile(repo / "whisper" / "v1" / "tiny" / "TextDecoder.mlmodelc" / "model.json", "{}");
        writeFile(repo / "config.json", "{}");
        fake = std::make_unique<FakeHub>(scratch.path() / "tree");
    }

    ModelDownloader downloader(std::optional<std::string> modelFolder = std::nullopt) const {
        return ModelDownloader(ModelDownloadConfig{base().string(), "org/models", std::nullopt, std::move(modelFolder),
                                                   false, fake->endpoint(), "main"});
    }
    fs::path base() const { return scratch.path() / "base"; }
    fs::path repoFolder() const { return base() / "models" / "org" / "models"; }

    // Declared before the fake so that it is destroyed after it; the hub serves files from inside
    // this directory.
    ScratchDir scratch;
    std::unique_ptr<FakeHub> fake;
    const ModelInfo info{"v1", "base", "whisper", MLComputeUnits::cpuOnly};
};

// Returns the error's text, or an empty string if nothing was thrown. Exceptions of other types
// pass through and fail the test.
std::string failure(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const ModelDownloaderError& error) {
        return error.what();
    }
    return "";
}

}  // namespace

TEST(ModelInfo, PatternsNamesAndFolders) {
    const ModelInfo full{"v1", "base", "whisper", MLComputeUnits::cpuAndNeuralEngine};
    const ModelInfo bare{std::nullopt, std::nullopt, "m", MLComputeUnits::all};
    const ModelInfo noVariant{"x", std::nullopt, "m", MLComputeUnits::cpuOnly};
    EXPECT_EQ(full.downloadPattern(), "whisper/v1/base/*");
    EXPECT_EQ(bare.downloadPattern(), "m/*/*/*");
    EXPECT_EQ(noVariant.downloadPattern(), "m/x/*/*");
    EXPECT_EQ(noVariant.description(), "m/x");
    EXPECT_EQ(full.debugDescription(), "ModelInfo(name: whisper, version: v1, variant: base, computeUnit: cpuAndNeuralEngine)");
    EXPECT_EQ(bare.debugDescription(), "ModelInfo(name: m, version: nil, variant: nil, computeUnit: all)");
    EXPECT_EQ(full.modelURL("/b"), fs::path("/b/whisper/v1/base"));
    EXPECT_EQ(bare.modelURL("/b"), fs::path("/b/m"));
    // Cuts the path where whisper/v1/base begins and returns what stands before it; a path without
    // that run of folders has no base.
    EXPECT_EQ(full.findBaseFolder("/cache/whisper/v1/base/TextDecoder.mlmodelc"), fs::path("/cache"));
    EXPECT_EQ(full.findBaseFolder("/cache/other/v1"), std::nullopt);
}

TEST_F(DownloaderTest, ResolveModelLooksInTheFolderThenTheCacheThenDownloads) {
    std::vector<ModelState> states;
    const auto record = [&](ModelState s) { states.push_back(s); };

    // Nothing local and no download allowed: refused before any file is fetched.
    EXPECT_EQ(failure([&] { downloader().resolveModel("TextDecoder", info, std::nullopt, std::nullopt, false, record); }),
              "No model found for TextDecoder (download disabled)");
    // Counts fetched files, not every request, so this does not demand that the hub was left
    // entirely alone.
    EXPECT_EQ(fake->fileRequests(), 0u);

    const fs::path downloaded = downloader().resolveModel("TextDecoder", info, std::nullopt, std::nullopt, true, record);
    EXPECT_EQ(downloaded, repoFolder() / "whisper" / "v1" / "base" / "TextDecoder.mlmodelc");
    EXPECT_EQ(states, (std::vector<ModelState>{ModelState::downloading, ModelState::downloaded}));
    // The pattern limits the download to one variant, so tiny must not appear on disk.
    EXPECT_FALSE(fs::exists(repoFolder() / "whisper" / "v1" / "tiny"));

    // Now in the cache: found offline, one callback, nothing fetched.
    states.clear();
    const std::size_t before = fake->requests().size();
    EXPECT_EQ(downloader().resolveModel("TextDecoder", info, std::nullopt, std::nullopt, false, record), downloaded);
    EXPECT_EQ(states, (std::vector<ModelState>{ModelState::downloaded}));
    // All requests count here: a cached model must be found without even asking the hub for a
    // listing.
    EXPECT_EQ(fake->requests().size(), before);

    // A model folder that holds it wins, with no request and no callback.
    states.clear();
    const fs::path local = scratch.path() / "local";
    writeFile(info.modelURL(local) / "TextDecoder.mlmodelc" / "model.json", "{}");
    // Download is allowed and the cache also holds the model, so the result shows that the model
    // folder comes first.
    EXPECT_EQ(downloader(local.string()).resolveModel("TextDecoder", info, std::nullopt, std::nullopt, true, record),
              info.modelURL(local) / "TextDecoder.mlmodelc");
    EXPECT_TRUE(states.empty());
    EXPECT_EQ(fake->requests().size(), before);
}

TEST_F(DownloaderTest, DownloadModelOfflineNeedsAMatchingLocalFile) {
    LogCapture log;
    // No local copy of the repository yet: the same refusal as a copy without the model.
    EXPECT_EQ(failure([&] { downloader().downloadModel(info, std::nullopt, true); }),
              "No models found matching \"whisper/v1/base/*\" in org/models");
    // The refused offline call must not leave an empty repository folder behind.
    EXPECT_FALSE(fs::exists(repoFolder()));
    // Fetches the other variant so that the local copy exists but holds nothing matching base; the
    // refusal below must read the same.
    downloader().downloadModel(ModelInfo{"v1", "tiny", "whisper", MLComputeUnits::all});
    const std::size_t before = fake->requests().size();
    EXPECT_EQ(failure([&] { downloader().downloadModel(info, std::nullopt, true); }),
              "No models found matching \"whisper/v1/base/*\" in org/models");
    EXPECT_EQ(fake->requests().size(), before);
    // Drops the lines of the earlier calls, so that the counts below cover the next two alone.
    log.lines.clear();
    downloader().downloadModel(info, std::nullopt, false);
    downloader().downloadModel(info);
    const std::string offlineFalse = "[ModelDownloader] Downloading model whisper/v1/base/* with offline mode: false";
    // Leaving the offline argument out must log the same as passing false, hence two equal lines
    // and no others.
    EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), offlineFalse), 2);
    EXPECT_EQ(log.lines.size(), 2u);
}

TEST_F(DownloaderTest, ResolveRepoUsesAValidLocalCopyAndOtherwiseDownloads) {
    struct Case {
        const char* what;
        std::vector<std::string> patterns;
        // Runs on an emptied base and puts in place whatever local copy the row needs.
        std::function<void(const fs::path& repoFolder)> prepare;
        bool download;
        bool usesCache;   // answered from the local copy, with no file fetched
        bool fails;
    };
    // Fills the local copy through the downloader itself, unlike the stray.json row, which writes
    // a file the downloader never fetched.
    const auto downloadBaseFirst = [this](const fs::path&) { downloader().resolveRepo({"whisper/v1/base/*"}); };
    // What counts as a local copy is the point of these rows. A pattern starting with a wildcard
    // is refused with download off even though the files are there, and an existing but empty
    // folder is not enough. Files that did not come from the client lead to a download, not to a
    // cache hit.
    const Case cases[] = {
        {"valid local copy", {"whisper/v1/base/*"}, downloadBaseFirst, false, true, false},
        {"nothing local", {"whisper/v1/base/*"}, [](const fs::path&) {}, true, false, false},
        {"nothing local, no download", {"whisper/v1/base/*"}, [](const fs::path&) {}, false, false, true},
        {"leading wildcard never counts as local", {"*/v1/base/*"}, downloadBaseFirst, false, false, true},
        {"empty leading folder", {"whisper/v1/tiny/*"},
         [](const fs::path& repo) { fs::create_directories(repo / "whisper" / "v1" / "tiny"); }, false, false, true},
        {"local files the client cannot vouch for", {"whisper/v1/base/*"},
         [](const fs::path& repo) { writeFile(repo / "whisper" / "v1" / "base" / "stray.json", "{}"); }, true, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one fixture, so without this a copy downloaded for one row would satisfy
        // the next.
        fs::remove_all(base());
        c.prepare(repoFolder());
        // Read after prepare, which may itself download; the same goes for the log capture below,
        // so only the call under test is measured.
        const std::size_t before = fake->fileRequests();
        LogCapture log;
        if (c.fails) {
            EXPECT_EQ(failure([&] { downloader().resolveRepo(c.patterns, std::nullopt, c.download); }),
                      "No valid local models found for repo 'org/models' and download is disabled.");
            continue;
        }
        EXPECT_EQ(downloader().resolveRepo(c.patterns, std::nullopt, c.download), repoFolder());
        // An unchanged file count has to go together with usesCache in both directions: a cache
        // hit fetches nothing, and the other successful rows must fetch something.
        EXPECT_EQ(fake->fileRequests() == before, c.usesCache);
        EXPECT_TRUE(fs::exists(repoFolder() / "whisper" / "v1" / "base" / "TextDecoder.mlmodelc" / "model.json"));
        const bool loggedCache = std::any_of(log.lines.begin(), log.lines.end(), [](const std::string& line) {
            return line.rfind("[ModelDownloader] Found valid local cache at ", 0) == 0;
        });
        EXPECT_EQ(loggedCache, c.usesCache);
    }
}

TEST_F(DownloaderTest, FetchFilenamesListsTheMatchingRepositoryFiles) {
    auto names = downloader().fetchFilenames({"whisper/*/tiny/*", "config.json"});
    // The order of the listing is not part of the check.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"config.json", "whisper/v1/tiny/TextDecoder.mlmodelc/model.json"}));
    EXPECT_EQ(downloader().localRepoLocation(), repoFolder());
    // A base passed in replaces the configured one, and models/org/models is appended to either.
    EXPECT_EQ(downloader().localRepoLocation(fs::path("/elsewhere")), fs::path("/elsewhere/models/org/models"));
}
