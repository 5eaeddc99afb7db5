// The engine's audio front end on long files: loading ten minutes of M4A and of 44.1 kHz stereo WAV
// to 16 kHz mono, each against the ffmpeg command line doing the same conversion of the same file
// (`ffmpeg -i F -f f32le -ac 1 -ar 16000 -`, its output read and dropped); voice detection and
// chunking of the ten minutes; and the peak memory of reading a three-hour file incrementally, against
// loading it whole.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Base/TemporaryFiles.h"
#include "Tarvik/Core/Audio/AudioProcessor.h"
#include "Tarvik/Core/Audio/VADAudioChunker.h"
#include "Tarvik/Core/Audio/VoiceActivityDetector.h"

namespace fs = std::filesystem;

namespace {

// Builds synthetic WAV and M4A files in a private temporary folder, then times loading, voice
// detection and chunking on them and measures peak memory. The folder is a function-local static
// that main fills before the first benchmark, so neither synthesis nor encoding lands in a timing,
// and main deletes it after the last one. The loaders share one body per side, with the file name
// as argument. The detection and chunking runs share one decoded copy of the WAV, while the
// three-hour runs read the kernel's peak around a single load.
constexpr double minutes = 10;

// Speech-like: bursts of a wavering tone over quiet noise, with pauses.
std::vector<float> content(int rate, double seconds, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> noise(-0.003f, 0.003f);
    std::vector<float> out(std::size_t(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = double(i) / rate;
        // Seven-second cycle, five of tone and two of pause: t = 8 leaves 1 and talks, t = 12.5
        // leaves 5.5 and is silent but for the noise.
        const bool talking = std::fmod(t, 7.0) < 5.0;
        // Peaks stay near 0.303, so the writers' scaling by 32767 reaches about 9,930 and cannot
        // overflow 16 bits.
        out[i] = noise(random) + (talking ? float(0.3 * std::sin(2 * M_PI * (180 + 40 * std::sin(t)) * t)) : 0.0f);
    }
    return out;
}

void writeStereoWav(const fs::path& path, int rate, double seconds) {
    const auto left = content(rate, seconds, 1);
    const auto right = content(rate, seconds, 2);
    // Interleaved frames, left sample first, as WAV stores stereo.
    std::vector<std::int16_t> pcm(left.size() * 2);
    for (std::size_t i = 0; i < left.size(); ++i) {
        pcm[2 * i] = std::int16_t(left[i] * 32767);
        pcm[2 * i + 1] = std::int16_t(right[i] * 32767);
    }
    // Lowest byte first, as RIFF wants. The braces build the string from a list of characters, so
    // zero bytes are kept rather than ending it.
    auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    const auto bytes = std::uint32_t(pcm.size() * 2);
    std::ofstream out(path, std::ios::binary);
    // The RIFF size leaves out its own first 8 bytes, hence 36 plus the data for a 44-byte header.
    // A stereo frame takes 4 bytes, which gives both the `rate * 4` bytes per second and the block
    // size of 4.
    out << "RIFF" << u32(36 + bytes) << "WAVEfmt " << u32(16) << u16(1) << u16(2) << u32(std::uint32_t(rate))
        << u32(std::uint32_t(rate * 4)) << u16(4) << u16(16) << "data" << u32(bytes);
    // Samples go out in the host's byte order, which matches the header only on a little-endian
    // machine.
    out.write(reinterpret_cast<const char*>(pcm.data()), bytes);
}

// Written in blocks, so that making it does not raise the process's peak memory.
void writeLongMonoWav(const fs::path& path, int rate, double seconds) {
    auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    // Three hours at 8000 Hz are 86,400,000 frames, or 172,800,000 bytes of data, well within the
    // header's 32-bit sizes.
    const auto frames = std::uint32_t(seconds * rate);
    std::ofstream out(path, std::ios::binary);
    out << "RIFF" << u32(36 + 2 * frames) << "WAVEfmt " << u32(16) << u16(1) << u16(1) << u32(std::uint32_t(rate))
        << u32(std::uint32_t(rate * 2)) << u16(2) << u16(16) << "data" << u32(2 * frames);
    // The block ends in its pause and the tone starts from zero, so the joins between repeats make
    // no click.
    const auto block = content(rate, 7.0, 3);  // one talk-and-pause cycle, repeated
    std::vector<std::int16_t> pcm(block.size());
    for (std::size_t i = 0; i < block.size(); ++i) pcm[i] = std::int16_t(block[i] * 32767);
    for (std::uint32_t written = 0; written < frames;) {
        // The last block is cut to fit: at 8000 Hz a block is 56,000 samples, and after 1,542 of
        // them 48,000 remain.
        const auto n = std::min<std::uint32_t>(frames - written, std::uint32_t(pcm.size()));
        out.write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(n) * 2);
        written += n;
    }
}

// The process's peak resident memory, and a reset of it (Linux keeps the peak in VmHWM).
double peakResidentMegabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
    return 0;
}
// Writing 5 lowers the peak to what is resident now. The temporary stream closes at the end of the
// statement, so the reset is done before the caller reads its baseline.
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

const fs::path& folder() {
    // The initializer runs on the first call only; later calls return the same path.
    static const fs::path path = [] {
        const fs::path made = temporaryfiles::createPrivateFolder("quillet-audio-bench.").value();
        writeStereoWav(made / "ten-minutes.wav", 44100, minutes * 60);
        writeLongMonoWav(made / "three-hours.wav", 8000, 3 * 3600);
        const std::string m4a = "ffmpeg -v error -y -i '" + (made / "ten-minutes.wav").string() +
                                "' -c:a aac -b:a 96k '" + (made / "ten-minutes.m4a").string() + "'";
        // Without the M4A half of the load benchmarks would have no input, so a failed encode ends
        // the run here.
        if (std::system(m4a.c_str()) != 0) std::abort();
        return made;
    }();
    return path;
}

void loadOurs(benchmark::State& state, const char* name) {
    const auto path = (folder() / name).string();
    std::size_t samples = 0;
    for (auto _ : state) {
        auto loaded = AudioProcessor::loadAudioAsFloatArray(path, AudioInputOptions::ChannelMode::sumChannels());
        samples = loaded.size();
        benchmark::DoNotOptimize(loaded.data());
    }
    // Shows that both sides did the same work: ten minutes at 16 kHz are about 9,600,000 samples.
    state.counters["samples"] = double(samples);
}

void loadFFmpeg(benchmark::State& state, const char* name) {
    const std::string command =
        "ffmpeg -v error -i '" + (folder() / name).string() + "' -f f32le -ac 1 -ar 16000 -";
    std::vector<char> chunk(1 << 20);
    std::size_t bytes = 0;
    // Each pass covers the whole command, from starting the process to waiting for its exit in
    // pclose. fread returns 0 at the end of the output, which ends the inner loop.
    for (auto _ : state) {
        bytes = 0;
        FILE* pipe = popen(command.c_str(), "r");
        while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) bytes += n;
        pclose(pipe);
    }
    // Four bytes per f32le sample; `bytes` restarts in each pass, so this is the count of the last
    // one.
    state.counters["samples"] = double(bytes / 4);
}

void BM_LoadM4a_Ours(benchmark::State& state) { loadOurs(state, "ten-minutes.m4a"); }
void BM_LoadM4a_FFmpegCommand(benchmark::State& state) { loadFFmpeg(state, "ten-minutes.m4a"); }
void BM_LoadWav44kStereo_Ours(benchmark::State& state) { loadOurs(state, "ten-minutes.wav"); }
void BM_LoadWav44kStereo_FFmpegCommand(benchmark::State& state) { loadFFmpeg(state, "ten-minutes.wav"); }

// Wall-clock time, because ffmpeg works in a child process whose CPU time would not count towards
// this one.
BENCHMARK(BM_LoadM4a_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadM4a_FFmpegCommand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadWav44kStereo_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadWav44kStereo_FFmpegCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::vector<float>& tenMinutes() {
    static const std::vector<float> samples = AudioProcessor::loadAudioAsFloatArray(
        (folder() / "ten-minutes.wav").string(), AudioInputOptions::ChannelMode::sumChannels());
    return samples;
}

void BM_EnergyVAD_TenMinutes(benchmark::State& state) {
    const EnergyVAD vad;
    // Decodes the file before the timed loop, where the calls then only return the cached samples.
    tenMinutes();
    for (auto _ : state) benchmark::DoNotOptimize(vad.voiceActivity(tenMinutes()));
}

void BM_VADChunking_TenMinutes(benchmark::State& state) {
    VADAudioChunker chunker(16000);
    tenMinutes();
    std::size_t chunks = 0;
    // 480000 samples are 30 seconds at 16 kHz.
    for (auto _ : state) chunks = chunker.chunkAll(tenMinutes(), 480000, std::nullopt).size();
    state.counters["chunks"] = double(chunks);
}

BENCHMARK(BM_EnergyVAD_TenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VADChunking_TenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peak memory above what the process held before: incrementally, the chunks are dropped as they
// come; whole, the 3 hours of samples (691 MB at 16 kHz) are held at once.
void BM_ThreeHours_Incremental(benchmark::State& state) {
    const auto path = (folder() / "three-hours.wav").string();
    for (auto _ : state) {
        resetPeakResident();
        // Read after the reset, so samples still held from earlier benchmarks count in the
        // baseline and drop out of the difference.
        const double before = peakResidentMegabytes();
        auto stream = AudioProcessor::loadFileIncrementally(path, AudioInputOptions::ChannelMode::sumChannels(),
                                                            AudioInputOptions::AudioLoadingMode::defaultChunkDurationSeconds,
                                                            AudioInputOptions::AudioLoadingMode::defaultMaxBufferedChunks,
                                                            480000);
        std::size_t samples = 0;
        // One chunk is held here at a time: its samples are counted, it is signalled as complete,
        // and it is destroyed before the next is asked for.
        while (auto chunk = stream.next()) {
            samples += chunk->audioChunk.audioSamples.size();
            chunk->completionSignal();
        }
        state.counters["peak_MB"] = peakResidentMegabytes() - before;
        state.counters["samples"] = double(samples);
    }
}

void BM_ThreeHours_Whole(benchmark::State& state) {
    const auto path = (folder() / "three-hours.wav").string();
    for (auto _ : state) {
        resetPeakResident();
        const double before = peakResidentMegabytes();
        const auto samples = AudioProcessor::loadAudioAsFloatArray(path, AudioInputOptions::ChannelMode::sumChannels());
        // The samples alone are 691,200,000 bytes, about 659 in this counter's units; anything
        // above that is working memory of the load.
        state.counters["peak_MB"] = peakResidentMegabytes() - before;
        state.counters["samples"] = double(samples.size());
    }
}

// A single pass, since the counters are assigned rather than summed and would keep only the last
// one anyway.
BENCHMARK(BM_ThreeHours_Incremental)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ThreeHours_Whole)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Makes the files now, so that the first benchmark to ask for the folder does not pay for
    // them.
    folder();
    benchmark::RunSpecifiedBenchmarks();
    fs::remove_all(folder());
    return 0;
}
