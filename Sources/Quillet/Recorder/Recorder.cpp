#include "Quillet/Recorder/Recorder.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>

#include "Platform/Audio/AudioError.h"
#include "Platform/Audio/AudioFileOutput.h"
#include "Platform/Audio/AudioFileReader.h"
#include "Base/FormatC.h"
#include "Base/WorkerPool.h"
#include "Base/SerialQueue.h"
#include "Quillet/Background/Background.h"
#include "Quillet/DataFolder/DebugLog.h"
#include "QuilletCore/TextRules/VoiceCheck.h"

namespace fs = std::filesystem;

// One capturing microphone: its stream feeds its file output.
struct Recorder::Take {
    Device device;
    fs::path url;
    std::unique_ptr<audio::AudioFileOutput> output;  // declared before the stream: it outlives the stream
    std::unique_ptr<audio::CaptureStream> stream;
    // A block above -100 dB came through. Told by the capture itself: a level timer starved on a busy
    // main thread may not have read a single level before the stop or the microphone's loss.
    std::atomic<bool> heard{false};
    std::atomic<std::size_t> received{0};  // frames the capture handed to the file output
    bool lost = false;               // its end was reported (main thread)
    bool cutShort = false;           // its stream had ended when the stop came (set by the stop)
};

namespace {

// How a take's file output ended: its file, when one is there, and why it could not be saved.
struct TakeResult {
    std::optional<fs::path> url;
    std::optional<audio::AudioError> error;
};

}  // namespace

struct Recorder::Shared {
    SerialQueue queue{"recorder"};
    // By file output, used on the queue only: the stops waiting for their file, and the outputs that
    // ended before their stop came (a write failed).
    std::map<const audio::AudioFileOutput*, std::function<void(TakeResult)>> finished;
    std::map<const audio::AudioFileOutput*, TakeResult> endedEarly;
    mutable std::mutex mutex;
    std::optional<std::string> lastDevice;  // guarded by mutex: set by a stop, read on the main thread
};

namespace {

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

}  // namespace

Recorder::Recorder(QObject* parent) : Recorder(audio::PulseClient::shared(), parent) {}

Recorder::Recorder(std::shared_ptr<audio::PulseClient> client, QObject* parent)
    : QObject(parent), client_(std::move(client)), shared_(std::make_shared<Shared>()), levels_(levelCount, 0.0) {}

// A recording still running is abandoned: its file is completed, and nobody waits for it.
Recorder::~Recorder() = default;

std::optional<std::string> Recorder::lastDevice() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->lastDevice;
}

double Recorder::meterValue(float dB) { return std::clamp((double(dB) + 50.0) / 50.0, 0.0, 1.0); }

std::vector<Recorder::Device> Recorder::devices() {
    try {
        return audio::PulseClient::shared()->sources().sources;
    } catch (const audio::AudioError&) {
        return {};
    }
}

std::shared_ptr<Recorder::Take> Recorder::take(const Device& device, const fs::path& url, audio::M4aWriter::OnDisk onDisk) {
    auto take = std::make_shared<Take>();
    take->device = device;
    take->url = url;
    take->output = std::make_unique<audio::AudioFileOutput>(format, onDisk);
    audio::AudioFileOutput* output = take->output.get();
    Take* self = take.get();  // the take outlives its stream
    try {
        take->stream = client_->openCapture(
            device.id, format.sampleRate, format.channels, [output, self](const float* frames, std::size_t count) {
                if (!self->heard.load(std::memory_order_relaxed) &&
                    audio::rmsDB(frames, count * std::size_t(format.channels)) > -100.0f)
                    self->heard.store(true);
                self->received.fetch_add(count, std::memory_order_relaxed);
                output->append(frames, count);
            });
    } catch (const audio::AudioError&) {
        throw RecorderError::cantUse(device.name);
    }
    static const bool canEncode = audio::M4aWriter::canEncode(format);
    if (!canEncode) throw RecorderError::cantRecord(device.name);
    return take;
}

void Recorder::start(const fs::path& url, const std::string& deviceID) {
    if (!takes_.empty()) return;  // a recording is under way; it goes on untouched

    audio::SourceList list;
    try {
        list = client_->sources();
    } catch (const audio::AudioError& e) {
        if (e.kind() == audio::AudioError::Kind::accessDenied) throw RecorderError::accessOff();
        throw RecorderError::noMicrophone();
    }
    const auto& sources = list.sources;
    auto byId = [&](const std::string& id) {
        return std::find_if(sources.begin(), sources.end(), [&](const Device& d) { return d.id == id; });
    };
    auto chosen = byId(deviceID);
    if (chosen == sources.end()) chosen = byId(list.defaultSource);
    // The server's default may be the monitor of an output; then the first microphone stands in.
    if (chosen == sources.end()) chosen = sources.begin();
    if (chosen == sources.end()) throw RecorderError::noMicrophone();

    // The recording starts as the chosen microphone opens: its file takes all it sends from then on,
    // also while the backup microphone opens and before the file itself is started on the queue.
    const Clock::time_point opening = Clock::now();
    Takes takes{take(*chosen, url, audio::M4aWriter::OnDisk::asItRecords)};
    if (!chosen->builtIn) {
        auto builtIn = std::find_if(sources.begin(), sources.end(), [](const Device& d) { return d.builtIn; });
        if (builtIn != sources.end()) {
            try {
                // Used only when the chosen microphone sends no sound: kept in memory until then, so that
                // it takes none of the disk's room from the chosen one's file while they record.
                takes.push_back(take(*builtIn, fs::path(url).replace_extension("backup.m4a"),
                                     audio::M4aWriter::OnDisk::atTheFinish));
            } catch (const RecorderError&) {
                // the recording goes on with the chosen microphone alone
            }
        }
    }
    takes_ = takes;

    peak_ = 0;
    startedAt_ = opening;
    levels_.assign(levels_.size(), 0.0);
    emit levelsChanged();

    for (const auto& take : takes_) {
        shared_->queue.async([take, weak = std::weak_ptr<Shared>(shared_)] {
            const audio::AudioFileOutput* output = take->output.get();
            take->output->startRecording(take->url, [weak, output](const fs::path& url,
                                                                   std::optional<audio::AudioError> error) {
                // A recording that failed still counts when its file is there; a discarded one left none.
                TakeResult result{std::nullopt, std::move(error)};
                std::error_code ignored;
                if (fs::exists(url, ignored)) result.url = url;
                auto shared = weak.lock();
                if (!shared) return;
                shared->queue.async([shared, output, result] {
                    auto waiting = shared->finished.find(output);
                    if (waiting == shared->finished.end()) {
                        shared->endedEarly[output] = result;  // for the stop still to come
                        return;
                    }
                    auto done = std::move(waiting->second);
                    shared->finished.erase(waiting);
                    done(result);
                });
            });
        });
    }

    timer_ = new QTimer(this);
    timer_->setInterval(int(levelInterval * 1000));
    connect(timer_, &QTimer::timeout, this, [self = QPointer<Recorder>(this), takes = takes_] {
        if (self) self->tick(takes);
    });
    timer_->start();
}

void Recorder::tick(const Takes& takes) {
    // The chosen microphone's stream ended while recording: it went away. Told from the event loop, since
    // the listener may well stop the recording, and this timer with it.
    if (!takes[0]->lost && takes[0]->stream->ended()) {
        takes[0]->lost = true;
        QMetaObject::invokeMethod(
            this,
            [this, takes] {
                if (takes_ == takes && microphoneLost) microphoneLost(takes[0]->device.name);
            },
            Qt::QueuedConnection);
    }
    double value = 0;
    for (std::size_t i = 0; i < takes.size(); ++i) {
        std::optional<float> level = takes[i]->stream->levelDB();
        if (!level) continue;  // no sound has come through yet
        // The backup microphone shows only while the chosen one has heard nothing.
        if (i > 0 && takes[0]->heard) continue;
        value = std::max(value, meterValue(*level));
    }
    peak_ = std::max(peak_, value);
    levels_.erase(levels_.begin());
    levels_.push_back(value);
    emit levelsChanged();
}

std::future<Recorder::Stopped> Recorder::stop() {
    auto promise = std::make_shared<std::promise<Stopped>>();
    WorkerPool::shared().post([promise, finish = stopNow()](std::stop_token) { promise->set_value(finish()); });
    return promise->get_future();
}

void Recorder::stop(QObject* context, std::function<void(Stopped)> then) {
    background::run(context, stopNow(), [then = std::move(then)](background::Result<Stopped> stopped) {
        then(stopped.get());
    });
}

void Recorder::cancel() {
    WorkerPool::shared().post([finish = stopNow()](std::stop_token) {
        Stopped stopped = finish();
        if (stopped.url) removeQuietly(*stopped.url);
    });
}

// Everything up to taking the takes happens here, on the caller's thread, so the recorder is idle and
// ready for the next start before anything waits. The answer waits for the files; call it off the main
// thread.
std::function<Recorder::Stopped()> Recorder::stopNow() {
    double duration = startedAt_ ? std::chrono::duration<double>(Clock::now() - *startedAt_).count() : 0.0;
    if (timer_) {
        timer_->stop();
        delete timer_;
        timer_ = nullptr;
    }
    if (takes_.empty()) return [] { return Stopped{std::nullopt, 0.0, std::nullopt}; };
    Takes takes = std::move(takes_);
    takes_.clear();
    startedAt_.reset();
    // Told now: closing the streams later ends them too.
    for (const auto& take : takes) take->cutShort = take->stream->ended();
    return [shared = shared_, takes = std::move(takes), duration] { return finish(shared, takes, duration); };
}

Recorder::Stopped Recorder::finish(const std::shared_ptr<Shared>& shared, const Takes& takes, double duration) {
    // The take kept: the chosen microphone's, unless it sent no sound and the backup heard some. The
    // other is discarded without writing its file.
    std::size_t kept = 0;
    if (!takes[0]->heard) {
        bool anyHeard = std::any_of(takes.begin(), takes.end(), [](const auto& t) { return t->heard.load(); });
        if (anyHeard) {
            kept = 1;
            debugLog(takes[0]->device.name + " sent no sound; used " + takes[1]->device.name);
        }
    }

    std::vector<TakeResult> files;
    for (std::size_t i = 0; i < takes.size(); ++i) {
        const auto& take = takes[i];
        const bool keep = i == kept;
        auto file = std::make_shared<std::promise<TakeResult>>();
        shared->queue.async([shared, take, file, keep] {
            const audio::AudioFileOutput* output = take->output.get();
            if (auto ended = shared->endedEarly.find(output); ended != shared->endedEarly.end()) {
                file->set_value(std::move(ended->second));
                shared->endedEarly.erase(ended);
                return;
            }
            // Every started output reports once, also one that stopped recording by itself and has not
            // reported yet: its answer, an error most likely, is waited for.
            shared->finished[output] = [file](TakeResult result) { file->set_value(std::move(result)); };
            keep ? take->output->stopRecording() : take->output->discardRecording();
        });
        files.push_back(file->get_future().get());
        shared->queue.async([take] { take->stream->close(); });
    }

    {
        std::lock_guard lock(shared->mutex);
        shared->lastDevice = takes[kept]->device.name;
    }
    for (std::size_t i = 0; i < files.size(); ++i)
        if (i != kept && files[i].url) removeQuietly(*files[i].url);
    Stopped stopped{files[kept].url, duration, std::nullopt, takes[kept]->cutShort};
    if (stopped.cutShort) {
        // What the microphone sent before it went, which the file holds.
        debugLog(takes[kept]->device.name + formatC(" went away after sending %.3f s",
                                                     double(takes[kept]->received.load()) / format.sampleRate));
    }
    if (const auto& error = files[kept].error) {
        if (stopped.url) {
            debugLog(takes[kept]->device.name + " recording saved in part: " + error->what());
            stopped.error = RecorderError::partlySaved(error->systemError()).what();
        } else {
            debugLog(takes[kept]->device.name + " recording not saved: " + error->what());
            stopped.error = RecorderError::notSaved(error->systemError()).what();
        }
    }
    return stopped;
}

double Recorder::speechSeconds(const fs::path& url, bool cutShort) {
    std::optional<audio::AudioFileReader> reader;
    try {
        reader.emplace(url);
    } catch (const audio::AudioError&) {
        return 0;
    }
    const auto frameLength = std::size_t(reader->sampleRate() * 0.03);
    if (frameLength == 0) return 0;

    std::vector<float> frameDB;
    std::vector<std::vector<float>> block;
    for (;;) {
        for (auto& channel : block) channel.clear();
        std::size_t count;
        try {
            count = reader->read(block, 100 * frameLength);
        } catch (const audio::AudioError&) {
            break;  // keep the frames read so far
        }
        if (count == 0) break;
        const float* samples = block[0].data();
        for (std::size_t at = 0; at + frameLength <= count; at += frameLength) {
            double sum = 0;
            for (std::size_t i = at; i < at + frameLength; ++i) sum += double(samples[i]) * samples[i];
            frameDB.push_back(float(20.0 * std::log10(std::sqrt(sum / double(frameLength)) + 0.0000001)));
        }
    }

    if (!frameDB.empty()) {
        std::vector<float> sorted = frameDB;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t n = sorted.size();
        // "%.0f" has no decimal point, so the locale cannot change it.
        char line[160];
        std::snprintf(line, sizeof line, "voice check: background %.0f dB, median %.0f dB, loudest 5%% above %.0f dB",
                      double(VoiceCheck::background(frameDB).value_or(-99.0f)), double(sorted[n / 2]),
                      double(sorted[n * 95 / 100]));
        debugLog(line);
    }
    return VoiceCheck::speechSeconds(frameDB, 0.03, cutShort);
}
