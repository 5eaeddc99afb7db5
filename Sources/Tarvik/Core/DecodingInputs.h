#pragma once
// The decoder's mutable input arrays for one transcription run, and the cache arrays it hands back.

#include "Platform/CoreML/MLMultiArray.h"

#include <cstdint>
#include <optional>
#include <vector>

// One instance per transcription run, shared by the run and the decoder and changed in place; used by
// one task at a time.
class DecodingInputs {
public:
    DecodingInputs(std::vector<std::int64_t> initialPrompt, MLMultiArray inputIds, MLMultiArray cacheLength,
                   MLMultiArray keyCache, MLMultiArray valueCache, MLMultiArray alignmentWeights,
                   MLMultiArray kvCacheUpdateMask, MLMultiArray decoderKeyPaddingMask);
    virtual ~DecodingInputs() = default;

    std::vector<std::int64_t> initialPrompt;
    MLMultiArray inputIds;          // the token fed at the current step
    MLMultiArray cacheLength;       // the current position in the key-value cache
    MLMultiArray keyCache;
    MLMultiArray valueCache;
    MLMultiArray alignmentWeights;  // attention weights collected for word timing
    MLMultiArray kvCacheUpdateMask;      // one-hot: the cache position written at this step
    MLMultiArray decoderKeyPaddingMask;  // 0 where a position is filled, -10000 where it is not

    // Back to an empty cache before the next window or retry: position 0, only index 0 unmasked and
    // marked for update, over the first maxTokenContext positions. The caches keep their bytes: stale
    // entries stay hidden by the mask until they are overwritten. maxTokenContext is clamped to the
    // masks' length.
    virtual void reset(int maxTokenContext);
};

struct DecodingCache {
    std::optional<MLMultiArray> keyCache;
    std::optional<MLMultiArray> valueCache;
    std::optional<MLMultiArray> alignmentWeights;
};
