// The program's own Private-mode set-up (the shared model status on the shared engine adapter) against a
// model hub on 127.0.0.1 that HF_ENDPOINT names, watched through the Settings page: a converted model, a
// public checkpoint converted here, and downloads that fail with a sentence and a Retry.
#include "Quillet/Hub/SettingsPage.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

#include <cstdlib>
#include <filesystem>

#include "AudioTestSupport.h"
#include "FakeHub.h"
#include "PrivacyTestSupport.h"
#include "Base/StepError.h"
#include "Quillet/Dictation/DefaultSteps.h"
#include "Quillet/Dictation/DictationTexts.h"
#include "Quillet/Hub/PermissionProbe.h"
#include "Quillet/Hub/PrivacyChoice.h"
#include "Quillet/LocalWhisper/LocalWhisper.h"
#include "Quillet/OnDevice/OnDevice.h"
#include "Quillet/Primitives/Banner.h"
#include "Quillet/Primitives/SelectCard.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/WhisperStatus/WhisperStatus.h"
#include "Support/EventLoop.h"
#include "Tooling/WhisperTestModel.h"
#include "WhisperTestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path home = processHome();

// The tiny model with large-v3's vocabulary, so the engine looks for the tokenizer where the app's model has it.
constexpr int vocabulary = 51866;
const std::string variantFolder = "openai_whisper-large-v3-v20240930_626MB";
const std::string decoderWeights = variantFolder + "/TextDecoder.mlmodelc/weights.safetensors";
constexpr const char* token = "hf_test_token";

// A hub tree, the hub on it (named by HF_ENDPOINT, with HF_TOKEN set) and the Settings page over the
// shared model status, shown.
struct SetUpRig : HubTest::HubFixture {
    TempFolder hubTree;
    std::unique_ptr<FakeHub> hub;
    std::unique_ptr<SettingsPage> page;
    PrivacyChoice* choice = nullptr;
    std::vector<QString> statusTexts;  // each model status line the page showed, in order

    SetUpRig() {
        services.modelStatus = ModelStatus::adapting(WhisperStatus::shared());
        services.permissions = std::make_shared<PermissionProbe>(PermissionProbe::Questions{
            .microphone = [] { return PermissionProbe::Access{true, {}}; },
            .keyboard = [] { return PermissionProbe::Access{true, {}}; },
            .openSoundSettings = [] { return false; },
            .startKeyboard = [] {},
        });
    }
    ~SetUpRig() {
        unsetenv("HF_ENDPOINT");
        unsetenv("HF_TOKEN");
    }

    fs::path repo() const { return hubTree.path() / LocalWhisper::modelRepo(); }
    // Our model repository with the variant's converted folder, and large-v3's tokenizer repository.
    void serveConvertedModel() {
        writeRandomWhisperModel(repo() / variantFolder, tinyTestDimensions(vocabulary), 21);
        writeWhisperTestTokenizer(hubTree.path() / "openai/whisper-large-v3", vocabulary);
    }
    // No repository of ours: only the public checkpoint, in the public layout.
    void servePublicCheckpoint() {
        writeWhisperCheckpoint(hubTree.path() / "openai/whisper-large-v3-turbo", tinyTestDimensions(vocabulary), 22);
    }

    void start() {
        hub = std::make_unique<FakeHub>(hubTree.path());
        setenv("HF_ENDPOINT", hub->endpoint().c_str(), 1);
        setenv("HF_TOKEN", token, 1);
        page = std::make_unique<SettingsPage>(services);
        page->resize(900, 2200);
        page->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(page.get()));
        choice = page->findChild<PrivacyChoice*>();
        ASSERT_TRUE(choice);
        // After the page's own update, so each text is the one on screen.
        QObject::connect(services.modelStatus.get(), &ModelStatus::changed, page.get(), [this] {
            const QString text = choice->modelStatusText();
            if (statusTexts.empty() || statusTexts.back() != text) statusTexts.push_back(text);
        });
    }

    // Picks the Private card, which starts the set-up, and waits for it to end.
    bool pickPrivate() {
        QTest::mouseClick(choice->findChild<SelectCard*>("Private"), Qt::LeftButton);
        if (!prefs.privateMode()) return false;
        return pumpUntil([this] { return !services.modelStatus->loading(); }, 60s);
    }
    bool clickRetry() {
        if (!choice->findChild<QPushButton*>("retryModel")->isVisibleTo(choice)) return false;
        QTest::mouseClick(choice->findChild<QPushButton*>("retryModel"), Qt::LeftButton);
        return pumpUntil([this] { return !services.modelStatus->loading(); }, 60s);
    }
    // The files the hub was asked for, by repository path, from the `from`-th request on.
    std::vector<std::string> filesFetched(std::size_t from = 0) const {
        std::vector<std::string> files;
        const auto seen = hub->requests();
        const std::string marker = "/resolve/main/";
        for (std::size_t i = from; i < seen.size(); ++i)
            if (const auto at = seen[i].path.find(marker); at != std::string::npos)
                files.push_back(seen[i].path.substr(at + marker.size()));
        return files;
    }

    QStringList banners() const {
        QStringList messages;
        for (Banner* banner : choice->findChildren<Banner*>())
            if (banner->isVisibleTo(choice)) messages.append(banner->findChild<Text*>()->text());
        return messages;
    }

    // A recording through the default Private-mode transcribe step: with no system recognizer to fall
    // back on, only the engine can answer it.
    Dictation::Heard dictate() const {
        TempFolder scratch;
        const fs::path take = scratch / "take.wav";
        writePcm16Wav(take, 16000, 1, tone(2.0, 440.0, 0.3, 16000));
        const auto step = dictation_steps::transcribe(
            [] { return true; }, nullptr,
            OnDevice::Recognizer(speech::ModelFiles{"/nonexistent/hmm", "/nonexistent/lm", "/nonexistent/dict"}));
        return step(take, "en", {"Ferrandel"}, {});
    }

    // Every request carried the token, and only the hub named by HF_ENDPOINT was asked.
    void expectTheTokenOnEveryRequest() const {
        const auto seen = hub->requests();
        ASSERT_FALSE(seen.empty());
        for (const auto& request : seen)
            EXPECT_EQ(request.authorization, std::string("Bearer ") + token) << request.path;
    }
};

std::string meanwhile() {
    return OnDevice::Recognizer().installed() ? "Dictation uses the system speech recognizer until then."
                                              : "Until then, dictations wait in the history to be tried again.";
}

bool enoughSpace() {
    std::error_code error;
    const auto space = fs::space(home, error);
    return !error && space.available >= LocalWhisper::downloadSize()->spaceBytes;
}

bool sawDownloadProgress(const std::vector<QString>& texts) {
    return std::any_of(texts.begin(), texts.end(),
                       [](const QString& t) { return t.startsWith(QString::fromUtf8("Downloading the private speech model… ")); });
}

}  // namespace

TEST(PrivateSetUp, AConvertedModelFromTheHubInTheEnvironmentLoadsAndTranscribes) {
    if (!enoughSpace()) GTEST_SKIP() << "the download's free-space check needs more room on this machine";
    SetUpRig rig;
    rig.serveConvertedModel();
    rig.start();
    ASSERT_FALSE(LocalWhisper::isDownloaded());

    ASSERT_TRUE(rig.pickPrivate());
    EXPECT_EQ(WhisperStatus::shared().problem(), std::nullopt);
    EXPECT_TRUE(WhisperStatus::shared().ready());
    EXPECT_TRUE(sawDownloadProgress(rig.statusTexts)) << rig.statusTexts.size();
    EXPECT_EQ(rig.statusTexts.back(), "Private speech model ready");
    EXPECT_TRUE(LocalWhisper::isDownloaded());
    rig.expectTheTokenOnEveryRequest();

    const auto heard = rig.dictate();
    EXPECT_EQ(heard.notice, std::nullopt);
}

TEST(PrivateSetUp, APublicCheckpointIsFetchedAndConvertedHere) {
    if (!enoughSpace()) GTEST_SKIP() << "the download's free-space check needs more room on this machine";
    SetUpRig rig;
    rig.servePublicCheckpoint();
    rig.start();

    ASSERT_TRUE(rig.pickPrivate());
    EXPECT_EQ(WhisperStatus::shared().problem(), std::nullopt);
    EXPECT_TRUE(WhisperStatus::shared().ready());
    EXPECT_TRUE(sawDownloadProgress(rig.statusTexts));
    EXPECT_EQ(rig.statusTexts.back(), "Private speech model ready");
    EXPECT_TRUE(LocalWhisper::isDownloaded());
    EXPECT_FALSE(fs::exists(LocalWhisper::folder() / "models/openai/whisper-large-v3-turbo/model.safetensors"))
        << "the fetched weights are not kept beside the converted ones";
    rig.expectTheTokenOnEveryRequest();

    EXPECT_EQ(rig.dictate().notice, std::nullopt);
}

// A cut connection, a file of the wrong size and a hub without the model: each leaves one sentence on the
// page with what works meanwhile and a Retry, the detail in the debug log; Retry after the hub is mended
// gets the model.
TEST(PrivateSetUp, EachFailedDownloadLeavesASentenceAndARetry) {
    if (!enoughSpace()) GTEST_SKIP() << "the download's free-space check needs more room on this machine";
    SetUpRig rig;
    rig.serveConvertedModel();
    rig.start();
    const std::string prefix = "Couldn't get the private speech model: ";
    const fs::path gone = rig.hubTree.path() / "gone";
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::string sentence;
        const char* logged;
    } cases[] = {
        // Neither our repository nor the public checkpoint: the repository's 404 is the one told.
        {"404", [&] { fs::rename(rig.repo(), gone); }, prefix + "the model hub doesn't have it.", "(404)"},
        {"cut",
         [&] {
             fs::rename(gone, rig.repo());
             rig.hub->setMode(decoderWeights, FakeHub::Mode::cutHalfway);
         },
         prefix + "the download was cut off.", "The connection to the model hub was lost"},
        {"wrong size", [&] { rig.hub->setMode(decoderWeights, FakeHub::Mode::wrongSize); },
         prefix + "the download arrived damaged.", "bytes instead of"},
    };
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        ASSERT_TRUE(first ? rig.pickPrivate() : rig.clickRetry());
        first = false;
        EXPECT_FALSE(WhisperStatus::shared().ready());
        EXPECT_EQ(rig.banners(), QStringList{QString::fromStdString(c.sentence + " " + meanwhile())});
        EXPECT_TRUE(rig.choice->findChild<QPushButton*>("retryModel")->isVisibleTo(rig.choice));
        EXPECT_NE(readFile(home / "debug.log").find(c.logged), std::string::npos) << readFile(home / "debug.log");
        EXPECT_FALSE(LocalWhisper::isDownloaded());
    }

    rig.hub->setMode(decoderWeights, FakeHub::Mode::normal);
    ASSERT_TRUE(rig.clickRetry());
    EXPECT_TRUE(WhisperStatus::shared().ready());
    EXPECT_EQ(rig.banners(), QStringList{});
    EXPECT_FALSE(rig.choice->findChild<QPushButton*>("retryModel")->isVisibleTo(rig.choice));
    EXPECT_EQ(rig.choice->modelStatusText(), "Private speech model ready");
}

// One file of the model failing part-way through its download: the files fetched before it are no model.
// Settings never says "ready" above the failure, the next dictation does not load the pieces (nor set them
// aside as damaged), and one Retry fetches just the file that was missing. The tokenizer is in place, as
// an earlier model that was set aside leaves it, so the old test of two markers would have passed.
TEST(PrivateSetUp, ADownloadThatFailsPartWayIsNotReadyAndOneRetryFetchesWhatIsMissing) {
    if (!enoughSpace()) GTEST_SKIP() << "the download's free-space check needs more room on this machine";
    const std::string prefix = "Couldn't get the private speech model: ";
    const std::string waiting = "Until then, dictations wait in the history to be tried again.";
    struct Case {
        const char* name;
        FakeHub::Mode mode;
        std::string sentence;
    } cases[] = {
        {"404", FakeHub::Mode::missing, prefix + "the model hub doesn't have it."},
        {"cut", FakeHub::Mode::cutHalfway, prefix + "the download was cut off."},
        {"wrong size", FakeHub::Mode::wrongSize, prefix + "the download arrived damaged."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(LocalWhisper::folder());
        writeWhisperTestTokenizer(LocalWhisper::folder() / "models/openai/whisper-large-v3", vocabulary);
        // The application's own adapter and status, one pair per case, as the program makes them.
        auto adapter = std::make_shared<LocalWhisper::Adapter>(LocalWhisper::EngineCalls::program());
        WhisperStatus status(adapter, [] { return false; });
        SetUpRig rig;
        rig.services.modelStatus = ModelStatus::adapting(status);
        rig.serveConvertedModel();
        rig.start();
        rig.hub->setMode(decoderWeights, c.mode);

        ASSERT_TRUE(rig.pickPrivate());
        EXPECT_FALSE(status.ready());
        EXPECT_EQ(rig.banners(), QStringList{QString::fromStdString(c.sentence + " " + waiting)});
        EXPECT_EQ(rig.choice->modelStatusText(), "");
        EXPECT_EQ(std::count(rig.statusTexts.begin(), rig.statusTexts.end(), "Private speech model ready"), 0)
            << "the page said ready during a download that failed";
        ASSERT_TRUE(fs::is_directory(LocalWhisper::localFolder() / "AudioEncoder.mlmodelc"))
            << "the files before the failing one arrived";
        EXPECT_FALSE(LocalWhisper::isDownloaded());

        // The next dictation waits for the model rather than loading what is there.
        try {
            rig.dictate();
            ADD_FAILURE() << "a dictation was transcribed without the model";
        } catch (const StepError& error) {
            EXPECT_STREQ(error.what(), dictation_texts::stillDownloading);
        }
        EXPECT_FALSE(fs::exists(LocalWhisper::folder() / "damaged"));
        EXPECT_TRUE(fs::is_directory(LocalWhisper::localFolder() / "AudioEncoder.mlmodelc"));

        rig.hub->setMode(decoderWeights, FakeHub::Mode::normal);
        const std::size_t before = rig.hub->requests().size();
        ASSERT_TRUE(rig.clickRetry());
        EXPECT_TRUE(status.ready());
        EXPECT_EQ(rig.banners(), QStringList{});
        EXPECT_EQ(rig.choice->modelStatusText(), "Private speech model ready");
        EXPECT_EQ(rig.filesFetched(before), std::vector<std::string>{decoderWeights});
        EXPECT_TRUE(LocalWhisper::isDownloaded());
    }
}

// The model removed while the program runs: dictations go on with the loaded model; the first that needs
// the files finds them gone, so the page says so and offers the download, and Retry fetches it again.
TEST(PrivateSetUp, AModelRemovedWhileLoadedGoesOnServingAndThePageOffersItsDownload) {
    if (!enoughSpace()) GTEST_SKIP() << "the download's free-space check needs more room on this machine";
    SetUpRig rig;
    rig.serveConvertedModel();
    rig.start();
    ASSERT_TRUE(rig.pickPrivate());
    ASSERT_EQ(rig.statusTexts.back(), "Private speech model ready");
    const std::size_t requestsBefore = rig.hub->requests().size();

    fs::remove_all(LocalWhisper::folder());
    EXPECT_NO_THROW(rig.dictate()) << "the loaded model answers";
    const QString removed = "The private speech model was removed from this computer. Dictation goes on with it "
                            "until you quit; Retry downloads it again.";
    ASSERT_TRUE(pumpUntil([&] { return rig.banners().contains(removed); })) << rig.banners().join(" | ").toStdString();
    EXPECT_NE(rig.choice->modelStatusText(), "Private speech model ready");
    EXPECT_FALSE(WhisperStatus::shared().ready());

    ASSERT_TRUE(rig.clickRetry());
    EXPECT_TRUE(WhisperStatus::shared().ready());
    EXPECT_TRUE(rig.banners().isEmpty()) << rig.banners().join(" | ").toStdString();
    EXPECT_EQ(rig.statusTexts.back(), "Private speech model ready");
    EXPECT_TRUE(LocalWhisper::isDownloaded());
    EXPECT_FALSE(rig.filesFetched(requestsBefore).empty()) << "downloaded again";
    EXPECT_EQ(rig.dictate().notice, std::nullopt);
}
