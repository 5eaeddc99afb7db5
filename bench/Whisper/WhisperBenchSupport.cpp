/*
 * Supports the Whisper benchmark programs: it supplies model sizes, describes the machine, reads
 * this process's memory figures and measures how fast memory can be read. A run first adds the
 * context lines, then stops before any benchmark if OpenBLAS uses wider vectors than the CPU cap
 * allows. For the bandwidth figure, a buffer is filled on the pool's threads and later summed on
 * them in pieces, with the vector width picked at run time. Filling and summing split the buffer
 * by the same rule, in whole 256-byte steps.
 */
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
#include <cstring>
#include <fstream>
#include <random>
#include <utility>

// A name other than "tiny" or "base" gets the large-v3-turbo sizes, with no error for a misspelt
// one. Fields a branch leaves alone keep the defaults of WhisperDimensions.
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
    // Derived after the branches because both lines need the chosen sizes: tiny gets 4 * 384 =
    // 1536 here and the alignment head {3, 0}, head 0 of its last decoder layer.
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
    // The variable's text is shown only when CpuFeatures::cap() also yields a cap, so a value that
    // gives none is reported as "(unset)".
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
    // Taking unsigned char matters: std::tolower is undefined for negative values other than EOF.
    std::transform(core.begin(), core.end(), core.begin(), [](unsigned char c) { return std::tolower(c); });
    // OpenBLAS's x86-64 kernels by the widest vectors they use.
    const bool avx512 = core == "skylakex" || core == "cooperlake" || core == "sapphirerapids";
    const bool avx = avx512 || core == "haswell" || core == "zen" || core == "sandybridge";
    // Under an avx2 cap only the AVX-512 cores are refused, so "haswell" passes and "skylakex"
    // fails; under a lower cap "haswell" fails too. A core name not listed above counts as narrow
    // and passes.
    if (*cap == CpuFeatures::Cap::avx2 ? !avx512 : !avx) return true;
    std::fprintf(stderr, "QUILLET_CPU_CAP is set but OpenBLAS runs its %s kernel: set OPENBLAS_CORETYPE=%s too\n",
                 openblas_get_corename(), *cap == CpuFeatures::Cap::avx2 ? "Haswell" : "Prescott");
    return false;
}

namespace {
// Finds a line such as "VmHWM:   204800 kB"; std::stod skips the blanks and stops at the unit, and
// dividing by 1024 gives 200. A field that isn't found gives 0.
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
// Writing 5 to clear_refs makes Linux reset the peak resident size. The temporary stream flushes
// as it is destroyed at the end of the statement, so the reset is done on return.
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty; an even
// count gives the upper middle value, 3 for {1, 2, 3, 4}.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::vector<float> randomVector(std::size_t count, float spread) {
    std::vector<float> v(count);
    // The fixed seed gives the same values on each call with the same count and spread.
    std::mt19937 generator(3);
    std::uniform_real_distribution<float> uniform(-spread, spread);
    for (auto& x : v) x = uniform(generator);
    return v;
}

namespace {
// Sums of one thread's share of the buffer, 256 bytes a step, the lines a page on asked for ahead of
// the loads (as the per-token kernels ask for theirs).
constexpr std::size_t stepBytes = 256;
constexpr std::size_t aheadBytes = 4096;

// In lanes of `Lanes`, four running sums; compiled with the vectors of the function it is inlined in.
template <class Lanes> [[gnu::always_inline]] inline float laneSum(const std::byte* p, std::size_t bytes) {
    Lanes a[4] = {};
    for (std::size_t i = 0; i + stepBytes <= bytes; i += stepBytes) {
        // Near the end of the buffer these addresses lie past it, which is harmless because a
        // prefetch doesn't fault.
        for (std::size_t line = 0; line < stepBytes; line += 64) __builtin_prefetch(p + i + aheadBytes + line);
        for (std::size_t j = 0; j < stepBytes / sizeof(Lanes); ++j) {
            Lanes v;
            std::memcpy(&v, p + i + j * sizeof(Lanes), sizeof v);
            // Four separate sums keep one add from waiting on the one before it. A step holds 16,
            // 8 or 4 vectors of 16, 32 or 64 bytes, so each sum gets an equal share.
            a[j % 4] += v;
        }
    }
    const Lanes total = a[0] + a[1] + a[2] + a[3];
    // Two lanes are enough to make a result that depends on the loads; it is not the full total of
    // the buffer.
    return total[0] + total[sizeof(Lanes) / sizeof(float) - 1];
}

float portableSum(const std::byte* p, std::size_t bytes) {
    return laneSum<float __attribute__((vector_size(16)))>(p, bytes);
}
#if defined(__x86_64__) && defined(__GNUC__)
// The target attribute lets this function use AVX2 whatever the file is built for, so it may run
// only after sumOf has checked the processor.
__attribute__((target("avx2"))) float avx2Sum(const std::byte* p, std::size_t bytes) {
    return laneSum<float __attribute__((vector_size(32)))>(p, bytes);
}
__attribute__((target("avx512f"))) float avx512Sum(const std::byte* p, std::size_t bytes) {
    return laneSum<float __attribute__((vector_size(64)))>(p, bytes);
}
#endif

float sumOf(const std::byte* p, std::size_t bytes) {
#if defined(__x86_64__) && defined(__GNUC__)
    switch (whisper::bestVectorIsa()) {
        case whisper::VectorIsa::avx512: return avx512Sum(p, bytes);
        case whisper::VectorIsa::avx2: return avx2Sum(p, bytes);
        default: break;
    }
#endif
    return portableSum(p, bytes);
}

// Thread `part`'s share of the buffer, in whole steps.
std::pair<std::size_t, std::size_t> shareOf(std::size_t bytes, std::size_t part, std::size_t parts) {
    const std::size_t steps = bytes / stepBytes;
    // Multiplying before dividing makes each share end where the next begins: 10 steps in 3 parts
    // give steps 0-3, 3-6 and 6-10. With more parts than steps, some shares are empty.
    return {steps * part / parts * stepBytes, steps * (part + 1) / parts * stepBytes};
}
}  // namespace

StreamingRead::StreamingRead(ComputePool& pool, std::size_t bytes) {
    const long cache = sysconf(_SC_LEVEL3_CACHE_SIZE);
    // Zero asks for the default, the larger of 1 GiB and four times the L3 cache. sysconf may
    // return -1 or 0 for an unknown cache, which then leaves 1 GiB.
    if (bytes == 0)
        bytes = std::max<std::size_t>(std::size_t{1} << 30, 4 * static_cast<std::size_t>(std::max(0L, cache)));
    // Rounds up to whole steps, at least one, so that no tail is left out of the sum: 1000 bytes
    // become 1024, or 512 elements.
    data_.resize((std::max(bytes, stepBytes) + stepBytes - 1) / stepBytes * stepBytes / sizeof(std::uint16_t));
    const std::size_t total = data_.size() * sizeof(std::uint16_t);
    auto* start = reinterpret_cast<std::byte*>(data_.data());
    const auto parts = static_cast<std::size_t>(pool.threadCount());
    pool.parallelFor(parts, [&](std::size_t part) {  // each thread touches its own pages first
        const auto [begin, end] = shareOf(total, part, parts);
        std::fill(reinterpret_cast<std::uint16_t*>(start + begin), reinterpret_cast<std::uint16_t*>(start + end),
                  std::uint16_t{0x3C00});
    });
}

double StreamingRead::measure(ComputePool& pool) {
    const std::size_t total = data_.size() * sizeof(std::uint16_t);
    const auto* start = reinterpret_cast<const std::byte*>(data_.data());
    // Pieces of about 1 MiB (at least eight per thread), taken as threads come free: a thread the
    // system holds back for a moment then costs the read its share of a piece, not of the buffer.
    const auto threads = static_cast<std::size_t>(pool.threadCount());
    // With 8 threads, 1 GiB gives max(64, 1024) = 1024 pieces.
    const std::size_t parts = std::max(8 * threads, total >> 20);
    std::vector<float> sums(parts);
    const double seconds = secondsOf([&] {
        pool.parallelFor(parts, [&](std::size_t part) {
            const auto [begin, end] = shareOf(total, part, parts);
            // Each piece writes its own slot, so the threads need no lock.
            sums[part] = sumOf(start + begin, end - begin);
        });
    });
    // Marks the sums as used, so the compiler can't drop the reads being timed.
    benchmark::DoNotOptimize(sums.data());
    return static_cast<double>(total) / seconds / 1e9;
}
