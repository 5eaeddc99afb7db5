#pragma once
// What the processor running us can do, read once from cpuid (and the operating system's saved
// register state), so that every kernel is chosen at run time: the machines this runs on differ.
//
// QUILLET_CPU_CAP in the environment caps that reading, so that one machine runs and measures the
// paths of lesser ones: "avx512" drops AVX-512 BF16 and AMX (float32 products on AVX-512F),
// "avx2" drops AVX-512 as well (AVX2, FMA and F16C), "sse" drops all of these (the x86-64 baseline).
// It also caps oneDNN's kernels; OpenBLAS picks its own at load, from OPENBLAS_CORETYPE (Haswell
// for AVX2, Prescott for SSE).

#include <optional>
#include <string>
#include <string_view>

struct CpuFeatures {
    bool avx2 = false;
    bool fma = false;
    bool f16c = false;
    bool avx512f = false;
    bool avx512bf16 = false;  // vdpbf16ps and vcvtne2ps2bf16
    bool amxBf16 = false;     // tile registers with bf16 products (oneDNN asks the kernel for them)

    enum class Cap { avx512, avx2, sse };

    // The reading, capped by QUILLET_CPU_CAP where it is set.
    static const CpuFeatures& current();
    // The cap in force, if any (a value of QUILLET_CPU_CAP that is none of the above is ignored, with
    // a line on stderr).
    static std::optional<Cap> cap();
    static std::optional<Cap> capNamed(std::string_view name);
    // These features without what the cap drops.
    CpuFeatures cappedAt(Cap cap) const;
    // The names of the flags present, as /proc/cpuinfo spells them ("avx2 fma f16c avx512f avx512_bf16").
    std::string text() const;
    // The processor's brand string ("AMD EPYC 9R45 ..."), or "unknown".
    static std::string modelName();
};
