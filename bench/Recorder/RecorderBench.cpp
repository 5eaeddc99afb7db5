// The recorder's file work on long recordings: encoding (it must keep far ahead of the microphone) and
// the speech measure that runs after every dictation, on a five-minute recording.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Base/TemporaryFiles.h"
#include "Platform/Audio/M4aWriter.h"
#include "Quillet/Recorder/Recorder.h"

namespace fs = std::filesystem;

namespace {

constexpr int rate = 16000;

// Noise with a spoken-like tone every other second.
std::vector<float> recording(double seconds) {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-0.005f, 0.005f);
    std::vector<float> out(std::size_t(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = noise(random);
        if ((i / rate) % 2 == 0) out[i] += 0.2f * float(std::sin(2 * M_PI * 220 * double(i) / rate));
    }
    return out;
}

const fs::path& folder() {
    static const fs::path path = [] {
        const fs::path made = temporaryfiles::createPrivateFolder("quillet-bench.").value();
        setenv("QUILLET_HOME", (made / "home").c_str(), 1);  // the voice-check line goes here
        return made;
    }();
    return path;
}

void write(const fs::path& path, const std::vector<float>& samples) {
    audio::M4aWriter writer(path, Recorder::format);
    for (std::size_t at = 0; at < samples.size(); at += 320)  // in 20 ms blocks, as they come in
        writer.write(samples.data() + at, std::min<std::size_t>(320, samples.size() - at));
    writer.finish();
}

void EncodeOneMinute(benchmark::State& state) {
    std::vector<float> samples = recording(60);
    fs::path file = folder() / "encode.m4a";
    for (auto _ : state) write(file, samples);
    state.counters["x realtime"] = benchmark::Counter(60.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(EncodeOneMinute)->Unit(benchmark::kMillisecond);

void SpeechSecondsOfFiveMinutes(benchmark::State& state) {
    fs::path file = folder() / "five-minutes.m4a";
    if (!fs::exists(file)) write(file, recording(300));
    for (auto _ : state) benchmark::DoNotOptimize(Recorder::speechSeconds(file));
    state.counters["x realtime"] = benchmark::Counter(300.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(SpeechSecondsOfFiveMinutes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    folder();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(folder());
    return 0;
}
