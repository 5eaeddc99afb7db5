/*
 * Puts together a Dictation controller that needs no microphone, speech server or clipboard.
 * build() gives it a FakeRecorder, callbacks that read the rig's public fields, and the steps of
 * two ScriptedStep objects; the test then changes those fields, sends hotkey events and pumps the
 * event loop until the phase is idle. Scripted steps keep their answers, recorded calls and
 * release flag in one State under a mutex, so a test can watch and release a step that is blocked.
 * Timing and scripts meant for the first run are set before the events that use them.
 */
#include "DictationRig.h"

#include <QCoreApplication>
#include <QTimer>

#include <stdexcept>

#include "Base/Cancellation.h"
#include "Quillet/DataFolder/DataFolder.h"
#include "Quillet/DataFolder/DebugLog.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void FakeRecorder::start(const fs::path& url, const std::string&) {
    // Counted before the error is thrown, so a failed start shows in starts as well.
    ++starts;
    if (startError) throw *startError;
    if (file) return;
    writeFile(url, "m4a");
    file = url;
    startedAt_ = now_();
}

void FakeRecorder::stop(QObject* context, std::function<void(Stopped)> then) {
    ++stops;
    // Taken before file is reset. With keepFile false the answer has no file but keeps its
    // duration, which is how a 3.0 s recording without a file is made.
    Stopped stopped{keepFile ? file : std::nullopt, file ? duration : 0.0, saveError};
    if (!keepFile && file) fs::remove(*file);
    file.reset();
    startedAt_.reset();
    // Even a zero delay answers through the event loop, so stop() returns first and the caller can
    // be seen processing. The recorder is already cleared by then and can start again while the
    // answer is pending.
    QTimer::singleShot(int(stopDelay.count()), context, [then, stopped] { then(stopped); });
}

void FakeRecorder::cancel() {
    ++cancels;
    if (file) fs::remove(*file);
    file.reset();
    startedAt_.reset();
}

void ScriptedStep::script(std::vector<Answer> answers) {
    std::lock_guard lock(state_->mutex);
    state_->answers.assign(answers.begin(), answers.end());
    state_->released = false;
}

void ScriptedStep::release() {
    {
        // Set under the mutex so that a waiter between checking the flag and going to sleep cannot
        // miss the wake. The flag stays set until the next script().
        std::lock_guard lock(state_->mutex);
        state_->released = true;
    }
    state_->wake.notify_all();
}

std::vector<ScriptedStep::Call> ScriptedStep::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

std::size_t ScriptedStep::callCount() const { return calls().size(); }

std::string ScriptedStep::answer(Call call, std::stop_token stop) {
    auto state = state_;
    std::unique_lock lock(state->mutex);
    call.at = std::chrono::steady_clock::now();
    // Recorded before any wait or error, so callCount() reaches 1 while the answer is still
    // blocked.
    state->calls.push_back(std::move(call));
    if (state->answers.empty()) throw std::logic_error("no scripted answer");
    Answer a = state->answers.front();
    if (state->answers.size() > 1) state->answers.pop_front();
    if (a.waitForRelease) {
        std::stop_callback wakeOnStop(stop, [state] { state->wake.notify_all(); });
        state->wake.wait(lock, [&] { return state->released || stop.stop_requested(); });
        // Being stopped wins over being released when both have happened by the time the wait
        // ends.
        throwIfCancelled(stop);
    }
    if (a.apiError) throw *a.apiError;
    if (a.otherError) throw std::runtime_error("Engine broke.");
    return a.text;
}

Dictation::Transcribe ScriptedStep::transcribe() {
    return [this](const fs::path& audio, const std::optional<std::string>& language,
                  const std::vector<std::string>& hints, std::stop_token stop) {
        return answer({audio.string(), language, hints, {}, {}, {}}, stop);
    };
}

Dictation::Cleanup ScriptedStep::cleanup() {
    return [this](const std::string& text, CleanupLevel level, Tone style, const std::vector<std::string>& words,
                  std::stop_token stop) {
        return answer({text, std::nullopt, words, std::string(toText(level)), std::string(toText(style)), {}}, stop);
    };
}

DictationTiming DictationRig::fastTiming() {
    DictationTiming t;
    t.tapWait = 0.05;
    t.capWarning = 30;
    t.capFinal = 30;
    t.notice = 30;
    t.noticeWithRetry = 30;
    t.retryWait = 0.02;
    return t;
}

DictationRig::DictationRig() : now(std::chrono::system_clock::now()) {
    folder = std::make_unique<ScratchFolder>();
    prefs = std::make_unique<Prefs>(QString::fromStdString((folder->path() / "Quillet.conf").string()));
    store = std::make_unique<Store>(folder->path() / "data.sqlite");
    fs::create_directories(dataFolder() / "audio");
    // The audio folder and the log are reached through dataFolder() and debugLogPath(), not
    // through the rig's scratch folder, so leftovers go first: tests compare the whole folder and
    // search the whole log.
    for (const auto& f : recordings()) fs::remove(f);
    fs::remove(debugLogPath());
    transcriber.script({{"hello there"}});
    cleaner.script({{"Hello there."}});
}

DictationRig::~DictationRig() {
    // Blocked answers are let go first, then the controller is destroyed while the store, prefs
    // and steps it points to still exist.
    transcriber.release();
    cleaner.release();
    dictation.reset();
}

void DictationRig::build() {
    if (dictation) {
        // The old controller holds a raw pointer to the store, so it must go before the store is
        // replaced.
        dictation.reset();
        store = std::make_unique<Store>(folder->path() / "data.sqlite");
    }
    Dictation::Parts parts;
    auto rec = std::make_unique<FakeRecorder>([this] { return now; });
    recorder = rec.get();
    parts.recorder = std::move(rec);
    parts.prefs = prefs.get();
    parts.store = store.get();
    parts.frontApp = [this] { return front; };
    parts.speechSeconds = [this](const fs::path&, bool) { return speech; };
    parts.keyboardAccess = [] { return false; };
    parts.now = [this] { return now; };
    parts.timing = timing;
    dictation = std::make_unique<Dictation>(std::move(parts));
    dictation->transcribe = transcriber.transcribe();
    dictation->cleanup = cleaner.cleanup();
    dictation->pasteText = [this](const std::string& text, const PasteTarget& target) {
        pasted.push_back(text);
        pastedInto.push_back(target.meant);
        return pasteOutcome;
    };
    dictation->copyText = [this](const std::string& text) {
        copied.push_back(text);
        return copyTaken;
    };
}

void DictationRig::holdAndRelease(double held) {
    dictation->handle(HotkeyEvent::pttDown);
    // Moves the test clock and nothing else; timers on the event loop still run in real time.
    now += std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(held));
    dictation->handle(HotkeyEvent::pttUp);
}

bool DictationRig::waitIdle(std::chrono::milliseconds timeout) {
    return pumpUntil([&] { return dictation->phase().kind == PillPhase::Kind::idle; }, timeout);
}

std::string DictationRig::toastText() const {
    return dictation->toast() ? dictation->toast()->message : std::string("(none)");
}

std::string DictationRig::log() const { return readFile(debugLogPath()); }

std::vector<fs::path> DictationRig::recordings() const {
    std::vector<fs::path> files;
    std::error_code ec;
    // With the error code overload a missing folder gives an empty list instead of an exception.
    for (const auto& entry : fs::directory_iterator(dataFolder() / "audio", ec)) files.push_back(entry.path());
    return files;
}

Transcript DictationRig::failedRow(const std::string& id) {
    Transcript t = transcriptAt(id, now);
    t.rawText.clear();
    t.formattedText.clear();
    t.status = TranscriptStatus::failed;
    t.error = "You're offline.";
    t.audioPath = makeRecording(id + ".m4a").string();
    store->save(t);
    return t;
}
