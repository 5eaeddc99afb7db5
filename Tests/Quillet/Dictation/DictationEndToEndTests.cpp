// Whole dictations on a real desktop: the X11 shortcut listener on the desktop fixture's Xvfb (with its
// window manager, its accessibility bus and a GTK application open in the background), the recorder on
// the private PulseAudio daemon (espeak-ng speech played into its USB microphone), the X11 paster into
// the paste-target window or a GTK entry, the history store and the settings in the run's private home, the
// provider keys in the desktop's gnome-keyring, and the cloud services faked on 127.0.0.1.
#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "Paster/PasteTargetClient.h"
#include "Platform/Keys/SyntheticKeyLedger.h"
#include "Platform/X11/X11Desktop.h"
#include "Quillet/API/API.h"
#include "Quillet/DataFolder/DataFolder.h"
#include "Quillet/DataFolder/DebugLog.h"
#include "Quillet/Dictation/Dictation.h"
#include "Quillet/OnDevice/OnDevice.h"
#include "Quillet/Prefs/Keychain.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Store/Store.h"
#include "QuilletCore/TextRules/TextRules.h"
#include "Support/Desktop.h"
#include "Support/LoopbackCloud.h"
#include "Support/LoopbackHttp.h"
#include "Support/PulseRig.h"
#include "Support/TempFolder.h"
#include "Support/XvfbTest.h"

namespace fs = std::filesystem;
namespace kc = testx::kc;
using namespace std::chrono_literals;
using K = PillPhase::Kind;

namespace {

const char* kSegments = R"({"segments":[{"text":"so we meet at noon","avg_logprob":-0.1}]})";
const char* kCleaned = R"({"stop_reason":"end_turn","content":[{"type":"text","text":"So we meet at noon."}]})";

class EndToEnd : public testx::XvfbTest<> {
protected:
    void SetUp() override {
        XvfbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        rig = &PulseRig::get();
        testx::application<QGuiApplication>(display, "DictationEndToEndTests");
        keys::SyntheticKeyLedger::shared().clear();

        Prefs& prefs = Prefs::shared();
        prefs.setPrivateMode(false);
        prefs.setPrivateTidyAI(false);
        prefs.setCleanup(CleanupLevel::light);
        prefs.setCloudSource(CloudSource::own);
        prefs.setStorage(HistoryStorage::keep);
        prefs.setMicID("");
        ASSERT_TRUE(Keychain::set("groq", "gsk-end-to-end"));
        ASSERT_TRUE(Keychain::set("anthropic", "sk-end-to-end"));
        Store::shared().deleteAll();

        ASSERT_TRUE(target.start({}, display, nullptr));
        ASSERT_TRUE(processInFront(target.process().processId()));
        ASSERT_TRUE(target.copy("text/plain", "before"));
        ASSERT_NO_FATAL_FAILURE(startController());
    }

    void TearDown() override { dictation.reset(); }

    // A controller whose cloud client has the program's keys (the private keyring) and settings, on the
    // fake services; `timeout` replaces every request's time-out when set.
    void startController(std::optional<std::chrono::milliseconds> timeout = std::nullopt, Dictation::Timing timing = {}) {
        dictation.reset();
        API::Services services = API::Services::program();
        services.endpoints = loopbackEndpoints(cloud.base());
        services.timeout = timeout;
        dictation = std::make_unique<Dictation>(
            Dictation::Parts{.cloud = std::make_shared<const API::Client>(services), .timing = timing});
        ASSERT_TRUE(dictation->hotkey().start()) << "the key listener needs XInput 2.2 and XTEST";
    }

    K phase() const { return dictation->phase().kind; }
    bool waitFor(K kind, std::chrono::milliseconds timeout = testwait::kHangBound) {
        return pumpUntil([&] { return phase() == kind; }, timeout);
    }
    std::string toastText() const { return dictation->toast() ? dictation->toast()->message : "(none)"; }

    // Plays a spoken phrase (the rig's own by default) into the default (USB) microphone while the event
    // loop runs.
    void speak(std::string wav = {}) {
        if (wav.empty()) wav = rig->speech();
        QProcess play;
        play.start("paplay", {"--latency-msec=20", "-d", "usb_sink", QString::fromStdString(wav)});
        ASSERT_TRUE(play.waitForStarted(testwait::kHangBoundMs));
        ASSERT_TRUE(pumpUntil([&] { return play.state() == QProcess::NotRunning; })) << "paplay did not end";
        ASSERT_EQ(play.exitCode(), 0);
    }

    // Holds the dictation key (Right Ctrl) while the phrase plays, then lets go.
    void dictate(const std::string& wav = {}) {
        client->press(kc::controlR);
        client->sync();
        ASSERT_TRUE(waitFor(K::recording)) << toastText();
        speak(wav);
        client->release(kc::controlR);
        client->sync();
        ASSERT_TRUE(pumpUntil([&] { return phase() != K::recording; })) << "the recording did not stop";
    }

    // Asks the window manager to make the window active, as a task bar or a pager does.
    void activate(uint32_t window) {
        xcb_connection_t* x = client->connection();
        const char name[] = "_NET_ACTIVE_WINDOW";
        xcb_intern_atom_reply_t* atom =
            xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, sizeof name - 1, name), nullptr);
        ASSERT_TRUE(atom);
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = window;
        ev.type = atom->atom;
        ev.data.data32[0] = 2;  // from a pager: honoured whatever the focus-stealing rules
        std::free(atom);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
        xcb_send_event(x, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&ev));
        xcb_flush(x);
    }
    // Waits until the window manager names that window, or a window of that process, the active one: a
    // dictation goes only into the window in front when its key goes down, and the window manager says so
    // a moment after the window has the focus.
    static bool inFront(const std::function<bool(const x11::WindowInfo&)>& is) {
        return pumpUntil([&] {
            const auto w = x11::X11Desktop::shared().activeWindow();
            return w && is(*w);
        });
    }
    static bool windowInFront(uint32_t window) {
        return inFront([&](const x11::WindowInfo& w) { return w.window == window; });
    }
    static bool processInFront(int64_t pid) {
        return inFront([&](const x11::WindowInfo& w) { return w.pid && *w.pid == pid; });
    }

    std::vector<fs::path> recordings() const {
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dataFolder() / "audio", ec)) files.push_back(entry.path());
        return files;
    }

    // After a paste the user's clipboard comes back, after the paster's delay (later on a busy machine).
    void expectClipboardRestored() {
        std::optional<QByteArray> clip;
        EXPECT_TRUE(pumpUntil([&] { return (clip = target.clip("text/plain")) == QByteArray("before"); }))
            << "the clipboard holds \"" << clip.value_or("(nothing)").toStdString() << "\", not the user's";
    }

    const PulseRig* rig = nullptr;
    PasteTargetClient target;
    LoopbackHttp cloud;
    std::unique_ptr<Dictation> dictation;
};

class PrivateDictation : public EndToEnd {};
class CloudDictation : public EndToEnd {};
class FailingDictation : public EndToEnd {};
class HandsFreeDictation : public EndToEnd {};
class AccessibleDictation : public EndToEnd {};
class PasteLastShortcut : public EndToEnd {};

}  // namespace

TEST_F(PrivateDictation, SpeechIsRecognizedOnThisComputerTidiedAndPasted) {
    if (!OnDevice::transcriberInstalled()) GTEST_SKIP() << "needs pocketsphinx-en-us";
    // A slower, clearer voice than the rig's phrase, so that the recognizer hears words.
    const std::string sentence = "please call me back when you get home tonight";
    const std::string wav = rig->dir + "/private-speech.wav";
    PulseRig::run("espeak-ng -v en-us+f3 -s 150 -w " + rig->dir + "/private-spoken.wav '" + sentence + "' && sox " +
                  rig->dir + "/private-spoken.wav -r 16000 -c 1 -b 16 " + wav);
    Prefs::shared().setPrivateMode(true);
    Prefs::shared().setCleanup(CleanupLevel::medium);  // Private mode tidies by the rules whatever the level
    dictate(wav);
    // The recognizer loads its model for every dictation, which takes long on a busy machine.
    ASSERT_TRUE(waitFor(K::idle, 120s)) << toastText();
    ASSERT_EQ(Store::shared().transcripts().size(), 1u) << toastText();
    const Transcript row = Store::shared().transcripts()[0];
    EXPECT_EQ(row.status, TranscriptStatus::ok) << row.error.value_or("");
    const std::string raw = row.rawText;
    // How well the recognizer hears synthetic speech through a busy machine's capture varies (its own tests
    // judge that on files); what it heard must come through the rest of the pipeline unchanged.
    EXPECT_FALSE(raw.empty());
    EXPECT_EQ(row.formattedText, TextRules::basicTidy(raw));
    EXPECT_GT(row.durationMs, 1000);
    EXPECT_EQ(row.appName, "paste-target");
    EXPECT_TRUE(target.waitForText(row.formattedText)) << "the window holds \"" << target.text() << "\"";
    expectClipboardRestored();
    EXPECT_TRUE(recordings().empty()) << "the recording goes once transcribed";
    EXPECT_EQ(cloud.connections(), 0u) << "Private mode reached the cloud services";
}

TEST_F(CloudDictation, TheFakesTranscriptCleanedUpIsPasted) {
    cloud.script({LoopbackHttp::json(200, kSegments), LoopbackHttp::json(200, kCleaned)});
    dictate();
    ASSERT_TRUE(waitFor(K::idle));
    EXPECT_TRUE(target.waitForText("So we meet at noon.")) << "the window holds \"" << target.text() << "\"";
    expectClipboardRestored();

    const auto seen = cloud.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/groq/openai/v1/audio/transcriptions");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer gsk-end-to-end") << "the key comes from the keyring";
    EXPECT_NE(seen[0].body.find("filename=\"audio.m4a\""), std::string::npos);
    EXPECT_NE(seen[0].body.find("ftypM4A"), std::string::npos) << "the recording itself was sent";
    EXPECT_GT(seen[0].body.size(), 4000u);
    EXPECT_EQ(seen[1].path, "/anthropic/v1/messages");
    EXPECT_NE(seen[1].body.find("so we meet at noon"), std::string::npos);

    ASSERT_EQ(Store::shared().transcripts().size(), 1u);
    EXPECT_EQ(Store::shared().transcripts()[0].rawText, "so we meet at noon");
    EXPECT_EQ(Store::shared().transcripts()[0].formattedText, "So we meet at noon.");
}

TEST_F(FailingDictation, ServiceFailureKeepsTheRecordingAndRetryCopiesOnceItAnswers) {
    const struct {
        const char* name;
        LoopbackHttp::Reply failure;
        const char* message;
    } cases[] = {
        {"500", LoopbackHttp::json(500, "{}"), "Groq returned an error (500)."},
        {"hang", LoopbackHttp::hang(), "Couldn't reach Groq."},
    };
    // A request the fake never answers ends after this; the ones it answers come well within it on a busy machine.
    ASSERT_NO_FATAL_FAILURE(startController(3s));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store::shared().deleteAll();
        cloud.script({c.failure, c.failure, LoopbackHttp::json(200, kSegments), LoopbackHttp::json(200, kCleaned)});
        const std::size_t before = cloud.connections();
        dictate();
        ASSERT_TRUE(waitFor(K::idle));
        EXPECT_EQ(cloud.connections() - before, 2u) << "one retry";
        ASSERT_TRUE(dictation->toast());
        EXPECT_EQ(dictation->toast()->message, c.message);
        EXPECT_EQ(dictation->toast()->kind, ToastKind::error);
        ASSERT_EQ(Store::shared().transcripts().size(), 1u);
        const Transcript failed = Store::shared().transcripts()[0];
        EXPECT_EQ(failed.status, TranscriptStatus::failed);
        EXPECT_EQ(dictation->toast()->retryID, failed.id);
        ASSERT_TRUE(failed.audioPath);
        EXPECT_TRUE(fs::exists(*failed.audioPath)) << "the recording is kept for Retry";
        EXPECT_EQ(target.text(), "");

        dictation->retryFromToast();
        ASSERT_TRUE(waitFor(K::idle));
        EXPECT_EQ(toastText(), "Transcribed and copied.");
        EXPECT_EQ(target.clip("text/plain"), QByteArray("So we meet at noon.")) << "a retry copies";
        EXPECT_EQ(Store::shared().transcripts().at(0).status, TranscriptStatus::ok);
        EXPECT_FALSE(fs::exists(*failed.audioPath));
        ASSERT_TRUE(target.copy("text/plain", "before"));
    }
}

TEST_F(FailingDictation, MicrophoneThatVanishesMidRecordingEndsTheDictationCleanly) {
    // Let go of the key a moment after the microphone went, or hold it on past the text's readiness: with the
    // key still down the paste waits for its release (no key is typed with the user's added), then goes, and
    // the next press must still start a dictation.
    for (const bool heldThroughThePaste : {false, true}) {
        SCOPED_TRACE(heldThroughThePaste ? "held through the paste" : "let go 0.3 s after");
        cloud.script({LoopbackHttp::json(200, kSegments), LoopbackHttp::json(200, kCleaned)});
        PasteTargetClient field;  // opened last, so in front
        ASSERT_TRUE(field.start({}, display, nullptr));
        ASSERT_TRUE(processInFront(field.process().processId()));
        const std::string module = PulseRig::loadMicrophone("gone_mic", "usb_sink", "usb");
        Prefs::shared().setMicID("gone_mic");
        client->press(kc::controlR);
        client->sync();
        ASSERT_TRUE(waitFor(K::recording)) << toastText();
        speak();
        PulseRig::unloadModule(module);
        if (heldThroughThePaste) {
            const auto waits = [] {
                return readFile(debugLogPath()).find("paste waits for the shortcut's keys to be let go") !=
                       std::string::npos;
            };
            ASSERT_TRUE(pumpUntil(waits)) << toastText();
            EXPECT_EQ(field.text(), "") << "typed while the key was down";
            client->release(kc::controlR);
            client->sync();
            EXPECT_TRUE(field.waitForText("So we meet at noon.")) << toastText();
            ASSERT_TRUE(waitFor(K::idle));
            fs::remove(debugLogPath());
        } else {
            pumpFor(300ms);
            client->release(kc::controlR);
            client->sync();
            ASSERT_TRUE(waitFor(K::idle));
            // What was recorded before it went is still dictated.
            EXPECT_TRUE(field.waitForText("So we meet at noon.")) << toastText();
        }
        for (const auto& file : recordings()) ADD_FAILURE() << "left behind: " << file;

        Prefs::shared().setMicID("");
        client->press(kc::controlR);
        client->sync();
        EXPECT_TRUE(waitFor(K::recording)) << "the next press was not taken for a dictation";
        client->release(kc::controlR);
        client->sync();
        ASSERT_TRUE(waitFor(K::idle));  // too short a hold: dropped
    }
}

// The window dictated into closes, or another comes in front, while the text is being made: nothing is
// typed into the window in front by then; the text waits on the clipboard, and the notice and the history
// row say so.
TEST_F(FailingDictation, TextWhoseWindowClosedOrWentBehindIsLeftOnTheClipboard) {
    const struct {
        const char* name;
        bool close;
        const char* notice;
        const char* note;
    } cases[] = {
        {"closed", true, "The window you dictated into is gone, so the text is on your clipboard: press Ctrl+V.",
         "Not pasted: the window was gone."},
        {"behind", false,
         "The window you dictated into is no longer in front, so the text is on your clipboard: press Ctrl+V.",
         "Not pasted: the window was no longer in front."},
    };
    const auto next = x11::X11Desktop::shared().activeWindow();  // the fixture's target: in front next
    ASSERT_TRUE(next && next->wmClass == "paste-target");
    std::string typed;  // what the test itself typed into the target
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store::shared().deleteAll();
        // The transcription is answered once the window has gone.
        std::atomic<bool> asked{false}, answer{false};
        cloud.handle([&](const LoopbackHttp::Request& request) {
            if (request.path.find("transcriptions") == std::string::npos) return LoopbackHttp::json(200, kCleaned);
            asked = true;
            const auto end = std::chrono::steady_clock::now() + testwait::kHangBound;
            while (!answer && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
            return LoopbackHttp::json(200, kSegments);
        });
        auto dictatedInto = std::make_unique<PasteTargetClient>();  // opened last, so in front
        ASSERT_TRUE(dictatedInto->start({}, display, nullptr));
        ASSERT_TRUE(processInFront(dictatedInto->process().processId()));
        dictate();
        ASSERT_TRUE(pumpUntil([&] { return asked.load(); })) << "the transcription was asked for";
        if (c.close) dictatedInto.reset();
        // Whichever window the window manager picks, the test's target comes in front.
        activate(next->window);
        ASSERT_TRUE(windowInFront(next->window));
        answer = true;
        ASSERT_TRUE(waitFor(K::idle));

        EXPECT_EQ(toastText(), c.notice);
        EXPECT_EQ(target.clip("text/plain"), QByteArray("So we meet at noon."));
        // Nothing was typed into the window in front: a key typed now is all it gets.
        client->tap(kc::a);
        typed += "a";
        EXPECT_TRUE(target.waitForText(typed)) << "the window in front holds \"" << target.text() << "\"";
        if (dictatedInto) EXPECT_EQ(dictatedInto->text(), "");
        ASSERT_EQ(Store::shared().transcripts().size(), 1u);
        const Transcript row = Store::shared().transcripts()[0];
        EXPECT_EQ(row.status, TranscriptStatus::ok);
        EXPECT_EQ(row.formattedText, "So we meet at noon.");
        EXPECT_EQ(row.appName, "paste-target");
        EXPECT_EQ(row.error, c.note);
    }
}

TEST_F(FailingDictation, TooShortPressesRecordNothing) {
    // Hands-free on and off "at once" is however long a busy machine makes it: the minimum is set beyond that.
    Dictation::Timing timing;
    timing.minimumRecording = 60;
    ASSERT_NO_FATAL_FAILURE(startController(std::nullopt, timing));
    client->tap(kc::controlR);
    client->sync();
    ASSERT_TRUE(pumpUntil([&] { return dictation->toast().has_value(); })) << "no toast for the short press";
    EXPECT_EQ(toastText(), "Hold the key while you speak, or press it twice to go hands-free.");
    EXPECT_EQ(phase(), K::idle);

    client->chord({kc::controlR, kc::space});  // hands-free on ...
    ASSERT_TRUE(waitFor(K::handsFree));
    client->chord({kc::controlR, kc::space});  // ... and off at once
    ASSERT_TRUE(waitFor(K::idle));
    EXPECT_EQ(toastText(), "That was too short to catch.");
    EXPECT_TRUE(recordings().empty());
    EXPECT_TRUE(Store::shared().transcripts().empty());
    EXPECT_EQ(cloud.connections(), 0u);
}

// A slow server: Escape ends the wait, pastes nothing, and the take stays in the history for Retry.
TEST_F(FailingDictation, EscapeWhileTranscribingEndsTheWaitAndKeepsTheTakeForRetry) {
    LoopbackHttp::Reply slow = LoopbackHttp::json(200, kSegments);
    slow.delay = 3000ms;
    cloud.script({slow});
    dictate();
    ASSERT_TRUE(pumpUntil([&] { return cloud.bodyBytesRead() > 0; })) << "the upload did not begin";
    client->tap(kc::escape);
    client->sync();
    ASSERT_TRUE(waitFor(K::idle)) << "Escape did not end the dictation";
    ASSERT_TRUE(pumpUntil([&] { return !Store::shared().transcripts().empty(); }));
    ASSERT_TRUE(dictation->toast());
    EXPECT_EQ(dictation->toast()->retryID, Store::shared().transcripts()[0].id);
    EXPECT_EQ(Store::shared().transcripts()[0].error, "Stopped waiting for this dictation's text. You can try it again.");
    ASSERT_TRUE(Store::shared().transcripts()[0].audioPath);
    EXPECT_EQ(recordings(), std::vector<fs::path>{*Store::shared().transcripts()[0].audioPath});
    pumpFor(500ms);
    EXPECT_EQ(target.text(), "");
}

TEST_F(HandsFreeDictation, DoubleTapThenTheHandsFreeKeyStopsIt) {
    cloud.script({LoopbackHttp::json(200, kSegments), LoopbackHttp::json(200, kCleaned)});
    client->tap(kc::controlR);
    client->tap(kc::controlR);
    client->sync();
    ASSERT_TRUE(waitFor(K::handsFree));
    pumpFor(700ms);  // past the tap wait: still recording, hands-free
    EXPECT_EQ(phase(), K::handsFree);
    speak();
    client->chord({kc::controlR, kc::space});
    client->sync();
    ASSERT_TRUE(waitFor(K::idle));
    EXPECT_TRUE(target.waitForText("So we meet at noon.")) << toastText();
    expectClipboardRestored();
}

// Started in one window, stopped after the user went to another: the text goes into the window in front
// as the recording stops, and the one it started in gets nothing.
TEST_F(HandsFreeDictation, TheTextGoesIntoTheWindowInFrontWhenTheRecordingStops) {
    cloud.script({LoopbackHttp::json(200, kSegments), LoopbackHttp::json(200, kCleaned)});
    const auto stoppedIn = x11::X11Desktop::shared().activeWindow();  // the fixture's target
    ASSERT_TRUE(stoppedIn && stoppedIn->wmClass == "paste-target");
    PasteTargetClient startedIn;  // opened last, so in front
    ASSERT_TRUE(startedIn.start({}, display, nullptr));
    ASSERT_TRUE(processInFront(startedIn.process().processId()));
    client->tap(kc::controlR);
    client->tap(kc::controlR);
    client->sync();
    ASSERT_TRUE(waitFor(K::handsFree));
    speak();
    activate(stoppedIn->window);
    ASSERT_TRUE(windowInFront(stoppedIn->window));
    client->chord({kc::controlR, kc::space});
    client->sync();
    ASSERT_TRUE(waitFor(K::idle));
    EXPECT_TRUE(target.waitForText("So we meet at noon.")) << toastText();
    EXPECT_EQ(startedIn.text(), "");
    ASSERT_EQ(Store::shared().transcripts().size(), 1u);
    EXPECT_EQ(Store::shared().transcripts()[0].error, std::nullopt) << "pasted, as meant";
}

TEST_F(AccessibleDictation, IntoAFocusedGtkEntryAndTheNextOneAfterItGetsItsSpace) {
    cloud.script({LoopbackHttp::json(200, kSegments), LoopbackHttp::json(200, kCleaned),
                  LoopbackHttp::json(200, kSegments), LoopbackHttp::json(200, kCleaned)});
    testdesk::GtkEntryApp entry;
    ASSERT_TRUE(entry.start("Accessible entry"));
    ASSERT_TRUE(processInFront(entry.pid()));
    dictate();
    ASSERT_TRUE(waitFor(K::idle)) << toastText();
    EXPECT_TRUE(entry.waitForText("So we meet at noon.")) << "the entry holds \"" << entry.text() << "\"";
    ASSERT_EQ(Store::shared().transcripts().size(), 1u);
    EXPECT_EQ(Store::shared().transcripts()[0].appName, "gtk-entry.py");
    // The caret now follows the full stop: read over the accessibility bus, it asks for a space.
    dictate();
    ASSERT_TRUE(waitFor(K::idle)) << toastText();
    EXPECT_TRUE(entry.waitForText("So we meet at noon. So we meet at noon.")) << "the entry holds \"" << entry.text()
                                                                            << "\"";
    expectClipboardRestored();
}

TEST_F(AccessibleDictation, BesideGtkApplicationsInTheBackgroundAndAHungOne) {
    const struct {
        const char* name;
        unsigned flags;
    } cases[] = {
        {"in the background", testdesk::GtkEntryApp::background},
        {"hung", testdesk::GtkEntryApp::background | testdesk::GtkEntryApp::hung},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testdesk::GtkEntryApp other;
        ASSERT_TRUE(other.start(std::string("Other entry ") + c.name, "untouched", c.flags));
        PasteTargetClient field;  // opened last, so in front
        ASSERT_TRUE(field.start({}, display, nullptr));
        ASSERT_TRUE(processInFront(field.process().processId()));
        cloud.script({LoopbackHttp::json(200, kSegments), LoopbackHttp::json(200, kCleaned)});
        dictate();
        // The accessibility answers have a deadline of their own: the hung application holds nothing up for good.
        ASSERT_TRUE(waitFor(K::idle)) << toastText();
        EXPECT_TRUE(field.waitForText("So we meet at noon.")) << "the window holds \"" << field.text() << "\"; " << toastText();
        expectClipboardRestored();
        EXPECT_EQ(other.text(), "untouched");
    }
}

// Paste-last (Ctrl+Super+V) held as people hold it, the keys let go in either order: the paste waits until
// the last of them is up, so the entry gets Ctrl+V alone (with Super or the shortcut's V still down it got
// nothing, and the clipboard kept the dictation), once; the clipboard comes back and the next plain key types.
// Held past the wait's bound, nothing is typed: the notice says why and the clipboard holds the text.
TEST_F(PasteLastShortcut, HeldAsPeopleHoldItItPastesOnceTheKeysAreUp) {
    Transcript last;
    last.id = "paste-last-row";
    last.createdAt = std::chrono::system_clock::now();
    last.rawText = "so we meet at noon";
    last.formattedText = "So we meet at noon.";
    last.status = TranscriptStatus::ok;
    ASSERT_TRUE(Store::shared().save(last));
    const struct {
        int heldMs;
        bool keyFirst;  // V let go before the modifiers, else after them
    } cases[] = {{60, true}, {100, true}, {300, true}, {300, false}};
    // The entry in front, and the shortcut pressed in it.
    const auto pressIn = [&](testdesk::GtkEntryApp& entry) {
        ASSERT_TRUE(entry.start("Paste-last entry"));
        ASSERT_TRUE(processInFront(entry.pid()));
        client->press(kc::controlL);
        client->press(kc::superL);
        client->press(kc::v);
        client->sync();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.heldMs) + " ms, " + (c.keyFirst ? "V let go first" : "V let go last"));
        testdesk::GtkEntryApp entry;
        ASSERT_NO_FATAL_FAILURE(pressIn(entry));
        pumpFor(std::chrono::milliseconds(c.heldMs));
        if (c.keyFirst) client->release(kc::v);
        client->release(kc::superL);
        client->release(kc::controlL);
        if (!c.keyFirst) client->release(kc::v);
        client->sync();
        ASSERT_TRUE(entry.waitForText("So we meet at noon.")) << "the entry holds \"" << entry.text() << "\"; " << toastText()
                                                              << "\n" << readFile(debugLogPath());
        expectClipboardRestored();
        client->tap(kc::a);
        client->sync();
        EXPECT_TRUE(entry.waitForText("So we meet at noon.a")) << "the entry holds \"" << entry.text() << "\"";
    }
    // Held on: after the bound the text is on the clipboard and nothing was typed.
    startController(std::nullopt, Dictation::Timing{.letGoWait = 0.5});
    testdesk::GtkEntryApp entry;
    ASSERT_NO_FATAL_FAILURE(pressIn(entry));
    EXPECT_TRUE(pumpUntil([&] {
        return dictation->toast() && dictation->toast()->message == "The shortcut's keys were still held, so the "
                                                                    "text wasn't pasted. It's on your clipboard: press Ctrl+V.";
    })) << toastText();
    EXPECT_EQ(entry.text(), "");
    client->release(kc::v);
    client->release(kc::superL);
    client->release(kc::controlL);
    client->sync();
    EXPECT_TRUE(pumpUntil([&] { return target.clip("text/plain") == QByteArray("So we meet at noon."); }));
    client->tap(kc::a);
    client->sync();
    EXPECT_TRUE(entry.waitForText("a")) << "the entry holds \"" << entry.text() << "\"";
}
