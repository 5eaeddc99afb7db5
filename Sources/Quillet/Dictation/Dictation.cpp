#include "Quillet/Dictation/Dictation.h"

#include <QPointer>

#include "Base/Cancellation.h"
#include "Base/FormatC.h"
#include "Base/StepError.h"
#include "Base/UUID.h"
#include "Base/UserError.h"
#include "Platform/Audio/AudioFileOutput.h"
#include "Platform/X11/X11Desktop.h"
#include "Quillet/Background/Background.h"
#include "Quillet/Dictation/DefaultSteps.h"
#include "Quillet/Dictation/DictationTexts.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Recorder/Recorder.h"
#include "Quillet/Recorder/RecorderError.h"
#include "Quillet/DataFolder/DataFolder.h"
#include "Quillet/DataFolder/DebugLog.h"
#include "Base/UnicodeText.h"
#include "QuilletCore/TextRules/TextRules.h"

namespace fs = std::filesystem;
namespace texts = dictation_texts;
using Kind = PillPhase::Kind;
using Action = DictationSession::Action;

namespace {

int milliseconds(double seconds) { return int(seconds * 1000.0 + 0.5); }

std::string freshRecordingName() {
    return UUID::random().uuidString() + ".m4a";
}

// The sentences there are, one after the other.
std::optional<std::string> joined(const std::optional<std::string>& first, const std::optional<std::string>& second) {
    if (!first || !second) return first ? first : second;
    return *first + " " + *second;
}

}  // namespace

Dictation& Dictation::shared() {
    // Never destroyed: workers still running at quit must find it.
    static Dictation* controller = new Dictation();
    return *controller;
}

Dictation::Dictation(QObject* parent) : Dictation(Parts{}, parent) {}

Dictation::Dictation(Parts parts, QObject* parent)
    : QObject(parent),
      recorder_(parts.recorder ? std::move(parts.recorder) : std::make_unique<Recorder>()),
      prefs_(parts.prefs ? parts.prefs : &Prefs::shared()),
      store_(parts.store ? parts.store : &Store::shared()),
      hotkey_(std::make_unique<Hotkey>(prefs_)),
      frontApp_(parts.frontApp ? std::move(parts.frontApp) : [] { return FrontApp::current(); }),
      speechSeconds_(parts.speechSeconds ? std::move(parts.speechSeconds)
                                         : [](const fs::path& file, bool cutShort) {
                                               return Recorder::speechSeconds(file, cutShort);
                                           }),
      keyboardAccess_(parts.keyboardAccess ? std::move(parts.keyboardAccess)
                                           : [] { return x11::X11Desktop::shared().available(); }),
      now_(parts.now ? std::move(parts.now) : [] { return Clock::now(); }),
      timing_(parts.timing) {
    // The default steps read the Private-mode setting on their worker, from the settings' thread-safe copy.
    auto privateMode = [prefs = prefs_] { return prefs->snapshot().privateMode; };
    auto cloud = parts.cloud ? std::move(parts.cloud) : API::shared();
    transcribe = dictation_steps::transcribe(privateMode, cloud, OnDevice::Recognizer(),
                                             [prefs = prefs_] { return prefs->snapshot().languages; });
    cleanup = dictation_steps::cleanup(privateMode, std::move(cloud));
    pasteText = dictation_steps::paste();
    copyText = dictation_steps::copy();

    if (auto* recorder = dynamic_cast<Recorder*>(recorder_.get()))
        connect(recorder, &Recorder::levelsChanged, this, &Dictation::levelsChanged);

    recorder_->microphoneLost = [self = QPointer<Dictation>(this)](const std::string& device) {
        if (self) self->microphoneLost(device);
    };

    hotkey_->handler = [self = QPointer<Dictation>(this)](Hotkey::Event event) {
        if (self) self->handle(event);
    };
    // A push-to-talk release lost on the way no longer holds the key down once no take can still run.
    hotkey_->longestHold = std::chrono::milliseconds(milliseconds(timing_.capWarning + timing_.capFinal));

    for (QTimer* timer : {&tapTimer_, &capTimer_, &toastTimer_}) timer->setSingleShot(true);
    connect(&tapTimer_, &QTimer::timeout, this, &Dictation::tapTimedOut);
    connect(&capTimer_, &QTimer::timeout, this, &Dictation::capReached);
    connect(&toastTimer_, &QTimer::timeout, this, &Dictation::clearToast);
    owedTimer_.setInterval(1000);
    connect(&owedTimer_, &QTimer::timeout, this, [this] {
        if (store_->writeOwed()) owedTimer_.stop();
    });

    // A take an earlier run was recording or transcribing when the program ended keeps its recording for
    // Retry; what it still owed the history is made as soon as the file is free.
    recoverAbandonedTakes();
    store_->endUnfinished(texts::endedBeforeTranscribed);
    followOwed();
}

void Dictation::recoverAbandonedTakes() {
    // With history off no row may keep them: the launch's sweep removes them. A history that can't be
    // written leaves them for a launch that can.
    if (prefs_->storage() == HistoryStorage::never || store_->readOnly()) return;
    const std::optional<std::vector<std::string>> referenced = store_->referencedAudio();
    for (const auto& take : audio::AudioFileOutput::recoverAbandoned(dataFolder() / "audio")) {
        const bool named = referenced && std::any_of(referenced->begin(), referenced->end(), [&](const std::string& p) {
            return fs::path(p).lexically_normal() == take.url.lexically_normal();
        });
        debugLog(std::string(texts::logTakeRecovered) + take.url.filename().string() +
                 formatC(", %.1f s", take.seconds) + (named ? ", its row there" : ""));
        if (named) continue;  // ended below, as a take being transcribed
        Transcript t;
        t.id = UUID::random().uuidString();
        std::error_code error;
        const fs::file_time_type changed = fs::last_write_time(take.url, error);
        t.createdAt = error ? now_() : std::chrono::time_point_cast<Clock::duration>(std::chrono::file_clock::to_sys(changed));
        t.durationMs = int64_t(take.seconds * 1000.0);
        t.status = TranscriptStatus::failed;
        t.error = texts::endedWhileRecording;
        t.audioPath = take.url.string();
        store_->save(t);
    }
}

// Runs still suspended are destroyed with their coroutines; their workers' answers are dropped.
Dictation::RowHold::RowHold(Store& store, std::string id) : store_(store), id_(std::move(id)) {
    store_.holdForRun(id_);
}

Dictation::RowHold::~RowHold() { store_.releaseFromRun(id_); }

Dictation::~Dictation() {
    job_.request_stop();
    tasks_.clear();
}

void Dictation::useDesktop(PasteText paste, std::function<FrontApp::Info()> frontApp) {
    pasteText = std::move(paste);
    frontApp_ = std::move(frontApp);
}

bool Dictation::isRecording() const { return phase_.kind == Kind::recording || phase_.kind == Kind::handsFree; }

bool Dictation::handle(Hotkey::Event event) {
    if (event != Hotkey::Event::otherKey)
        debugLog(std::string(texts::logKeyEvent) + std::string(toText(event)) + " while " +
                 std::string(toText(phase_.kind)));
    std::optional<double> held;
    if (auto startedAt = recorder_->startedAt())
        held = std::chrono::duration<double>(now_() - *startedAt).count();
    const auto reaction = DictationSession::react(event, phase_.kind, mode_, held, timing_);
    switch (reaction.action) {
        case Action::none: break;
        case Action::beginHold: begin(Mode::hold); break;
        case Action::beginHandsFree: begin(Mode::handsFree); break;
        case Action::finish: finish(); break;
        case Action::cancel: cancel(); break;
        case Action::pasteLast: pasteLast(); break;
        case Action::toHandsFree: toHandsFree(); break;
        case Action::sayStillWorking: show(ToastKind::info, texts::stillTranscribing); break;
        case Action::awaitSecondPress:
            mode_ = Mode::tapPending;
            tapTimer_.start(milliseconds(timing_.tapWait));
            break;
    }
    return reaction.swallow;
}

void Dictation::begin(Mode mode) {
    ++generation_;
    const fs::path file = dataFolder() / "audio" / freshRecordingName();
    try {
        recorder_->start(file, prefs_->micID().toStdString());
    } catch (const RecorderError& e) {
        debugLog(std::string(texts::logRecordStartFailed) + e.what());
        show(ToastKind::error, e.what());
        return;
    }
    audioURL_ = file;
    mode_ = mode;
    clearToast();
    setPhase(mode == Mode::handsFree ? Phase::handsFree() : Phase::recording());
    capFinal_ = false;
    capTimer_.start(milliseconds(timing_.capWarning));
    // Asking the desktop which window is in front can take a moment (just after launch, KWin's first report):
    // the recording runs meanwhile, so no word is lost to it.
    front_ = frontApp_();
    debugLog(texts::logRecordingStarted + front_.name.value_or(FrontApp::told(front_) ? "?" : texts::logFrontUntold));
}

void Dictation::toHandsFree() {
    tapTimer_.stop();
    mode_ = Mode::handsFree;
    setPhase(Phase::handsFree());
}

void Dictation::tapTimedOut() {
    cancel();
    show(ToastKind::info, texts::tapHint);
}

void Dictation::capReached() {
    if (capFinal_) {
        finish();
        return;
    }
    show(ToastKind::info, texts::oneMinuteLeft);
    capFinal_ = true;
    capTimer_.start(milliseconds(timing_.capFinal));
}

void Dictation::finish() { finish(std::nullopt); }

void Dictation::microphoneLost(const std::string& device) {
    if (!isRecording()) return;
    debugLog(texts::logMicrophoneLost + device);
    finish(texts::microphoneLost(device));
}

void Dictation::finish(std::optional<std::string> lost) {
    tapTimer_.stop();
    capTimer_.stop();
    // The window meant is the one in front as the recording stops: hands-free, the user goes to the
    // field the words are for while speaking.
    front_ = frontApp_();
    debugLog(texts::logRecordingStopping + front_.name.value_or(FrontApp::told(front_) ? "?" : texts::logFrontUntold));
    setPhase(lost ? Phase::error(*lost) : Phase::processing());
    if (lost) show(ToastKind::error, *lost);
    job_ = std::stop_source();
    launch(finishRecording(generation_, front_, std::move(lost), job_.get_token()));
}

MainTask Dictation::finishRecording(int gen, FrontApp::Info front, std::optional<std::string> lost,
                                    std::stop_token stop) {
    // The row first, with the recording it will name, before anything that takes time (the recorder's
    // stop, the voice check): a program ending from here on leaves it for Retry.
    Transcript t;
    t.id = UUID::random().uuidString();
    t.createdAt = now_();
    if (const auto startedAt = recorder_->startedAt())
        t.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(t.createdAt - *startedAt).count();
    t.appBundleID = front.bundleID;
    t.appName = front.name;
    t.appCategory = front.category;
    t.status = TranscriptStatus::failed;  // unfinished until its text comes
    if (audioURL_) t.audioPath = audioURL_->string();
    bool stored = false;
    if (prefs_->storage() != HistoryStorage::never && t.audioPath) {
        stored = store_->save(t);
        followOwed();
    }
    const RowHold hold(*store_, t.id);
    // What a recording that is not dictated leaves: nothing.
    const auto drop = [this, &t, &stored](const std::optional<fs::path>& recording) {
        if (recording) removeAudioFile(*recording);
        if (stored) store_->remove(t);
        followOwed();
    };

    // Every awaitable is a named local: g++ 12 mishandles temporaries inside a co_await expression.
    auto stopping = stopRecorder();
    const IRecorder::Stopped stopped = co_await stopping;
    double speech = 0;
    if (stopped.url) {
        auto measuring = measureSpeech(*stopped.url, stopped.cutShort);
        speech = co_await measuring;
    }
    debugLog(std::string("recording stopped: file ") + (stopped.url ? "true" : "false") + ", " +
             formatC("%.1f s, speech %.2f s", stopped.duration, speech));

    if (gen != generation_) {
        // The program is ending: the row stays, unfinished, for the next launch.
        if (quitting_) co_return;
        // Cancelled or superseded while the file was completed: nothing refers to this recording, so it
        // goes now (a purge would never find it).
        drop(stopped.url);
        co_return;
    }

    if (stopped.error && !stopped.url) {
        // Nothing of it could be kept: not silence, and not to be told as such.
        drop(std::nullopt);
        setPhase(Phase::idle());
        show(ToastKind::error, *stopped.error);
        co_return;
    }

    // Part of the take was kept (the disk filled, say): that part is dictated, and the user reads why the
    // rest is missing.
    const std::optional<std::string> partial = stopped.url ? stopped.error : std::nullopt;

    const auto verdict = DictationSession::judge(stopped.url.has_value(), stopped.duration, speech, timing_,
                                                stopped.cutShort);
    if (verdict != DictationSession::Verdict::transcribe) {
        drop(stopped.url);
        setPhase(Phase::idle());
        if (lost) show(ToastKind::error, *lost);
        else if (partial) show(ToastKind::error, *partial);
        else show(ToastKind::info, verdict == DictationSession::Verdict::tooShort ? texts::tooShort : texts::nothingHeard);
        co_return;
    }

    // The row as the recorder finished the take: its length, and the file it chose.
    const Transcript saved = t;
    t.durationMs = int64_t(stopped.duration * 1000.0);
    t.audioPath = stopped.url->string();
    if (stored && t != saved) stored = store_->update(t) != Store::Update::gone;
    MainTask pipeline =
        run(std::move(t), gen, {.pasteInto = std::move(front), .stored = stored, .partial = partial}, stop);
    co_await pipeline;
}

void Dictation::stopForQuit() {
    quitting_ = true;
    // Who waits for the paste's turn gets none: each says in its row that it was not pasted.
    for (auto& resume : std::exchange(pasteQueue_, {})) resume(Later<void>::Value{});
    // What a lock refused gets one last try, the quit waiting a moment for the lock.
    if (!store_->writeOwed(std::chrono::seconds(2))) debugLog(store_->owedKept() ? texts::logOwedKept : texts::logOwedLost);
    ++generation_;
    job_.request_stop();
}

bool Dictation::working() const { return runsUnderWay_ > 0; }

void Dictation::cancel() {
    if (phase_.kind != Kind::idle) debugLog(texts::logCancelled + std::string(toText(phase_.kind)));
    // Escape while a take is transcribed ends the wait, not the take.
    if (phase_.kind == Kind::processing || phase_.kind == Kind::error) waitEnded_ = generation_;
    ++generation_;
    tapTimer_.stop();
    capTimer_.stop();
    job_.request_stop();
    recorder_->cancel();
    setPhase(Phase::idle());
}

void Dictation::showKeyboardNotGranted() {
    debugLog(texts::logKeyboardNotGranted);
    show(ToastKind::error, keyboardNoticeShown_ ? texts::couldNotPaste : texts::keyboardNotGranted);
    keyboardNoticeShown_ = true;
}

void Dictation::pasteLast() {
    const auto last = store_->lastGood();
    if (!last) {
        show(ToastKind::info, texts::nothingDictated);
        return;
    }
    // The window in front as the shortcut is pressed is the one meant, checked as a dictation's is.
    launch(pasteLastInTurn(last->useRaw ? last->rawText : last->formattedText, frontApp_()));
}

MainTask Dictation::pasteLastInTurn(std::string text, FrontApp::Info front) {
    auto letting = keysLetGo();
    const bool letGo = co_await letting;
    if (quitting_) co_return;
    if (!letGo) {
        debugLog(texts::logPasteKeysHeld);
        copyText(text);
        show(ToastKind::error, texts::keysStillHeld);
        co_return;
    }
    auto turn = pasteTurn();
    co_await turn;
    if (quitting_) co_return;
    switch (pasteNow(text, PasteTarget::windowOf(std::move(front)))) {
        case PasteOutcome::pasted: co_return;
        case PasteOutcome::keyboardNotGranted: showKeyboardNotGranted(); co_return;
        case PasteOutcome::notTaken: show(ToastKind::error, texts::notTaken); co_return;
        case PasteOutcome::unconfirmed: show(ToastKind::info, texts::pasteUnconfirmed); co_return;
        case PasteOutcome::clipboardOnly:
        case PasteOutcome::windowGone:
        case PasteOutcome::windowNotInFront: show(ToastKind::error, texts::couldNotPaste); co_return;
        case PasteOutcome::stopped: debugLog(texts::logPasteStopped); co_return;
    }
}

MainTask Dictation::pasteTurn() {
    if (!pasting_ || quitting_) co_return;
    debugLog(texts::logPasteQueued);
    // Everyone waiting is woken when a paste ends, in the order they came: the first to go takes the turn,
    // and the others wait again behind it.
    while (pasting_ && !quitting_) {
        auto turn = Later<void>([this](Later<void>::Deliver resume) { pasteQueue_.push_back(std::move(resume)); });
        co_await turn;
    }
}

PasteOutcome Dictation::pasteNow(const std::string& text, const PasteTarget& target) {
    pasting_ = true;
    const struct Release {
        Dictation& d;
        ~Release() {
            d.pasting_ = false;
            for (auto& resume : std::exchange(d.pasteQueue_, {}))
                QTimer::singleShot(0, &d, [resume = std::move(resume)] { resume(Later<void>::Value{}); });
        }
    } release{*this};
    return pasteText(text, target);
}

MainTask Dictation::run(Transcript t, int gen, RunOptions options, std::stop_token stop) {
    if (!t.audioPath) {
        if (current(gen)) setPhase(Phase::idle());
        co_return;
    }
    const QStringList languages = prefs_->languages();
    const std::optional<std::string> language =
        languages.size() == 1 ? std::optional(languages.front().toStdString()) : std::nullopt;
    const fs::path audio = *t.audioPath;
    const RowHold hold(*store_, t.id);
    const bool retrying = !options.pasteInto;
    ++runsUnderWay_;
    const struct Leave {
        int& runs;
        ~Leave() { --runs; }
    } leave{runsUnderWay_};

    Draft draft;
    std::exception_ptr failure;
    try {
        auto hearing = hear(audio, language, draft, stop);
        co_await hearing;
        throwIfCancelled(stop);
        if (draft.raw.empty()) {
            store_->remove(t);
            show(ToastKind::info, texts::noWords);
            if (current(gen)) setPhase(Phase::idle());
            co_return;
        }
        auto cleaning = cleanUp(t.appCategory, draft, stop);
        co_await cleaning;
        throwIfCancelled(stop);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        fail(std::move(t), audio, failure, options.stored, retrying, gen);
        co_return;
    }

    // The dictionary's corrections, then the snippets; then the row as finished.
    const std::string final = TextRules::expandSnippets(TextRules::applyCorrections(draft.text, store_->corrections()),
                                                        store_->snippetPairs());
    t.rawText = draft.raw;
    t.formattedText = final;
    t.wordCount = TextRules::wordCount(final);
    t.language = language;
    t.status = TranscriptStatus::ok;
    t.error = options.partial;
    t.audioPath.reset();
    const Store::Update saved = save(t, audio, options.stored);
    if (saved == Store::Update::gone && retrying) {
        // The retried row's own Delete wins: its result is dropped.
        debugLog(texts::logRowGone);
        if (current(gen)) setPhase(Phase::idle());
        co_return;
    }
    // The history can't keep the text (a full disk): it is on offer on the clipboard, and the notice says
    // so after the paste's. An owed write the journal holds needs no word: it outlives the program.
    const bool unkept = prefs_->storage() != HistoryStorage::never && !store_->readOnly() &&
                        (saved == Store::Update::failed || (saved == Store::Update::owed && !store_->owedKept()));
    if (!current(gen)) co_return;
    // No key is typed while the user still holds one of the shortcut's: it would be added to the paste's.
    bool letGo = true;
    if (options.pasteInto) {
        auto letting = keysLetGo();
        letGo = co_await letting;
    }
    auto turn = pasteTurn();
    co_await turn;
    if (quitting_) {
        // Its turn never came: the history says so beside the text.
        if (options.pasteInto && prefs_->storage() != HistoryStorage::never) {
            t.error = joined(options.partial, texts::notPastedQuit);
            keep(t, options.stored);
        }
        co_return;
    }
    if (!current(gen)) co_return;
    deliver(t, final, draft, options, letGo);
    if (unkept) {
        debugLog(texts::logTextNotKept);
        const bool onClipboard = copyText(final);  // a retry's text again: the same
        show(ToastKind::error, texts::notKept(store_->lastWriteProblem().value_or(""), saved == Store::Update::owed,
                                              onClipboard));
    }
    // A paste waits with the event loop running: a new recording may have begun meanwhile.
    if (current(gen)) setPhase(Phase::idle());
}

MainTask Dictation::hear(fs::path audio, std::optional<std::string> language, Draft& draft, std::stop_token stop) {
    Heard heard;
    std::optional<StepError> transient;
    try {
        auto first = transcribing(audio, language, store_->vocabulary(), stop);
        heard = co_await first;
    } catch (const StepError& e) {
        if (!e.transient) throw;
        transient = e;
    }
    if (transient) {
        debugLog(std::string(texts::logTranscribeRetry) + transient->what());
        auto pause = sleepFor(timing_.retryWait, stop);
        co_await pause;
        auto second = transcribing(audio, language, store_->vocabulary(), stop);
        heard = co_await second;
    }
    draft.raw = std::move(heard.text);
    draft.heard = std::move(heard.notice);
    debugLog("transcribed: " + std::to_string(text::graphemeCount(draft.raw)) + " characters");
}

Dictation::CleanupWay Dictation::cleanupWay() const {
    if (prefs_->cleanup() == CleanupLevel::none) return CleanupWay::asSpoken;
    if (prefs_->privateMode() && !prefs_->privateTidyAI()) return CleanupWay::rules;
    return CleanupWay::model;
}

MainTask Dictation::cleanUp(AppCategory category, Draft& draft, std::stop_token stop) {
    draft.text = draft.raw;
    switch (cleanupWay()) {
        case CleanupWay::asSpoken: co_return;
        case CleanupWay::rules: draft.text = TextRules::basicTidy(draft.raw); co_return;
        case CleanupWay::model: break;
    }
    // A failed clean-up never fails the dictation: the text goes out as spoken.
    std::optional<std::string> answer;
    try {
        auto cleaning = cleaningUp(draft.raw, prefs_->cleanup(), prefs_->style(category), store_->vocabulary(), stop);
        answer = co_await cleaning;
    } catch (const StepError& e) {
        if (e.transient) {
            debugLog(std::string(texts::logCleanupSkipped) + e.what());
        } else {
            debugLog(std::string(texts::logCleanupFailed) + e.what());
            draft.cleanupNote = texts::pastedAsSpoken + std::string(e.what());
        }
    } catch (...) {
        debugLog(texts::logCleanupSkipped + describe(std::current_exception()));
    }
    if (!answer) co_return;
    if (TextRules::acceptCleanup(draft.raw, *answer)) draft.text = std::move(*answer);
    else debugLog(texts::logCleanupRejected);
}

void Dictation::fail(Transcript t, const fs::path& audio, std::exception_ptr failure, bool stored, bool retrying,
                      int gen) {
    if (isCancellation(failure) && gen == waitEnded_ && !retrying && stored && !quitting_) {
        // The user stopped waiting for its text (Escape): the take stays, failed, for Retry.
        debugLog(texts::logWaitEnded + t.id);
        t.status = TranscriptStatus::failed;
        t.error = texts::stoppedWaiting;
        const Store::Update written = keep(t, stored);
        if (phase_.kind == Kind::idle && written != Store::Update::gone && written != Store::Update::failed)
            show(ToastKind::info, texts::stoppedWaiting, t.id);
        return;
    }
    if (isCancellation(failure)) {
        // A new dictation leaves no trace; a failed one being retried keeps its row and audio.
        if (t.unfinished()) store_->remove(t);
    } else {
        std::string description = describe(failure);
        debugLog(texts::logPipelineFailed + description);
        std::error_code absent;
        const bool recordingThere = fs::exists(audio, absent);
        if (!recordingThere) {
            // Nothing left to try again: said so, not in the engine's words.
            description = texts::recordingGone;
            t.audioPath.reset();
        }
        t.status = TranscriptStatus::failed;
        if (prefs_->storage() != HistoryStorage::never) {
            t.error = description;
            // Retry needs the row: without it the notice offers none.
            const Store::Update written = keep(t, stored);
            if (written == Store::Update::gone && retrying) {
                debugLog(texts::logRowGone);
            } else if (written == Store::Update::gone) {
                // A new dictation's row another program deleted: nothing to retry from, but said.
                removeAudioFile(audio);
                if (current(gen)) show(ToastKind::error, description);
            } else if (current(gen)) {
                const bool retryable =
                    (written == Store::Update::written || written == Store::Update::owed) && recordingThere;
                show(ToastKind::error, description, retryable ? std::optional(t.id) : std::nullopt);
            }
        } else {
            store_->remove(t);
            show(ToastKind::error, description);
        }
    }
    if (current(gen)) setPhase(Phase::idle());
}

Store::Update Dictation::save(const Transcript& t, const fs::path& audio, bool stored) {
    Store::Update written = Store::Update::written;
    if (prefs_->storage() == HistoryStorage::never) store_->remove(t);
    else written = keep(t, stored);
    // A row that could not be updated keeps naming the recording: the next launch offers Retry for it. One
    // still owed keeps it until it is written (then the launch's sweep finds it, if no row names it).
    if (written != Store::Update::owed && (written != Store::Update::failed || !stored)) removeAudioFile(audio);
    return written;
}

void Dictation::deliver(Transcript& t, const std::string& text, const Draft& draft, const RunOptions& options,
                        bool letGo) {
    if (!options.pasteInto) {
        if (copyText(text)) show(ToastKind::success, *joined(texts::copied, draft.heard));
        else show(ToastKind::error, texts::notCopied);
        return;
    }
    // The text is on the clipboard instead: the history says so beside it.
    const auto notPasted = [&](const char* why) {
        if (prefs_->storage() == HistoryStorage::never) return;
        t.error = joined(options.partial, why);
        keep(t, options.stored);
    };
    if (!letGo) {
        debugLog(texts::logPasteKeysHeld);
        copyText(text);
        show(ToastKind::error, texts::keysStillHeld);
        notPasted(texts::notPastedKeysHeld);
        return;
    }
    const PasteOutcome outcome = pasteNow(text, PasteTarget::windowOf(*options.pasteInto));
    switch (outcome) {
        case PasteOutcome::pasted:
            if (!FrontApp::told(*options.pasteInto) && prefs_->storage() != HistoryStorage::never) {
                t.error = joined(options.partial, texts::pastedUnchecked);
                keep(t, options.stored);
            }
            if (const auto note = joined(joined(options.partial, draft.heard), draft.cleanupNote))
                show(options.partial ? ToastKind::error : ToastKind::info, *note);
            return;
        case PasteOutcome::clipboardOnly:
            debugLog(texts::logPasteFailed + std::string(keyboardAccess_() ? "true" : "false"));
            show(ToastKind::error, texts::couldNotPaste);
            notPasted(texts::notPastedHere);
            return;
        case PasteOutcome::windowGone:
        case PasteOutcome::windowNotInFront: {
            // Never into another window than the one dictated into.
            const bool gone = outcome == PasteOutcome::windowGone;
            debugLog(texts::logPasteSkipped + std::string(gone ? "window gone" : "window not in front"));
            show(ToastKind::error, gone ? texts::windowGone : texts::windowNotInFront);
            notPasted(gone ? texts::notPastedWindowGone : texts::notPastedWindowNotInFront);
            return;
        }
        case PasteOutcome::notTaken:
            debugLog(texts::logPasteNotTaken);
            show(ToastKind::error, texts::notTaken);
            notPasted(texts::notPastedNotTaken);
            return;
        case PasteOutcome::unconfirmed:
            debugLog(texts::logPasteUnconfirmed);
            show(ToastKind::info, texts::pasteUnconfirmed);
            notPasted(texts::pastedUnconfirmed);
            return;
        case PasteOutcome::keyboardNotGranted:
            showKeyboardNotGranted();
            notPasted(texts::notPastedNoKeyboard);
            return;
        case PasteOutcome::stopped:
            debugLog(texts::logPasteStopped);
            notPasted(texts::notPastedQuit);
            return;
    }
}

Store::Update Dictation::keep(const Transcript& row, bool stored) {
    const Store::Update written =
        stored ? store_->update(row) : store_->save(row) ? Store::Update::written : Store::Update::failed;
    followOwed();
    return written;
}

void Dictation::followOwed() {
    if (store_->owes() && !owedTimer_.isActive()) owedTimer_.start();
}

void Dictation::retry(const Transcript& transcript) {
    if (phase_.kind != Kind::idle || !transcript.audioPath) return;
    std::error_code absent;
    if (!fs::exists(*transcript.audioPath, absent)) {
        // Nothing to try again: the row says so and offers no Retry any more.
        debugLog(texts::logRecordingGone + transcript.id);
        Transcript t = transcript;
        t.audioPath.reset();
        t.error = texts::recordingGone;
        store_->update(t);
        show(ToastKind::error, texts::recordingGone);
        return;
    }
    ++generation_;
    setPhase(Phase::processing());
    job_ = std::stop_source();
    launch(run(transcript, generation_, {.pasteInto = std::nullopt, .stored = true, .partial = std::nullopt},
               job_.get_token()));
}

void Dictation::retryFromToast() {
    if (!toast_ || !toast_->retryID) return;
    const std::string id = *toast_->retryID;
    const auto& rows = store_->transcripts();
    std::optional<Transcript> transcript;
    if (const auto found = std::find_if(rows.begin(), rows.end(), [&](const Transcript& t) { return t.id == id; });
        found != rows.end())
        transcript = *found;
    else
        transcript = store_->owedRow(id);  // held back by another program's lock: listed nowhere yet
    if (!transcript) {
        debugLog(texts::logRetryRowGone + id);
        show(ToastKind::error, texts::retryRowGone);
        return;
    }
    if (phase_.kind != Kind::idle) {
        show(ToastKind::info, texts::retryWhenIdle, id);
        return;
    }
    clearToast();
    retry(*transcript);
}

void Dictation::show(ToastKind kind, const std::string& message, std::optional<std::string> retryID) {
    const bool withRetry = retryID.has_value();
    toast_ = ToastItem{kind, message, std::move(retryID)};
    emit toastChanged();
    emit announcement(QString::fromStdString(message));
    toastTimer_.start(milliseconds(withRetry ? timing_.noticeWithRetry : timing_.notice));
}

void Dictation::clearToast() {
    toastTimer_.stop();
    if (!toast_) return;
    toast_.reset();
    emit toastChanged();
}

void Dictation::setPhase(Phase phase) {
    if (phase == phase_) return;
    phase_ = std::move(phase);
    hotkey_->setDictationActive(phase_.kind != Kind::idle);
    emit phaseChanged();
}

void Dictation::launch(MainTask task) {
    std::erase_if(tasks_, [](const MainTask& t) { return t.done(); });
    tasks_.push_back(std::move(task));
    tasks_.back().start();
}

Later<bool> Dictation::keysLetGo() {
    return Later<bool>([this](Later<bool>::Deliver deliver) {
        if (hotkey_->shortcutKeysHeld()) debugLog(texts::logPasteWaitsForKeys);
        hotkey_->whenLetGo([deliver = std::move(deliver)](bool letGo) { deliver(letGo); },
                           std::chrono::milliseconds(milliseconds(timing_.letGoWait)));
    });
}

Later<IRecorder::Stopped> Dictation::stopRecorder() {
    return Later<IRecorder::Stopped>([this](Later<IRecorder::Stopped>::Deliver deliver) {
        recorder_->stop(this, [deliver](IRecorder::Stopped s) { deliver(std::move(s)); });
    });
}

// Decoding a long recording takes a while: the main thread stays free meanwhile.
Later<double> Dictation::measureSpeech(const fs::path& file, bool cutShort) {
    return offMain<double>([measure = speechSeconds_, file, cutShort](std::stop_token) { return measure(file, cutShort); },
                           {});
}

Later<Dictation::Heard> Dictation::transcribing(const fs::path& audio, const std::optional<std::string>& language,
                                               std::vector<std::string> hints, std::stop_token stop) {
    return offMain<Heard>(
        [step = transcribe, audio, language, hints = std::move(hints)](std::stop_token s) {
            return step(audio, language, hints, s);
        },
        stop);
}

Later<std::string> Dictation::cleaningUp(const std::string& text, CleanupLevel level, Tone style,
                                         std::vector<std::string> words, std::stop_token stop) {
    return offMain<std::string>(
        [step = cleanup, text, level, style, words = std::move(words)](std::stop_token s) {
            return step(text, level, style, words, s);
        },
        stop);
}

template <class T>
Later<T> Dictation::offMain(std::function<T(std::stop_token)> work, std::stop_token stop) {
    return Later<T>([this, work = std::move(work), stop](typename Later<T>::Deliver deliver) mutable {
        // The steps watch the run's own token, which cancel() stops, rather than the job's.
        background::run(
            this, [work = std::move(work), stop] { return work(stop); },
            [deliver = std::move(deliver)](background::Result<T> result) {
                typename Later<T>::Outcome outcome;
                if (result.failed()) outcome = result.error();
                else outcome = result.get();
                deliver(std::move(outcome));
            });
    });
}

Later<void> Dictation::sleepFor(double seconds, std::stop_token stop) {
    return Later<void>([this, seconds, stop](Later<void>::Deliver deliver) {
        struct Sleep {
            Later<void>::Deliver deliver;
            std::optional<std::stop_callback<std::function<void()>>> onStop;
            void end(Later<void>::Outcome outcome) {
                if (!deliver) return;
                auto d = std::move(deliver);
                deliver = nullptr;
                d(std::move(outcome));
            }
        };
        auto sleep = std::make_shared<Sleep>();
        sleep->deliver = std::move(deliver);
        QTimer::singleShot(milliseconds(seconds), this, [sleep] { sleep->end(Later<void>::Value{}); });
        // Requested on the main thread (cancel()); the wake-up still goes through the event loop.
        sleep->onStop.emplace(stop, std::function<void()>([this, weak = std::weak_ptr<Sleep>(sleep)] {
            QTimer::singleShot(0, this, [weak] {
                if (auto s = weak.lock()) s->end(std::make_exception_ptr(CancellationError()));
            });
        }));
    });
}
