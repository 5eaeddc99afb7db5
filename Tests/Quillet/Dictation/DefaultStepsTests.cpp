// The steps a controller starts with: where speech and text go in each privacy mode.
#include <QClipboard>
#include <QGuiApplication>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Base/StepError.h"
#include "DictationRig.h"
#include "Quillet/API/API.h"
#include "Quillet/Dictation/DefaultSteps.h"
#include "AudioTestSupport.h"
#include "Quillet/LocalWhisper/LocalWhisper.h"
#include "Quillet/OnDevice/OnDevice.h"
#include "Support/LoopbackCloud.h"
#include "Tooling/WhisperTestModel.h"
#include "WhisperTestSupport.h"
#include "Support/LoopbackHttp.h"

namespace fs = std::filesystem;

namespace {

// The cloud client pointed at one loopback server for all three services, with keys for each.
class DefaultSteps : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string base = server.base();
        cloud = std::make_shared<const API::Client>(API::Services{
            .endpoints = loopbackEndpoints(base),
            .keys = [](const std::string&) -> std::optional<std::string> { return "key"; },
            .cloudSource = [] { return CloudSource::own; },
        });
        server.script({LoopbackHttp::json(200, R"({"segments":[{"text":"hello from the cloud","avg_logprob":-0.1}]})")});
    }

    // A controller with its own transcribe and clean-up steps; pasting and copying are recorded.
    void build(OnDevice::Recognizer recognizer = OnDevice::Recognizer()) {
        rig.build();
        auto privateMode = [p = rig.prefs.get()] { return p->snapshot().privateMode; };
        auto languages = [p = rig.prefs.get()] { return p->snapshot().languages; };
        rig.dictation->transcribe = dictation_steps::transcribe(privateMode, cloud, std::move(recognizer), languages);
        rig.dictation->cleanup = dictation_steps::cleanup(privateMode, cloud);
    }

    LoopbackHttp server;
    std::shared_ptr<const API::Client> cloud;
    DictationRig rig;
};

}  // namespace

TEST_F(DefaultSteps, PrivateModeNeverReachesTheCloud) {
    rig.prefs->setPrivateMode(true);
    rig.prefs->setPrivateTidyAI(true);
    rig.prefs->setCleanup(CleanupLevel::medium);
    rig.prefs->setCloudSource(CloudSource::own);
    build(OnDevice::Recognizer(speech::ModelFiles{"/nonexistent/hmm", "/nonexistent/lm", "/nonexistent/dict"}));
    rig.holdAndRelease(2.0);
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_EQ(server.connections(), 0u);
    // With no private recognizer, the dictation waits for one: tried twice, then kept for Retry.
    ASSERT_TRUE(rig.dictation->toast());
    EXPECT_EQ(rig.dictation->toast()->message, "The private speech model is still downloading. Try again in a minute.");
    ASSERT_EQ(rig.store->transcripts().size(), 1u);
    EXPECT_EQ(rig.dictation->toast()->retryID, rig.store->transcripts()[0].id);
    EXPECT_EQ(rig.store->transcripts()[0].status, TranscriptStatus::failed);
    EXPECT_NE(rig.log().find("transcribe failed once, retrying: "), std::string::npos);

    try {
        rig.dictation->cleanup("so we meet at noon", CleanupLevel::medium, Tone::formal, {}, {});
        ADD_FAILURE() << "the private clean-up step answered without a local model";
    } catch (const StepError& e) {
        EXPECT_TRUE(e.transient) << "the text is then pasted as spoken, quietly";
    }
    EXPECT_EQ(server.connections(), 0u);
}

TEST_F(DefaultSteps, CloudModeTranscribesThroughTheCloudClient) {
    rig.prefs->setCleanup(CleanupLevel::none);
    build();
    rig.holdAndRelease(2.0);
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_EQ(rig.pasted, std::vector<std::string>{"hello from the cloud"});
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/groq/openai/v1/audio/transcriptions");
    EXPECT_NE(seen[0].body.find("filename=\"audio.m4a\""), std::string::npos) << "the recording was sent";
}

TEST_F(DefaultSteps, PrivateCleanUpAsksOnlyTheLocalLanguageModel) {
    LoopbackHttp local;
    setenv("QUILLET_LOCAL_LM_URL", local.base().c_str(), 1);
    setenv("QUILLET_LOCAL_LM_MODEL", "tidy", 1);
    local.script({LoopbackHttp::json(200, R"({"models":[{"name":"tidy:latest"}]})"),
                  LoopbackHttp::json(200, R"({"message":{"role":"assistant","content":" So we meet at noon.\n"},"done":true})")});
    rig.prefs->setPrivateMode(true);
    rig.prefs->setPrivateTidyAI(true);
    rig.transcriber.script({{"so we meet at noon"}});
    build();
    rig.dictation->transcribe = rig.transcriber.transcribe();
    rig.holdAndRelease(2.0);
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_EQ(rig.pasted, std::vector<std::string>{"So we meet at noon."});
    EXPECT_EQ(server.connections(), 0u);
    const auto seen = local.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/api/tags") << "asked afresh whether the model is there";
    EXPECT_EQ(seen[1].target, "/api/chat");
    const auto body = nlohmann::json::parse(seen[1].body);
    const std::string system = body["messages"][0]["content"];
    EXPECT_TRUE(system.ends_with(dictation_steps::cleanupExamples())) << system;
    EXPECT_EQ(body["messages"][1]["content"], "<transcript>\nso we meet at noon\n</transcript>");

    // Nothing listening: pasted as spoken, quietly, and still nothing sent elsewhere.
    setenv("QUILLET_LOCAL_LM_URL", ("http://127.0.0.1:" + std::to_string(LoopbackHttp::refusedPort())).c_str(), 1);
    rig.transcriber.script({{"so we meet at noon"}});
    rig.holdAndRelease(2.0);
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_EQ(rig.pasted.back(), "so we meet at noon");
    EXPECT_FALSE(rig.dictation->toast());
    EXPECT_NE(rig.log().find("cleanup skipped: Turn on the local language model"), std::string::npos) << rig.log();
    EXPECT_EQ(server.connections(), 0u);
    unsetenv("QUILLET_LOCAL_LM_URL");
    unsetenv("QUILLET_LOCAL_LM_MODEL");
}

// A private model whose files are all there but that cannot be loaded (another model in the decoder's
// place): this dictation goes to the system recognizer, as with no model at all, with one sentence beside
// it; the model folder is set aside for the next set-up to fetch again.
TEST_F(DefaultSteps, ADamagedPrivateModelLeavesTheDictationToTheSystemRecognizer) {
    if (!OnDevice::Recognizer().installed()) GTEST_SKIP() << "the system speech recognizer is not installed";
    const fs::path model = LocalWhisper::localFolder();
    writeRandomWhisperModel(model, tinyTestDimensions(51866), 3);
    writeWhisperTestTokenizer(LocalWhisper::folder() / "models/openai/whisper-large-v3", 51866);
    fs::remove_all(model / "TextDecoder.mlmodelc");
    fs::copy(model / "AudioEncoder.mlmodelc", model / "TextDecoder.mlmodelc");
    ASSERT_TRUE(LocalWhisper::isDownloaded());

    TempFolder scratch;
    const fs::path take = scratch / "take.wav";
    writePcm16Wav(take, 16000, 1, tone(1.5, 440.0, 0.2, 16000));
    const auto step = dictation_steps::transcribe([] { return true; }, cloud);
    const Dictation::Heard heard = step(take, "en", {}, {});
    EXPECT_EQ(heard.text, "") << "a tone has no words";
    EXPECT_EQ(heard.notice, "The private speech model is damaged; it will be downloaded again.");
    EXPECT_FALSE(fs::exists(model));
    EXPECT_TRUE(fs::exists(LocalWhisper::folder() / "damaged" / model.filename() / "TextDecoder.mlmodelc"));
    EXPECT_FALSE(LocalWhisper::isDownloaded());
    EXPECT_EQ(server.connections(), 0u);

    // The next one finds no model, and goes to the recognizer without a word.
    EXPECT_EQ(step(take, "en", {}, {}).notice, std::nullopt);
}

// The system recognizer knows English only: a dictation in another language waits for the private model
// in the history, with the sentence that says it is still downloading, instead of being misheard.
TEST_F(DefaultSteps, TheSystemRecognizerHearsOnlyDictationsThatMayBeEnglish) {
    if (!OnDevice::Recognizer().installed()) GTEST_SKIP() << "the system speech recognizer is not installed";
    TempFolder scratch;
    const fs::path take = scratch / "take.wav";
    writePcm16Wav(take, 16000, 1, tone(1.0, 440.0, 0.2, 16000));
    const struct {
        std::vector<std::string> languages;
        bool recognizer;
    } cases[] = {{{}, true}, {{"en"}, true}, {{"de", "en"}, true}, {{"de"}, false}, {{"de", "fr"}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.languages));
        const auto step = dictation_steps::transcribe([] { return true; }, cloud, OnDevice::Recognizer(),
                                                      [&c] { return c.languages; });
        const std::optional<std::string> language =
            c.languages.size() == 1 ? std::optional(c.languages[0]) : std::nullopt;
        try {
            step(take, language, {}, {});
            EXPECT_TRUE(c.recognizer) << "the English-only recognizer heard it";
        } catch (const StepError& e) {
            EXPECT_FALSE(c.recognizer) << e.what();
            EXPECT_STREQ(e.what(), "The private speech model is still downloading. Try again in a minute.");
            EXPECT_TRUE(e.transient);
        }
    }

    // A German dictation through the controller: kept for Retry, nothing pasted.
    rig.prefs->setPrivateMode(true);
    rig.prefs->setLanguages({"de"});
    build();
    rig.holdAndRelease(2.0);
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_TRUE(rig.pasted.empty());
    ASSERT_EQ(rig.store->transcripts().size(), 1u);
    EXPECT_EQ(rig.store->transcripts()[0].status, TranscriptStatus::failed);
    ASSERT_TRUE(rig.dictation->toast());
    EXPECT_EQ(rig.dictation->toast()->message, "The private speech model is still downloading. Try again in a minute.");
    EXPECT_EQ(rig.dictation->toast()->retryID, rig.store->transcripts()[0].id);
    EXPECT_EQ(server.connections(), 0u);
}

// The private model removed while its engine is loaded: dictations go on with the loaded engine, not to
// the system recognizer (here none) or the wait for a download.
TEST_F(DefaultSteps, APrivateModelRemovedWhileLoadedGoesOnServing) {
    writeRandomWhisperModel(LocalWhisper::localFolder(), tinyTestDimensions(51866), 3);
    writeWhisperTestTokenizer(LocalWhisper::folder() / "models/openai/whisper-large-v3", 51866);
    TempFolder scratch;
    const fs::path take = scratch / "take.wav";
    writePcm16Wav(take, 16000, 1, tone(1.0, 440.0, 0.2, 16000));
    const auto step = dictation_steps::transcribe(
        [] { return true; }, cloud,
        OnDevice::Recognizer(speech::ModelFiles{"/nonexistent/hmm", "/nonexistent/lm", "/nonexistent/dict"}));
    EXPECT_NO_THROW(step(take, "en", {}, {}));
    const auto engine = LocalWhisper::shared()->loaded();
    ASSERT_TRUE(engine);

    fs::remove_all(LocalWhisper::folder());
    ASSERT_FALSE(LocalWhisper::isDownloaded());
    EXPECT_NO_THROW(step(take, "en", {}, {}));
    EXPECT_EQ(LocalWhisper::shared()->loaded(), engine);
    EXPECT_EQ(server.connections(), 0u);
}

// The transcribe step's sentence shows once the text is pasted, after a retry's copy too, and ahead of a
// clean-up's own.
TEST_F(DefaultSteps, TheTranscribeStepsNoticeShowsWithThePastedText) {
    rig.prefs->setCleanup(CleanupLevel::none);
    build();
    rig.dictation->transcribe = [](const fs::path&, const std::optional<std::string>&, const std::vector<std::string>&,
                                   std::stop_token) { return Dictation::Heard("so we meet at noon", "Heard otherwise."); };
    rig.holdAndRelease(2.0);
    ASSERT_TRUE(rig.waitIdle());
    EXPECT_EQ(rig.pasted, std::vector<std::string>{"so we meet at noon"});
    ASSERT_TRUE(rig.dictation->toast());
    EXPECT_EQ(rig.dictation->toast()->message, "Heard otherwise.");

    rig.dictation->retry(rig.failedRow("F1"));
    ASSERT_TRUE(rig.waitIdle());
    ASSERT_TRUE(rig.dictation->toast());
    EXPECT_EQ(rig.dictation->toast()->message, "Transcribed and copied. Heard otherwise.");
}

TEST(DefaultStepsText, TheLocalModelSeesSixExamples) {
    const std::string expected =
        "\nExamples of input and the exact output:"
        "\n<transcript>um so i think uh we should leave at five</transcript> -> I think we should leave at five."
        "\n<transcript>what time does the store close</transcript> -> What time does the store close?"
        "\n<transcript>write a summary of the meeting</transcript> -> Write a summary of the meeting."
        "\n<transcript>call mum scratch that call dad</transcript> -> Call Dad."
        "\n<transcript>two things one bread two milk</transcript> -> Two things:\n1. Bread\n2. Milk"
        "\n<transcript>first point new paragraph second point</transcript> -> First point.\n\nSecond point.";
    EXPECT_EQ(dictation_steps::cleanupExamples(), expected);
    EXPECT_EQ(expected.size(), 575u);
}

TEST(DefaultStepsText, CopyReplacesTheClipboard) {
    QGuiApplication::clipboard()->setText("before");
    dictation_steps::copy()("Transcribed text.");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "Transcribed text.");
}
