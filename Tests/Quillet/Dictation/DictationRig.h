#pragma once
// A controller built from test parts: a recorder that writes a small file instead of recording, a
// scratch store and settings, a clock the test moves, and steps that answer from a script (and can
// block until released, to reach the races with Escape).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "Quillet/API/APIError.h"
#include "Quillet/Dictation/Dictation.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Recorder/RecorderError.h"
#include "Store/Scratch.h"
#include "Support/EventLoop.h"


class FakeRecorder : public IRecorder {
public:
    explicit FakeRecorder(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

    // What the next stop answers (the file is the started one unless `keepFile` is false).
    double duration = 2.0;
    bool keepFile = true;
    std::chrono::milliseconds stopDelay{0};
    std::optional<RecorderError> startError;
    std::optional<std::string> saveError;  // the next stop's: the file could not be saved

    int starts = 0, stops = 0, cancels = 0;
    std::optional<std::filesystem::path> file;  // of the recording under way

    void start(const std::filesystem::path& url, const std::string& deviceID) override;
    void stop(QObject* context, std::function<void(Stopped)> then) override;
    void cancel() override;
    std::optional<Clock::time_point> startedAt() const override { return startedAt_; }
    const std::vector<double>& levels() const override { return levels_; }

private:
    std::function<Clock::time_point()> now_;
    std::optional<Clock::time_point> startedAt_;
    std::vector<double> levels_ = std::vector<double>(18, 0.0);
};

// A step's scripted answers, taken in order; the last one stays. An answer can wait for release().
class ScriptedStep {
public:
    struct Answer {
        Answer(std::string text = {}) : text(std::move(text)) {}
        static Answer failing(APIError e) {
            Answer a;
            a.apiError = std::move(e);
            return a;
        }
        // Fails with a plain std::runtime_error("Engine broke.").
        static Answer broken() {
            Answer a;
            a.otherError = true;
            return a;
        }
        // Answers `text` once released (or ends with CancellationError once stopped).
        static Answer blocking(std::string text) {
            Answer a(std::move(text));
            a.waitForRelease = true;
            return a;
        }

        std::string text;
        std::optional<APIError> apiError;
        bool otherError = false;
        bool waitForRelease = false;
    };
    struct Call {
        std::string text;  // the transcribe step's audio path, or the clean-up step's input
        std::optional<std::string> language;
        std::vector<std::string> words;  // hints or vocabulary
        std::string level, style;  // the clean-up step's level and tone, as their texts
        std::chrono::steady_clock::time_point at;
    };

    void script(std::vector<Answer> answers);
    // Lets every waiting answer go on (a waiting answer also ends when its stop token is requested).
    void release();
    std::vector<Call> calls() const;
    std::size_t callCount() const;

    Dictation::Transcribe transcribe();
    Dictation::Cleanup cleanup();

private:
    std::string answer(Call call, std::stop_token stop);

    struct State {
        mutable std::mutex mutex;
        std::condition_variable wake;
        std::deque<Answer> answers;
        std::vector<Call> calls;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct DictationRig {
    DictationRig();
    ~DictationRig();

    std::chrono::system_clock::time_point now;
    FakeRecorder* recorder = nullptr;  // owned by the controller
    std::unique_ptr<ScratchFolder> folder;
    std::unique_ptr<Prefs> prefs;
    std::unique_ptr<Store> store;
    ScriptedStep transcriber, cleaner;
    std::vector<std::string> pasted, copied;
    std::vector<std::optional<FrontApp::Info>> pastedInto;  // where each paste was meant to go
    PasteOutcome pasteOutcome = PasteOutcome::pasted;
    bool copyTaken = true;  // the clipboard holds what was copied
    double speech = 1.0;  // what the voice check measures in every recording
    FrontApp::Info front{"Mail", "thunderbird", AppCategory::email};  // the application in front
    std::unique_ptr<Dictation> dictation;

    // Builds the controller; set `timing` first when the test needs other durations. Built again, it is
    // the next launch: a new store on the same file and a new controller, the old run gone with it.
    DictationTiming timing = fastTiming();
    void build();

    static DictationTiming fastTiming();

    // Presses and releases the dictation key `held` seconds apart (on the test clock).
    void holdAndRelease(double held);
    // Waits for the phase to come back to idle.
    bool waitIdle(std::chrono::milliseconds timeout = testwait::kHangBound);
    std::string toastText() const;
    std::string log() const;
    // The audio/ folder's files.
    std::vector<std::filesystem::path> recordings() const;
    // A failed row with a recording, as a dictation that failed earlier leaves it.
    Transcript failedRow(const std::string& id);
};
