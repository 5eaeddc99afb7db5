/*
 * Splits long audio into chunks that can be transcribed separately, then shifts the results of
 * each chunk back by its start. Within a clip, chunkAll looks for voice in the second half of the
 * next window, cuts in the middle of the longest silence there and goes on from the cut, so
 * neighbouring chunks neither overlap nor leave a gap. updateSeekOffsetsForResults matches
 * outcomes to chunks by position alone, so both lists must be in the same order.
 */
#include "Tarvik/Core/Audio/VADAudioChunker.h"

#include "PellarCore/Logging/Logging.h"
#include "Base/FormatC.h"
#include "Tarvik/Core/Constants.h"
#include "Tarvik/Utilities/TranscriptionUtilities.h"
#include "Tarvik/Utilities/WhisperError.h"

#include <algorithm>
#include <span>

namespace {


std::string secondsText(std::int64_t sample) { return formatC("%.2f", double(float(sample) / Constants::sampleRate)); }

}  // namespace

VADAudioChunker::VADAudioChunker(std::int64_t windowPadding, std::shared_ptr<const VoiceActivityDetector> vad)
    : windowPadding_(windowPadding), vad_(vad ? std::move(vad) : std::make_shared<EnergyVAD>()) {}

std::vector<AudioChunk> VADAudioChunker::chunkAll(const std::vector<float>& audioArray, std::int64_t maxChunkLength,
                                                  const std::optional<DecodingOptions>& decodeOptions) {
    const auto count = static_cast<std::int64_t>(audioArray.size());
    // Short audio returns before the clips are read, so clip timestamps have no effect on it.
    // Empty audio gives one empty chunk.
    if (count <= maxChunkLength) return {AudioChunk{0, audioArray}};
    if (maxChunkLength <= windowPadding_)
        throw WhisperError::audioProcessingFailed("Chunks must be longer than " + std::to_string(windowPadding_) +
                                                  " samples");

    const DecodingOptions options = decodeOptions.value_or(DecodingOptions());
    const std::int64_t frameLength = vad_->frameLengthSamples();
    std::vector<AudioChunk> chunks;
    for (const auto& clip : options.prepareSeekClips(count)) {
        // A clip whose timestamps run past the audio ends with it.
        const std::int64_t clipEnd = std::min(clip.end, count);
        std::int64_t seek = clip.start;
        // The test uses clip.end rather than clipEnd, so a clip that lies wholly past the audio is
        // an error instead of being skipped. With 500000 samples and a padding of 16000, a clip
        // from 600000 to 700000 throws here.
        if (seek < clip.end - windowPadding_ && (seek < 0 || seek >= count))
            throw WhisperError::audioProcessingFailed("startIndex is outside the buffer size");
        // A cut must leave more than windowPadding samples of the clip after it: what follows the last
        // cut is a chunk of its own, and no shorter chunk is made. So near the clip's end the search for
        // the cut stops early, and every chunk stays within maxChunkLength.
        const std::int64_t latestCut = clipEnd - windowPadding_ - 1;
        while (seek < clipEnd - windowPadding_) {
            const std::int64_t windowEnd = seek + maxChunkLength;
            std::int64_t cut = clipEnd;
            if (windowEnd < clipEnd) {
                // With seek 0, a clip end of 490000, windows of 480000 and a padding of 16000,
                // latestCut is 473999, so the search covers 236999 to 473999. If it finds no
                // silence, the cut at 473999 leaves 16001 samples, just enough for one more chunk.
                const std::int64_t end = std::min({windowEnd, count, latestCut});
                const std::int64_t mid = seek + (end - seek) / 2;
                const auto decisions =
                    vad_->voiceActivity(std::span<const float>(audioArray).subspan(std::size_t(mid), std::size_t(end - mid)));
                // The longest-silence rule itself, whatever a detector's own version does.
                const auto silence = vad_->VoiceActivityDetector::findLongestSilence(decisions);
                // Silence is given in frames counted from mid. With mid at 240000 and frames of
                // 1600, silent frames 10 to 20 give 240000 + 15 × 1600 = 264000. The halving
                // rounds down to the start of a silent frame, so the cut stays before end.
                cut = silence ? mid + (silence->startIndex + (silence->endIndex - silence->startIndex) / 2) * frameLength
                              : end;
            }
            // A cut that does not advance would give an empty chunk and repeat the same window
            // forever.
            if (cut <= seek) break;
            Logging::debug("Found chunk from " + secondsText(seek) + " to " + secondsText(cut));
            chunks.push_back({seek, std::vector<float>(audioArray.begin() + seek, audioArray.begin() + cut)});
            seek = cut;
        }
    }
    return chunks;
}

std::vector<std::shared_ptr<TranscriptionResult>> AudioChunking::updateSeekOffsetsForResults(
    const std::vector<Outcome<std::vector<std::shared_ptr<TranscriptionResult>>>>& chunkedResults,
    const std::vector<AudioChunk>& audioChunks) {
    std::vector<std::shared_ptr<TranscriptionResult>> updated;
    for (std::size_t i = 0; i < chunkedResults.size(); ++i) {
        const auto& outcome = chunkedResults[i];
        if (!outcome.isSuccess()) {
            std::string description;
            try {
                // The error is held as an exception pointer, so it has to be thrown again to reach
                // its message.
                std::rethrow_exception(outcome.error());
            } catch (const std::exception& error) {
                description = localizedDescription(error);
            } catch (...) {
                description = "unknown error";
            }
            Logging::debug("Error transcribing chunk " + std::to_string(i) + ": " + description);
            // The index still advances past a failed chunk, so later results keep their own
            // chunk's offset.
            continue;
        }
        const auto& results = outcome.value();
        if (results.empty()) continue;
        // Through 32-bit float seconds, as every time of the engine is.
        const float offsetSeconds = float(audioChunks[i].seekOffsetIndex) / Constants::sampleRate;
        // A chunk that starts at sample 264000 moves its segments by 16.5 s at 16 kHz. Passing the
        // same results in twice would move their segments twice.
        for (const auto& result : results) {
            auto segments = result->segments();
            for (auto& segment : segments)
                segment = TranscriptionUtilities::updateSegmentTimings(std::move(segment), offsetSeconds);
            result->setSeekTime(offsetSeconds);
            result->setSegments(std::move(segments));
            updated.push_back(result);
        }
    }
    return updated;
}
