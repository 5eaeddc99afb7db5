#pragma once
// Reading a long file piece by piece while it is transcribed: the chunks handed to the consumer, and
// the back-pressure that keeps at most a given number of them in the consumer's hands.

#include "Tarvik/Core/Audio/AsyncStream.h"
#include "Tarvik/Core/AudioChunk.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

struct IncrementalFileChunk {
    AudioChunk audioChunk;  // seekOffsetIndex counts 16 kHz samples from the start of the whole file
    // Call exactly once when done with the chunk (after a failed transcription too); any thread.
    std::function<void()> completionSignal;
};

using IncrementalFileStream = AsyncThrowingStream<IncrementalFileChunk>;

class IncrementalLoadController {
public:
    explicit IncrementalLoadController(std::int64_t maxBufferedChunks) : maxBufferedChunks_(maxBufferedChunks) {}

    // Takes a slot for one more chunk, waiting while maxBufferedChunks are out; returns at once, taking
    // nothing, once the controller is terminated. Waiting producers are served first come, first served.
    void requestChunkSlot();
    // A chunk came back: frees its slot and wakes the first waiting producer.
    void signalChunkConsumed();
    // The stream has ended: nobody waits from now on.
    void resumeWaitingProducers();

    std::int64_t activeChunks() const;

private:
    struct Waiter {
        bool resumed = false;
    };
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    const std::int64_t maxBufferedChunks_;
    std::int64_t activeChunks_ = 0;
    std::deque<Waiter*> waitingProducers_;
    bool isTerminated_ = false;
};
