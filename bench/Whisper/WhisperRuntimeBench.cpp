// The engine's runtime at the real sizes of tiny, base and large-v3-turbo (random weights), each
// figure next to its reference measured in the same run, in interleaved rounds (medians):
//
//   build/bench/Whisper/WhisperRuntimeBench [--benchmark_filter=large]
//
// - EncoderPaths: one 30-s window on the bfloat16 path against the float32 path
//   ("f32_over_bf16", at least 2 on a processor with AVX-512 BF16).
// - DecoderStep: one token against one read of what it must read (its 16-bit weights, the window's
//   cross-attention keys and values, the two key-value caches) at the streaming bandwidth of the same
//   run, over a buffer of as many bytes read again and again as the steps read their weights (so it
//   sits in whichever caches hold it, as the weights do from one token to the next): "share_of_read",
//   the share of that rate a step reaches, for the decoder on random weights in its own memory, and
//   "loaded_share_of_read" for the decoder model loaded from a model folder and called as the engine
//   calls it, its weights in place in the file's mapping (the target at least 0.85 for both).
//   "loaded_share_of_past_caches_read" is the same against a buffer four times the last-level cache.
// - CrossAttention: a window's keys and values into kept buffers against fresh ones.
// - Mel: one 30-s window on the pool (8 and 2 threads) against the plain transform the engine computed
//   it with before ("before_ms", "over_before", the target at most 0.45 on 2 threads) and against
//   one thread ("speedup"); "largest_difference" is the largest gap between their features.
// - LoadedModel: the resident memory a loaded encoder and decoder add, running a window, against
//   their weights files ("peak_over_files"; "beyond_files_MB" is scratch and caches) and against the
//   files and the window's caches ("peak_over_files_and_caches", at most 1.1). Measured after an
//   unmeasured window of the same size: what that left resident in the process once its models were
//   gone ("process_kept_MB": library pages, the pool threads' scratch, the allocators' arenas) is what
//   a process's first model adds on top, once. "later_windows_over_files_and_caches" is the peak
//   once five more windows have run on the same models, as a long transcription runs them, each
//   window's encoder after the caches of the window before it (at most 1.1 too); "later_window_ms"
//   the median time of one of those windows (mel, encoder, 8 decoder steps).
// - Load: a model folder's three models loaded (weights files in the page cache, as on a launch after
//   the first), against the floor of any load: reading the same files into fresh memory ("read_ms",
//   "load_over_read") and touching a fresh mapping of them a page at a time ("touch_ms"). On a
//   processor whose products are float32 (which copies a float16 file's weights as they are), also
//   the load that keeps the large products' weights bfloat16 as the bfloat16 path does, from the
//   matrices its first load prepared beside the weights files ("bf16_load_ms", "bf16_over_read",
//   "bf16_over_float32"; its products are not run). These are
//   repeats in one process: each load there gets back the pages the last one freed.
// - FreshLoad: the load as a launch pays it, each measurement in a process of its own (this program
//   run again): the three models loaded from weights files in the page cache, on the bfloat16 path
//   ("bf16_load_ms", from the matrices it prepared beside them at its first load,
//   "bf16_preparing_load_ms", "prepared_MB") and on the float32 path ("f32_load_ms"), each then
//   running the first window where this processor runs that path's products (mel, encoder, 8
//   decoder steps: "*_first_window_ms"), against each other ("bf16_over_f32", the target at most
//   1.5) and against read() of the same weights files into fresh 4 KiB pages ("read_4k_ms",
//   "bf16_over_read_4k", the target at most 0.2) and into fresh huge pages ("read_huge_ms") in
//   processes of their own, all in the same interleaved rounds. On a processor without AVX-512 BF16
//   the bfloat16 path is forced for its load alone (its products cannot run there).
// - ColdLoad: the same fresh-process load with the model folder's files (weights and prepared ones)
//   first dropped from the page cache, as a first launch after a boot finds them: the bfloat16 path
//   from its prepared matrices against the float32 path in interleaved rounds ("cold_bf16_over_f32",
//   the target at most 1.1), and what each read from storage ("bf16_read_MB", "f32_read_MB", the
//   process's read_bytes: the bfloat16 load should read no more than its prepared files and the rest).
// - Dictation5s: 5 s of audio from samples to tokens through the three models as the engine calls
//   them, on 8 and 2 threads, against the budget (1.5 s and 3 s): mel, encoder, decoder (24 calls:
//   the 4 prompt tokens and 20 generated) and the rest (picking tokens, cache updates) apart.
// Leave OPENBLAS_CORETYPE unset (the context lines show the kernel in use), except with
// QUILLET_CPU_CAP=avx2, which runs an AVX2 machine's paths on a wider one: OPENBLAS_CORETYPE=Haswell.

#include "PlainTransformMel.h"
#include "WhisperBenchSupport.h"

#include "Platform/CoreML/Float16.h"
#include "Platform/CoreML/MLModel.h"
#include "Platform/CoreML/Whisper/ComputePool.h"
#include "Platform/CoreML/Whisper/LogMelFeatures.h"
#include "Platform/CoreML/Whisper/PreparedWeights.h"
#include "Platform/CoreML/Whisper/WhisperMatmul.h"
#include "Tooling/WhisperTestModel.h"
#include "Tooling/WhisperRandomWeights.h"
#include "Platform/CoreML/Whisper/WhisperTransformer.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using whisper::MatmulPath;

namespace {

ComputePool& poolOf(int threads) {
    auto& pool = ComputePool::shared();
    if (pool.threadCount() != threads) pool.setThreadCount(threads);
    return pool;
}

struct ForcedPath {
    explicit ForcedPath(MatmulPath path) { whisper::overrideMatmulPath(path); }
    ~ForcedPath() { whisper::overrideMatmulPath(std::nullopt); }
};

bool hasBfloat16() { return whisper::detectedMatmulPath() == MatmulPath::bfloat16; }

void encoderPaths(benchmark::State& state, const std::string& name, int threads) {
    const auto d = whisperBenchSizes(name);
    auto& pool = poolOf(threads);
    std::optional<WhisperAudioEncoder> f32, bf16;
    {
        const ForcedPath path(MatmulPath::float32);
        f32.emplace(d, randomWhisperTensorSource(true, 1));
    }
    if (hasBfloat16()) {
        const ForcedPath path(MatmulPath::bfloat16);
        bf16.emplace(d, randomWhisperTensorSource(true, 1));
    }
    const auto mel = randomVector(static_cast<std::size_t>(d.melBins) * d.melFrames, 1.0f);
    std::vector<float> out(static_cast<std::size_t>(d.width) * d.audioFrames);
    const auto run = [&](const WhisperAudioEncoder& encoder, MatmulPath p) {
        const ForcedPath path(p);
        return secondsOf([&] { encoder.encode(pool, mel.data(), out.data()); });
    };
    run(*f32, MatmulPath::float32);  // fills the scratch and the primitives of both
    if (bf16) run(*bf16, MatmulPath::bfloat16);
    const int rounds = name == "large-v3-turbo" ? 3 : 7;
    std::vector<double> f32Runs, bf16Runs;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            f32Runs.push_back(run(*f32, MatmulPath::float32));
            if (bf16) bf16Runs.push_back(run(*bf16, MatmulPath::bfloat16));
        }
        state.SetIterationTime(median(bf16 ? bf16Runs : f32Runs));
    }
    const double gflop = f32->flops() / 1e9;
    state.counters["threads"] = threads;
    state.counters["f32_ms"] = median(f32Runs) * 1e3;
    state.counters["f32_GFLOP/s"] = gflop / median(f32Runs);
    if (bf16) {
        state.counters["bf16_ms"] = median(bf16Runs) * 1e3;
        state.counters["bf16_GFLOP/s"] = gflop / median(bf16Runs);
        state.counters["f32_over_bf16"] = median(f32Runs) / median(bf16Runs);
    }
}

// Model folders of random float16 weights, written once per size for the run, removed at its end.
class ModelFolders {
public:
    ~ModelFolders() {
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }
    const fs::path& of(const std::string& name) {
        if (root_.empty()) root_ = fs::temp_directory_path() / ("quillet-runtime-bench-" + std::to_string(::getpid()));
        const fs::path folder = root_ / name;
        if (!fs::exists(folder / "TextDecoder.mlmodelc")) writeRandomWhisperModel(folder, whisperBenchSizes(name), 1);
        return folders_[name] = folder;
    }

private:
    fs::path root_;
    std::map<std::string, fs::path> folders_;
};
ModelFolders folders;

MLMultiArray arrayOf(std::vector<int> shape, MLMultiArrayDataType type) { return MLMultiArray(std::move(shape), type); }

MLMultiArray outputOf(const std::shared_ptr<MLFeatureProvider>& result, const std::string& name) {
    return *result->featureValue(name)->multiArrayValue();
}

// The decoder model's inputs, as the engine hands them over: ids, cache length, the key and value
// caches, the update mask, the encoder output and the padding mask (everything hidden).
struct DecoderFeatures {
    DecoderFeatures(const WhisperDimensions& d, const MLFeatureValue& encoderOutput)
        : e(d.cacheRows()),
          s(d.cacheLength),
          keys(arrayOf({1, e, 1, s}, MLMultiArrayDataType::float16)),
          values(arrayOf({1, e, 1, s}, MLMultiArrayDataType::float16)),
          ids(arrayOf({1}, MLMultiArrayDataType::int32)),
          length(arrayOf({1}, MLMultiArrayDataType::int32)),
          update(arrayOf({1, s}, MLMultiArrayDataType::int32)),
          padding(arrayOf({1, s}, MLMultiArrayDataType::float16)) {
        for (int j = 0; j < s; ++j) padding.setValue(static_cast<std::size_t>(j), -10000.0);
        provider.set("input_ids", MLFeatureValue(ids));
        provider.set("cache_length", MLFeatureValue(length));
        provider.set("key_cache", MLFeatureValue(keys));
        provider.set("value_cache", MLFeatureValue(values));
        provider.set("kv_cache_update_mask", MLFeatureValue(update));
        provider.set("encoder_output_embeds", encoderOutput);
        provider.set("decoder_key_padding_mask", MLFeatureValue(padding));
    }
    int e, s;
    MLMultiArray keys, values, ids, length, update, padding;
    MLDictionaryFeatureProvider provider;
};

// A decoder step as the benchmarks and the kind run it: position 100 of the cache, stale entries
// beyond it masked.
struct StepInputs {
    explicit StepInputs(const WhisperDimensions& d)
        : e(static_cast<std::size_t>(d.decoderLayers) * d.width),
          s(static_cast<std::size_t>(d.cacheLength)),
          keys(e * s, 0x2E66),  // about 0.1
          values(e * s, 0x2E66),
          update(s, 0),
          padding(s, 0xF0E2),
          logits(static_cast<std::size_t>(d.vocabularySize)),
          keyUpdate(e),
          valueUpdate(e),
          alignment(static_cast<std::size_t>(d.audioFrames)) {
        update[position] = 1;
        for (int j = 0; j <= position; ++j) padding[static_cast<std::size_t>(j)] = 0;
    }
    WhisperTextDecoder::Step step() const {
        return {400, position, keys.data(), values.data(), update.data(), padding.data()};
    }
    WhisperTextDecoder::StepOutput output() {
        return {logits.data(), keyUpdate.data(), valueUpdate.data(), alignment.data()};
    }
    double cacheBytes() const { return 2.0 * static_cast<double>(e * s) * 2.0; }

    static constexpr int position = 100;
    std::size_t e, s;
    std::vector<std::uint16_t> keys, values;
    std::vector<std::int32_t> update;
    std::vector<std::uint16_t> padding;
    std::vector<float> logits, keyUpdate, valueUpdate, alignment;
};

// The same step through the decoder model loaded from a model folder, as the engine calls it: its
// weights in place in the weights file's mapping.
struct LoadedStep {
    LoadedStep(const fs::path& folder, const WhisperDimensions& d, const StepInputs& inputs)
        : model(MLModel::load(folder / "TextDecoder.mlmodelc")), features(d, MLFeatureValue(encoderOutput(d))) {
        const auto halves = [](MLMultiArray& a) { return reinterpret_cast<std::uint16_t*>(a.data<Float16>()); };
        std::copy(inputs.keys.begin(), inputs.keys.end(), halves(features.keys));
        std::copy(inputs.values.begin(), inputs.values.end(), halves(features.values));
        std::copy(inputs.update.begin(), inputs.update.end(), features.update.data<std::int32_t>());
        std::copy(inputs.padding.begin(), inputs.padding.end(), halves(features.padding));
        const auto step = inputs.step();
        features.ids.data<std::int32_t>()[0] = step.token;
        features.length.data<std::int32_t>()[0] = step.position;
    }
    static MLMultiArray encoderOutput(const WhisperDimensions& d) {
        auto encoded = arrayOf({1, d.width, 1, d.audioFrames}, MLMultiArrayDataType::float16);
        const auto noise = randomVector(static_cast<std::size_t>(d.width) * d.audioFrames, 1.0f);
        convertFloatToHalf(noise.data(), reinterpret_cast<std::uint16_t*>(encoded.data<Float16>()), noise.size());
        return encoded;
    }
    void run() const { benchmark::DoNotOptimize(model->prediction(features.provider)); }

    std::shared_ptr<MLModel> model;
    DecoderFeatures features;
};

void decoderStep(benchmark::State& state, const std::string& name, int threads) {
    const auto d = whisperBenchSizes(name);
    auto& pool = poolOf(threads);
    const WhisperTextDecoder decoder(d, randomWhisperTensorSource(false, 1));
    const auto encoded = randomVector(static_cast<std::size_t>(d.width) * d.audioFrames, 1.0f);
    const auto cross = decoder.crossAttention(pool, encoded.data());
    StepInputs inputs(d);
    const LoadedStep loaded(folders.of(name), d, inputs);
    const double bytes = decoder.stepWeightBytes() + decoder.stepCrossAttentionBytes() + inputs.cacheBytes();
    StreamingRead sameSize(pool, static_cast<std::size_t>(bytes));
    StreamingRead pastCaches(pool);
    constexpr int stepsPerRound = 20;
    std::vector<double> bandwidth, pastCachesBandwidth, steps, loadedSteps;
    for (int warm = 0; warm < 3; ++warm) {
        decoder.step(pool, inputs.step(), *cross, inputs.output());
        loaded.run();
    }
    for (auto _ : state) {
        for (int round = 0; round < 7; ++round) {
            // Each side read a few times in a row, as a step's weights are, and its later reads kept.
            pastCachesBandwidth.push_back(pastCaches.measure(pool));
            for (int i = 0; i < 3; ++i) {
                const double rate = sameSize.measure(pool);
                if (i > 0) bandwidth.push_back(rate);
            }
            for (int i = 0; i < stepsPerRound; ++i)
                steps.push_back(secondsOf([&] { decoder.step(pool, inputs.step(), *cross, inputs.output()); }));
            for (int i = 0; i < stepsPerRound; ++i) loadedSteps.push_back(secondsOf([&] { loaded.run(); }));
        }
        state.SetIterationTime(median(loadedSteps));
    }
    const double oneRead = bytes / (median(bandwidth) * 1e9);
    const double pastCachesRead = bytes / (median(pastCachesBandwidth) * 1e9);
    state.counters["threads"] = threads;
    state.counters["step_ms"] = median(steps) * 1e3;
    state.counters["loaded_step_ms"] = median(loadedSteps) * 1e3;
    state.counters["read_MB"] = bytes / 1e6;
    state.counters["weights_MB"] = decoder.stepWeightBytes() / 1e6;
    state.counters["stream_GB/s"] = median(bandwidth);
    state.counters["one_read_ms"] = oneRead * 1e3;
    state.counters["share_of_read"] = oneRead / median(steps);
    state.counters["loaded_share_of_read"] = oneRead / median(loadedSteps);
    state.counters["past_caches_GB/s"] = median(pastCachesBandwidth);
    state.counters["loaded_share_of_past_caches_read"] = pastCachesRead / median(loadedSteps);
}

void crossAttention(benchmark::State& state, const std::string& name, int threads) {
    const auto d = whisperBenchSizes(name);
    auto& pool = poolOf(threads);
    const WhisperTextDecoder decoder(d, randomWhisperTensorSource(false, 1));
    const auto encoded = randomVector(static_cast<std::size_t>(d.width) * d.audioFrames, 1.0f);
    WhisperTextDecoder::CrossAttention kept;
    decoder.crossAttention(pool, encoded.data(), kept);
    std::vector<double> keptRuns, freshRuns;
    for (auto _ : state) {
        for (int round = 0; round < 7; ++round) {
            keptRuns.push_back(secondsOf([&] { decoder.crossAttention(pool, encoded.data(), kept); }));
            freshRuns.push_back(secondsOf([&] { benchmark::DoNotOptimize(decoder.crossAttention(pool, encoded.data())); }));
        }
        state.SetIterationTime(median(keptRuns));
    }
    state.counters["threads"] = threads;
    state.counters["kept_ms"] = median(keptRuns) * 1e3;
    state.counters["fresh_ms"] = median(freshRuns) * 1e3;
    state.counters["fresh_over_kept"] = median(freshRuns) / median(keptRuns);
}

void melWindow(benchmark::State& state, int melBins, int threads) {
    const auto filters = LogMelFeatures::slaneyFilters(static_cast<std::size_t>(melBins));
    const LogMelFeatures mel(filters, static_cast<std::size_t>(melBins));
    const PlainTransformMel before(filters, static_cast<std::size_t>(melBins));
    const auto audio = randomVector(480000, 0.5f);
    std::vector<float> out(static_cast<std::size_t>(melBins) * 3000);
    std::vector<float> beforeOut(out.size());
    auto& pool = poolOf(threads);
    ComputePool single(1);
    std::vector<double> poolRuns, singleRuns, beforeRuns;
    for (auto _ : state) {
        for (int round = 0; round < 15; ++round) {
            poolRuns.push_back(secondsOf([&] { mel.compute(pool, audio.data(), audio.size(), out.data()); }));
            beforeRuns.push_back(secondsOf([&] { before.compute(pool, audio.data(), audio.size(), beforeOut.data()); }));
            singleRuns.push_back(secondsOf([&] { mel.compute(single, audio.data(), audio.size(), out.data()); }));
        }
        state.SetIterationTime(median(poolRuns));
    }
    double largest = 0;
    for (std::size_t i = 0; i < out.size(); ++i) largest = std::max(largest, double(std::fabs(out[i] - beforeOut[i])));
    state.counters["threads"] = pool.threadCount();
    state.counters["pool_ms"] = median(poolRuns) * 1e3;
    state.counters["before_ms"] = median(beforeRuns) * 1e3;
    state.counters["over_before"] = median(poolRuns) / median(beforeRuns);
    state.counters["one_thread_ms"] = median(singleRuns) * 1e3;
    state.counters["speedup"] = median(singleRuns) / median(poolRuns);
    state.counters["largest_difference"] = largest;
}

// The three models of one folder, and one window run through them as the engine runs it.
struct LoadedWhisper {
    explicit LoadedWhisper(const fs::path& folder)
        : mel(MLModel::load(folder / "MelSpectrogram.mlmodelc")),
          encoder(MLModel::load(folder / "AudioEncoder.mlmodelc")),
          decoder(MLModel::load(folder / "TextDecoder.mlmodelc")) {}

    struct Times {
        double mel = 0, encoder = 0, decoder = 0, total = 0;
    };
    // Mel, encoder, then `steps` decoder calls: the prompt, then the greedy choice each time.
    Times window(const std::vector<float>& audio, int steps, const WhisperDimensions& d) const {
        Times times;
        const auto start = std::chrono::steady_clock::now();
        MLMultiArray samples({static_cast<int>(audio.size())}, MLMultiArrayDataType::float32);
        std::copy(audio.begin(), audio.end(), samples.data<float>());
        MLDictionaryFeatureProvider melInput;
        melInput.set("audio", MLFeatureValue(samples));
        std::shared_ptr<MLFeatureProvider> features;
        times.mel = secondsOf([&] { features = mel->prediction(melInput); });
        MLDictionaryFeatureProvider encoderInput;
        encoderInput.set("melspectrogram_features", *features->featureValue("melspectrogram_features"));
        std::shared_ptr<MLFeatureProvider> encoded;
        times.encoder = secondsOf([&] { encoded = encoder->prediction(encoderInput); });

        DecoderFeatures inputs(d, *encoded->featureValue("encoder_output_embeds"));
        const int e = inputs.e, s = inputs.s;
        auto& keys = inputs.keys;
        auto& values = inputs.values;
        auto& ids = inputs.ids;
        auto& length = inputs.length;
        auto& update = inputs.update;
        auto& padding = inputs.padding;
        const auto& step = inputs.provider;
        const std::vector<int> prompt = {50258, 50259, 50359, 50363};
        int token = prompt[0];
        for (int position = 0; position < steps; ++position) {
            ids.data<std::int32_t>()[0] = token;
            length.data<std::int32_t>()[0] = position;
            if (position > 0) update.data<std::int32_t>()[position - 1] = 0;
            update.data<std::int32_t>()[position] = 1;
            padding.setValue(static_cast<std::size_t>(position), 0.0);
            std::shared_ptr<MLFeatureProvider> result;
            times.decoder += secondsOf([&] { result = decoder->prediction(step); });
            const auto keyUpdate = outputOf(result, "key_cache_updates");
            const auto valueUpdate = outputOf(result, "value_cache_updates");
            for (int row = 0; row < e; ++row) {
                keys.data<Float16>()[row * s + position] = keyUpdate.data<Float16>()[row];
                values.data<Float16>()[row * s + position] = valueUpdate.data<Float16>()[row];
            }
            const auto logits = outputOf(result, "logits").toFloatVector();
            const int best = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
            token = position + 1 < static_cast<int>(prompt.size()) ? prompt[static_cast<std::size_t>(position) + 1] : best;
        }
        times.total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return times;
    }

    std::shared_ptr<MLModel> mel, encoder, decoder;
};

// Five seconds of gliding tones and noise bursts in a 30-s window, the rest silence.
std::vector<float> fiveSecondsOfSound() {
    std::vector<float> audio(480000, 0.0f);
    const auto noise = randomVector(80000, 0.05f);
    for (std::size_t i = 0; i < 80000; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        audio[i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * (150.0 + 40.0 * std::sin(3.0 * t)) * t)) + noise[i];
    }
    return audio;
}

void loadedModel(benchmark::State& state, const std::string& name) {
    const auto d = whisperBenchSizes(name);
    const fs::path& folder = folders.of(name);
    const double files = static_cast<double>(fs::file_size(folder / "AudioEncoder.mlmodelc" / "weights.safetensors") +
                                             fs::file_size(folder / "TextDecoder.mlmodelc" / "weights.safetensors")) /
                         (1024.0 * 1024.0);
    const auto audio = fiveSecondsOfSound();
    // A first window of the same size, unmeasured: what it leaves resident once its models are gone
    // (library pages, the pool threads' scratch, the allocators' arenas) is the process's, kept for any
    // model after it, and reported apart. Only the first model of a process adds it.
    malloc_trim(0);  // what writing the files left on the heap does not count
    const double beforeFirst = residentMegabytes();
    LoadedWhisper(folder).window(audio, 8, d);
    malloc_trim(0);
    const double processKept = residentMegabytes() - beforeFirst;
    double grown = 0.0, later = 0.0;
    constexpr int laterWindows = 5;
    std::vector<double> windowTimes;
    for (auto _ : state) {
        malloc_trim(0);
        const double before = residentMegabytes();
        resetPeakMemory();
        std::optional<LoadedWhisper> models;
        const double seconds = secondsOf([&] {
            models.emplace(folder);
            models->window(audio, 8, d);
            grown = peakMegabytes() - before;
        });
        state.SetIterationTime(seconds);
        for (int window = 0; window < laterWindows; ++window) windowTimes.push_back(models->window(audio, 8, d).total);
        later = peakMegabytes() - before;
    }
    // What a window needs beyond the weights whatever the runtime: the key-value caches the engine
    // keeps (two float16 [E, S]) and the cross-attention keys and values (float16, per decoder layer).
    const double caches = (2.0 * d.cacheRows() * d.cacheLength * 2.0 +
                           2.0 * 2.0 * d.decoderLayers * d.width * static_cast<double>(d.audioFrames)) /
                          (1024.0 * 1024.0);
    state.counters["process_kept_MB"] = processKept;
    state.counters["weights_files_MB"] = files;
    state.counters["caches_MB"] = caches;
    state.counters["peak_MB"] = grown;
    state.counters["beyond_files_MB"] = grown - files;
    state.counters["peak_over_files"] = grown / files;
    state.counters["peak_over_files_and_caches"] = grown / (files + caches);
    state.counters["later_windows_over_files_and_caches"] = later / (files + caches);
    state.counters["later_window_ms"] = median(windowTimes) * 1e3;
}

// The bytes of a model folder's weights files, each read with read() into memory the run has not
// touched before (the page cache's copy into fresh pages: what any load costs at least), or touched
// a page at a time through a fresh mapping of the file (the cost of reaching the bytes at all).
std::vector<fs::path> weightsFiles(const fs::path& folder) {
    return {folder / "MelSpectrogram.mlmodelc" / "weights.safetensors",
            folder / "AudioEncoder.mlmodelc" / "weights.safetensors",
            folder / "TextDecoder.mlmodelc" / "weights.safetensors"};
}

double readIntoFreshMemory(const std::vector<fs::path>& files) {
    return secondsOf([&] {
        for (const auto& file : files) {
            const auto size = static_cast<std::size_t>(fs::file_size(file));
            const std::unique_ptr<std::byte[]> buffer(new std::byte[size]);  // not value-initialised
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw std::runtime_error("cannot open " + file.string());
            for (std::size_t at = 0; at < size;) {
                const ssize_t got = ::read(fd, buffer.get() + at, size - at);
                if (got <= 0) break;
                at += static_cast<std::size_t>(got);
            }
            ::close(fd);
            benchmark::DoNotOptimize(buffer.get());
        }
    });
}

double touchMappings(const std::vector<fs::path>& files) {
    return secondsOf([&] {
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        for (const auto& file : files) {
            const auto size = static_cast<std::size_t>(fs::file_size(file));
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            ::close(fd);
            if (mapping == MAP_FAILED) throw std::runtime_error("cannot map " + file.string());
            unsigned sum = 0;
            for (std::size_t at = 0; at < size; at += page) sum += static_cast<const unsigned char*>(mapping)[at];
            benchmark::DoNotOptimize(sum);
            ::munmap(mapping, size);
        }
    });
}

// Loading a model folder's three models (its weights files in the page cache, as on any launch after
// the first), on the processor's own matmul path and, where that is the float32 one, also with the
// large products' weights kept bfloat16 as the bfloat16 path keeps them (so a float16 file is
// converted, not copied): the converting load beside the copying one. Both against the two floors.
// Interleaved rounds, medians.
void load(benchmark::State& state, const std::string& name) {
    const fs::path& folder = folders.of(name);
    const auto files = weightsFiles(folder);
    double bytes = 0;
    for (const auto& file : files) bytes += static_cast<double>(fs::file_size(file));
    const auto loadOnce = [&](std::optional<MatmulPath> path) {
        const ForcedPath forced(path.value_or(whisper::detectedMatmulPath()));
        std::optional<LoadedWhisper> models;
        const double seconds = secondsOf([&] { models.emplace(folder); });
        models.reset();
        malloc_trim(0);
        return seconds;
    };
    // The other path's load, where this processor's own path is float32 and the bfloat16 one's
    // weights can be made here (its products then cannot run, and nothing here runs them).
    const bool converting = !hasBfloat16();
    std::vector<double> own, other, read, touch;
    // The pool's threads running, as in a program that has transcribed before: a load's releases of
    // mapped pages then reach every core they ran on.
    auto& pool = poolOf(ComputePool::availableCores());
    pool.parallelFor(static_cast<std::size_t>(pool.threadCount()), [](std::size_t) {});
    loadOnce(std::nullopt);  // first use: the libraries' pages
    // Each takes each place in the round in turn: what one leaves behind (freed memory the system
    // must gather again for huge pages) falls on each of the others alike.
    const std::vector<std::function<void()>> measures = {
        [&] { read.push_back(readIntoFreshMemory(files)); }, [&] { touch.push_back(touchMappings(files)); },
        [&] { own.push_back(loadOnce(std::nullopt)); },
        [&] {
            if (converting) other.push_back(loadOnce(MatmulPath::bfloat16));
        }};
    for (auto _ : state) {
        const int rounds = name == "large-v3-turbo" ? 4 : 8;
        for (int round = 0; round < rounds; ++round)
            for (std::size_t i = 0; i < measures.size(); ++i) measures[(i + round) % measures.size()]();
        state.SetIterationTime(median(own));
    }
    const std::string ownName(whisper::matmulPathName(whisper::detectedMatmulPath()));
    state.counters["weights_MB"] = bytes / (1024.0 * 1024.0);
    state.counters["load_ms"] = median(own) * 1e3;
    state.counters["read_ms"] = median(read) * 1e3;
    state.counters["touch_ms"] = median(touch) * 1e3;
    state.counters["load_over_read"] = median(own) / median(read);
    state.counters["load_over_touch"] = median(own) / median(touch);
    if (converting) {
        state.counters["bf16_load_ms"] = median(other) * 1e3;
        state.counters["bf16_over_read"] = median(other) / median(read);
        state.counters["bf16_over_" + ownName] = median(other) / median(own);
    }
}

// ---- the load as a fresh process pays it ----------------------------------------------------------

// read() of each file into a fresh anonymous mapping of its own, in 4 KiB pages or in huge pages where
// the system grants them: the floor of any load that copies the files into its own memory.
double readIntoFreshPages(const std::vector<fs::path>& files, bool hugePages) {
    return secondsOf([&] {
        for (const auto& file : files) {
            const auto size = static_cast<std::size_t>(fs::file_size(file));
            void* buffer = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (buffer == MAP_FAILED) throw std::runtime_error("cannot map " + std::to_string(size) + " bytes");
            ::madvise(buffer, size, hugePages ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw std::runtime_error("cannot open " + file.string());
            for (std::size_t at = 0; at < size;) {
                const ssize_t got = ::read(fd, static_cast<std::byte*>(buffer) + at, size - at);
                if (got <= 0) break;
                at += static_cast<std::size_t>(got);
            }
            ::close(fd);
            benchmark::DoNotOptimize(buffer);
        }
    });
}

constexpr const char* freshProcessFlag = "--fresh-process";

// The bytes this process has had read from storage so far (read_bytes of /proc/self/io); -1 unknown.
double storageReadBytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    double value = 0;
    while (io >> key >> value)
        if (key == "read_bytes:") return value;
    return -1;
}

// Drops the files' pages from the page cache (written back first), as a first launch after a boot
// finds them.
void dropFromPageCache(const std::vector<fs::path>& files) {
    for (const auto& file : files) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open " + file.string());
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// In the child: one measurement, its seconds on standard output.
int freshProcessMain(const std::string& what, const std::string& name, const fs::path& folder) {
    for (const auto path : {MatmulPath::bfloat16, MatmulPath::float32}) {
        if (what != "coldload-" + std::string(whisper::matmulPathName(path))) continue;
        const ForcedPath forced(path);
        std::optional<LoadedWhisper> models;
        const double loadSeconds = secondsOf([&] { models.emplace(folder); });
        std::printf("%.9f %.0f\n", loadSeconds, storageReadBytes());
        return 0;
    }
    for (const auto path : {MatmulPath::bfloat16, MatmulPath::float32}) {
        if (what != "load-" + std::string(whisper::matmulPathName(path))) continue;
        const ForcedPath forced(path);
        const auto d = whisperBenchSizes(name);
        const auto audio = fiveSecondsOfSound();
        std::optional<LoadedWhisper> models;
        const double loadSeconds = secondsOf([&] { models.emplace(folder); });
        // The window only where this processor runs the path's products.
        const bool runs = path == MatmulPath::float32 || hasBfloat16();
        const double windowSeconds = runs ? models->window(audio, 8, d).total : -1.0;
        std::printf("%.9f %.9f\n", loadSeconds, windowSeconds);
        return 0;
    }
    if (what == "read4k" || what == "readhuge") {
        std::printf("%.9f\n", readIntoFreshPages(weightsFiles(folder), what == "readhuge"));
        return 0;
    }
    std::fprintf(stderr, "unknown fresh-process measurement %s\n", what.c_str());
    return 2;
}

// This program run again for one measurement; its figures as it printed them.
std::vector<double> inFreshProcess(const std::string& what, const std::string& name, const fs::path& folder) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string flag = freshProcessFlag, folderText = folder.string();
    std::string whatText = what, nameText = name;
    char* argv[] = {self.data(), flag.data(), whatText.data(), nameText.data(), folderText.data(), nullptr};
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot run " + self + ": " + std::strerror(spawned));
    }
    std::string text;
    char chunk[256];
    for (ssize_t got; (got = ::read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the fresh process measuring " + what + " failed");
    std::vector<double> figures;
    std::istringstream in(text);
    for (double value; in >> value;) figures.push_back(value);
    return figures;
}

// The prepared files of a model folder (the bfloat16 path's matrices beside its weights files).
std::vector<fs::path> preparedFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& weights : weightsFiles(folder))
        if (fs::exists(whisper::PreparedWeights::pathFor(weights)))
            files.push_back(whisper::PreparedWeights::pathFor(weights));
    return files;
}

void freshLoad(benchmark::State& state, const std::string& name) {
    const fs::path& folder = folders.of(name);
    const auto files = weightsFiles(folder);
    double bytes = 0;
    for (const auto& file : files) bytes += static_cast<double>(fs::file_size(file));
    // The bfloat16 path's first load, which prepares its matrices beside the weights files (once; the
    // files' pages in the page cache), then the float32 path's, the libraries into the page cache too.
    for (const auto& prepared : preparedFiles(folder)) fs::remove(prepared);
    const double preparing = inFreshProcess("load-bfloat16", name, folder).at(0);
    double preparedBytes = 0;
    for (const auto& prepared : preparedFiles(folder)) preparedBytes += static_cast<double>(fs::file_size(prepared));
    inFreshProcess("load-float32", name, folder);
    struct Loads {
        std::vector<double> load, window;
    };
    std::map<MatmulPath, Loads> loads;
    std::vector<double> read4k, readHuge;
    const auto loadOn = [&](MatmulPath path) {
        const auto figures = inFreshProcess("load-" + std::string(whisper::matmulPathName(path)), name, folder);
        loads[path].load.push_back(figures.at(0));
        if (figures.at(1) >= 0) loads[path].window.push_back(figures.at(1));
    };
    const std::vector<std::function<void()>> measures = {
        [&] { loadOn(MatmulPath::bfloat16); }, [&] { loadOn(MatmulPath::float32); },
        [&] { read4k.push_back(inFreshProcess("read4k", name, folder).at(0)); },
        [&] { readHuge.push_back(inFreshProcess("readhuge", name, folder).at(0)); }};
    for (auto _ : state) {
        const int rounds = name == "large-v3-turbo" ? 4 : 8;
        for (int round = 0; round < rounds; ++round)
            for (std::size_t i = 0; i < measures.size(); ++i) measures[(i + round) % measures.size()]();
        state.SetIterationTime(median(loads[MatmulPath::bfloat16].load));
    }
    const double bf16 = median(loads[MatmulPath::bfloat16].load), f32 = median(loads[MatmulPath::float32].load);
    state.counters["weights_MB"] = bytes / (1024.0 * 1024.0);
    state.counters["prepared_MB"] = preparedBytes / (1024.0 * 1024.0);
    state.counters["bf16_preparing_load_ms"] = preparing * 1e3;
    state.counters["bf16_load_ms"] = bf16 * 1e3;
    state.counters["f32_load_ms"] = f32 * 1e3;
    state.counters["bf16_over_f32"] = bf16 / f32;
    state.counters["read_4k_ms"] = median(read4k) * 1e3;
    state.counters["read_huge_ms"] = median(readHuge) * 1e3;
    state.counters["bf16_over_read_4k"] = bf16 / median(read4k);
    state.counters["f32_over_read_4k"] = f32 / median(read4k);
    state.counters["bf16_over_read_huge"] = bf16 / median(readHuge);
    for (const auto& [path, measured] : loads)
        if (!measured.window.empty())
            state.counters[std::string(path == MatmulPath::bfloat16 ? "bf16" : "f32") + "_first_window_ms"] =
                median(measured.window) * 1e3;
}

void coldLoad(benchmark::State& state, const std::string& name) {
    const fs::path& folder = folders.of(name);
    if (preparedFiles(folder).size() < 2) inFreshProcess("load-bfloat16", name, folder);
    auto files = weightsFiles(folder);
    for (const auto& prepared : preparedFiles(folder)) files.push_back(prepared);
    std::map<MatmulPath, std::vector<double>> seconds, readMB;
    for (auto _ : state) {
        const int rounds = name == "large-v3-turbo" ? 3 : 6;
        for (int round = 0; round < rounds; ++round)
            for (int i = 0; i < 2; ++i) {
                const MatmulPath path = (i + round) % 2 == 0 ? MatmulPath::bfloat16 : MatmulPath::float32;
                dropFromPageCache(files);
                const auto figures = inFreshProcess("coldload-" + std::string(whisper::matmulPathName(path)), name, folder);
                seconds[path].push_back(figures.at(0));
                readMB[path].push_back(figures.at(1) / 1e6);
            }
        state.SetIterationTime(median(seconds[MatmulPath::bfloat16]));
    }
    const double bf16 = median(seconds[MatmulPath::bfloat16]), f32 = median(seconds[MatmulPath::float32]);
    state.counters["cold_bf16_load_ms"] = bf16 * 1e3;
    state.counters["cold_f32_load_ms"] = f32 * 1e3;
    state.counters["cold_bf16_over_f32"] = bf16 / f32;
    state.counters["bf16_read_MB"] = median(readMB[MatmulPath::bfloat16]);
    state.counters["f32_read_MB"] = median(readMB[MatmulPath::float32]);
    double preparedMB = 0;
    for (const auto& prepared : preparedFiles(folder)) preparedMB += static_cast<double>(fs::file_size(prepared)) / 1e6;
    state.counters["prepared_MB"] = preparedMB;
}

void dictation(benchmark::State& state, const std::string& name, int threads, double budgetSeconds) {
    const auto d = whisperBenchSizes(name);
    poolOf(threads);
    const LoadedWhisper models(folders.of(name));
    const auto audio = fiveSecondsOfSound();
    constexpr int steps = 24;
    models.window(audio, steps, d);  // first use: scratch, primitives, threads
    std::vector<double> mel, encoder, decoder, rest, total;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            const auto t = models.window(audio, steps, d);
            mel.push_back(t.mel);
            encoder.push_back(t.encoder);
            decoder.push_back(t.decoder);
            rest.push_back(t.total - t.mel - t.encoder - t.decoder);
            total.push_back(t.total);
        }
        state.SetIterationTime(median(total));
    }
    state.counters["threads"] = threads;
    state.counters["mel_ms"] = median(mel) * 1e3;
    state.counters["encoder_ms"] = median(encoder) * 1e3;
    state.counters["decoder_ms"] = median(decoder) * 1e3;
    state.counters["rest_ms"] = median(rest) * 1e3;
    state.counters["total_ms"] = median(total) * 1e3;
    state.counters["budget_ms"] = budgetSeconds * 1e3;
    state.counters["total_over_budget"] = median(total) / budgetSeconds;
}

template <class... Args> void add(const std::string& name, void (*function)(benchmark::State&, Args...), Args... args) {
    benchmark::RegisterBenchmark(name.c_str(), function, args...)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], freshProcessFlag) == 0) {
        try {
            return freshProcessMain(argv[2], argv[3], argv[4]);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
            return 1;
        }
    }
    const int cores = ComputePool::availableCores();
    const std::vector<int> threadCounts = cores > 2 ? std::vector<int>{cores, 2} : std::vector<int>{cores};
    for (const std::string size : {"tiny", "base", "large-v3-turbo"})
        for (int threads : threadCounts) {
            const std::string suffix = size + "/threads:" + std::to_string(threads);
            add<const std::string&, int>("EncoderPaths/" + suffix, encoderPaths, size, threads);
            add<const std::string&, int>("DecoderStep/" + suffix, decoderStep, size, threads);
            add<const std::string&, int>("CrossAttention/" + suffix, crossAttention, size, threads);
        }
    for (int threads : threadCounts) {
        add<int, int>("Mel/80/threads:" + std::to_string(threads), melWindow, 80, threads);
        add<int, int>("Mel/128/threads:" + std::to_string(threads), melWindow, 128, threads);
    }
    for (const std::string size : {"tiny", "base", "large-v3-turbo"})
        add<const std::string&>("LoadedModel/" + size, loadedModel, size);
    for (const std::string size : {"tiny", "base", "large-v3-turbo"})
        add<const std::string&>("Load/" + size, load, size);
    for (const std::string size : {"tiny", "base", "large-v3-turbo"})
        add<const std::string&>("FreshLoad/" + size, freshLoad, size);
    for (const std::string size : {"tiny", "base", "large-v3-turbo"})
        add<const std::string&>("ColdLoad/" + size, coldLoad, size);
    add<const std::string&, int, double>("Dictation5s/large-v3-turbo/threads:" + std::to_string(cores), dictation,
                                         "large-v3-turbo", cores, 1.5);
    if (cores > 2)
        add<const std::string&, int, double>("Dictation5s/large-v3-turbo/threads:2", dictation, "large-v3-turbo", 2, 3.0);
    return runWhisperBenchmarks(argc, argv);
}
