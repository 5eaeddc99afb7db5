#pragma once
// What the processor running us can do, read once from cpuid (and the operating system's saved
// register state), so that every kernel is chosen at run time: the machines this runs on differ.

#include <string>

struct CpuFeatures {
    bool avx2 = false;
    bool fma = false;
    bool f16c = false;
    bool avx512f = false;
    bool avx512bf16 = false;  // vdpbf16ps and vcvtne2ps2bf16
    bool amxBf16 = false;     // tile registers with bf16 products (oneDNN asks the kernel for them)

    static const CpuFeatures& current();
    // The names of the flags present, as /proc/cpuinfo spells them ("avx2 fma f16c avx512f avx512_bf16").
    std::string text() const;
    // The processor's brand string ("AMD EPYC 9R45 ..."), or "unknown".
    static std::string modelName();
};
