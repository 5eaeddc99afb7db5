/*
 * Reads cpuid on x86-64 and turns its bits into flags, counting the vector ones only when the
 * operating system also keeps their registers. The reading then passes through the cap named in
 * the environment, and the result is fixed at the first call of current(), so kernels chosen from
 * it stay consistent for the whole run. On other processors detection leaves every flag false.
 */
#include "Platform/CoreML/Whisper/CpuFeatures.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

#if defined(__x86_64__)
// The field order matters: modelName() copies the struct as 16 bytes of text, eax first.
struct Registers {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

Registers cpuid(unsigned leaf, unsigned subleaf = 0) {
    Registers r;
    // A leaf above the processor's highest yields zeros, so feature bits tested in it read as
    // absent.
    if (!__get_cpuid_count(leaf, subleaf, &r.eax, &r.ebx, &r.ecx, &r.edx)) return {};
    return r;
}

std::uint64_t enabledRegisterState() {
    std::uint32_t low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

CpuFeatures detect() {
    CpuFeatures f;
    const Registers basic = cpuid(1);
    const bool osSaves = (basic.ecx >> 27) & 1u;  // OSXSAVE: xgetbv is allowed
    // Without this bit xgetbv would fault as an invalid instruction, so all flags stay false.
    if (!osSaves) return f;
    const std::uint64_t state = enabledRegisterState();
    const bool ymm = (state & 0x6u) == 0x6u;       // SSE and AVX state
    // A state of 0x7, for example, passes the ymm test (0x7 & 0x6 = 0x6) but not this one.
    const bool zmm = (state & 0xE6u) == 0xE6u;     // and the opmask and upper ZMM state
    const Registers extended = cpuid(7, 0);
    const Registers extended1 = cpuid(7, 1);
    const bool avx = (basic.ecx >> 28) & 1u;
    f.fma = ymm && ((basic.ecx >> 12) & 1u);
    f.f16c = ymm && avx && ((basic.ecx >> 29) & 1u);
    f.avx2 = ymm && ((extended.ebx >> 5) & 1u);
    f.avx512f = zmm && ((extended.ebx >> 16) & 1u);
    f.avx512bf16 = f.avx512f && ((extended1.eax >> 5) & 1u);
    f.amxBf16 = ((extended.edx >> 22) & 1u) && ((extended.edx >> 24) & 1u);
    return f;
}
#else
CpuFeatures detect() { return {}; }
#endif

}  // namespace

std::optional<CpuFeatures::Cap> CpuFeatures::capNamed(std::string_view name) {
    if (name == "avx512") return Cap::avx512;
    if (name == "avx2") return Cap::avx2;
    if (name == "sse") return Cap::sse;
    return std::nullopt;
}

std::optional<CpuFeatures::Cap> CpuFeatures::cap() {
    // The environment is read once, so the warning below prints at most once; an empty value
    // counts as unset.
    static const std::optional<Cap> chosen = [] {
        const char* value = std::getenv("QUILLET_CPU_CAP");
        if (!value || !*value) return std::optional<Cap>();
        const auto named = capNamed(value);
        if (!named) std::fprintf(stderr, "QUILLET_CPU_CAP=%s is not avx512, avx2 or sse: ignored\n", value);
        return named;
    }();
    return chosen;
}

CpuFeatures CpuFeatures::cappedAt(Cap cap) const {
    // Flags are only ever cleared, so a cap cannot add what the processor lacks.
    CpuFeatures f = *this;
    f.avx512bf16 = f.amxBf16 = false;
    if (cap == Cap::avx512) return f;
    f.avx512f = false;
    if (cap == Cap::avx2) return f;
    f.avx2 = f.fma = f.f16c = false;
    return f;
}

const CpuFeatures& CpuFeatures::current() {
    static const CpuFeatures features = [] {
        const CpuFeatures detected = detect();
        const auto capped = cap();
        return capped ? detected.cappedAt(*capped) : detected;
    }();
    return features;
}

std::string CpuFeatures::text() const {
    std::string out;
    const auto add = [&](bool present, const char* name) {
        if (!present) return;
        if (!out.empty()) out += ' ';
        out += name;
    };
    add(avx2, "avx2");
    add(fma, "fma");
    add(f16c, "f16c");
    add(avx512f, "avx512f");
    add(avx512bf16, "avx512_bf16");
    add(amxBf16, "amx_bf16");
    return out.empty() ? "(none of avx2 fma f16c avx512f avx512_bf16 amx_bf16)" : out;
}

std::string CpuFeatures::modelName() {
#if defined(__x86_64__)
    // Leaf 0x80000000 gives the highest extended leaf; the brand needs the three up to 0x80000004.
    if (cpuid(0x80000000).eax < 0x80000004) return "unknown";
    // Three leaves of 16 bytes, plus a zero that ends the string.
    std::array<char, 49> brand{};
    for (unsigned i = 0; i < 3; ++i) {
        const Registers r = cpuid(0x80000002 + i);
        std::memcpy(brand.data() + 16 * i, &r, 16);
    }
    std::string name(brand.data());
    const auto first = name.find_first_not_of(' ');
    return first == std::string::npos ? "unknown" : name.substr(first);
#else
    return "unknown";
#endif
}
