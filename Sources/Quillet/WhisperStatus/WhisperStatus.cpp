/*
 * Keeps the state the interface shows for the private speech model: loading, download progress,
 * readiness and the current problem. prepare() has a background worker run the engine's ensure(),
 * whose progress and preparation reports come back as queued calls that update the fields and emit
 * changed(). Each report carries its attempt number, so one that outlives its attempt is dropped.
 * Separately, a watch on the model's files raises or clears the problem of a removed model.
 */
#include "Quillet/WhisperStatus/WhisperStatus.h"

#include <atomic>
#include <exception>
#include <mutex>

#include "Quillet/Background/Background.h"
#include "Quillet/DataFolder/DebugLog.h"
#include "Quillet/LocalWhisper/LocalWhisper.h"
#include "Quillet/OnDevice/OnDevice.h"

namespace {

// Download progress arrives on the worker thread, thousands of times for a large model. Only the
// latest value matters, so at most one post to the main thread waits at any time.
struct ProgressMailbox {
    std::mutex mutex;
    double latest = 0;
    // True from the posting of a call until that call has read `latest`. If 0.10 posts and 0.11
    // and 0.12 follow before it runs, they only overwrite the value, and the call shows 0.12.
    bool posted = false;
};

// Also compared with problem_ to recognise this very problem, so returning files clear it and
// leave other problems standing.
const std::string removedSentence =
    "The private speech model was removed from this computer. Dictation goes on with it until you quit; Retry "
    "downloads it again.";

}  // namespace

WhisperStatus& WhisperStatus::shared() {
    static auto* status = new WhisperStatus;
    return *status;
}

// The empty function makes the other constructor fall back to asking OnDevice.
WhisperStatus::WhisperStatus(QObject* parent) : WhisperStatus(LocalWhisper::shared(), {}, parent) {}

WhisperStatus::WhisperStatus(std::shared_ptr<LocalWhisper::Adapter> engine, std::function<bool()> recognizerInstalled,
                             QObject* parent)
    : QObject(parent),
      engine_(std::move(engine)),
      recognizerInstalled_(recognizerInstalled ? std::move(recognizerInstalled)
                                               : [] { return OnDevice::Recognizer().installed(); }) {
    // The files are checked on a dictation's worker; what that check found is taken in on the main thread.
    // A watcher runs under the adapter's lock, which the destructor takes to unwatch: `this` is alive.
    filesWatch_ = engine_->watchFiles([this](bool onDisk) {
        // Queued, so no listener of changed() runs under the adapter's lock.
        QMetaObject::invokeMethod(
            this,
            [this, onDisk] {
                // Equal means the finding is already known: a second "missing" in a row emits
                // nothing.
                if (filesGone_ == !onDisk) return;
                filesGone_ = !onDisk;
                // Loaded, the engine goes on serving; the problem offers the download (its Retry).
                if (filesGone_ && ready_ && !loading_) problem_ = removedSentence;
                else if (!filesGone_ && problem_ == removedSentence) problem_.reset();
                Q_EMIT changed();
            },
            Qt::QueuedConnection);
    });
}

WhisperStatus::~WhisperStatus() { engine_->unwatchFiles(filesWatch_); }

std::optional<std::uint64_t> WhisperStatus::downloadBytes() {
    const auto size = LocalWhisper::downloadSize();
    return size ? std::optional(size->fetchedBytes) : std::nullopt;
}

bool WhisperStatus::downloaded() const { return LocalWhisper::isDownloaded(); }

std::string WhisperStatus::meanwhile() const {
    return recognizerInstalled_() ? "Dictation uses the system speech recognizer until then."
                                  : "Until then, dictations wait in the history to be tried again.";
}

void WhisperStatus::setProgress(std::optional<double> value) {
    if (progress_ == value) return;
    progress_ = value;
    Q_EMIT changed();
}

void WhisperStatus::prepare() {
    // A failed attempt clears loading_, so calling again starts a new one.
    if (ready() || loading_) return;
    loading_ = true;
    problem_.reset();
    // A late report from attempt 1 no longer matches once attempt 2 has begun, though loading_ is
    // true again.
    const std::uint64_t attempt = ++attempt_;
    Q_EMIT changed();

    auto mailbox = std::make_shared<ProgressMailbox>();
    auto report = [this, attempt, mailbox](double x) {
        {
            std::lock_guard lock(mailbox->mutex);
            mailbox->latest = x;
            if (mailbox->posted) return;
            mailbox->posted = true;
        }
        QMetaObject::invokeMethod(
            this,
            [this, attempt, mailbox] {
                double x;
                {
                    std::lock_guard lock(mailbox->mutex);
                    x = mailbox->latest;
                    // Cleared under the same lock as the read, so a value reported afterwards
                    // posts a call of its own and the last one is not lost.
                    mailbox->posted = false;
                }
                // Nothing may follow the attempt's final "not loading, no progress".
                if (attempt != attempt_ || !loading_) return;
                // 0.4 is shown as it is; 1.0 removes the progress while loading_ stays true until
                // the result arrives.
                setProgress(x < 1.0 ? std::optional<double>(x) : std::nullopt);
            },
            Qt::QueuedConnection);
    };
    auto preparing = [this, attempt](const Tarvik::Preparation& preparation) {
        using Place = Tarvik::Preparation::Place;
        // Reduced to a plain value before posting, because the referenced preparation may be gone
        // when the queued call runs. Places other than the two tested count as the model folder.
        const PreparedPlace place = preparation.place == Place::cacheFolder ? PreparedPlace::cacheFolder
                                    : preparation.place == Place::nowhere   ? PreparedPlace::nowhere
                                                                            : PreparedPlace::modelFolder;
        QMetaObject::invokeMethod(
            this,
            [this, attempt, place] {
                if (attempt != attempt_ || !loading_) return;
                preparing_ = true;
                preparedPlace_ = place;
                Q_EMIT changed();
            },
            Qt::QueuedConnection);
    };
    // The worker holds its own shared pointer, which keeps the engine alive until ensure()
    // returns.
    background::run(
        this, [engine = engine_, report, preparing](std::stop_token stop) { engine->ensure(report, stop, preparing); },
        [this](background::Result<void> result) {
            try {
                // Rethrows what ensure() threw, so the lines below run only after success.
                result.get();
                ready_ = true;
                filesGone_ = false;
            } catch (const CancellationError&) {
                // the process is ending
            } catch (const std::exception& error) {
                debugLog(std::string("private speech model set-up failed: ") + error.what());
                problem_ = LocalWhisper::problemSentence(error) + " " + meanwhile();
            } catch (...) {
                debugLog("private speech model set-up failed: an unknown error");
                problem_ = "Couldn't get the private speech model ready. " + meanwhile();
            }
            Q_EMIT changed();
            // From here on, queued reports of this attempt fail their loading_ test, so the values
            // reset below stay reset.
            loading_ = false;
            preparing_ = false;
            progress_.reset();
            Q_EMIT changed();
        });
}
