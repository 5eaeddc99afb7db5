#include "Quillet/WhisperStatus/WhisperStatus.h"

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "Tooling/WhisperTestModel.h"
#include "Quillet/LocalWhisper/LocalWhisper.h"
#include "PellarCore/Hub/HubClient.h"
#include "Platform/CoreML/Whisper/WhisperMatmul.h"
#include "Support/HangBound.h"
#include "Support/ReadOnlyFolder.h"
#include "Support/TempFolder.h"
#include "WhisperTestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path home = processHome();

struct Snapshot {
    std::optional<double> progress;
    bool loading;
    bool ready;
    std::optional<std::string> problem;
    bool preparing = false;
    bool operator==(const Snapshot&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Snapshot& s) {
    return out << "{progress " << (s.progress ? std::to_string(*s.progress) : "none") << ", loading " << s.loading
               << ", ready " << s.ready << ", problem " << s.problem.value_or("none") << ", preparing " << s.preparing
               << "}";
}

class WhisperStatusTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "WhisperStatusTests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }

    void SetUp() override {
        fs::remove_all(home / "models");
        start();
    }
    // A fresh adapter and status over what the data folder holds.
    void start() {
        adapter = std::make_shared<LocalWhisper::Adapter>(LocalWhisper::EngineCalls{
            [this](const Tarvik::DownloadOptions& options, std::stop_token) {
                ++downloads;
                if (failure) throw std::runtime_error(*failure);
                if (fail) fail();
                // Thousands of reports, the way a large download sends them, rising to `top`.
                for (int i = 0; i <= steps; ++i)
                    if (options.progressCallback)
                        options.progressCallback({.filesDone = 0, .files = 1, .fractionCompleted = top * i / steps});
                writeRandomWhisperModel(LocalWhisper::localFolder(), tinyTestDimensions(51866), 5);
                writeWhisperTestTokenizer(home / "models/models/openai/whisper-large-v3", 51866);
                return LocalWhisper::localFolder();
            },
            [](const TarvikConfig& config) { return Tarvik::create(config); },
            [](const fs::path&) { return std::uintmax_t(1) << 40; }});
        status = std::make_unique<WhisperStatus>(adapter, [this] { return recognizer.load(); });
        QObject::connect(status.get(), &WhisperStatus::changed, [this] {
            seen.push_back({status->progress(), status->loading(), status->ready(), status->problem(), status->preparing()});
        });
    }
    void TearDown() override {
        status.reset();
        adapter.reset();
    }

    // Runs the main thread's events until the status is no longer loading.
    void settle() {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (status->loading() && std::chrono::steady_clock::now() < until)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Anything still posted would arrive now.
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }

    std::vector<Snapshot> seen;
    std::atomic<int> downloads{0};
    std::optional<std::string> failure;
    std::function<void()> fail;  // runs, when set, as the download starts: throws to fail it
    std::atomic<bool> recognizer{true};
    int steps = 5000;
    double top = 1.0;
    std::shared_ptr<LocalWhisper::Adapter> adapter;
    std::unique_ptr<WhisperStatus> status;
};

// The same on each matmul path: the bfloat16 path's first load prepares the model for this processor,
// and says so (forced here where the processor has no bfloat16 products: only the load runs).
class WhisperStatusOnAPath : public WhisperStatusTest, public ::testing::WithParamInterface<whisper::MatmulPath> {
protected:
    void SetUp() override {
        whisper::overrideMatmulPath(GetParam());
        WhisperStatusTest::SetUp();
    }
    void TearDown() override {
        WhisperStatusTest::TearDown();
        whisper::overrideMatmulPath(std::nullopt);
    }
};

TEST_P(WhisperStatusOnAPath, ABusyMainThreadSeesOneProgressPostAndNothingAfterTheEnd) {
    top = 0.9;
    status->prepare();
    ASSERT_EQ(seen, (std::vector<Snapshot>{{std::nullopt, true, false, std::nullopt}}));
    // The main thread is busy while the whole download and load run, up to the engine in place.
    const auto until = std::chrono::steady_clock::now() + testwait::kHangBound;
    while (!adapter->loaded() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(adapter->loaded()) << "the load did not end";
    settle();

    // The one progress post carries the latest value.
    std::vector<Snapshot> expected{{std::nullopt, true, false, std::nullopt}, {0.9, true, false, std::nullopt}};
    if (GetParam() == whisper::MatmulPath::bfloat16) {
        expected.push_back({0.9, true, false, std::nullopt, true});
        expected.push_back({0.9, true, true, std::nullopt, true});
    } else {
        expected.push_back({0.9, true, true, std::nullopt});
    }
    expected.push_back({std::nullopt, false, true, std::nullopt});
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(downloads, 1);

    // Ready: a further prepare does nothing.
    status->prepare();
    settle();
    EXPECT_EQ(seen.size(), expected.size());
}

// Where the model's folder cannot hold what the load prepares, the status says where it goes instead,
// for the model's row: the user's cache folder, or nowhere when that cannot either.
TEST_F(WhisperStatusTest, APreparingLoadSaysWhereWhatItPreparesIsKept) {
    using Place = WhisperStatus::PreparedPlace;
    TempFolder scratch;
    const char* held = std::getenv("XDG_CACHE_HOME");
    const std::optional<std::string> xdgBefore = held ? std::optional<std::string>(held) : std::nullopt;
    ::setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
    whisper::overrideMatmulPath(whisper::MatmulPath::bfloat16);
    for (const bool cacheReadOnly : {false, true}) {
        SCOPED_TRACE(cacheReadOnly ? "a read-only cache" : "a cache that takes it");
        fs::remove_all(home / "models");
        fs::remove_all(scratch / "cache");
        fs::create_directories(scratch / "cache");
        writeRandomWhisperModel(LocalWhisper::localFolder(), tinyTestDimensions(51866), 5);
        writeWhisperTestTokenizer(home / "models/models/openai/whisper-large-v3", 51866);
        ReadOnlyFolder model(LocalWhisper::localFolder());
        std::optional<ReadOnlyFolder> cache;
        if (cacheReadOnly) cache.emplace(scratch / "cache");
        if (!model.ready() || (cache && !cache->ready())) GTEST_SKIP() << model.whyNot() << (cache ? cache->whyNot() : "");
        TearDown();
        start();  // a status of its own, whose engine is not loaded yet
        std::vector<Place> places;
        QObject::connect(status.get(), &WhisperStatus::changed, [&] {
            if (status->preparing()) places.push_back(status->preparedPlace());
        });
        status->prepare();
        settle();
        EXPECT_TRUE(status->ready());
        EXPECT_EQ(downloads, 0);
        EXPECT_EQ(places, std::vector<Place>(2, cacheReadOnly ? Place::nowhere : Place::cacheFolder));
        EXPECT_EQ(status->preparedPlace(), Place::modelFolder) << "once it no longer prepares";
    }
    whisper::overrideMatmulPath(std::nullopt);
    if (xdgBefore) ::setenv("XDG_CACHE_HOME", xdgBefore->c_str(), 1);
    else ::unsetenv("XDG_CACHE_HOME");
}

INSTANTIATE_TEST_SUITE_P(Paths, WhisperStatusOnAPath,
                         ::testing::Values(whisper::MatmulPath::float32, whisper::MatmulPath::bfloat16),
                         [](const auto& info) { return std::string(whisper::matmulPathName(info.param)); });

TEST_F(WhisperStatusTest, ProgressStaysBelowOneAndIsClearedAtTheEnd) {
    steps = 200;
    status->prepare();
    status->prepare();  // already loading: nothing more
    settle();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), (Snapshot{std::nullopt, true, false, std::nullopt}));
    EXPECT_EQ(seen.back(), (Snapshot{std::nullopt, false, true, std::nullopt}));
    double last = -1;
    for (const auto& s : seen)
        if (s.progress) {
            EXPECT_LT(*s.progress, 1.0);
            EXPECT_GE(*s.progress, last);
            EXPECT_TRUE(s.loading);
            last = *s.progress;
        }
    EXPECT_EQ(downloads, 1);
}

TEST_F(WhisperStatusTest, AFailureBecomesTheProblemAndTheNextPrepareTriesAgain) {
    failure = "Models are unavailable";
    status->prepare();
    settle();
    EXPECT_EQ(seen.back(), (Snapshot{std::nullopt, false, false,
                                     "Couldn't get the private speech model ready. Dictation uses the system speech "
                                     "recognizer until then."}));
    EXPECT_NE(readFile(home / "debug.log").find("private speech model set-up failed: Models are unavailable"),
              std::string::npos);

    failure.reset();
    seen.clear();
    status->prepare();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), (Snapshot{std::nullopt, true, false, std::nullopt}));
    settle();
    EXPECT_EQ(seen.back(), (Snapshot{std::nullopt, false, true, std::nullopt}));
    EXPECT_EQ(downloads, 2);
}

// The problem says what failed and what dictation does meanwhile, in sentences; the hub's own words
// and addresses stay in the debug log.
TEST_F(WhisperStatusTest, TheProblemIsSentencesWithoutTheHubsOwnWords) {
    fail = [] { throw hub::HubError("Couldn't find the model hub's server", 0, hub::HubError::Kind::unreachable); };
    struct Case {
        bool recognizer;
        std::string meanwhile;
    } cases[] = {{true, "Dictation uses the system speech recognizer until then."},
                 {false, "Until then, dictations wait in the history to be tried again."}};
    for (const auto& c : cases) {
        recognizer = c.recognizer;
        status->prepare();
        settle();
        ASSERT_TRUE(status->problem());
        EXPECT_EQ(*status->problem(), "Couldn't get the private speech model: the model hub can't be reached. Check the "
                                      "internet connection. " + c.meanwhile);
    }
    EXPECT_NE(readFile(home / "debug.log").find("Couldn't find the model hub's server"), std::string::npos);
}

// The model removed while the program runs: the status follows the files as a dictation finds them, so
// Settings offers the download again, and getting it ready fetches the model under the loaded engine.
TEST_F(WhisperStatusTest, AModelRemovedWhileLoadedIsNoLongerReadyOnceADictationFindsItGone) {
    status->prepare();
    settle();
    ASSERT_TRUE(status->ready());
    const auto engine = adapter->loaded();
    ASSERT_TRUE(engine);

    fs::remove_all(home / "models");
    EXPECT_FALSE(status->downloaded());
    seen.clear();
    EXPECT_FALSE(adapter->checkFiles());  // as a dictation's worker does
    const auto until = std::chrono::steady_clock::now() + testwait::kHangBound;
    while (status->ready() && std::chrono::steady_clock::now() < until)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_FALSE(status->ready());
    // The problem, with its Retry, is what offers the download again.
    EXPECT_EQ(seen, (std::vector<Snapshot>{{std::nullopt, false, false,
                                            "The private speech model was removed from this computer. Dictation "
                                            "goes on with it until you quit; Retry downloads it again."}}));
    EXPECT_EQ(adapter->loaded(), engine) << "dictations go on with the loaded engine";

    status->prepare();
    settle();
    EXPECT_TRUE(status->ready());
    EXPECT_FALSE(status->problem());
    EXPECT_TRUE(status->downloaded());
    EXPECT_EQ(downloads, 2);
    EXPECT_NE(adapter->loaded(), engine);
    EXPECT_TRUE(adapter->checkFiles());
    settle();
    EXPECT_TRUE(status->ready());
}

TEST_F(WhisperStatusTest, PrepareJoinsALoadStartedElsewhereWithoutItsProgress) {
    // The pipeline's download waits, under way, until prepare() has joined it.
    std::promise<void> downloading, joined;
    const std::shared_future<void> released = joined.get_future().share();
    fail = [&downloading, released] {
        downloading.set_value();
        released.wait();
    };
    std::jthread pipeline([this] { adapter->load(); });
    ASSERT_EQ(downloading.get_future().wait_for(testwait::kHangBound), std::future_status::ready);
    status->prepare();
    joined.set_value();
    settle();
    pipeline.join();
    for (const auto& s : seen) EXPECT_FALSE(s.progress) << s;
    EXPECT_EQ(seen.back(), (Snapshot{std::nullopt, false, true, std::nullopt}));
    EXPECT_EQ(downloads, 1);
}

}  // namespace
