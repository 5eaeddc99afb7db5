/*
 * Runs the speech engine's load in the background and turns its course into state a Qt view can
 * show: loading, a download fraction, ready, or a problem sentence. prepare() starts the load.
 * Progress goes from the reporting thread through a locked mailbox to a queued call in this
 * object's thread, and changed() tells views to read again.
 */
#include "Quillet/LocalWhisper/WhisperStatus.h"

#include <atomic>
#include <exception>
#include <mutex>

#include "Quillet/Background/Background.h"
#include "Quillet/LocalWhisper/LocalWhisper.h"

namespace {

// Download progress arrives on the worker thread, thousands of times for a large model. Only the
// latest value matters, so at most one post to the main thread waits at any time.
struct ProgressMailbox {
    std::mutex mutex;
    double latest = 0;
    bool posted = false;
};

}  // namespace

WhisperStatus& WhisperStatus::shared() {
    static auto* status = new WhisperStatus;
    return *status;
}

WhisperStatus::WhisperStatus(QObject* parent) : WhisperStatus(LocalWhisper::shared(), parent) {}

WhisperStatus::WhisperStatus(std::shared_ptr<LocalWhisper::Adapter> engine, QObject* parent)
    : QObject(parent), engine_(std::move(engine)) {}

bool WhisperStatus::downloaded() const { return LocalWhisper::isDownloaded(); }

void WhisperStatus::setProgress(std::optional<double> value) {
    if (progress_ == value) return;
    progress_ = value;
    Q_EMIT changed();
}

void WhisperStatus::prepare() {
    // A failed attempt leaves ready_ false and ends with loading_ false, so calling again retries.
    if (ready_ || loading_) return;
    loading_ = true;
    problem_.reset();
    // Queued progress carries this number, so a post left over from an earlier attempt is dropped
    // even while a new one is loading.
    const std::uint64_t attempt = ++attempt_;
    Q_EMIT changed();

    auto mailbox = std::make_shared<ProgressMailbox>();
    auto report = [this, attempt, mailbox](double x) {
        {
            // If 0.41 is posted and 0.42 and 0.43 arrive before it runs, they only overwrite
            // latest, and the one post shows 0.43.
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
                    // Reading the value and clearing posted under one lock means a later report
                    // queues a new post instead of being lost.
                    std::lock_guard lock(mailbox->mutex);
                    x = mailbox->latest;
                    mailbox->posted = false;
                }
                // Nothing may follow the attempt's final "not loading, no progress".
                if (attempt != attempt_ || !loading_) return;
                // At 1.0 the fraction disappears while loading_ stays true, since the engine must
                // still load after the download.
                setProgress(x < 1.0 ? std::optional<double>(x) : std::nullopt);
            },
            Qt::QueuedConnection);
    };
    background::run(
        this, [engine = engine_, report](std::stop_token stop) { engine->load(report, stop); },
        [this](background::Result<void> result) {
            try {
                result.get();
                ready_ = true;
            } catch (const CancellationError&) {
                // the process is ending
            } catch (const std::exception& error) {
                problem_ = std::string("Couldn't get the private speech model: ") + error.what();
            } catch (...) {
                problem_ = "Couldn't get the private speech model: an unknown error.";
            }
            Q_EMIT changed();
            loading_ = false;
            progress_.reset();
            Q_EMIT changed();
        });
}
