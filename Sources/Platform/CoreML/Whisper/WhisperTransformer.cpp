#include "Platform/CoreML/Whisper/WhisperTransformer.h"

#include "Platform/CoreML/Float16.h"
#include "Platform/CoreML/Whisper/ComputePool.h"
#include "Platform/CoreML/Whisper/PreparedWeights.h"
#include "Platform/CoreML/Whisper/WhisperKernels.h"
#include "Platform/CoreML/Whisper/WhisperMatmul.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>

using whisper::Epilogue;

namespace {

using whisper::HalfMatrix;
using whisper::WeightBits;
using whisper::WeightType;

WeightType weightTypeOf(SafeTensorsDType dtype) {
    return dtype == SafeTensorsDType::BF16 ? WeightType::bfloat16 : WeightType::float16;
}

// Values [begin, begin + count) of a tensor, as a tensor of their own.
SafeTensor sliceOf(const SafeTensor& tensor, std::size_t begin, std::size_t count) {
    const std::size_t bytes = tensor.byteCount / std::max<std::size_t>(1, tensor.count);
    SafeTensor slice;
    slice.dtype = tensor.dtype;
    slice.count = count;
    slice.data = tensor.data + begin * bytes;
    slice.byteCount = count * bytes;
    return slice;
}

// destination[columns, rows] from source[rows, columns] (row strides ld, columns if 0, and ldd, rows
// if 0).
template <class T>
void transpose(const T* source, T* destination, std::size_t rows, std::size_t columns, std::size_t ld = 0,
               std::size_t ldd = 0) {
    constexpr std::size_t tile = 32;
    if (ld == 0) ld = columns;
    if (ldd == 0) ldd = rows;
    for (std::size_t r0 = 0; r0 < rows; r0 += tile)
        for (std::size_t c0 = 0; c0 < columns; c0 += tile)
            for (std::size_t r = r0; r < std::min(rows, r0 + tile); ++r)
                for (std::size_t c = c0; c < std::min(columns, c0 + tile); ++c)
                    destination[c * ldd + r] = source[r * ld + c];
}

// Which 16-bit type a matrix is kept in.
enum class Use {
    perToken,  // read by the decoder's per-token products: the file's own type
    large,     // multiplied by many rows at once: the type the large products want
};

class Fetch {
public:
    Fetch(const std::vector<WhisperTensorShape>& shapes, const WhisperTensorSource& source) : source_(source) {
        for (const auto& s : shapes) shapes_.emplace(s.name, s);
    }
    std::vector<float> operator()(const std::string& name) const {
        const SafeTensor tensor = read(name);
        auto values = tensor.toFloatVector();
        if (source_.done) source_.done(tensor);
        return values;
    }
    // Several [n, k] matrices stacked row-wise into one 16-bit matrix: in place where the file holds
    // them one after the other in the type kept, a copy otherwise.
    HalfMatrix matrix(const std::vector<std::string>& names, Use use) const {
        HalfMatrix m;
        if (source_.mapping) {
            const auto tensors = readAll(names);
            m.type = keptType(tensors.front().dtype, use);
            if (liesInPlace(tensors, m.type)) {
                m.mapped = reinterpret_cast<const std::uint16_t*>(tensors.front().data);
                if (source_.inPlace)
                    for (const auto& tensor : tensors) source_.inPlace(tensor);
                return m;
            }
        }
        std::size_t values = 0;
        for (const auto& name : names) values += valuesOf(name);
        m.bits.reserve(values);
        for (std::size_t i = 0; i < names.size(); ++i) {
            const SafeTensor tensor = read(names[i]);
            if (i == 0) m.type = keptType(tensor.dtype, use);
            whisper::appendHalves(tensor, m.type, m.bits, source_.done);
            if (source_.done) source_.done(tensor);
        }
        return m;
    }
    HalfMatrix matrix(const std::string& name, Use use) const { return matrix(std::vector<std::string>{name}, use); }
    // A per-token projection whose weight [outputs, inputs] is kept as its transpose [inputs,
    // outputs]: a decoder step multiplies a share of the inputs by it (one head's, one block of hidden
    // features'), which is then a run of whole rows, read in order, instead of a short piece of every
    // row. Files hold it so ("<prefix>.transposed_weight"), used in place where they can be; from a
    // file written before, which holds the checkpoint's order ("<prefix>.weight"), it is transposed a
    // block of rows at a time, never copied whole in its own order.
    WhisperProjection transposedProjection(const std::string& prefix) const {
        const std::string name = prefix + ".transposed_weight";
        const SafeTensor tensor = read(name);
        if (tensor.name == name) return {matrix(name, Use::perToken), (*this)(prefix + ".bias")};
        const auto outputs = static_cast<std::size_t>(tensor.shape.at(0));
        const auto inputs = static_cast<std::size_t>(tensor.shape.at(1));
        HalfMatrix m;
        m.type = weightTypeOf(tensor.dtype);
        m.bits.resize(outputs * inputs);
        constexpr std::size_t rowsPerBlock = 32;
        WeightBits block;
        for (std::size_t r0 = 0; r0 < outputs; r0 += rowsPerBlock) {
            const std::size_t rows = std::min(rowsPerBlock, outputs - r0);
            block.clear();
            whisper::appendHalves(sliceOf(tensor, r0 * inputs, rows * inputs), m.type, block, {});
            transpose(block.data(), m.bits.data() + r0, rows, inputs, inputs, outputs);
        }
        if (source_.done) source_.done(tensor);
        return {std::move(m), (*this)(prefix + ".bias")};
    }
    WhisperNorm norm(const std::string& prefix) const { return {(*this)(prefix + ".weight"), (*this)(prefix + ".bias")}; }
    // One projection, or several stacked row-wise into one ("q_proj", "k_proj", "v_proj" under prefix).
    WhisperProjection projection(const std::string& prefix, Use use, const std::vector<std::string>& parts = {""}) const {
        std::vector<std::string> weights, biases;
        for (const auto& part : parts) {
            const std::string name = part.empty() ? prefix : prefix + "." + part;
            weights.push_back(name + ".weight");
            biases.push_back(name + ".bias");
        }
        if (use != Use::large) return {matrix(weights, use), stackedBiases(biases)};
        const std::size_t n = rowsOf(weights), k = columnsOf(weights.front());
        const auto& prepared = source_.prepared;
        if (prepared)
            if (auto held = prepared->find(prefix, n, k, whisper::largeProductLayout(n, k)))
                return {std::move(*held), stackedBiases(biases)};
        auto packed = packedFromFile(weights);
        HalfMatrix weight = packed ? std::move(*packed) : whisper::packedForLargeProducts(matrix(weights, use), n, k);
        // What lies in place in the weights file needs no copy in the prepared one.
        if (prepared && !weight.mapped) prepared->add(prefix, n, k, weight);
        return {std::move(weight), stackedBiases(biases)};
    }

private:
    WeightType keptType(SafeTensorsDType dtype, Use use) const {
        const WeightType own = weightTypeOf(dtype);
        return use == Use::large ? whisper::largeProductWeightType(own) : own;
    }
    // Every tensor at once: only a mapped file's stay valid together.
    std::vector<SafeTensor> readAll(const std::vector<std::string>& names) const {
        std::vector<SafeTensor> tensors;
        for (const auto& name : names) tensors.push_back(read(name));
        return tensors;
    }
    // Whether the tensors already hold the values as kept: in that type, one after the other.
    static bool liesInPlace(const std::vector<SafeTensor>& tensors, WeightType type) {
        for (std::size_t i = 0; i < tensors.size(); ++i) {
            const auto& tensor = tensors[i];
            if (tensor.dtype == SafeTensorsDType::F32 || weightTypeOf(tensor.dtype) != type) return false;
            if (reinterpret_cast<std::uintptr_t>(tensor.data) % alignof(std::uint16_t) != 0) return false;
            if (i > 0 && tensors[i - 1].data + tensors[i - 1].byteCount != tensor.data) return false;
        }
        return true;
    }
    // A matrix's values in each row: a convolution's weight [out, in, tap] is [out, in · tap].
    std::size_t columnsOf(const std::string& name) const {
        return valuesOf(name) / static_cast<std::size_t>(shapes_.at(name).shape.at(0));
    }
    std::size_t rowsOf(const std::vector<std::string>& names) const {
        std::size_t rows = 0;
        for (const auto& name : names) rows += static_cast<std::size_t>(shapes_.at(name).shape[0]);
        return rows;
    }
    // A large product's weight laid out in the bfloat16 products' tiles straight from a mapped file,
    // converted on the way where the file holds another type, on the pool's threads; nothing where
    // the products take rows or the file is not mapped.
    std::optional<HalfMatrix> packedFromFile(const std::vector<std::string>& names) const {
        if (!source_.mapping) return std::nullopt;
        const auto tensors = readAll(names);
        const std::size_t k = columnsOf(names.front());
        std::vector<std::size_t> starts;  // each tensor's first row in the stack
        std::size_t n = 0;
        for (const auto& name : names) {
            starts.push_back(n);
            n += static_cast<std::size_t>(shapes_.at(name).shape[0]);
        }
        auto packed = whisper::packedForLargeProducts(
            n, k,
            [&](std::size_t first, std::size_t count, std::uint16_t* out) {
                for (std::size_t i = 0; i < tensors.size() && count > 0; ++i) {
                    const std::size_t end = i + 1 < tensors.size() ? starts[i + 1] : n;
                    if (first >= end) continue;
                    const std::size_t rows = std::min(count, end - first);
                    whisper::convertHalves(tensors[i], (first - starts[i]) * k, rows * k, WeightType::bfloat16, out);
                    out += rows * k;
                    first += rows;
                    count -= rows;
                }
            });
        if (packed && source_.done)
            for (const auto& tensor : tensors) source_.done(tensor);
        return packed;
    }
    std::size_t valuesOf(const std::string& name) const {
        std::size_t count = 1;
        for (const auto d : shapes_.at(name).shape) count *= static_cast<std::size_t>(d);
        return count;
    }
    SafeTensor read(const std::string& name) const {
        const auto it = shapes_.find(name);
        if (it == shapes_.end()) throw std::logic_error("no tensor " + name + " in the layout");
        return source_.read(it->second);
    }
    // Biases of stacked projections, one after the other; a missing one counts as zeros.
    std::vector<float> stackedBiases(const std::vector<std::string>& names) const {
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

void layerNormRows(ComputePool& pool, const float* x, whisper::Activations y, std::size_t rows, std::size_t width,
                   const WhisperNorm& norm) {
    const auto& gamma = norm.weight;
    const auto& beta = norm.bias;
    const auto normalise = [&](std::size_t r0, std::size_t r1) {
        if (y.type == whisper::ActivationType::bfloat16)
            whisper::layerNormToBfloat16(x + r0 * width, static_cast<std::uint16_t*>(y.data) + r0 * y.ld, r1 - r0,
                                         width, gamma.data(), beta.data());
        else
            whisper::layerNorm(x + r0 * width, static_cast<float*>(y.data) + r0 * y.ld, r1 - r0, width, gamma.data(),
                               beta.data());
    };
    const auto parts = static_cast<std::size_t>(pool.threadCount());
    if (rows < 4 * parts) {
        normalise(0, rows);
        return;
    }
    pool.parallelFor(parts, [&](std::size_t part) {
        const auto [r0, r1] = whisper::blockOf(part, parts, rows, 1);
        normalise(r0, r1);
    });
}

// A decoder step's vectors (see WhisperTextDecoder::step).
struct StepBuffers {
    std::vector<float> x, h, qkv, attended, query, hidden, row, padding, headWeights, partials, alignmentSum;
    std::vector<std::size_t> own;
};

std::vector<float>& sized(std::vector<float>& buffer, std::size_t count) {
    buffer.resize(count);
    return buffer;
}

// One call's scratch, from the reserve for the call and given back when it ends. Kept by the model
// from one window to the next, the encoder's (megabytes for every model size) would lie beside the
// decoder's caches while the window decodes, raising the process's peak by as much.
class CallScratch {
public:
    CallScratch(whisper::ScratchReserve& reserve, std::size_t bytes)
        : block_(reserve.take(bytes)), next_(block_.data()), end_(next_ + bytes) {}
    CallScratch(const CallScratch&) = delete;
    CallScratch& operator=(const CallScratch&) = delete;

    // `count` values of T, 64-byte aligned, from the bytes the constructor was asked for.
    template <class T> T* take(std::size_t count) {
        std::byte* at = next_;
        next_ += bytesFor<T>(count);
        if (next_ > end_) throw std::logic_error("call scratch overrun");
        return reinterpret_cast<T*>(at);
    }
    // The bytes take() uses for `count` values of T.
    template <class T> static std::size_t bytesFor(std::size_t count) { return (count * sizeof(T) + 63) / 64 * 64; }

private:
    whisper::ScratchReserve::Block block_;
    std::byte* next_;
    std::byte* end_;
};

}  // namespace

void whisper::convertHalves(const SafeTensor& tensor, std::size_t begin, std::size_t count, WeightType type,
                            std::uint16_t* out) {
    const bool same = (tensor.dtype == SafeTensorsDType::F16 && type == WeightType::float16) ||
                      (tensor.dtype == SafeTensorsDType::BF16 && type == WeightType::bfloat16);
    if (same) {
        std::memcpy(out, tensor.data + begin * 2, count * 2);
        return;
    }
    // A slice at a time, small enough to stay in the cache from one step to the next, never through
    // a whole tensor widened to float.
    constexpr std::size_t slice = 1 << 13;
    thread_local std::vector<float> floats;
    thread_local std::vector<std::uint16_t> raw;
    for (std::size_t at = begin; at < begin + count; at += slice) {
        const std::size_t n = std::min(slice, begin + count - at);
        std::uint16_t* const destination = out + (at - begin);
        if (tensor.dtype != SafeTensorsDType::F32) {
            raw.resize(n);
            std::memcpy(raw.data(), tensor.data + at * 2, n * 2);
            if (tensor.dtype == SafeTensorsDType::F16 && type == WeightType::bfloat16) {
                convertHalfToBfloat16(raw.data(), destination, n);
                continue;
            }
        }
        floats.resize(n);
        if (tensor.dtype == SafeTensorsDType::F32)
            std::memcpy(floats.data(), tensor.data + at * 4, n * 4);
        else
            whisper::widenToFloat(raw.data(), weightTypeOf(tensor.dtype), floats.data(), n);
        if (type == WeightType::bfloat16)
            convertFloatToBfloat16(floats.data(), destination, n);
        else
            convertFloatToHalf(floats.data(), destination, n);
    }
}

void whisper::appendHalves(const SafeTensor& tensor, WeightType type, WeightBits& out,
                           const std::function<void(const SafeTensor&)>& done) {
    const std::size_t start = out.size();
    out.resize(start + tensor.count);
    for (std::size_t run = 0; run < tensor.count; run += releaseRun) {
        const std::size_t runEnd = std::min(tensor.count, run + releaseRun);
        convertHalves(tensor, run, runEnd - run, type, out.data() + start + run);
        if (done) done(sliceOf(tensor, run, runEnd - run));
    }
}

// ---- encoder --------------------------------------------------------------------------------------

WhisperAudioEncoder::WhisperAudioEncoder(const WhisperDimensions& dimensions, const WhisperTensorSource& source)
    : d_(dimensions), mapping_(source.mapping), prepared_(source.prepared) {
    const Fetch get(whisperEncoderTensors(d_), source);
    // The convolutions' weights as checkpoints hold them, [out, in, tap]: their products take the
    // unfolded inputs in that order.
    conv1_ = get.projection("conv1", Use::large);
    conv2_ = get.projection("conv2", Use::large);
    positions_ = get.matrix("embed_positions.weight", Use::perToken);
    for (int i = 0; i < d_.encoderLayers; ++i) {
        const std::string p = "layers." + std::to_string(i) + ".";
        layers_.push_back({get.norm(p + "self_attn_layer_norm"), get.norm(p + "final_layer_norm"),
                           get.projection(p + "self_attn", Use::large, {"q_proj", "k_proj", "v_proj"}),
                           get.projection(p + "self_attn.out_proj", Use::large), get.projection(p + "fc1", Use::large),
                           get.projection(p + "fc2", Use::large)});
    }
    finalNorm_ = get.norm("layer_norm");
    if (source.prepared) source.prepared->finish();
}

double WhisperAudioEncoder::flops() const {
    const double t = d_.audioFrames;
    const double w = d_.width;
    const double conv = 2.0 * d_.melFrames * 3.0 * d_.melBins * w + 2.0 * t * 3.0 * w * w;
    const double perLayer = 2.0 * t * (4.0 * w * w + 2.0 * w * d_.encoderFfnWidth) + 4.0 * t * t * w;
    return conv + perLayer * d_.encoderLayers;
}

void WhisperAudioEncoder::encode(ComputePool& pool, const float* mel, float* out) const {
    encodeOf(pool, mel, nullptr, out, nullptr);
}

void WhisperAudioEncoder::encode(ComputePool& pool, const std::uint16_t* mel, std::uint16_t* out) const {
    encodeOf(pool, nullptr, mel, nullptr, out);
}

void WhisperAudioEncoder::encodeOf(ComputePool& pool, const float* melFloats, const std::uint16_t* melHalves,
                                   float* outFloats, std::uint16_t* outHalves) const {
    const auto frames = static_cast<std::size_t>(d_.melFrames);
    const auto t = static_cast<std::size_t>(d_.audioFrames);
    const auto w = static_cast<std::size_t>(d_.width);
    const auto ffn = static_cast<std::size_t>(d_.encoderFfnWidth);
    const auto heads = static_cast<std::size_t>(d_.encoderHeads);
    const auto mels = static_cast<std::size_t>(d_.melBins);

    // One block of scratch. `x`, the residual stream, stays float32 at its start; after it `h` and
    // `qkv` hold float32 or bfloat16 activations, as the path multiplies them. Every buffer is written
    // before it is read. The front end borrows the block as float32: the mel features (time-major)
    // where `x` goes (the second convolution writes `x` once the first has read them), the first
    // convolution's output after them, followed by the unfolded inputs of both convolutions (one pass
    // of frames at a time); float16 features are widened where the first convolution's output goes. In
    // each layer, the MLP's hidden features (a pass of rows at a time) take the start of `qkv` as well:
    // the output projection has read the attention's inputs by then, and so do the final norm's rows,
    // a pass at a time. No buffer of their own, so the window's scratch is a few megabytes smaller.
    const auto type = whisper::activationTypeOf(whisper::matmulPath());
    const auto elementBytes = whisper::Activations{nullptr, type, 0}.elementBytes();
    const std::size_t pass = whisper::rowsOfEachPass(t);
    const std::size_t columnValues =
        std::max(whisper::rowsOfEachPass(frames) * 3 * mels, whisper::rowsOfEachPass(t) * 3 * w);
    const std::size_t xBytes = CallScratch::bytesFor<float>(std::max(t * w, frames * mels));
    const std::size_t hBytes = CallScratch::bytesFor<std::byte>(t * w * elementBytes);
    const std::size_t qkvBytes = std::max({t * 3 * w * elementBytes, pass * ffn * elementBytes,
                                           pass * w * (sizeof(float) + 2)});
    const std::size_t frontEndBytes =
        std::max(frames * w + columnValues, frames * mels) * sizeof(float);
    CallScratch scratch(*reserve_, xBytes + std::max(hBytes + qkvBytes, frontEndBytes));
    float* const x = scratch.take<float>(xBytes / sizeof(float));
    std::byte* const hBuffer = scratch.take<std::byte>(hBytes);
    std::byte* const qkvBuffer = hBuffer + hBytes;
    float* const melRows = x;
    float* const conv1Out = reinterpret_cast<float*>(hBuffer);
    float* const columns = conv1Out + frames * w;

    if (melHalves) {
        convertHalfToFloat(melHalves, conv1Out, mels * frames);
        melFloats = conv1Out;
    }
    transpose(melFloats, melRows, mels, frames);
    whisper::conv1dK3Gelu(pool, melRows, frames, mels, 1, conv1_.weight.view(), conv1_.bias.data(), w, conv1Out,
                          columns);
    whisper::conv1dK3Gelu(pool, conv1Out, frames, w, 2, conv2_.weight.view(), conv2_.bias.data(), w, x, columns);
    // The positions stay 16-bit, as the file has them (half the memory), widened a row at a time, a
    // block of rows per thread, each into a row of its own at the start of `h`.
    const auto parts = static_cast<std::size_t>(pool.threadCount());
    pool.parallelFor(parts, [&](std::size_t part) {
        float* row = reinterpret_cast<float*>(hBuffer) + part * w;
        const auto [r0, r1] = whisper::blockOf(part, parts, t, 1);
        for (std::size_t r = r0; r < r1; ++r) {
            whisper::widenToFloat(positions_.values() + r * w, positions_.type, row, w);
            for (std::size_t c = 0; c < w; ++c) x[r * w + c] += row[c];
        }
    });

    const whisper::Activations residual{x, whisper::ActivationType::float32, w};
    const whisper::Activations h{hBuffer, type, w};
    const whisper::Activations qkv{qkvBuffer, type, 3 * w};
    // Attention's output goes where its input's norm was: the qkv product has read that by then, and
    // the next norm comes after the output projection has read the attention's output.
    const auto attended = h;
    const whisper::Activations hidden{qkv.data, type, ffn};
    for (const auto& layer : layers_) {
        layerNormRows(pool, x, h, t, w, layer.attentionNorm);
        whisper::matmulLarge(pool, h, t, w, layer.qkv.weight.view(), 3 * w, layer.qkv.bias.data(), qkv, Epilogue::none);
        whisper::attentionLarge(pool, qkv, qkv.from(w), qkv.from(2 * w), t, t, heads, w / heads, attended);
        whisper::matmulLarge(pool, attended, t, w, layer.out.weight.view(), w, layer.out.bias.data(), residual,
                             Epilogue::accumulate);
        layerNormRows(pool, x, h, t, w, layer.mlpNorm);
        for (std::size_t r0 = 0; r0 < t; r0 += pass) {
            const std::size_t rows = std::min(pass, t - r0);
            whisper::matmulLarge(pool, h.fromRow(r0), rows, w, layer.fc1.weight.view(), ffn, layer.fc1.bias.data(),
                                 hidden, Epilogue::gelu);
            whisper::matmulLarge(pool, hidden, rows, ffn, layer.fc2.weight.view(), w, layer.fc2.bias.data(),
                                 residual.fromRow(r0), Epilogue::accumulate);
        }
    }
    // The final norm a pass of rows at a time, each transposed into the output.
    float* const normed = reinterpret_cast<float*>(qkvBuffer);
    auto* const normedHalves = reinterpret_cast<std::uint16_t*>(normed + pass * w);
    for (std::size_t r0 = 0; r0 < t; r0 += pass) {
        const std::size_t rows = std::min(pass, t - r0);
        layerNormRows(pool, x + r0 * w, {normed, whisper::ActivationType::float32, w}, rows, w, finalNorm_);
        // A block of channels per thread: its columns of the pass's rows into its rows of the output.
        pool.parallelFor(parts, [&](std::size_t part) {
            const auto [c0, c1] = whisper::blockOf(part, parts, w, 16);
            if (c0 == c1) return;
            if (outFloats) {
                transpose(normed + c0, outFloats + c0 * t + r0, rows, c1 - c0, w, t);
                return;
            }
            for (std::size_t r = 0; r < rows; ++r)
                convertFloatToHalf(normed + r * w + c0, normedHalves + r * w + c0, c1 - c0);
            transpose(normedHalves + c0, outHalves + c0 * t + r0, rows, c1 - c0, w, t);
        });
    }
}

// ---- decoder --------------------------------------------------------------------------------------

WhisperTextDecoder::WhisperTextDecoder(const WhisperDimensions& dimensions, const WhisperTensorSource& source)
    : d_(dimensions), mapping_(source.mapping), prepared_(source.prepared) {
    const Fetch get(whisperDecoderTensors(d_), source);
    tokenEmbedding_ = get.matrix("embed_tokens.weight", Use::perToken);
    positions_ = get.matrix("embed_positions.weight", Use::perToken);
    for (int i = 0; i < d_.decoderLayers; ++i) {
        const std::string p = "layers." + std::to_string(i) + ".";
        layers_.push_back({get.norm(p + "self_attn_layer_norm"), get.norm(p + "encoder_attn_layer_norm"),
                           get.norm(p + "final_layer_norm"),
                           get.projection(p + "self_attn", Use::perToken, {"q_proj", "k_proj", "v_proj"}),
                           get.transposedProjection(p + "self_attn.out_proj"),
                           get.projection(p + "encoder_attn.q_proj", Use::perToken),
                           get.projection(p + "encoder_attn", Use::large, {"k_proj", "v_proj"}),
                           get.transposedProjection(p + "encoder_attn.out_proj"),
                           get.projection(p + "fc1", Use::perToken),
                           get.transposedProjection(p + "fc2")});
    }
    finalNorm_ = get.norm("layer_norm");
    if (source.prepared) source.prepared->finish();
}

double WhisperTextDecoder::stepWeightBytes() const {
    const double w = d_.width;
    const double perLayer = 3 * w * w + w * w + w * w + w * w + 2 * w * d_.decoderFfnWidth;
    return 2.0 * (perLayer * d_.decoderLayers + static_cast<double>(d_.vocabularySize) * w);
}

double WhisperTextDecoder::stepCrossAttentionBytes() const {
    return 2.0 * 2.0 * static_cast<double>(d_.decoderLayers) * d_.width * d_.audioFrames;
}

void WhisperTextDecoder::crossAttention(ComputePool& pool, const float* encoderOutput, CrossAttention& into) const {
    crossAttentionOf(pool, encoderOutput, nullptr, into);
}

void WhisperTextDecoder::crossAttention(ComputePool& pool, const std::uint16_t* encoderOutput,
                                        CrossAttention& into) const {
    crossAttentionOf(pool, nullptr, encoderOutput, into);
}

void WhisperTextDecoder::crossAttentionOf(ComputePool& pool, const float* floats, const std::uint16_t* halves,
                                          CrossAttention& into) const {
    const auto t = static_cast<std::size_t>(d_.audioFrames);
    const auto w = static_cast<std::size_t>(d_.width);
    const auto layers = layers_.size();
    // A pass of rows of the encoder output transposed to time-major (from float16 ones first, where
    // the output comes as float16), and their keys and values of one layer before they are narrowed.
    // Short passes: this scratch lies beside the window's keys and values as they are made.
    // The keys and values first: the reserve's kept buffer (the last window's, or the encoder's
    // scratch) is large enough for them, and the pass's scratch is small.
    const std::size_t bytes = 2 * layers * t * w * sizeof(std::uint16_t);
    if (into.block.size() < bytes) {
        into.block = {};
        into.block = reserve_->take(bytes);
        // Held while the window decodes: what the encoder's scratch (where it is the larger, on the
        // float32 path) used beyond them does not stay resident beside the caches meanwhile.
        into.block.releaseFrom(bytes);
    }
    into.layerValues = t * w;
    into.layers = layers;
    const std::size_t pass = whisper::rowsOfEachPass(t, 128);
    CallScratch scratch(*reserve_, CallScratch::bytesFor<float>(pass * w) + CallScratch::bytesFor<float>(pass * 2 * w) +
                                       (halves ? CallScratch::bytesFor<std::uint16_t>(pass * w) : 0));
    float* const memory = scratch.take<float>(pass * w);
    float* const kv = scratch.take<float>(pass * 2 * w);
    std::uint16_t* const rowHalves = halves ? scratch.take<std::uint16_t>(pass * w) : nullptr;
    const auto heads = static_cast<std::size_t>(d_.decoderHeads);
    const std::size_t dh = w / heads;
    const auto parts = static_cast<std::size_t>(pool.threadCount());
    for (std::size_t first = 0; first < t; first += pass) {
        const std::size_t rows = std::min(pass, t - first);
        if (floats) {
            transpose(floats + first, memory, w, rows, t);
        } else {
            transpose(halves + first, rowHalves, w, rows, t);
            convertHalfToFloat(rowHalves, memory, rows * w);
        }
        for (std::size_t l = 0; l < layers; ++l) {
            const auto& layer = layers_[l];
            whisper::linear(pool, memory, w, rows, w, layer.crossKv.weight.view(), 2 * w, layer.crossKv.bias.data(),
                            kv, 2 * w, Epilogue::none);
            std::uint16_t* const keys = into.keys(l);
            std::uint16_t* const values = into.values(l);
            pool.parallelFor(parts, [&](std::size_t part) {
                const auto [r0, r1] = whisper::blockOf(part, parts, rows, 1);
                for (std::size_t i = r0; i < r1; ++i)
                    for (std::size_t head = 0; head < heads; ++head) {
                        const float* row = kv + i * 2 * w + head * dh;
                        const std::size_t at = (head * t + first + i) * dh;
                        convertFloatToHalf(row, keys + at, dh);
                        convertFloatToHalf(row + w, values + at, dh);
                    }
            });
        }
    }
}

std::shared_ptr<const WhisperTextDecoder::CrossAttention> WhisperTextDecoder::crossAttention(
    ComputePool& pool, const float* encoderOutput) const {
    auto cross = std::make_shared<CrossAttention>();
    crossAttention(pool, encoderOutput, *cross);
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

    // The step's buffers, kept by the calling thread from one step to the next (a step is short, and
    // a dozen fresh vectors each time cost it more than they should). Each is written before it is
    // read. (Named through references: inside the tasks, the name of a thread_local is each worker's.)
    thread_local StepBuffers buffers;
    auto& x = sized(buffers.x, w);
    auto& h = sized(buffers.h, w);
    auto& qkv = sized(buffers.qkv, 3 * w);
    auto& attended = sized(buffers.attended, w);
    auto& query = sized(buffers.query, w);
    auto& hidden = sized(buffers.hidden, ffn);
    auto& row = sized(buffers.row, w);
    auto& padding = sized(buffers.padding, s);
    auto& headWeights = sized(buffers.headWeights, heads * t);
    auto& own = buffers.own;
    auto& alignmentSum = buffers.alignmentSum;
    whisper::widenToFloat(tokenEmbedding_.values() + static_cast<std::size_t>(in.token) * w, tokenEmbedding_.type,
                          x.data(), w);
    whisper::widenToFloat(positions_.values() + static_cast<std::size_t>(in.position) * w, positions_.type,
                          row.data(), w);
    for (std::size_t i = 0; i < w; ++i) x[i] += row[i];

    convertHalfToFloat(in.paddingMask, padding.data(), s);
    // Positions where this step's own key and value stand in for the cache's.
    own.clear();
    for (std::size_t j = 0; j < s; ++j)
        if (in.updateMask[j] == 1) own.push_back(j);

    alignmentSum.assign(out.alignment ? t : 0, 0.0f);

    // Each layer is three jobs on the pool, each reading its share of the weights once: per head,
    // its query, key and value rows, its attention and its rows of the (transposed) output
    // projection; the same for cross-attention; per block of the MLP's hidden features, their rows
    // of the first matrix and of the (transposed) second, as many blocks as linear() cuts a step's
    // products into. A job's tasks leave partial sums of the residual, added up between jobs, so no
    // task waits for another inside a job.
    const auto threads = static_cast<std::size_t>(pool.threadCount());
    const std::size_t blocks =
        std::max<std::size_t>(1, std::min(whisper::perTokenBlocksPerThread * threads, ffn / 16));
    auto& partials = sized(buffers.partials, std::max(heads, blocks) * w);
    const auto addPartials = [&](std::size_t parts, const std::vector<float>& bias) {
        for (std::size_t i = 0; i < w; ++i) {
            float sum = bias[i];
            for (std::size_t p = 0; p < parts; ++p) sum += partials[p * w + i];
            x[i] += sum;
        }
    };
    // y[0, count) = rows [first, first + count) of a projection applied to v, plus their bias.
    const auto rowsOf = [&](const WhisperProjection& projection, std::size_t first, std::size_t count,
                            std::size_t width, const float* v, float* y) {
        whisper::dotRows(projection.weight.values() + first * width, projection.weight.type, width, count, width, v,
                         y, 0.0f);
        for (std::size_t i = 0; i < count; ++i) y[i] += projection.bias[first + i];
    };
    // partial[0, w) = inputs [first, first + count) of a transposed projection ([inputs, w]) applied
    // to v[0, count).
    const auto inputsOf = [&](const WhisperProjection& projection, std::size_t first, std::size_t count,
                              const float* v, float* partial) {
        std::fill_n(partial, w, 0.0f);
        whisper::weightedRowSum(projection.weight.values() + first * w, projection.weight.type, w, count, w, v,
                                partial);
    };

    for (std::size_t l = 0; l < layers_.size(); ++l) {
        const Layer& layer = layers_[l];
        // Self-attention over the cache, with this step's key and value where the update mask says.
        whisper::layerNorm(x.data(), h.data(), 1, w, layer.selfNorm.weight.data(), layer.selfNorm.bias.data());
        pool.parallelFor(heads, [&](std::size_t head) {
            const std::size_t c0 = head * dh;
            float* q = qkv.data() + c0;
            float* k = qkv.data() + w + c0;
            float* v = qkv.data() + 2 * w + c0;
            rowsOf(layer.qkv, c0, dh, w, h.data(), q);
            rowsOf(layer.qkv, w + c0, dh, w, h.data(), k);
            rowsOf(layer.qkv, 2 * w + c0, dh, w, h.data(), v);
            std::copy_n(k, dh, out.keyUpdate + l * w + c0);
            std::copy_n(v, dh, out.valueUpdate + l * w + c0);
            // The caches are [rows, s] float16, one row per channel: the scores are a weighted sum of
            // this head's key rows, the output one dot product per value row.
            thread_local std::vector<float> scaled, scores, shown;
            scaled.resize(dh);
            scores.assign(s, 0.0f);
            const std::size_t first = l * w + c0;
            for (std::size_t c = 0; c < dh; ++c) scaled[c] = q[c] * scale;
            whisper::weightedRowSum(in.keyCache + first * s, WeightType::float16, s, dh, s, scaled.data(),
                                    scores.data());
            for (const std::size_t j : own) {
                float dot = 0.0f;
                for (std::size_t c = 0; c < dh; ++c) dot += scaled[c] * k[c];
                scores[j] = dot;
            }
            for (std::size_t j = 0; j < s; ++j) scores[j] += padding[j];
            whisper::softmaxRow(scores.data(), s, 1.0f);
            shown = scores;
            for (const std::size_t j : own) shown[j] = 0.0f;
            float* result = attended.data() + c0;
            whisper::dotRows(in.valueCache + first * s, WeightType::float16, s, dh, s, shown.data(), result, 0.0f);
            for (const std::size_t j : own)
                for (std::size_t c = 0; c < dh; ++c) result[c] += scores[j] * v[c];
            inputsOf(layer.selfOut, c0, dh, result, partials.data() + head * w);
        });
        addPartials(heads, layer.selfOut.bias);

        // Cross-attention over the encoder output, whose keys and values lie head after head.
        whisper::layerNorm(x.data(), h.data(), 1, w, layer.crossNorm.weight.data(), layer.crossNorm.bias.data());
        const std::uint16_t* crossKeys = cross.keys(l);
        const std::uint16_t* crossValues = cross.values(l);
        pool.parallelFor(heads, [&](std::size_t head) {
            const std::size_t c0 = head * dh;
            rowsOf(layer.crossQuery, c0, dh, w, h.data(), query.data() + c0);
            float* scores = headWeights.data() + head * t;
            whisper::dotRows(crossKeys + head * t * dh, WeightType::float16, dh, t, dh, query.data() + c0, scores,
                             0.0f);
            whisper::softmaxRow(scores, t, scale);
            float* result = attended.data() + c0;
            std::fill_n(result, dh, 0.0f);
            whisper::weightedRowSum(crossValues + head * t * dh, WeightType::float16, dh, t, dh, scores, result);
            inputsOf(layer.crossOut, c0, dh, result, partials.data() + head * w);
        });
        addPartials(heads, layer.crossOut.bias);
        if (out.alignment)
            for (const auto& [alignLayer, alignHead] : d_.alignmentHeads)
                if (static_cast<std::size_t>(alignLayer) == l)
                    for (std::size_t i = 0; i < t; ++i)
                        alignmentSum[i] += headWeights[static_cast<std::size_t>(alignHead) * t + i];

        whisper::layerNorm(x.data(), h.data(), 1, w, layer.mlpNorm.weight.data(), layer.mlpNorm.bias.data());
        pool.parallelFor(blocks, [&](std::size_t block) {
            const auto [c0, c1] = whisper::blockOf(block, blocks, ffn, 16);
            float* partial = partials.data() + block * w;
            if (c0 == c1) {
                std::fill_n(partial, w, 0.0f);
                return;
            }
            rowsOf(layer.fc1, c0, c1 - c0, w, h.data(), hidden.data() + c0);
            whisper::geluInPlace(hidden.data() + c0, c1 - c0);
            inputsOf(layer.fc2, c0, c1 - c0, hidden.data() + c0, partial);
        });
        addPartials(blocks, layer.fc2.bias);
    }
    whisper::layerNorm(x.data(), h.data(), 1, w, finalNorm_.weight.data(), finalNorm_.bias.data());
    whisper::linear(pool, h.data(), w, 1, w, tokenEmbedding_.view(), static_cast<std::size_t>(d_.vocabularySize),
                    nullptr, out.logits, static_cast<std::size_t>(d_.vocabularySize), Epilogue::none);
    if (out.alignment) {
        const float share = 1.0f / static_cast<float>(d_.alignmentHeads.size());
        for (std::size_t i = 0; i < t; ++i) out.alignment[i] = alignmentSum[i] * share;
    }
}
