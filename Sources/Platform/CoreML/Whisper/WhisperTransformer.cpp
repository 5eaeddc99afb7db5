#include "Platform/CoreML/Whisper/WhisperTransformer.h"

#include "Platform/CoreML/Float16.h"
#include "Platform/CoreML/Whisper/ComputePool.h"
#include "Platform/CoreML/Whisper/WhisperKernels.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>

using whisper::Epilogue;

namespace {

class Fetch {
public:
    Fetch(const std::vector<WhisperTensorShape>& shapes, const WhisperTensorSource& source) : source_(source) {
        for (const auto& s : shapes) shapes_.emplace(s.name, s);
    }
    std::vector<float> operator()(const std::string& name) const {
        const auto it = shapes_.find(name);
        if (it == shapes_.end()) throw std::logic_error("no tensor " + name + " in the layout");
        return source_(it->second);
    }
    WhisperNorm norm(const std::string& prefix) const { return {(*this)(prefix + ".weight"), (*this)(prefix + ".bias")}; }
    // One projection, or several stacked row-wise into one ("q_proj", "k_proj", "v_proj" under prefix).
    WhisperProjection projection(const std::string& prefix, const std::vector<std::string>& parts = {""}) const {
        std::vector<std::string> weights, biases;
        for (const auto& part : parts) {
            const std::string name = part.empty() ? prefix : prefix + "." + part;
            weights.push_back(name + ".weight");
            biases.push_back(name + ".bias");
        }
        return {stacked(weights), stacked(biases)};
    }

private:
    // Rows of several [n, k] weights stacked into one; a missing bias counts as zeros.
    std::vector<float> stacked(const std::vector<std::string>& names) const {
        std::vector<float> out;
        for (const auto& name : names) {
            std::vector<float> part;
            if (shapes_.count(name)) {
                part = (*this)(name);
            } else {
                // An absent bias (the key projections have none): zeros as wide as the weight's rows.
                const std::string weight = name.substr(0, name.size() - 4) + "weight";
                part.assign(static_cast<std::size_t>(shapes_.at(weight).shape[0]), 0.0f);
            }
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    }

    const WhisperTensorSource& source_;
    std::map<std::string, WhisperTensorShape> shapes_;
};

void layerNormRows(ComputePool& pool, const float* x, float* y, std::size_t rows, std::size_t width,
                   const WhisperNorm& norm) {
    const auto& gamma = norm.weight;
    const auto& beta = norm.bias;
    const auto parts = static_cast<std::size_t>(pool.threadCount());
    if (rows < 4 * parts) {
        whisper::layerNorm(x, y, rows, width, gamma.data(), beta.data());
        return;
    }
    pool.parallelFor(parts, [&](std::size_t part) {
        const auto [r0, r1] = whisper::blockOf(part, parts, rows, 1);
        whisper::layerNorm(x + r0 * width, y + r0 * width, r1 - r0, width, gamma.data(), beta.data());
    });
}

void transpose(const float* source, float* destination, std::size_t rows, std::size_t columns) {
    constexpr std::size_t tile = 32;
    for (std::size_t r0 = 0; r0 < rows; r0 += tile)
        for (std::size_t c0 = 0; c0 < columns; c0 += tile)
            for (std::size_t r = r0; r < std::min(rows, r0 + tile); ++r)
                for (std::size_t c = c0; c < std::min(columns, c0 + tile); ++c)
                    destination[c * rows + r] = source[r * columns + c];
}

}  // namespace

// ---- encoder --------------------------------------------------------------------------------------

struct WhisperAudioEncoder::Scratch {
    std::vector<float> x, h, qkv, attended, hidden;
};

class WhisperAudioEncoder::ScratchShelf {
public:
    std::unique_ptr<Scratch> take() {
        std::lock_guard lock(mutex_);
        if (spare_.empty()) return std::make_unique<Scratch>();
        auto scratch = std::move(spare_.back());
        spare_.pop_back();
        return scratch;
    }
    // Keeps a few: as many as calls ran at once, up to a bound on the memory held between calls.
    void give(std::unique_ptr<Scratch> scratch) {
        std::lock_guard lock(mutex_);
        if (spare_.size() < 2) spare_.push_back(std::move(scratch));
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Scratch>> spare_;
};

WhisperAudioEncoder::~WhisperAudioEncoder() = default;

WhisperAudioEncoder::WhisperAudioEncoder(const WhisperDimensions& dimensions, const WhisperTensorSource& source)
    : d_(dimensions), scratch_(std::make_unique<ScratchShelf>()) {
    const Fetch get(whisperEncoderTensors(d_), source);
    const auto width = static_cast<std::size_t>(d_.width);
    const auto mels = static_cast<std::size_t>(d_.melBins);
    auto conv1 = get("conv1.weight");
    conv1Weight_.resize(conv1.size());
    whisper::reorderConvWeight(conv1.data(), conv1Weight_.data(), width, mels, 3);
    auto conv2 = get("conv2.weight");
    conv2Weight_.resize(conv2.size());
    whisper::reorderConvWeight(conv2.data(), conv2Weight_.data(), width, width, 3);
    conv1Bias_ = get("conv1.bias");
    conv2Bias_ = get("conv2.bias");
    positions_ = get("embed_positions.weight");
    for (int i = 0; i < d_.encoderLayers; ++i) {
        const std::string p = "layers." + std::to_string(i) + ".";
        layers_.push_back({get.norm(p + "self_attn_layer_norm"), get.norm(p + "final_layer_norm"),
                           get.projection(p + "self_attn", {"q_proj", "k_proj", "v_proj"}),
                           get.projection(p + "self_attn.out_proj"), get.projection(p + "fc1"),
                           get.projection(p + "fc2")});
    }
    finalNorm_ = get.norm("layer_norm");
}

double WhisperAudioEncoder::flops() const {
    const double t = d_.audioFrames;
    const double w = d_.width;
    const double conv = 2.0 * d_.melFrames * 3.0 * d_.melBins * w + 2.0 * t * 3.0 * w * w;
    const double perLayer = 2.0 * t * (4.0 * w * w + 2.0 * w * d_.encoderFfnWidth) + 4.0 * t * t * w;
    return conv + perLayer * d_.encoderLayers;
}

void WhisperAudioEncoder::encode(ComputePool& pool, const float* mel, float* out) const {
    const auto frames = static_cast<std::size_t>(d_.melFrames);
    const auto t = static_cast<std::size_t>(d_.audioFrames);
    const auto w = static_cast<std::size_t>(d_.width);
    const auto ffn = static_cast<std::size_t>(d_.encoderFfnWidth);
    const auto heads = static_cast<std::size_t>(d_.encoderHeads);

    auto scratch = scratch_->take();
    // Every buffer is written before it is read, so what an earlier call left does not matter. The
    // front end borrows the layers' buffers: the mel features (time-major) in `attended`, the first
    // convolution's output in `qkv`, the unfolded inputs of both convolutions in `hidden`.
    auto& x = scratch->x;
    auto& h = scratch->h;
    auto& qkv = scratch->qkv;
    auto& attended = scratch->attended;
    auto& hidden = scratch->hidden;
    const auto mels = static_cast<std::size_t>(d_.melBins);
    x.resize(t * w);
    h.resize(t * w);
    qkv.resize(std::max(t * 3 * w, frames * w));
    attended.resize(std::max(t * w, frames * mels));
    hidden.resize(std::max({t * ffn, frames * 3 * mels, t * 3 * w}));

    transpose(mel, attended.data(), mels, frames);
    whisper::conv1dK3Gelu(pool, attended.data(), frames, mels, 1, conv1Weight_.data(), conv1Bias_.data(), w,
                          qkv.data(), hidden.data());
    whisper::conv1dK3Gelu(pool, qkv.data(), frames, w, 2, conv2Weight_.data(), conv2Bias_.data(), w, x.data(),
                          hidden.data());
    for (std::size_t i = 0; i < t * w; ++i) x[i] += positions_[i];

    for (const auto& layer : layers_) {
        layerNormRows(pool, x.data(), h.data(), t, w, layer.attentionNorm);
        whisper::linear(pool, h.data(), w, t, w, layer.qkv.weight.data(), 3 * w, layer.qkv.bias.data(), qkv.data(),
                        3 * w, Epilogue::none);
        whisper::attention(pool, qkv.data(), 3 * w, qkv.data() + w, 3 * w, qkv.data() + 2 * w, 3 * w, t, t, heads,
                           w / heads, attended.data(), w);
        whisper::linear(pool, attended.data(), w, t, w, layer.out.weight.data(), w, layer.out.bias.data(), x.data(), w,
                        Epilogue::accumulate);
        layerNormRows(pool, x.data(), h.data(), t, w, layer.mlpNorm);
        whisper::linear(pool, h.data(), w, t, w, layer.fc1.weight.data(), ffn, layer.fc1.bias.data(), hidden.data(),
                        ffn, Epilogue::gelu);
        whisper::linear(pool, hidden.data(), ffn, t, ffn, layer.fc2.weight.data(), w, layer.fc2.bias.data(), x.data(),
                        w, Epilogue::accumulate);
    }
    layerNormRows(pool, x.data(), h.data(), t, w, finalNorm_);
    transpose(h.data(), out, t, w);
    scratch_->give(std::move(scratch));
}

// ---- decoder --------------------------------------------------------------------------------------

WhisperTextDecoder::WhisperTextDecoder(const WhisperDimensions& dimensions, const WhisperTensorSource& source)
    : d_(dimensions) {
    const Fetch get(whisperDecoderTensors(d_), source);
    tokenEmbedding_ = get("embed_tokens.weight");
    positions_ = get("embed_positions.weight");
    for (int i = 0; i < d_.decoderLayers; ++i) {
        const std::string p = "layers." + std::to_string(i) + ".";
        layers_.push_back({get.norm(p + "self_attn_layer_norm"), get.norm(p + "encoder_attn_layer_norm"),
                           get.norm(p + "final_layer_norm"),
                           get.projection(p + "self_attn", {"q_proj", "k_proj", "v_proj"}),
                           get.projection(p + "self_attn.out_proj"), get.projection(p + "encoder_attn.q_proj"),
                           get.projection(p + "encoder_attn", {"k_proj", "v_proj"}),
                           get.projection(p + "encoder_attn.out_proj"), get.projection(p + "fc1"),
                           get.projection(p + "fc2")});
    }
    finalNorm_ = get.norm("layer_norm");
}

double WhisperTextDecoder::stepWeightBytes() const {
    const double w = d_.width;
    const double perLayer = 3 * w * w + w * w + w * w + w * w + 2 * w * d_.decoderFfnWidth;
    return 4.0 * (perLayer * d_.decoderLayers + static_cast<double>(d_.vocabularySize) * w);
}

std::shared_ptr<const WhisperTextDecoder::CrossAttention> WhisperTextDecoder::crossAttention(
    ComputePool& pool, const float* encoderOutput) const {
    const auto t = static_cast<std::size_t>(d_.audioFrames);
    const auto w = static_cast<std::size_t>(d_.width);
    std::vector<float> memory(t * w);
    transpose(encoderOutput, memory.data(), w, t);
    auto cross = std::make_shared<CrossAttention>();
    std::vector<float> kv(t * 2 * w);
    for (const auto& layer : layers_) {
        whisper::linear(pool, memory.data(), w, t, w, layer.crossKv.weight.data(), 2 * w, layer.crossKv.bias.data(),
                        kv.data(), 2 * w, Epilogue::none);
        auto& keys = cross->keys.emplace_back(t * w);
        auto& values = cross->values.emplace_back(t * w);
        for (std::size_t i = 0; i < t; ++i) {
            std::copy_n(kv.data() + i * 2 * w, w, keys.data() + i * w);
            std::copy_n(kv.data() + i * 2 * w + w, w, values.data() + i * w);
        }
    }
    return cross;
}

void WhisperTextDecoder::step(ComputePool& pool, const Step& in, const CrossAttention& cross,
                              const StepOutput& out) const {
    const auto w = static_cast<std::size_t>(d_.width);
    const auto s = static_cast<std::size_t>(d_.cacheLength);
    const auto t = static_cast<std::size_t>(d_.audioFrames);
    const auto heads = static_cast<std::size_t>(d_.decoderHeads);
    const std::size_t dh = w / heads;
    const auto ffn = static_cast<std::size_t>(d_.decoderFfnWidth);
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    if (in.token < 0 || in.token >= d_.vocabularySize)
        throw std::out_of_range("token " + std::to_string(in.token) + " is outside the vocabulary");
    if (in.position < 0 || in.position >= d_.textPositions)
        throw std::out_of_range("position " + std::to_string(in.position) + " is outside the decoder's positions");

    std::vector<float> x(w), h(w), qkv(3 * w), attended(w), query(w), hidden(ffn);
    const float* token = tokenEmbedding_.data() + static_cast<std::size_t>(in.token) * w;
    const float* position = positions_.data() + static_cast<std::size_t>(in.position) * w;
    for (std::size_t i = 0; i < w; ++i) x[i] = token[i] + position[i];

    std::vector<float> padding(s);
    convertHalfToFloat(in.paddingMask, padding.data(), s);

    std::vector<float> alignmentSum(out.alignment ? t : 0, 0.0f);

    for (std::size_t l = 0; l < layers_.size(); ++l) {
        const Layer& layer = layers_[l];
        // Self-attention over the cache, with this step's key and value where the update mask says.
        whisper::layerNorm(x.data(), h.data(), 1, w, layer.selfNorm.weight.data(), layer.selfNorm.bias.data());
        whisper::linear(pool, h.data(), w, 1, w, layer.qkv.weight.data(), 3 * w, layer.qkv.bias.data(), qkv.data(),
                        3 * w, Epilogue::none);
        const float* q = qkv.data();
        const float* k = qkv.data() + w;
        const float* v = qkv.data() + 2 * w;
        std::copy_n(k, w, out.keyUpdate + l * w);
        std::copy_n(v, w, out.valueUpdate + l * w);
        pool.parallelFor(heads, [&](std::size_t head) {
            std::vector<float> keys(dh * s), values(dh * s), scores(s, 0.0f);
            const std::size_t row = l * w + head * dh;
            convertHalfToFloat(in.keyCache + row * s, keys.data(), dh * s);
            convertHalfToFloat(in.valueCache + row * s, values.data(), dh * s);
            for (std::size_t j = 0; j < s; ++j)
                if (in.updateMask[j] == 1)
                    for (std::size_t c = 0; c < dh; ++c) {
                        keys[c * s + j] = k[head * dh + c];
                        values[c * s + j] = v[head * dh + c];
                    }
            for (std::size_t c = 0; c < dh; ++c) {
                const float qc = q[head * dh + c] * scale;
                const float* keyRow = keys.data() + c * s;
                for (std::size_t j = 0; j < s; ++j) scores[j] += qc * keyRow[j];
            }
            for (std::size_t j = 0; j < s; ++j) scores[j] += padding[j];
            whisper::softmaxRow(scores.data(), s, 1.0f);
            for (std::size_t c = 0; c < dh; ++c) {
                const float* valueRow = values.data() + c * s;
                float sum = 0.0f;
                for (std::size_t j = 0; j < s; ++j) sum += scores[j] * valueRow[j];
                attended[head * dh + c] = sum;
            }
        });
        whisper::linear(pool, attended.data(), w, 1, w, layer.selfOut.weight.data(), w, layer.selfOut.bias.data(),
                        x.data(), w, Epilogue::accumulate);

        // Cross-attention over the encoder output.
        whisper::layerNorm(x.data(), h.data(), 1, w, layer.crossNorm.weight.data(), layer.crossNorm.bias.data());
        whisper::linear(pool, h.data(), w, 1, w, layer.crossQuery.weight.data(), w, layer.crossQuery.bias.data(),
                        query.data(), w, Epilogue::none);
        const float* crossKeys = cross.keys[l].data();
        const float* crossValues = cross.values[l].data();
        std::vector<std::vector<float>> headWeights(heads);
        pool.parallelFor(heads, [&](std::size_t head) {
            auto& scores = headWeights[head];
            scores.resize(t);
            cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(t), static_cast<int>(dh), 1.0f,
                        crossKeys + head * dh, static_cast<int>(w), query.data() + head * dh, 1, 0.0f, scores.data(),
                        1);
            whisper::softmaxRow(scores.data(), t, scale);
            cblas_sgemv(CblasRowMajor, CblasTrans, static_cast<int>(t), static_cast<int>(dh), 1.0f,
                        crossValues + head * dh, static_cast<int>(w), scores.data(), 1, 0.0f,
                        attended.data() + head * dh, 1);
        });
        if (out.alignment)
            for (const auto& [alignLayer, alignHead] : d_.alignmentHeads)
                if (static_cast<std::size_t>(alignLayer) == l)
                    for (std::size_t i = 0; i < t; ++i)
                        alignmentSum[i] += headWeights[static_cast<std::size_t>(alignHead)][i];
        whisper::linear(pool, attended.data(), w, 1, w, layer.crossOut.weight.data(), w, layer.crossOut.bias.data(),
                        x.data(), w, Epilogue::accumulate);

        whisper::layerNorm(x.data(), h.data(), 1, w, layer.mlpNorm.weight.data(), layer.mlpNorm.bias.data());
        whisper::linear(pool, h.data(), w, 1, w, layer.fc1.weight.data(), ffn, layer.fc1.bias.data(), hidden.data(),
                        ffn, Epilogue::gelu);
        whisper::linear(pool, hidden.data(), ffn, 1, ffn, layer.fc2.weight.data(), w, layer.fc2.bias.data(), x.data(),
                        w, Epilogue::accumulate);
    }
    whisper::layerNorm(x.data(), h.data(), 1, w, finalNorm_.weight.data(), finalNorm_.bias.data());
    whisper::linear(pool, h.data(), w, 1, w, tokenEmbedding_.data(), static_cast<std::size_t>(d_.vocabularySize),
                    nullptr, out.logits, static_cast<std::size_t>(d_.vocabularySize), Epilogue::none);
    if (out.alignment) {
        const float share = 1.0f / static_cast<float>(d_.alignmentHeads.size());
        for (std::size_t i = 0; i < t; ++i) out.alignment[i] = alignmentSum[i] * share;
    }
}
