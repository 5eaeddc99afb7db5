/*
 * Takes ownership of one run's decoder arrays and rewinds them between windows by rewriting only
 * the cache position and the two masks.
 */
#include "Tarvik/Core/DecodingInputs.h"

#include <algorithm>

DecodingInputs::DecodingInputs(std::vector<std::int64_t> initialPrompt, MLMultiArray inputIds,
                               MLMultiArray cacheLength, MLMultiArray keyCache, MLMultiArray valueCache,
                               MLMultiArray alignmentWeights, MLMultiArray kvCacheUpdateMask,
                               MLMultiArray decoderKeyPaddingMask)
    : initialPrompt(std::move(initialPrompt)), inputIds(std::move(inputIds)), cacheLength(std::move(cacheLength)),
      keyCache(std::move(keyCache)), valueCache(std::move(valueCache)), alignmentWeights(std::move(alignmentWeights)),
      kvCacheUpdateMask(std::move(kvCacheUpdateMask)), decoderKeyPaddingMask(std::move(decoderKeyPaddingMask)) {}

void DecodingInputs::reset(int maxTokenContext) {
    // The smallest of the three wins: with 224 requested and masks of 448 entries, only entries 0
    // to 223 are rewritten and the rest keep their values.
    const std::size_t n = std::min({static_cast<std::size_t>(std::max(maxTokenContext, 0)),
                                    kvCacheUpdateMask.count(), decoderKeyPaddingMask.count()});
    cacheLength.setValue(0, 0);
    // The position is already back at 0 here; the return only protects the writes to index 0 of
    // the masks.
    if (n == 0) return;
    decoderKeyPaddingMask.setValue(0, 0);
    kvCacheUpdateMask.setValue(0, 1);
    for (std::size_t i = 1; i < n; ++i) {
        decoderKeyPaddingMask.setValue(i, -10000);
        kvCacheUpdateMask.setValue(i, 0);
    }
}
