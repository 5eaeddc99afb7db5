#include "WhisperBenchSupport.h"

#include "Platform/CoreML/Whisper/ComputePool.h"
#include "Platform/CoreML/Whisper/CpuFeatures.h"
#include "Platform/CoreML/Whisper/HalfKernels.h"
#include "Platform/CoreML/Whisper/WhisperMatmul.h"

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

WhisperDimensions whisperBenchSizes(const std::string& name) {
    WhisperDimensions d;
    if (name == "tiny") {
        d.width = 384, d.encoderLayers = d.decoderLayers = 4, d.encoderHeads = d.decoderHeads = 6;
    } else if (name == "base") {
        d.width = 512, d.encoderLayers = d.decoderLayers = 6, d.encoderHeads = d.decoderHeads = 8;
    } else {  // large-v3-turbo
        d.width = 1280, d.encoderLayers = 32, d.decoderLayers = 4, d.encoderHeads = d.decoderHeads = 20;
        d.melBins = 128, d.vocabularySize = 51866;
    }
    d.encoderFfnWidth = d.decoderFfnWidth = 4 * d.width;
    d.alignmentHeads = {{d.decoderLayers - 1, 0}};
    return d;
}

int runWhisperBenchmarks(int argc, char** argv) {
    addWhisperMachineContext();
    if (!openBlasFollowsCpuCap()) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

void addWhisperMachineContext() {
    benchmark::AddCustomContext("cpu", CpuFeatures::modelName());
    benchmark::AddCustomContext("cpu_flags", CpuFeatures::current().text());
    const char* cap = std::getenv("QUILLET_CPU_CAP");
    benchmark::AddCustomContext("QUILLET_CPU_CAP", cap && CpuFeatures::cap() ? cap : "(unset)");
    benchmark::AddCustomContext("openblas", openblas_get_config());
    benchmark::AddCustomContext("openblas_core", openblas_get_corename());
    const char* coreType = std::getenv("OPENBLAS_CORETYPE");
    benchmark::AddCustomContext("OPENBLAS_CORETYPE", coreType ? coreType : "(unset)");
    benchmark::AddCustomContext("matmul_path", std::string(whisper::matmulPathName(whisper::detectedMatmulPath())));
    benchmark::AddCustomContext("per_token_kernels", std::string(whisper::vectorIsaName(whisper::bestVectorIsa())));
}

bool openBlasFollowsCpuCap() {
    const auto cap = CpuFeatures::cap();
    if (!cap || *cap == CpuFeatures::Cap::avx512) return true;
    std::string core = openblas_get_corename();
    std::transform(core.begin(), core.end(), core.begin(), [](unsigned char c) { return std::tolower(c); });
    // OpenBLAS's x86-64 kernels by the widest vectors they use.
    const bool avx512 = core == "skylakex" || core == "cooperlake" || core == "sapphirerapids";
    const bool avx = avx512 || core == "haswell" || core == "zen" || core == "sandybridge";
    if (*cap == CpuFeatures::Cap::avx2 ? !avx512 : !avx) return true;
    std::fprintf(stderr, "QUILLET_CPU_CAP is set but OpenBLAS runs its %s kernel: set OPENBLAS_CORETYPE=%s too\n",
                 openblas_get_corename(), *cap == CpuFeatures::Cap::avx2 ? "Haswell" : "Prescott");
    return false;
}

namespace {
double statusMegabytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024.0;
    return 0.0;
}
}  // namespace

double residentMegabytes() { return statusMegabytes("VmRSS"); }
double peakMegabytes() { return statusMegabytes("VmHWM"); }
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::vector<float> randomVector(std::size_t count, float spread) {
    std::vector<float> v(count);
    std::mt19937 generator(3);
    std::uniform_real_distribution<float> uniform(-spread, spread);
    for (auto& x : v) x = uniform(generator);
    return v;
}

StreamingRead::StreamingRead(ComputePool& pool) {
    const long cache = sysconf(_SC_LEVEL3_CACHE_SIZE);
    const std::size_t bytes =
        std::max<std::size_t>(std::size_t{1} << 30, 4 * static_cast<std::size_t>(std::max(0L, cache)));
    data_.resize(bytes / sizeof(Lanes));
    const std::size_t vectors = data_.size();
    const auto parts = static_cast<std::size_t>(pool.threadCount());
    pool.parallelFor(parts, [&](std::size_t part) {  // each thread touches its own pages first
        constexpr std::size_t lanes = sizeof(Lanes) / sizeof(float);
        for (std::size_t i = vectors * part / parts; i < vectors * (part + 1) / parts; ++i)
            for (std::size_t j = 0; j < lanes; ++j) data_[i][j] = 1.0f;
    });
}

double StreamingRead::measure(ComputePool& pool) {
    constexpr std::size_t lanes = sizeof(Lanes) / sizeof(float);
    const std::size_t vectors = data_.size();
    const auto parts = static_cast<std::size_t>(pool.threadCount());
    std::vector<float> sums(parts);
    const double seconds = secondsOf([&] {
        pool.parallelFor(parts, [&](std::size_t part) {
            std::array<Lanes, 4> acc{};
            std::size_t i = vectors * part / parts;
            const std::size_t end = vectors * (part + 1) / parts;
            for (; i + 4 <= end; i += 4)
                for (std::size_t j = 0; j < 4; ++j) acc[j] += data_[i + j];
            for (; i < end; ++i) acc[0] += data_[i];
            const Lanes total = acc[0] + acc[1] + acc[2] + acc[3];
            float sum = 0.0f;
            for (std::size_t j = 0; j < lanes; ++j) sum += total[j];
            sums[part] = sum;
        });
    });
    benchmark::DoNotOptimize(sums.data());
    return static_cast<double>(vectors * sizeof(Lanes)) / seconds / 1e9;
}
