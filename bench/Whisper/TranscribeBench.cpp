// The whole transcription pipeline of the engine, against its model calls measured alone.
//
//   build/bench/Whisper/TranscribeBench [--benchmark_filter=File]
//
// File/<size>: a 30-s espeak-ng file transcribed end to end by the facade (loading, mel, encoder,
// decoding with its fallbacks, segments), tiny and base sizes on random weights. In the same run,
// "alone_ms" is what its model calls cost when made alone: the mel and encoder models once per window
// the pipeline decoded, with the decoder model's keys and values of that window's encoder output (its
// first step of a window computes them), and one decoder-model step per token it decoded. Both sides
// are measured warm: a freshly loaded engine's first transcription also makes the runtime's one-time
// set-up (its kernels, its kept scratch), so one runs untimed before the timed ones. "overhead_%" is how much
// longer the pipeline took than that; the aim is at most 10%. Where the difference goes, from the run's
// own timings: "step_ms" is a decoder-model step inside the run, against "ref_step_ms" (the reference
// step, on a frozen cache) and "ref_written_ms" (steps with the cache written between them, untimed, as
// a run writes it); "window_ms" is a window's mel and encoder calls inside the run, against
// "ref_window_ms", the same alone, and "ref_cross_ms" the window's cross-attention keys and values alone;
// "filter_us", "sample_us", "kv_us" and "rest_us" are the pipeline's
// own work per token (the logits filters, the sampler, the cache update and the rest of the loop
// outside the model call); "other_ms" is the rest of the run (loading the audio, preparing windows, segments, resets),
// outside the mel, encoder and decoder calls and the token loop's own work, "audio_ms" the loading of
// the audio among it.
// Dictation/<threads>: 5 s of speech from samples to text with large-v3-turbo sizes, on 2 and 8
// threads of the compute pool, with its parts from the run's own timings: "mel_ms", "encoder_ms",
// "decoder_ms" (the decoder-model steps) and "rest_ms" (everything else). Random weights decode
// nonsense of any length, so a dictation window is held to 24 tokens and no fallback, about what a
// real 5-s dictation gives.
// Writing the random large-v3-turbo model takes about 1.6 GB of temporary disk and a minute.

#include "Platform/CoreML/Whisper/ComputePool.h"
#include "Tooling/WhisperTestModel.h"
#include "Tarvik/Core/AudioEncoder.h"
#include "Tarvik/Core/Audio/AudioProcessor.h"
#include "Tarvik/Core/FeatureExtractor.h"
#include "Tarvik/Core/TextDecoder.h"
#include "Tarvik/Tarvik.h"
#include "Support/TempFolder.h"
#include "WhisperBenchSupport.h"

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One private scratch folder for the run, removed at exit: the engines made in it are statics made after
// it, so they are gone before it goes.
const fs::path& scratch() {
    static const TempFolder folder;
    return folder.path();
}

// The engine loaded from a random-weight model of that size, made once per run.
std::shared_ptr<Tarvik> engine(const std::string& size) {
    static std::map<std::string, std::shared_ptr<Tarvik>> made;
    auto& engine = made[size];
    if (!engine) {
        const auto d = whisperBenchSizes(size);
        const fs::path folder = scratch() / size;
        writeRandomWhisperModel(folder, d, 1);
        writeWhisperTestTokenizer(folder, d.vocabularySize);
        engine = Tarvik::create(TarvikConfig{.modelFolder = folder.string(),
                                             .tokenizerFolder = scratch() / "hub",
                                             .load = true,
                                             .download = false});
    }
    return engine;
}

// Spoken sentences with a second of silence after each, cut to `seconds`.
std::vector<float> speech(double seconds) {
    const fs::path spoken = scratch() / "spoken.wav";
    if (!fs::exists(spoken)) {
        const pid_t child = fork();
        if (child == 0) {
            execlp("espeak-ng", "espeak-ng", "-v", "en-us", "-s", "170", "-w", spoken.c_str(),
                   "Turn the lights off in the kitchen. Then open the window, please. Call me back when you get home.",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("espeak-ng failed");
    }
    const auto once = AudioProcessor::loadAudioAsFloatArray(spoken.string(), AudioInputOptions::ChannelMode::sumChannels());
    const auto total = static_cast<std::size_t>(seconds * 16000);
    std::vector<float> samples;
    while (samples.size() < total) {
        samples.insert(samples.end(), once.begin(), once.end());
        samples.insert(samples.end(), 16000, 0.0f);
    }
    samples.resize(total);
    return samples;
}

// The same as a 16-bit WAV file.
fs::path speechFile(double seconds) {
    const fs::path path = scratch() / ("speech-" + std::to_string(static_cast<int>(seconds)) + ".wav");
    if (fs::exists(path)) return path;
    const auto samples = speech(seconds);
    FILE* out = std::fopen(path.c_str(), "wb");
    const auto u32 = [&](std::uint32_t v) { std::fwrite(&v, 4, 1, out); };
    const auto u16 = [&](std::uint16_t v) { std::fwrite(&v, 2, 1, out); };
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::fwrite("RIFF", 1, 4, out), u32(36 + bytes), std::fwrite("WAVEfmt ", 1, 8, out);
    u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16), std::fwrite("data", 1, 4, out), u32(bytes);
    for (const float s : samples) {
        const auto v = static_cast<std::int16_t>(std::max(-1.0f, std::min(1.0f, s)) * 32767.0f);
        std::fwrite(&v, 2, 1, out);
    }
    std::fclose(out);
    return path;
}

// What one window's mel and encoder calls, and one decoder-model step, cost alone.
struct AloneCosts {
    double windowMs = 0;
    double crossMs = 0;        // a window's cross-attention keys and values, made by its first decoder step
    double stepMs = 0;         // the same step again and again, on a frozen cache
    double writtenStepMs = 0;  // steps at positions 0, 1, 2 ..., each writing the cache untimed, as a run does
};

AloneCosts aloneCosts(Tarvik& engine, const std::vector<float>& samples) {
    const auto extractor = engine.featureExtractor();
    const auto encoder = engine.audioEncoder();
    const auto decoder = engine.textDecoder();
    const auto window = AudioProcessor().padOrTrim(samples, 0, extractor->windowSamples().value_or(480000));
    AloneCosts costs;
    std::optional<AudioEncoderOutputType> encoded;
    constexpr int windows = 2;
    for (int i = 0; i < windows; ++i) {
        const auto start = Clock::now();
        const auto mel = extractor->logMelSpectrogram(*window);
        encoded = encoder->encodeFeatures(*mel);
        costs.windowMs += msSince(start) / windows;
    }
    const std::int64_t sot = engine.tokenizer()->specialTokens().startOfTranscriptToken;
    const auto stepOf = [&](const DecodingInputs& inputs) {
        return TextDecoderMLMultiArrayInputType{inputs.inputIds,          inputs.cacheLength,
                                                inputs.keyCache,          inputs.valueCache,
                                                inputs.kvCacheUpdateMask, *encoded->multiArray(),
                                                inputs.decoderKeyPaddingMask};
    };
    const auto frozen = decoder->prepareDecoderInputs({sot});
    const auto written = decoder->prepareDecoderInputs({sot});
    frozen->inputIds.setValue(0, static_cast<double>(sot));
    const auto frozenStep = stepOf(*frozen), writtenStep = stepOf(*written);
    // The first step on this encoder output makes its cross-attention keys and values; less a step, that
    // is what they cost.
    const auto firstStart = Clock::now();
    decoder->predictLogits(frozenStep);
    const double firstStepMs = msSince(firstStart);
    // The two kinds in turns, so that a change of load on the machine falls on both alike.
    constexpr int rounds = 3, steps = 8;
    int position = 0;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        for (int i = 0; i < steps; ++i) benchmark::DoNotOptimize(decoder->predictLogits(frozenStep));
        costs.stepMs += msSince(start) / (rounds * steps);
        for (int i = 0; i < steps; ++i, ++position) {
            written->inputIds.setValue(0, static_cast<double>(sot));
            written->cacheLength.setValue(0, position);
            start = Clock::now();
            const auto output = decoder->predictLogits(writtenStep);
            costs.writtenStepMs += msSince(start) / (rounds * steps);
            TextDecoding::updateKVCache(written->keyCache, *output->cache->keyCache, written->valueCache,
                                        *output->cache->valueCache, position);
            written->decoderKeyPaddingMask.setValue(static_cast<std::size_t>(position + 1), 0);
            written->kvCacheUpdateMask.setValue(static_cast<std::size_t>(position), 0);
            written->kvCacheUpdateMask.setValue(static_cast<std::size_t>(position + 1), 1);
        }
    }
    costs.crossMs = std::max(0.0, firstStepMs - costs.stepMs);
    return costs;
}

void File(benchmark::State& state, const std::string& size) {
    const auto path = speechFile(30);
    const auto tarvik = engine(size);
    const auto samples = speech(30);
    double pipelineMs = 0, aloneMs = 0, windows = 0, tokens = 0, referenceStepMs = 0, writtenStepMs = 0,
           referenceWindowMs = 0, referenceCrossMs = 0;
    TranscriptionTimings sum;
    tarvik->transcribe(path.string());
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto results = tarvik->transcribe(path.string());
        const double ms = msSince(start);
        state.SetIterationTime(ms / 1000.0);
        const auto t = results.at(0)->timings();
        const AloneCosts alone = aloneCosts(*tarvik, samples);
        pipelineMs += ms;
        aloneMs += t.totalEncodingRuns * (alone.windowMs + alone.crossMs) + t.totalDecodingLoops * alone.stepMs;
        windows += t.totalEncodingRuns;
        tokens += t.totalDecodingLoops;
        referenceStepMs += alone.stepMs;
        writtenStepMs += alone.writtenStepMs;
        referenceWindowMs += alone.windowMs;
        referenceCrossMs += alone.crossMs;
        sum.audioLoading += t.audioLoading, sum.logmels += t.logmels, sum.encoding += t.encoding;
        sum.decodingPredictions += t.decodingPredictions, sum.decodingFiltering += t.decodingFiltering;
        sum.decodingSampling += t.decodingSampling, sum.decodingKvCaching += t.decodingKvCaching;
        sum.decodingNonPrediction += t.decodingNonPrediction;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["pipeline_ms"] = pipelineMs / n;
    state.counters["alone_ms"] = aloneMs / n;
    state.counters["overhead_%"] = (pipelineMs - aloneMs) / aloneMs * 100.0;
    state.counters["windows"] = windows / n;
    state.counters["tokens"] = tokens / n;
    state.counters["step_ms"] = sum.decodingPredictions * 1000 / tokens;
    state.counters["ref_step_ms"] = referenceStepMs / n;
    state.counters["ref_written_ms"] = writtenStepMs / n;
    state.counters["window_ms"] = (sum.logmels + sum.encoding) * 1000 / windows;
    state.counters["ref_window_ms"] = referenceWindowMs / n;
    state.counters["ref_cross_ms"] = referenceCrossMs / n;
    const double perToken = 1e6 / tokens;
    state.counters["filter_us"] = sum.decodingFiltering * perToken;
    state.counters["sample_us"] = sum.decodingSampling * perToken;
    state.counters["kv_us"] = sum.decodingKvCaching * perToken;
    state.counters["rest_us"] =
        (sum.decodingNonPrediction - sum.decodingFiltering - sum.decodingSampling - sum.decodingKvCaching) * perToken;
    state.counters["other_ms"] = pipelineMs / n - (sum.logmels + sum.encoding + sum.decodingPredictions +
                                                   sum.decodingNonPrediction) * 1000 / n;
    state.counters["audio_ms"] = sum.audioLoading * 1000 / n;
}

void Dictation(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const int before = ComputePool::shared().threadCount();
    ComputePool::shared().setThreadCount(threads);
    const auto tarvik = engine("large-v3-turbo");
    const auto samples = speech(5);
    DecodingOptions options;
    options.language = "en";
    options.sampleLength = 24;
    options.temperatureFallbackCount = 0;
    TranscriptionTimings sum;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto results = tarvik->transcribe(samples, options);
        state.SetIterationTime(msSince(start) / 1000.0);
        const auto t = results.at(0)->timings();
        sum.logmels += t.logmels, sum.encoding += t.encoding, sum.decodingPredictions += t.decodingPredictions;
        sum.fullPipeline += t.fullPipeline, sum.totalDecodingLoops += t.totalDecodingLoops;
        benchmark::DoNotOptimize(results.at(0)->text());
    }
    ComputePool::shared().setThreadCount(before);
    const double n = static_cast<double>(state.iterations());
    state.counters["mel_ms"] = sum.logmels * 1000 / n;
    state.counters["encoder_ms"] = sum.encoding * 1000 / n;
    state.counters["decoder_ms"] = sum.decodingPredictions * 1000 / n;
    state.counters["rest_ms"] = (sum.fullPipeline - sum.logmels - sum.encoding - sum.decodingPredictions) * 1000 / n;
    state.counters["tokens"] = sum.totalDecodingLoops / n;
}

}  // namespace

BENCHMARK_CAPTURE(File, tiny, std::string("tiny"))->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(File, base, std::string("base"))->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(Dictation)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

BENCHMARK_MAIN();
