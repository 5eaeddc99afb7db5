#pragma once
// What the Whisper benchmarks share: the real sizes of the models, the machine's description, memory
// figures of this process, medians, and a streaming read of memory to compare bandwidth-bound work with.

#include "Platform/CoreML/Whisper/WeightMemory.h"
#include "Platform/CoreML/Whisper/WhisperModelLayout.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

class ComputePool;

// "tiny", "base" or "large-v3-turbo".
WhisperDimensions whisperBenchSizes(const std::string& name);

// The processor, its flags, the OpenBLAS kernel, the matmul path and the per-token kernels, as
// context lines of the benchmark's report.
void addWhisperMachineContext();
// Under QUILLET_CPU_CAP, whether OpenBLAS runs a kernel the capped processor has (it picks its own at
// load, from OPENBLAS_CORETYPE); says on stderr what to set where it does not. A benchmark that gets
// false stops: its references would be measured on the wider kernels.
bool openBlasFollowsCpuCap();

// A Whisper benchmark program's main after it registered its benchmarks: the machine's context, the
// OpenBLAS check, then Google Benchmark's run; the program's exit status.
int runWhisperBenchmarks(int argc, char** argv);

double residentMegabytes();  // VmRSS
double peakMegabytes();      // VmHWM
// Starts the high-water mark afresh from the current resident size.
void resetPeakMemory();

double median(std::vector<double> values);

template <class Work> double secondsOf(const Work& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<float> randomVector(std::size_t count, float spread);

// A buffer first touched by the pool's threads, in huge pages where the system grants them (as the
// weights the engine keeps in its own memory), by default far larger than the last-level cache;
// measure() gives the GB/s of one sum over it on those threads, with the widest loads the per-token
// kernels use (AVX-512 or AVX2: what a capped processor would run) in independent lanes, so that the
// adds never hold the loads back, and each thread's next lines asked for ahead of its loads. Kept
// between measurements, so rounds can interleave with other work. One of a given size (`bytes`),
// read again and again, stays in whichever caches hold that much, as a model's weights do from one
// call to the next.
class StreamingRead {
public:
    explicit StreamingRead(ComputePool& pool, std::size_t bytes = 0);
    double measure(ComputePool& pool);

private:
    whisper::WeightBits data_;
};
