#pragma once
// Long audio cut into pieces that each fit one model window, at the middle of the longest silence in
// the second half of each window, so that no cut falls inside a word.

#include "Tarvik/Core/Audio/VoiceActivityDetector.h"
#include "Tarvik/Core/AudioChunk.h"
#include "Tarvik/Core/Constants.h"
#include "Tarvik/Core/DecodingOptions.h"
#include "Tarvik/Core/TranscriptionResult.h"
#include "Tarvik/Utilities/Outcome.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class AudioChunking {
public:
    virtual ~AudioChunking() = default;

    // The chunks of the samples in time order, each of about maxChunkLength samples at most. Throws
    // WhisperError.
    virtual std::vector<AudioChunk> chunkAll(const std::vector<float>& audioArray, std::int64_t maxChunkLength,
                                             const std::optional<DecodingOptions>& decodeOptions) = 0;

    // Moves each chunk's results onto the time line of the whole audio (segments, words and seekTime)
    // and returns them, chunk by chunk; a failed chunk is logged at debug level and left out. The results
    // are changed in place: the same objects come back.
    static std::vector<std::shared_ptr<TranscriptionResult>> updateSeekOffsetsForResults(
        const std::vector<Outcome<std::vector<std::shared_ptr<TranscriptionResult>>>>& chunkedResults,
        const std::vector<AudioChunk>& audioChunks);
};

class VADAudioChunker : public AudioChunking {
public:
    // windowPadding in samples (one second by default): a clip not longer than this gets no chunk.
    // Without a detector, the engine's default energy detector.
    explicit VADAudioChunker(std::int64_t windowPadding = Constants::sampleRate,
                             std::shared_ptr<const VoiceActivityDetector> vad = nullptr);

    // Audio of at most maxChunkLength samples is one chunk. Longer audio is cut within each clip of the
    // options' clip timestamps, every chunk at most maxChunkLength long and covering the clip to its
    // end: no cut leaves windowPadding samples or fewer after it, so a clip's last chunk is longer than
    // that. The cuts depend only on the samples from each chunk's start to its window's end (and on the
    // clip's end once that is near), never on how much audio follows. Throws
    // WhisperError::audioProcessingFailed when a clip starts outside the samples, or when maxChunkLength
    // is not more than windowPadding.
    std::vector<AudioChunk> chunkAll(const std::vector<float>& audioArray, std::int64_t maxChunkLength,
                                     const std::optional<DecodingOptions>& decodeOptions) override;

private:
    std::int64_t windowPadding_;
    std::shared_ptr<const VoiceActivityDetector> vad_;
};
