#include "Platform/CoreML/Whisper/WeightMemory.h"

#include <sys/mman.h>
#include <unistd.h>

namespace whisper {

namespace {
std::size_t wholePages(std::size_t bytes) {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}
}  // namespace

std::byte* mapLargeBuffer(std::size_t bytes) {
    const std::size_t size = wholePages(bytes);
    // Mapped a huge page longer, then trimmed to start on a huge page's boundary.
    void* mapping = ::mmap(nullptr, size + hugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    auto* const base = static_cast<std::byte*>(mapping);
    const auto address = reinterpret_cast<std::uintptr_t>(base);
    std::byte* const start = base + ((address + hugePageBytes - 1) / hugePageBytes * hugePageBytes - address);
    if (start > base) ::munmap(base, static_cast<std::size_t>(start - base));
    std::byte* const end = start + size;
    if (base + size + hugePageBytes > end) ::munmap(end, static_cast<std::size_t>(base + size + hugePageBytes - end));
    // Only the whole huge pages: a partly used one at the end would be resident whole.
    if (size >= hugePageBytes) ::madvise(start, size / hugePageBytes * hugePageBytes, MADV_HUGEPAGE);  // a hint
    return start;
}

void unmapLargeBuffer(std::byte* start, std::size_t bytes) noexcept {
    if (start) ::munmap(start, wholePages(bytes));
}

}  // namespace whisper
