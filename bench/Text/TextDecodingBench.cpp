// The text decoder's own work, apart from the model.
//
//   build/bench/Text/TextDecodingBench [--benchmark_filter=Loop]
//
// Loop/<size>/<options>: whole windows through the token loop on a random-weight decoder of that
// size (tiny, large-v3-turbo), run by our CPU model kind. Per token: "model_ms" is the model call,
// "overhead_us" everything else the loop does (filters, sampler, cache copies, masks, progress
// reports), and "overhead_%" their ratio, measured together in the same windows. The aim is at most
// 5%. "app" decodes as the application does (no timestamps, so no filter runs); "timestamps" runs the
// timestamp rules every step; "progress" adds a progress callback. "filters_us", "sampler_us" and
// "cache_us" are the parts of the overhead spent filtering, sampling and copying into the cache.
// Filter/* and Sampler/*: one step on a 51866-wide row; "Copy" is the fresh copy of the row every
// iteration starts from, included in the others.

#include "Platform/CoreML/Whisper/WhisperModelLayout.h"
#include "Platform/CoreML/Whisper/WhisperModelWriter.h"
#include "Tooling/WhisperTestModel.h"
#include "Tooling/WhisperRandomWeights.h"
#include "Tarvik/Core/Text/LogitsFilter.h"
#include "Tarvik/Core/Text/TokenSampler.h"
#include "Tarvik/Core/TextDecoder.h"
#include "Tarvik/Core/WhisperTokenizerWrapper.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <set>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
constexpr int V = 51866;

// The large-v3 vocabulary's ids, written out so the filters run without a tokenizer.
SpecialTokens largeV3Tokens() {
    return {.endToken = 50257, .englishToken = 50259, .noSpeechToken = 50363, .noTimestampsToken = 50364,
            .specialTokenBegin = 50257, .startOfPreviousToken = 50362, .startOfTranscriptToken = 50258,
            .timeTokenBegin = 50365, .transcribeToken = 50360, .translateToken = 50359, .whitespaceToken = 220};
}

MLMultiArray randomRow(std::uint32_t seed) {
    MLMultiArray row({1, 1, V}, MLMultiArrayDataType::float16);
    std::mt19937 engine(seed);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    auto* data = row.data<Float16>();
    for (int i = 0; i < V; ++i) data[i] = Float16(normal(engine));
    return row;
}

void copyInto(MLMultiArray& working, const MLMultiArray& source) {
    std::memcpy(working.dataPointer(), source.dataPointer(), source.byteCount());
}

// A window mid-way: prompt, text, and a closing timestamp, so every timestamp rule does its work.
std::vector<std::int64_t> windowTokens() {
    const auto s = largeV3Tokens();
    std::vector<std::int64_t> tokens{s.startOfTranscriptToken, s.englishToken, s.transcribeToken, s.timeTokenBegin};
    for (int i = 0; i < 40; ++i) tokens.push_back(300 + i);
    tokens.push_back(s.timeTokenBegin + 150);
    return tokens;
}

void filterStep(benchmark::State& state, std::shared_ptr<LogitsFiltering> filter, std::vector<std::int64_t> tokens) {
    const auto source = randomRow(1);
    MLMultiArray working = source.copy();
    for (auto _ : state) {
        copyInto(working, source);
        if (filter) benchmark::DoNotOptimize(filter->filterLogits(working, tokens).dataPointer());
    }
}

void samplerStep(benchmark::State& state, float temperature) {
    const auto source = randomRow(2);
    MLMultiArray working = source.copy();
    DecodingOptions options;
    auto engine = std::make_shared<std::mt19937>(3);
    GreedyTokenSampler sampler(Float16(temperature), 50257, options,
                               [engine] { return static_cast<float>((*engine)() >> 8) * 0x1p-24f; });
    const auto tokens = windowTokens();
    const std::vector<float> logProbs(tokens.size(), 0.0f);
    for (auto _ : state) {
        copyInto(working, source);
        benchmark::DoNotOptimize(sampler.update(tokens, working, logProbs).tokens.back());
    }
}

WhisperDimensions sizes(const std::string& name) {
    WhisperDimensions d;
    if (name == "tiny") {
        d.width = 384, d.encoderLayers = d.decoderLayers = 4, d.encoderHeads = d.decoderHeads = 6;
    } else {  // large-v3-turbo
        d.width = 1280, d.encoderLayers = 32, d.decoderLayers = 4, d.encoderHeads = d.decoderHeads = 20;
        d.melBins = 128, d.vocabularySize = V;
    }
    d.encoderFfnWidth = d.decoderFfnWidth = 4 * d.width;
    d.alignmentHeads = {{d.decoderLayers - 1, 0}};
    return d;
}

// A decoder-only model folder of random weights, written once per size for the process.
fs::path decoderFolder(const std::string& name) {
    const auto folder = fs::temp_directory_path() / ("text-decoding-bench-" + std::to_string(::getpid())) / name;
    if (fs::exists(folder / "TextDecoder.mlmodelc")) return folder;
    const auto d = sizes(name);
    std::vector<SafeTensorsEntry> tensors;
    for (const auto& shape : whisperDecoderTensors(d))
        tensors.push_back(safeTensorF16(shape.name, shape.shape, randomWhisperTensor(shape, false, 1)));
    writeModelBundle(folder, "TextDecoder", whisperDecoderManifest(d), tensors);
    return folder;
}

// The test tokenizer of this vocabulary, as the engine loads one.
std::shared_ptr<WhisperTokenizer> tokenizerFor(int vocabulary) {
    const auto folder = fs::temp_directory_path() / ("text-decoding-bench-" + std::to_string(::getpid())) /
                        ("tokenizer-" + std::to_string(vocabulary));
    writeWhisperTestTokenizer(folder, vocabulary);
    const auto read = [&](const char* file) {
        std::ifstream in(folder / file);
        return nlohmann::json::parse(in);
    };
    auto impl = tokenizer::makeTokenizer(read("tokenizer_config.json"), read("tokenizer.json"), true);
    return std::make_shared<WhisperTokenizerWrapper>(TokenizerWrapper{std::move(impl)}, folder);
}

void loop(benchmark::State& state, const std::string& name, const std::string& mode) {
    const auto d = sizes(name);
    TextDecoder decoder;
    decoder.loadModel(decoderFolder(name) / "TextDecoder.mlmodelc", MLComputeUnits::cpuOnly, false);
    decoder.setTokenizer(tokenizerFor(d.vocabularySize));
    decoder.setIsModelMultilingual(true);
    MLMultiArray encoderOutput({1, d.width, 1, d.audioFrames}, MLMultiArrayDataType::float16);
    std::mt19937 engine(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (std::size_t i = 0; i < encoderOutput.count(); ++i) encoderOutput.setValue(i, normal(engine));

    DecodingOptions options;
    options.withoutTimestamps = mode == "app";
    options.firstTokenLogProbThreshold = std::nullopt;
    options.sampleLength = 64;
    const TranscriptionCallback callback =
        mode == "progress" ? TranscriptionCallback([](const TranscriptionProgress&) { return std::optional<bool>(); })
                           : TranscriptionCallback();
    auto inputs = decoder.prepareDecoderInputs({});
    decoder.prefillDecoderInputs(*inputs, options);
    double loops = 0, loopTime = 0, predictions = 0, filtering = 0, sampling = 0, caching = 0;
    for (auto _ : state) {
        inputs->reset(Constants::maxTokenContext);
        GreedyTokenSampler sampler(Float16(0.0f), decoder.tokenizer()->specialTokens().endToken, options);
        const auto result = decoder.decodeText(encoderOutput, *inputs, sampler, options, callback);
        loops += result.timings->totalDecodingLoops;
        loopTime += result.timings->decodingLoop;
        predictions += result.timings->decodingPredictions;
        filtering += result.timings->decodingFiltering;
        sampling += result.timings->decodingSampling;
        caching += result.timings->decodingKvCaching;
    }
    state.counters["tokens"] = benchmark::Counter(loops, benchmark::Counter::kAvgIterations);
    state.counters["model_ms"] = predictions / loops * 1e3;
    state.counters["overhead_us"] = (loopTime - predictions) / loops * 1e6;
    state.counters["overhead_%"] = (loopTime - predictions) / predictions * 100;
    state.counters["filters_us"] = filtering / loops * 1e6;
    state.counters["sampler_us"] = sampling / loops * 1e6;
    state.counters["cache_us"] = caching / loops * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const auto s = largeV3Tokens();
    std::vector<std::int64_t> nonSpeech;
    for (std::int64_t id = 1; id < 400; id += 4) nonSpeech.push_back(id);
    std::vector<std::int64_t> prompt{s.startOfTranscriptToken, s.englishToken, s.transcribeToken};
    std::set<std::int64_t> languages;
    for (std::int64_t id = 50259; id < 50359; ++id) languages.insert(id);

    benchmark::RegisterBenchmark("Filter/Copy", filterStep, nullptr, prompt);
    benchmark::RegisterBenchmark("Filter/SuppressTokens", filterStep, std::make_shared<SuppressTokensFilter>(nonSpeech), prompt);
    benchmark::RegisterBenchmark("Filter/SuppressBlank", filterStep, std::make_shared<SuppressBlankFilter>(s, 3), prompt);
    benchmark::RegisterBenchmark("Filter/TimestampRules", filterStep,
                                 std::make_shared<TimestampRulesFilter>(s, 4, std::nullopt, true), windowTokens());
    benchmark::RegisterBenchmark("Filter/Language", filterStep, std::make_shared<LanguageLogitsFilter>(languages, V, 0),
                                 std::vector<std::int64_t>{s.startOfTranscriptToken});
    benchmark::RegisterBenchmark("Sampler/Greedy/temperature-0", samplerStep, 0.0f);
    benchmark::RegisterBenchmark("Sampler/Greedy/temperature-0.4-top5", samplerStep, 0.4f);
    for (const char* name : {"tiny", "large-v3-turbo"})
        for (const char* mode : {"app", "timestamps", "progress"})
            benchmark::RegisterBenchmark((std::string("Loop/") + name + "/" + mode).c_str(), loop, std::string(name),
                                         std::string(mode))
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MinTime(2.0);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(fs::temp_directory_path() / ("text-decoding-bench-" + std::to_string(::getpid())), ignored);
    return 0;
}
