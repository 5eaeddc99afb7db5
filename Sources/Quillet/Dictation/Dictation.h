#pragma once
// The session controller: turns shortcut events into recordings, hands each accepted recording to the
// pipeline (transcribe, tidy or clean up, dictionary and snippets, save, paste), and publishes what the
// floating bar shows: the phase, the notice above it and the microphone levels.
//
// Everything here runs on the main thread. The finish of a recording and the pipeline are one coroutine
// (MainTask) that suspends while the recorder completes its file and while the transcribe and clean-up
// steps run on worker threads. Meanwhile new shortcut events are handled, so every run carries the
// generation it started in, and a run whose generation is no longer current (cancelled or superseded)
// neither pastes, copies, offers Retry nor touches the phase.
//
// The four steps are function values, set to the default ones at creation (DefaultSteps.h); tests and
// tools replace them. Building the controller connects to nothing: the listener starts when the
// application calls hotkey().start(), and the recorder reaches the sound server on the first recording.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QTimer>

#include "Quillet/API/API.h"
#include "Quillet/Dictation/DictationSession.h"
#include "Quillet/Dictation/MainTask.h"
#include "Quillet/DictationPhase/DictationPhase.h"
#include "Quillet/Hotkey/Hotkey.h"
#include "Quillet/Paster/FrontApp.h"
#include "Quillet/Paster/Paster.h"
#include "Quillet/Recorder/IRecorder.h"
#include "Quillet/Store/Store.h"
#include "QuilletCore/CleanupLevel.h"
#include "QuilletCore/Tone.h"

class Prefs;

class Dictation : public QObject {
    Q_OBJECT

public:
    using Mode = DictationMode;
    using Phase = PillPhase;
    using Timing = DictationTiming;
    using Clock = std::chrono::system_clock;

    // What the transcribe step heard, and a sentence the user should read beside it (shown once the text
    // is pasted), such as why it came from another recognizer than usual.
    struct Heard {
        Heard(std::string text = {}, std::optional<std::string> notice = std::nullopt)
            : text(std::move(text)), notice(std::move(notice)) {}
        Heard(const char* text) : text(text) {}
        std::string text;
        std::optional<std::string> notice;
    };
    // The recording's text. Runs on a worker thread and must end soon after `stop` is requested, with
    // CancellationError. Failures are StepError (a transient one is tried once more) or any exception.
    //   audio: the recording; language: the one language chosen, none to detect it; hints: words to expect.
    using Transcribe = std::function<Heard(const std::filesystem::path& audio,
                                                 const std::optional<std::string>& language,
                                                 const std::vector<std::string>& hints, std::stop_token stop)>;
    // The text edited by a language model. Runs on a worker thread, like Transcribe. A failure leaves the text
    // as spoken; a StepError that is not transient is told beside it.
    //   level: light or medium; style: the tone of the front application's category; words: the personal
    //   vocabulary.
    using Cleanup = std::function<std::string(const std::string& text, CleanupLevel level, Tone style,
                                              const std::vector<std::string>& words, std::stop_token stop)>;
    // Pastes (main thread) into the window `target` means: after a dictation, the window of the application
    // it was made in, and only there; for paste-last, whichever window is in front. Says what became of it.
    using PasteText = std::function<PasteOutcome(const std::string& text, const PasteTarget& target)>;
    // Puts the text on the clipboard (main thread); whether the clipboard holds it.
    using CopyText = std::function<bool(const std::string& text)>;

    // What the controller works with. Anything left empty gets the real one.
    struct Parts {
        std::unique_ptr<IRecorder> recorder;                             // a Recorder
        Prefs* prefs = nullptr;                                          // Prefs::shared()
        Store* store = nullptr;                                          // Store::shared()
        std::shared_ptr<const API::Client> cloud;                        // API::shared()
        std::function<FrontApp::Info()> frontApp;                        // FrontApp::current
        std::function<double(const std::filesystem::path&, bool cutShort)> speechSeconds;  // Recorder::speechSeconds
        std::function<bool()> keyboardAccess;                            // synthetic keys can be sent
        std::function<Clock::time_point()> now;                          // the wall clock
        Timing timing;
    };

    // The application's controller, made on first use (on the main thread) and kept for the process.
    static Dictation& shared();

    explicit Dictation(QObject* parent = nullptr);
    explicit Dictation(Parts parts, QObject* parent = nullptr);
    ~Dictation() override;

    Transcribe transcribe;
    Cleanup cleanup;
    PasteText pasteText;
    CopyText copyText;

    // The desktop's paste and the reader of the application in front, as the program chose them at start-up
    // (the X11 session's until then).
    void useDesktop(PasteText paste, std::function<FrontApp::Info()> frontApp);

    const Phase& phase() const { return phase_; }
    // The notice above the pill, if any.
    const std::optional<ToastItem>& toast() const { return toast_; }
    Mode mode() const { return mode_; }
    // Recording, held or hands-free.
    bool isRecording() const;
    // The application in front when the current recording started, then when it stopped.
    const FrontApp::Info& front() const { return front_; }
    // The current recording's file, set when it starts.
    const std::optional<std::filesystem::path>& audioURL() const { return audioURL_; }
    int generation() const { return generation_; }
    // The microphone levels for the meters (see Recorder::levels).
    const std::vector<double>& levels() const { return recorder_->levels(); }

    IRecorder& recorder() { return *recorder_; }
    Hotkey& hotkey() { return *hotkey_; }
    Store& store() { return *store_; }
    Prefs& prefs() { return *prefs_; }
    const Timing& timing() const { return timing_; }

    // One event of the shortcut listener; true when its key event is to be swallowed (only Escape's is).
    bool handle(Hotkey::Event event);
    // Starts a recording in `hold` or `handsFree` mode (the bar's idle pill starts a hands-free one).
    void begin(Mode mode);
    // Stops the recording and runs the pipeline on it.
    void finish();
    // The microphone went away mid-recording: what it recorded until then is finished and dictated, while
    // the pill and the notice say it was lost.
    void microphoneLost(const std::string& device);
    // Drops the current session: the recording, or the run in progress, leaves no trace.
    void cancel();
    // The program is ending: the run in progress stops at its next step, and its row stays as it was saved,
    // unfinished, for the next launch to offer Retry. Without it the end would wait for the run's worker.
    void stopForQuit();
    // A run's pipeline is under way: one of its steps may be on a worker, in work that cannot stop.
    bool working() const;
    // Pastes the newest good dictation again.
    void pasteLast();

    // Runs a failed dictation again, copying the result; only while idle, and only when it has audio.
    void retry(const Transcript& transcript);
    // Retries the dictation the current notice names.
    void retryFromToast();
    // Shows a notice, replacing any other, and hides it after a while (longer with Retry).
    void show(ToastKind kind, const std::string& message, std::optional<std::string> retryID = std::nullopt);

signals:
    void phaseChanged();
    void toastChanged();
    void levelsChanged();
    // A notice was shown: the bar passes its message on to assistive technology.
    void announcement(const QString& message);

private:
    // `lost`: the sentence saying the microphone went away, which stands in for the too-short and
    // nothing-heard notices.
    void finish(std::optional<std::string> lost);
    MainTask finishRecording(int gen, FrontApp::Info front, std::optional<std::string> lost, std::stop_token stop);
    struct RunOptions {
        // Where the text goes: pasted into the window of the application dictated into (after a recording),
        // none: copied (a retry).
        std::optional<FrontApp::Info> pasteInto;
        bool stored = false;                  // the row is in the store already: later writes only update it
        std::optional<std::string> partial;   // why only part of the take was kept, for the notice and the row
    };
    // The pipeline on one recording: transcribe, clean up, dictionary and snippets, save, deliver. Never
    // throws; every failure ends in a notice and, unless history is off, a failed row that keeps its audio.
    MainTask run(Transcript t, int gen, RunOptions options, std::stop_token stop);
    // A run's text as its steps make it.
    struct Draft {
        std::string raw;                          // as transcribed
        std::string text;                         // cleaned up, or as spoken
        std::optional<std::string> heard;         // the transcribe step's notice, shown after a paste or a copy
        std::optional<std::string> cleanupNote;   // why the clean-up failed, shown after a paste
    };
    // Transcribes into `draft`, once more after a pause when the first try fails in a way that may pass.
    MainTask hear(std::filesystem::path audio, std::optional<std::string> language, Draft& draft,
                  std::stop_token stop);
    // How the text is cleaned up: as spoken, by the text rules alone (Private mode with the language model's
    // tidy off), or by the clean-up step.
    enum class CleanupWay { asSpoken, rules, model };
    CleanupWay cleanupWay() const;
    // Cleans up `draft.raw` into `draft.text`; a failed clean-up leaves the text as spoken.
    MainTask cleanUp(AppCategory category, Draft& draft, std::stop_token stop);
    // A failed run's row (failed, keeping its audio for Retry, unless history is off) and notice; a
    // cancelled run leaves a new dictation no trace.
    // `retrying`: the run of a Retry, whose row's own Delete wins over it.
    void fail(Transcript t, const std::filesystem::path& audio, std::exception_ptr failure, bool stored,
              bool retrying, int gen);
    // Writes the finished row (removes it with history off) and removes the recording unless the row still
    // needs it; answers gone when the row was deleted meanwhile.
    Store::Update save(const Transcript& t, const std::filesystem::path& audio, bool stored);
    // Keeps a run's row out of Delete all while the run goes on (a coroutine's frame holds it).
    class RowHold {
    public:
        RowHold(Store& store, std::string id);
        ~RowHold();
        RowHold(const RowHold&) = delete;
        RowHold& operator=(const RowHold&) = delete;

    private:
        Store& store_;
        std::string id_;
    };
    // Pastes or copies the text and says what became of it. `letGo`: the user let go of the shortcut's keys
    // in time; else the text is left on the clipboard, as no key may be typed with the user's own added.
    void deliver(Transcript& t, const std::string& text, const Draft& draft, const RunOptions& options, bool letGo);
    // Resumes once the user has let go of every key of the shortcuts (true), or once the wait's bound has
    // passed first (false).
    Later<bool> keysLetGo();
    // One paste at a time: a paste waits with the event loop running (Paster::paste), and a run or a
    // paste-last that comes meanwhile goes once it has answered, in the order they came. Resumes at once
    // when no paste is under way; at a quit, every one waiting resumes (quitting_ set).
    MainTask pasteTurn();
    // Pastes through pasteText, holding the turn meanwhile.
    PasteOutcome pasteNow(const std::string& text, const PasteTarget& target);
    // `front`: the window in front at the shortcut's press, the only one the text may go to.
    MainTask pasteLastInTurn(std::string text, FrontApp::Info front);
    // A later write of a run's row: with a row already saved, only while it is there (a delete wins).
    Store::Update keep(const Transcript& row, bool stored);
    // Tries the store's owed writes (a lock refused them) each second until they are made.
    void followOwed();
    // The takes an earlier run was still recording when it ended (killed, crashed, its desktop gone): each
    // kept with what it recorded until then, as a failed row with Retry unless a row names it already.
    void recoverAbandonedTakes();
    bool current(int gen) const { return gen == generation_; }
    void launch(MainTask task);
    void setPhase(Phase phase);
    void clearToast();
    void toHandsFree();
    void tapTimedOut();
    void capReached();
    // The notice for a paste nothing could type, with its reason the first time.
    void showKeyboardNotGranted();

    Later<IRecorder::Stopped> stopRecorder();
    Later<double> measureSpeech(const std::filesystem::path& file, bool cutShort);
    Later<Heard> transcribing(const std::filesystem::path& audio, const std::optional<std::string>& language,
                                    std::vector<std::string> hints, std::stop_token stop);
    Later<std::string> cleaningUp(const std::string& text, CleanupLevel level, Tone style,
                                  std::vector<std::string> words, std::stop_token stop);
    // Runs `work` on a shared worker thread; the coroutine resumes on the main thread with its answer.
    template <class T>
    Later<T> offMain(std::function<T(std::stop_token)> work, std::stop_token stop);
    // A sleep that ends early, with CancellationError, once `stop` is requested.
    Later<void> sleepFor(double seconds, std::stop_token stop);

    std::unique_ptr<IRecorder> recorder_;
    Prefs* prefs_;
    Store* store_;
    std::unique_ptr<Hotkey> hotkey_;
    std::function<FrontApp::Info()> frontApp_;
    std::function<double(const std::filesystem::path&, bool cutShort)> speechSeconds_;
    std::function<bool()> keyboardAccess_;
    // The notice has said once in this launch why nothing could type the paste.
    bool keyboardNoticeShown_ = false;
    std::function<Clock::time_point()> now_;
    Timing timing_;

    Phase phase_ = Phase::idle();
    std::optional<ToastItem> toast_;
    Mode mode_ = Mode::hold;
    FrontApp::Info front_{std::nullopt, std::nullopt, AppCategory::other};
    std::optional<std::filesystem::path> audioURL_;
    QTimer tapTimer_;
    QTimer capTimer_;
    bool capFinal_ = false;  // the cap timer runs its last minute
    QTimer toastTimer_;
    QTimer owedTimer_;
    std::stop_source job_;  // the latest run; cancel() stops it
    std::optional<int> waitEnded_;  // the generation whose run Escape stopped: its take stays for Retry
    bool quitting_ = false;  // stopForQuit was called
    int runsUnderWay_ = 0;   // run()s begun and not ended
    bool pasting_ = false;   // a paste is under way
    std::vector<Later<void>::Deliver> pasteQueue_;  // who waits for the paste's turn, oldest first
    int generation_ = 0;
    std::vector<MainTask> tasks_;  // top-level runs, swept once done
};
