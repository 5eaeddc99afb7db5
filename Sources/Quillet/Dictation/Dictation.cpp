#include "Quillet/Dictation/Dictation.h"

#include <QPointer>

#include "Base/Cancellation.h"
#include "Base/FormatC.h"
#include "Base/UUID.h"
#include "Base/UserError.h"
#include "Platform/X11/X11Desktop.h"
#include "Quillet/Background/Background.h"
#include "Quillet/API/APIError.h"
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
                                         : [](const fs::path& file) { return Recorder::speechSeconds(file); }),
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

    for (QTimer* timer : {&tapTimer_, &capTimer_, &toastTimer_}) timer->setSingleShot(true);
    connect(&tapTimer_, &QTimer::timeout, this, &Dictation::tapTimedOut);
    connect(&capTimer_, &QTimer::timeout, this, &Dictation::capReached);
    connect(&toastTimer_, &QTimer::timeout, this, &Dictation::clearToast);

    // A take an earlier run was transcribing when the program ended keeps its recording for Retry.
    store_->endUnfinished(texts::endedBeforeTranscribed);
}

// Runs still suspended are destroyed with their coroutines; their workers' answers are dropped.
Dictation::~Dictation() {
    job_.request_stop();
    tasks_.clear();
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
        case Action::awaitSecondPress:
            mode_ = Mode::tapPending;
            tapTimer_.start(milliseconds(timing_.tapWait));
            break;
    }
    return reaction.swallow;
}

void Dictation::begin(Mode mode) {
    ++generation_;
    front_ = frontApp_();
    const fs::path file = dataFolder() / "audio" / freshRecordingName();
    try {
        recorder_->start(file, prefs_->micID().toStdString());
    } catch (const RecorderError& e) {
        debugLog(std::string(texts::logRecordStartFailed) + e.what());
        show(ToastKind::error, e.what());
        return;
    }
    debugLog(texts::logRecordingStarted + front_.name.value_or("?"));
    audioURL_ = file;
    mode_ = mode;
    clearToast();
    setPhase(mode == Mode::handsFree ? Phase::handsFree() : Phase::recording());
    capFinal_ = false;
    capTimer_.start(milliseconds(timing_.capWarning));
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
    debugLog(texts::logRecordingStopping + front_.name.value_or("?"));
    setPhase(lost ? Phase::error(*lost) : Phase::processing());
    if (lost) show(ToastKind::error, *lost);
    job_ = std::stop_source();
    launch(finishRecording(generation_, front_, std::move(lost), job_.get_token()));
}

MainTask Dictation::finishRecording(int gen, FrontApp::Info front, std::optional<std::string> lost,
                                    std::stop_token stop) {
    // Every awaitable is a named local: g++ 12 mishandles temporaries inside a co_await expression.
    auto stopping = stopRecorder();
    const IRecorder::Stopped stopped = co_await stopping;
    double speech = 0;
    if (stopped.url) {
        auto measuring = measureSpeech(*stopped.url);
        speech = co_await measuring;
    }
    debugLog(std::string("recording stopped: file ") + (stopped.url ? "true" : "false") + ", " +
             formatC("%.1f s, speech %.2f s", stopped.duration, speech));

    if (gen != generation_) {
        // Cancelled or superseded while the file was completed: nothing refers to this recording, so it
        // goes now (a purge would never find it).
        if (stopped.url) removeAudioFile(*stopped.url);
        co_return;
    }

    if (stopped.error && !stopped.url) {
        // Nothing of it could be kept: not silence, and not to be told as such.
        setPhase(Phase::idle());
        show(ToastKind::error, *stopped.error);
        co_return;
    }

    // Part of the take was kept (the disk filled, say): that part is dictated, and the user reads why the
    // rest is missing.
    const std::optional<std::string> partial = stopped.url ? stopped.error : std::nullopt;

    const auto verdict = DictationSession::judge(stopped.url.has_value(), stopped.duration, speech);
    if (verdict != DictationSession::Verdict::transcribe) {
        if (stopped.url) removeAudioFile(*stopped.url);
        setPhase(Phase::idle());
        if (lost) show(ToastKind::error, *lost);
        else if (partial) show(ToastKind::error, *partial);
        else show(ToastKind::info, verdict == DictationSession::Verdict::tooShort ? texts::tooShort : texts::nothingHeard);
        co_return;
    }

    Transcript t;
    t.id = UUID::random().uuidString();
    t.createdAt = now_();
    t.durationMs = int64_t(stopped.duration * 1000.0);
    t.appBundleID = front.bundleID;
    t.appName = front.name;
    t.appCategory = front.category;
    t.status = TranscriptStatus::failed;  // unfinished until its text comes
    t.audioPath = stopped.url->string();
    // Saved now, with its recording, so that a program ending before the text comes leaves it for Retry.
    bool stored = false;
    if (prefs_->storage() != HistoryStorage::never) {
        stored = store_->save(t);
        if (stored) debugLog(texts::logRowKept + t.id);
    }
    MainTask pipeline =
        run(std::move(t), gen, {.paste = true, .into = std::move(front), .stored = stored, .partial = partial}, stop);
    co_await pipeline;
}

void Dictation::stopForQuit() {
    ++generation_;
    job_.request_stop();
}

void Dictation::cancel() {
    if (phase_.kind != Kind::idle) debugLog(texts::logCancelled + std::string(toText(phase_.kind)));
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
    const PasteOutcome outcome = pasteText(last->useRaw ? last->rawText : last->formattedText, std::nullopt);
    if (outcome == PasteOutcome::keyboardNotGranted) showKeyboardNotGranted();
    else if (outcome != PasteOutcome::pasted) show(ToastKind::error, texts::couldNotPaste);
}

MainTask Dictation::process(Transcript transcript, int gen, bool paste) {
    const auto& rows = store_->transcripts();
    const bool stored =
        std::any_of(rows.begin(), rows.end(), [&](const Transcript& row) { return row.id == transcript.id; });
    return run(std::move(transcript), gen,
               {.paste = paste, .into = std::nullopt, .stored = stored, .partial = std::nullopt}, job_.get_token());
}

MainTask Dictation::run(Transcript t, int gen, RunOptions options, std::stop_token stop) {
    const bool paste = options.paste;
    const auto current = [this, gen] { return gen == generation_; };
    // The row's later writes: with a row already saved, only while it is there (a delete wins).
    const auto keep = [this, stored = options.stored](const Transcript& row) {
        if (stored) return store_->update(row);
        return store_->save(row) ? Store::Update::written : Store::Update::failed;
    };
    const auto dropped = [&] {
        debugLog(texts::logRowGone);
        if (current()) setPhase(Phase::idle());
    };
    if (!t.audioPath) {
        if (current()) setPhase(Phase::idle());
        co_return;
    }

    const QStringList languages = prefs_->languages();
    const std::optional<std::string> language =
        languages.size() == 1 ? std::optional(languages.front().toStdString()) : std::nullopt;
    const fs::path audio = *t.audioPath;

    std::string raw, text;
    std::optional<std::string> note;  // shown after a successful paste
    std::optional<std::string> heardNote;  // the transcribe step's, shown after a copy too
    std::exception_ptr failure;
    try {
        std::optional<APIError> transient;
        Heard heard;
        try {
            auto first = transcribing(audio, language, store_->vocabulary(), stop);
            heard = co_await first;
        } catch (const APIError& e) {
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
        raw = std::move(heard.text);
        note = heardNote = std::move(heard.notice);
        debugLog("transcribed: " + std::to_string(text::graphemeCount(raw)) + " characters");
        throwIfCancelled(stop);

        if (raw.empty()) {
            store_->remove(t);
            show(ToastKind::info, texts::noWords);
            if (current()) setPhase(Phase::idle());
            co_return;
        }

        text = raw;
        const CleanupLevel level = prefs_->cleanup();
        if (level == CleanupLevel::none) {
            // as spoken
        } else if (prefs_->privateMode() && !prefs_->privateTidyAI()) {
            text = TextRules::basicTidy(raw);
        } else {
            std::optional<std::string> answer;
            std::exception_ptr cleanupError;
            try {
                auto cleaning = cleaningUp(raw, level, prefs_->style(t.appCategory), store_->vocabulary(), stop);
                answer = co_await cleaning;
            } catch (...) {
                cleanupError = std::current_exception();
            }
            if (answer) {
                if (TextRules::acceptCleanup(raw, *answer)) text = *answer;
                else debugLog(texts::logCleanupRejected);
            } else {
                // A failed clean-up never fails the dictation: the text goes out as spoken.
                try {
                    std::rethrow_exception(cleanupError);
                } catch (const APIError& e) {
                    if (e.transient) {
                        debugLog(std::string(texts::logCleanupSkipped) + e.what());
                    } else {
                        debugLog(std::string(texts::logCleanupFailed) + e.what());
                        note = (note ? *note + " " : std::string()) + texts::pastedAsSpoken + e.what();
                    }
                } catch (...) {
                    debugLog(texts::logCleanupSkipped + describe(std::current_exception()));
                }
            }
        }
        throwIfCancelled(stop);
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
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
                const Store::Update written = keep(t);
                if (written == Store::Update::gone) {
                    dropped();
                    co_return;
                }
                const bool retryable = written == Store::Update::written && recordingThere;
                if (current()) show(ToastKind::error, description, retryable ? std::optional(t.id) : std::nullopt);
            } else {
                store_->remove(t);
                show(ToastKind::error, description);
            }
        }
        if (current()) setPhase(Phase::idle());
        co_return;
    }

    const std::string final =
        TextRules::expandSnippets(TextRules::applyCorrections(text, store_->corrections()), store_->snippetPairs());
    t.rawText = raw;
    t.formattedText = final;
    t.wordCount = TextRules::wordCount(final);
    t.language = language;
    t.status = TranscriptStatus::ok;
    t.error = options.partial;
    t.audioPath.reset();
    Store::Update written = Store::Update::written;
    if (prefs_->storage() == HistoryStorage::never) store_->remove(t);
    else written = keep(t);
    if (written == Store::Update::gone) {
        removeAudioFile(audio);
        dropped();
        co_return;
    }
    // A row that could not be updated keeps naming the recording: the next launch offers Retry for it.
    if (written == Store::Update::written || !options.stored) removeAudioFile(audio);
    if (options.partial) note = *options.partial + (note ? " " + *note : std::string());

    if (!current()) co_return;
    if (paste) {
        const PasteOutcome outcome = pasteText(final, options.into);
        if (outcome == PasteOutcome::keyboardNotGranted) {
            showKeyboardNotGranted();
        } else if (outcome == PasteOutcome::clipboardOnly) {
            debugLog(texts::logPasteFailed + std::string(keyboardAccess_() ? "true" : "false"));
            show(ToastKind::error, texts::couldNotPaste);
        } else if (outcome != PasteOutcome::pasted) {
            // Never into another window than the one dictated into; the history says where the text went.
            const bool gone = outcome == PasteOutcome::windowGone;
            debugLog(texts::logPasteSkipped + std::string(gone ? "window gone" : "window not in front"));
            show(ToastKind::error, gone ? texts::windowGone : texts::windowNotInFront);
            if (prefs_->storage() != HistoryStorage::never) {
                const std::string notPasted = gone ? texts::notPastedWindowGone : texts::notPastedWindowNotInFront;
                t.error = options.partial ? *options.partial + " " + notPasted : notPasted;
                keep(t);
            }
        } else if (note) {
            show(options.partial ? ToastKind::error : ToastKind::info, *note);
        }
    } else {
        copyText(final);
        show(ToastKind::success, std::string(texts::copied) + (heardNote ? " " + *heardNote : std::string()));
    }
    setPhase(Phase::idle());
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
    launch(run(transcript, generation_, {.paste = false, .into = std::nullopt, .stored = true, .partial = std::nullopt},
               job_.get_token()));
}

void Dictation::retryFromToast() {
    if (!toast_ || !toast_->retryID) return;
    const auto& rows = store_->transcripts();
    const auto found = std::find_if(rows.begin(), rows.end(), [&](const Transcript& t) { return t.id == *toast_->retryID; });
    if (found == rows.end()) return;
    const Transcript transcript = *found;
    clearToast();
    retry(transcript);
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

Later<IRecorder::Stopped> Dictation::stopRecorder() {
    return Later<IRecorder::Stopped>([this](Later<IRecorder::Stopped>::Deliver deliver) {
        recorder_->stop(this, [deliver](IRecorder::Stopped s) { deliver(std::move(s)); });
    });
}

// Decoding a long recording takes a while: the main thread stays free meanwhile.
Later<double> Dictation::measureSpeech(const fs::path& file) {
    return offMain<double>([measure = speechSeconds_, file](std::stop_token) { return measure(file); }, {});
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
