#include "Tarvik/Core/Audio/IncrementalLoadController.h"

#include "PellarCore/Logging/Logging.h"
#include "Base/Cancellation.h"
#include "Tarvik/Core/Audio/AudioProcessor.h"
#include "Tarvik/Core/Audio/VADAudioChunker.h"
#include "Tarvik/Core/Constants.h"
#include "Tarvik/Utilities/WhisperError.h"

#include <cmath>
#include <filesystem>

void IncrementalLoadController::requestChunkSlot() {
    std::unique_lock lock(mutex_);
    if (isTerminated_) return;
    if (activeChunks_ < maxBufferedChunks_) {
        ++activeChunks_;
        return;
    }
    Waiter waiter;
    waitingProducers_.push_back(&waiter);
    changed_.wait(lock, [&] { return waiter.resumed || isTerminated_; });
    if (!waiter.resumed) std::erase(waitingProducers_, &waiter);
    if (!isTerminated_) ++activeChunks_;
}

void IncrementalLoadController::signalChunkConsumed() {
    std::lock_guard lock(mutex_);
    const std::int64_t before = activeChunks_;
    if (activeChunks_ > 0) --activeChunks_;
    if (!waitingProducers_.empty() && before <= maxBufferedChunks_) {
        waitingProducers_.front()->resumed = true;
        waitingProducers_.pop_front();
        changed_.notify_all();
    }
}

void IncrementalLoadController::resumeWaitingProducers() {
    std::lock_guard lock(mutex_);
    isTerminated_ = true;
    for (auto* waiter : waitingProducers_) waiter->resumed = true;
    waitingProducers_.clear();
    changed_.notify_all();
}

std::int64_t IncrementalLoadController::activeChunks() const {
    std::lock_guard lock(mutex_);
    return activeChunks_;
}

namespace {

void produce(const std::string& path, const AudioInputOptions::ChannelMode& channelMode, double chunkDurationSeconds,
             std::int64_t maxChunkLength, const std::shared_ptr<const VoiceActivityDetector>& vad,
             const std::shared_ptr<IncrementalLoadController>& controller,
             const IncrementalFileStream::Continuation& continuation, const std::stop_token& stop) {
    AudioFile file(path);
    AudioProcessor::FileReader reader(file, channelMode);
    // In seconds, which need not give back the length exactly: the piece that reaches the duration
    // reads to the file's last frame instead.
    const double duration = double(file.length()) / file.processingFormat().sampleRate;
    constexpr std::int64_t windowPadding = Constants::sampleRate;  // one second
    VADAudioChunker chunker(windowPadding, vad);
    std::vector<float> pending;      // converted samples not yet handed out
    std::int64_t pendingStart = 0;   // where the first of them lies in the whole file
    double readPosition = 0;
    // Before the end of the file a chunk is handed out only once more than the chunker's padding of
    // samples has come after its window's end: then no later audio can move its cut, and the cuts are
    // the whole file's whatever the read size.
    const auto isFinal = [&](const AudioChunk& chunk) {
        return chunk.seekOffsetIndex + maxChunkLength + windowPadding < std::int64_t(pending.size());
    };
    throwIfCancelled(stop);
    for (;;) {
        while (std::int64_t(pending.size()) <= maxChunkLength + windowPadding && readPosition < duration) {
            throwIfCancelled(stop);  // a consumer that has stopped gets no further reads
            const double pieceEnd = std::min(readPosition + chunkDurationSeconds, duration);
            const bool last = !(pieceEnd < duration);
            auto piece = reader.read(readPosition, last ? std::nullopt : std::optional(pieceEnd), last);
            AudioProcessor::appendBufferTo(pending, piece, 1024);
            // A file that ends before its stated length has given everything.
            readPosition = file.reachedEnd() ? duration : pieceEnd;
        }
        if (pending.empty()) return;
        const auto chunks = chunker.chunkAll(pending, maxChunkLength, std::nullopt);
        const bool atEnd = readPosition >= duration;
        std::size_t finalChunks = chunks.size();
        if (!atEnd) {
            finalChunks = 0;
            while (finalChunks < chunks.size() && isFinal(chunks[finalChunks])) ++finalChunks;
        }
        if (finalChunks == 0) {
            if (atEnd) return;
            throwIfCancelled(stop);
            continue;
        }
        for (std::size_t i = 0; i < finalChunks; ++i) {
            throwIfCancelled(stop);
            controller->requestChunkSlot();
            throwIfCancelled(stop);
            continuation.yield({AudioChunk{chunks[i].seekOffsetIndex + pendingStart, chunks[i].audioSamples},
                                [controller] { controller->signalChunkConsumed(); }});
        }
        if (atEnd) return;
        const auto& last = chunks[finalChunks - 1];
        const auto consumed = last.seekOffsetIndex + std::int64_t(last.audioSamples.size());
        pending.erase(pending.begin(), pending.begin() + consumed);
        pendingStart += consumed;
        throwIfCancelled(stop);
    }
}

}  // namespace

IncrementalFileStream AudioProcessor::loadFileIncrementally(const std::string& path, const ChannelMode& channelMode,
                                                            double chunkDurationSeconds, std::int64_t maxBufferedChunks,
                                                            std::int64_t maxChunkLength,
                                                            std::shared_ptr<const VoiceActivityDetector> vad) {
    if (!(std::isfinite(chunkDurationSeconds) && chunkDurationSeconds > 0))
        throw WhisperError::loadAudioFailed("Incremental chunk duration must be greater than 0");
    if (maxBufferedChunks < 1)
        throw WhisperError::loadAudioFailed("Incremental chunk buffer size must be greater than 0");
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored))
        throw WhisperError::loadAudioFailed("Audio file not found at path: " + path);

    auto [stream, continuation] = IncrementalFileStream::makeStream();
    auto controller = std::make_shared<IncrementalLoadController>(maxBufferedChunks);
    std::stop_source stopProducer;
    // However the stream ends, the producer is told to stop and a wait for a slot is released.
    continuation.setOnTermination([stopProducer, controller]() mutable {
        stopProducer.request_stop();
        controller->resumeWaitingProducers();
    });
    if (!vad) vad = std::make_shared<EnergyVAD>();
    stream.adoptProducer(std::thread([=, stop = stopProducer.get_token()] {
        try {
            produce(path, channelMode, chunkDurationSeconds, maxChunkLength, vad, controller, continuation, stop);
            continuation.finish();
        } catch (const CancellationError&) {
            continuation.finish();
        } catch (const std::exception& error) {
            Logging::error("Error loading audio file incrementally: " + localizedDescription(error));
            continuation.finish(std::current_exception());
        } catch (...) {
            continuation.finish(std::current_exception());
        }
    }));
    return std::move(stream);
}
