/*
 * Lists recording inputs and captures audio through libpulse, whose event loop runs on a thread of
 * its own. Calling threads take that loop's lock, start an asynchronous request and sleep in
 * waitLocked; callbacks on the loop thread store the answer and signal them awake. The loop starts
 * and the context connects on the first call that needs them, and a context that is no longer
 * ready is replaced on the next. Samples go the other way: readCallback measures each block and
 * passes it to the sink on the loop thread, without waking a caller.
 */
#include "Platform/Audio/PulseClient.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace audio {

namespace {

// Holds the mainloop lock for a scope, so exceptions release it too. It must not be taken on the
// loop thread, where callbacks already run under the lock; a sink therefore can't call close() or
// setPaused().
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

void signalLoop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

bool equals(const char* a, const char* b) { return a && std::strcmp(a, b) == 0; }

// The state callback is removed first, so the disconnect doesn't signal the loop for a context
// being discarded. Nulling the reference makes a second call harmless and tells connectLocked to
// build a new one.
void dropContext(pa_context*& context) {
    if (!context) return;
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
}

}  // namespace

// Either property is enough: form factor "internal" on a "usb" bus still counts. A property the
// server left out arrives as null and matches nothing.
bool isBuiltIn(const char* bus, const char* formFactor) {
    return equals(formFactor, "internal") || equals(bus, "pci") || equals(bus, "platform");
}

float rmsDB(const float* samples, std::size_t count) {
    if (count == 0) return -160.0f;
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += double(samples[i]) * samples[i];
    double rms = std::sqrt(sum / double(count));
    // Written as a negation so that NaN takes this branch as well as zero, for which the logarithm
    // has no finite value. For samples 0.5 and -0.5 the mean square is 0.25, the RMS 0.5 and the
    // result about -6.02.
    if (!(rms > 0)) return -160.0f;
    return std::max(-160.0f, float(20.0 * std::log10(rms)));
}

PulseClient::PulseClient(std::optional<std::string> server, std::chrono::milliseconds timeout)
    : server_(std::move(server)), timeout_(timeout) {}

PulseClient::~PulseClient() {
    if (!loop_) return;
    // Stopping joins the loop thread, so it must be called without the lock, and the context can
    // then be dropped without it. The loop is freed last because the context was built on its API.
    pa_threaded_mainloop_stop(loop_);
    dropContext(context_);
    pa_threaded_mainloop_free(loop_);
}

std::shared_ptr<PulseClient> PulseClient::shared() {
    // Left on the heap: capture streams may still be closing on other threads when the process exits.
    static auto* client = new std::shared_ptr<PulseClient>(std::make_shared<PulseClient>());
    return *client;
}

void PulseClient::startLoopIfNeeded() {
    // A separate mutex is needed because the mainloop lock doesn't exist until the loop does.
    std::lock_guard lock(startMutex_);
    if (loop_) return;
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    if (!loop) throw AudioError(AudioError::Kind::failed, "Can't start the sound server connection.");
    pa_threaded_mainloop_set_name(loop, "pulse");
    if (pa_threaded_mainloop_start(loop) < 0) {
        pa_threaded_mainloop_free(loop);
        throw AudioError(AudioError::Kind::failed, "Can't start the sound server connection.");
    }
    // Set only once the thread runs, so a failed start leaves null and the next call tries again.
    loop_ = loop;
}

// Waits, with the mainloop lock held, until `done` holds or the timeout passes; true when done.
bool PulseClient::waitLocked(const std::function<bool()>& done) {
    struct Alarm {
        pa_threaded_mainloop* loop;
        bool rang = false;
    } alarm{loop_};
    // A timer on the loop itself bounds the wait, since pa_threaded_mainloop_wait has no timeout
    // of its own. The default 3 s becomes 3000 * 1000 = 3,000,000 microseconds from now.
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, pa_usec_t(timeout_.count()) * PA_USEC_PER_MSEC);
    pa_time_event* event = api->time_new(
        api, &when,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
            auto* a = static_cast<Alarm*>(data);
            a->rang = true;
            signalLoop(a->loop);
        },
        &alarm);
    while (!done() && !alarm.rang) pa_threaded_mainloop_wait(loop_);
    // The event points at `alarm` on this stack frame and has to go before the function returns.
    api->time_free(event);
    // Asked once more, so an answer that arrives together with the alarm still counts as done.
    return done();
}

void PulseClient::throwContextErrorLocked(const std::string& what) {
    // The error code belongs to the context, so it is read before the context is dropped.
    int code = context_ ? pa_context_errno(context_) : PA_ERR_CONNECTIONREFUSED;
    dropContext(context_);
    auto kind = code == PA_ERR_ACCESS ? AudioError::Kind::accessDenied : AudioError::Kind::noServer;
    throw AudioError(kind, what + ": " + pa_strerror(code));
}

void PulseClient::connectLocked() {
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return;
    dropContext(context_);  // failed, terminated or never connected: start over

    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Quillet");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "local.quillet");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Quillet", props);
    pa_proplist_free(props);
    if (!context_) throw AudioError(AudioError::Kind::failed, "Can't start the sound server connection.");
    pa_context_set_state_callback(
        context_, [](pa_context*, void* loop) { signalLoop(static_cast<pa_threaded_mainloop*>(loop)); }, loop_);
    if (pa_context_connect(context_, server_ ? server_->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        throwContextErrorLocked("Can't reach the sound server");
    // Settled means ready or failed; the states in between, such as authorizing, keep the wait
    // going.
    bool settled = waitLocked([this] {
        pa_context_state_t state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    // A context still half connected is discarded, so the next call begins a fresh attempt.
    if (!settled) {
        dropContext(context_);
        throw AudioError(AudioError::Kind::noServer, "The sound server did not answer.");
    }
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) throwContextErrorLocked("Can't reach the sound server");
}

SourceList PulseClient::sources() {
    startLoopIfNeeded();
    LoopLock lock(loop_);
    connectLocked();

    // Lives on this stack frame while callbacks on the loop thread fill it in. Both requests run
    // at once, and the wait ends when each has reported.
    struct Query {
        SourceList list;
        bool haveServer = false, haveSources = false, failed = false;
        pa_threaded_mainloop* loop;
    } query{{}, false, false, false, loop_};

    pa_operation* server = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* data) {
            auto* q = static_cast<Query*>(data);
            if (info && info->default_source_name) q->list.defaultSource = info->default_source_name;
            q->haveServer = true;
            signalLoop(q->loop);
        },
        &query);
    pa_operation* list = pa_context_get_source_info_list(
        context_,
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
            auto* q = static_cast<Query*>(data);
            // The callback runs once per source with eol 0, then a last time without a source:
            // positive at the end of the list, negative on an error.
            if (eol != 0) {
                q->failed = q->failed || eol < 0;
                q->haveSources = true;
                signalLoop(q->loop);
                return;
            }
            // A source with a valid monitor_of_sink carries what an output plays, so it is left
            // out.
            if (!info || info->monitor_of_sink != PA_INVALID_INDEX) return;
            const char* description = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_DESCRIPTION);
            if (!description) description = info->description;
            q->list.sources.push_back(Source{
                info->name, description && *description ? description : info->name,
                isBuiltIn(pa_proplist_gets(info->proplist, PA_PROP_DEVICE_BUS),
                          pa_proplist_gets(info->proplist, PA_PROP_DEVICE_FORM_FACTOR)),
                info->index});
        },
        &query);

    // If either request could not be issued there is nothing to wait for. A lost connection also
    // ends the wait, rather than letting it run to the timeout.
    bool done = server && list && waitLocked([&] {
        return (query.haveServer && query.haveSources) || pa_context_get_state(context_) != PA_CONTEXT_READY;
    });
    for (pa_operation* op : {server, list}) {
        if (!op) continue;
        // A request still running would later write into `query` after it is gone; cancelling it
        // prevents its callback.
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
        pa_operation_unref(op);
    }
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) throwContextErrorLocked("Lost the sound server");
    if (!done || query.failed) throw AudioError(AudioError::Kind::failed, "The sound server did not list its inputs.");
    // The explicit move is needed because a member of a local variable would otherwise be copied.
    return std::move(query.list);
}

std::unique_ptr<CaptureStream> PulseClient::openCapture(const std::string& sourceId, int rate, int channels,
                                                       SampleSink sink) {
    startLoopIfNeeded();
    // The constructor is private, which rules out make_unique. The stream shares ownership of the
    // client, so the loop outlives it, and its heap address stays valid as callback data when the
    // pointer is returned.
    std::unique_ptr<CaptureStream> capture(new CaptureStream(shared_from_this(), channels, std::move(sink)));
    std::optional<AudioError> failure;
    {
        LoopLock lock(loop_);
        connectLocked();
        pa_sample_spec format{PA_SAMPLE_FLOAT32LE, uint32_t(rate), uint8_t(channels)};
        pa_channel_map map;
        pa_channel_map_init_auto(&map, unsigned(channels), PA_CHANNEL_MAP_DEFAULT);
        pa_stream* stream = pa_stream_new(context_, "Recording", &format, &map);
        if (!stream) throw AudioError(AudioError::Kind::failed, "Can't make a capture stream.");
        // Stored at once, so that the destructor closes the stream on every failure from here on.
        capture->stream_ = stream;
        pa_stream_set_state_callback(stream, &CaptureStream::stateCallback, capture.get());
        pa_stream_set_read_callback(stream, &CaptureStream::readCallback, capture.get());

        // Small fragments: without them the server hands audio over in blocks of up to two seconds.
        pa_buffer_attr attr;
        // All bits set means "server's default" for each field; only the fragment size is then
        // chosen. At 16000 Hz mono, 20 ms is 320 frames of 4 bytes, or 1280 bytes.
        std::memset(&attr, 0xff, sizeof attr);
        attr.fragsize = uint32_t(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &format));
        // Never moved to another input: a microphone that goes away ends its stream.
        auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        bool ready = pa_stream_connect_record(stream, sourceId.c_str(), &attr, flags) == 0 && waitLocked([&] {
            pa_stream_state_t state = pa_stream_get_state(stream);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        });
        if (!ready || pa_stream_get_state(stream) != PA_STREAM_READY) {
            int code = pa_context_errno(context_);
            auto kind = code == PA_ERR_NOENTITY  ? AudioError::Kind::noSuchSource
                        : code == PA_ERR_ACCESS ? AudioError::Kind::accessDenied
                                                : AudioError::Kind::failed;
            failure.emplace(kind, "Can't record from " + sourceId + ": " +
                                      (ready ? pa_strerror(code) : "the sound server did not answer"));
        }
    }
    if (failure) throw *failure;  // the stream is closed after the lock is released
    return capture;
}

CaptureStream::CaptureStream(std::shared_ptr<PulseClient> client, int channels, PulseClient::SampleSink sink)
    : client_(std::move(client)), channels_(channels), sink_(std::move(sink)) {}

CaptureStream::~CaptureStream() { close(); }

void CaptureStream::close() {
    LoopLock lock(client_->loop_);
    // Set even when there is no stream, so levelDB() reports nothing after a close. Callbacks run
    // under the lock held here, so none is in progress while they are detached.
    ended_ = true;
    if (!stream_) return;
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

void CaptureStream::setPaused(bool paused) {
    LoopLock lock(client_->loop_);
    // A closed or ended stream has no flow to change, so the call does nothing and reports no
    // error.
    if (!stream_ || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) return;
    struct Done {
        bool done = false;
        pa_threaded_mainloop* loop;
    } done{false, client_->loop_};
    pa_operation* op = pa_stream_cork(
        stream_, paused ? 1 : 0,
        [](pa_stream*, int, void* data) {
            auto* d = static_cast<Done*>(data);
            d->done = true;
            signalLoop(d->loop);
        },
        &done);
    if (!op) throw AudioError(AudioError::Kind::failed, "Can't pause or resume the recording.");
    bool answered = client_->waitLocked([&] { return done.done; });
    // After a timeout the callback could still fire and write to `done`, which dies with this
    // call.
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!answered) throw AudioError(AudioError::Kind::failed, "The sound server did not answer.");
}

std::optional<float> CaptureStream::levelDB() const {
    if (!hasLevel_.load() || ended_.load()) return std::nullopt;
    return level_.load();
}

void CaptureStream::readCallback(pa_stream* s, std::size_t, void* data) {
    auto* self = static_cast<CaptureStream*>(data);
    const std::size_t frameBytes = sizeof(float) * std::size_t(self->channels_);
    // Drains every block already queued, as one callback may stand for several.
    for (;;) {
        std::size_t readable = pa_stream_readable_size(s);
        if (readable == std::size_t(-1) || readable == 0) break;
        const void* bytes = nullptr;
        std::size_t length = 0;
        // Zero length means the buffer is empty, and nothing was peeked that would need a drop.
        if (pa_stream_peek(s, &bytes, &length) < 0 || length == 0) break;
        if (bytes) {  // a null pointer marks a hole: nothing to deliver
            const auto* samples = static_cast<const float*>(bytes);
            // With two channels a frame is 8 bytes, so 1280 bytes give 160 frames and the level is
            // taken over 320 samples.
            std::size_t frames = length / frameBytes;
            // Stored before hasLevel_, so a thread in levelDB() that sees the flag also finds a
            // measured level. Both are atomics because that reader takes no lock.
            self->level_ = rmsDB(samples, frames * std::size_t(self->channels_));
            self->hasLevel_ = true;
            if (self->sink_ && frames > 0) self->sink_(samples, frames);
        }
        // Holes are dropped too: without this, the next peek would return the same block again.
        // `bytes` is valid only until here, so a sink must copy what it keeps.
        pa_stream_drop(s);
    }
}

void CaptureStream::stateCallback(pa_stream* s, void* data) {
    auto* self = static_cast<CaptureStream*>(data);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) self->ended_ = true;
    // Signals on every state change, which is what wakes openCapture while the stream is
    // connecting.
    signalLoop(self->client_->loop_);
}

}  // namespace audio
