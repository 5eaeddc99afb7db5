/*
 * Maps page-rounded anonymous memory and runs the reserve that hands one such mapping from holder
 * to holder. A block leaves through take(), which reuses the kept mapping or makes a new one, and
 * comes back through giveBack() when it is destroyed or assigned over. The kept buffer and the
 * list of sizes out are guarded by the mutex, while take() and giveBack() map and unmap outside
 * it.
 */
#include "Platform/CoreML/Whisper/WeightMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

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
    // Rounds up to the next boundary: a base at 5 MiB gives a start at 6 MiB, with 1 MiB cut in
    // front and 1 MiB behind.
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

ScratchReserve::Block& ScratchReserve::Block::operator=(Block&& other) noexcept {
    if (this == &other) return *this;
    // The block held so far goes back before reserve_ is overwritten, since its size is listed in
    // that reserve.
    if (start_) reserve_->giveBack(start_, bytes_);
    reserve_ = std::move(other.reserve_);
    start_ = std::exchange(other.start_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    return *this;
}

void ScratchReserve::Block::releaseFrom(std::size_t bytes) noexcept {
    const std::size_t from = (bytes + hugePageBytes - 1) / hugePageBytes * hugePageBytes;
    // bytes_ stays as it was, because giveBack() looks the block up by it and unmaps by it.
    if (from < bytes_) ::madvise(start_ + from, bytes_ - from, MADV_DONTNEED);
}

ScratchReserve::Block::~Block() {
    if (start_) reserve_->giveBack(start_, bytes_);
}

std::shared_ptr<ScratchReserve> ScratchReserve::shared() {
    static std::mutex mutex;
    static std::weak_ptr<ScratchReserve> current;
    const std::lock_guard lock(mutex);
    auto reserve = current.lock();
    if (!reserve) current = reserve = std::make_shared<ScratchReserve>();
    return reserve;
}

ScratchReserve::~ScratchReserve() { unmapLargeBuffer(kept_, keptBytes_); }

ScratchReserve::Block ScratchReserve::take(std::size_t bytes) {
    bytes = wholePages(std::max<std::size_t>(bytes, 1));
    Block block;
    block.reserve_ = shared_from_this();
    std::byte* tooSmall = nullptr;
    std::size_t tooSmallBytes = 0;
    {
        const std::lock_guard lock(mutex_);
        if (kept_ && keptBytes_ >= bytes) {
            // Lists the kept buffer's full size, not the request: 3 MiB served from 8 MiB is
            // listed as 8, the size giveBack() will search for.
            out_.push_back(keptBytes_);
            block.start_ = std::exchange(kept_, nullptr);
            block.bytes_ = std::exchange(keptBytes_, 0);
            return block;
        }
        out_.push_back(bytes);
        tooSmall = std::exchange(kept_, nullptr);
        tooSmallBytes = std::exchange(keptBytes_, 0);
    }
    unmapLargeBuffer(tooSmall, tooSmallBytes);  // before the new one is mapped: never both resident
    try {
        block.start_ = mapLargeBuffer(bytes);
    } catch (...) {
        const std::lock_guard lock(mutex_);
        // Left in the list, a size that never comes back would make giveBack() unmap every smaller
        // block.
        out_.erase(std::find(out_.begin(), out_.end(), bytes));
        throw;
    }
    block.bytes_ = bytes;
    return block;
}

std::size_t ScratchReserve::keptBytes() const {
    const std::lock_guard lock(mutex_);
    return keptBytes_;
}

void ScratchReserve::giveBack(std::byte* start, std::size_t bytes) noexcept {
    {
        const std::lock_guard lock(mutex_);
        out_.erase(std::find(out_.begin(), out_.end(), bytes));
        const bool largerOut = std::any_of(out_.begin(), out_.end(), [&](std::size_t other) { return other > bytes; });
        // With 8 MiB still out, a returned 4 MiB block is unmapped. With nothing larger out and
        // nothing kept, it is kept, and the swap leaves null to unmap, which does nothing.
        if (!largerOut && bytes > keptBytes_) {
            std::swap(start, kept_);
            std::swap(bytes, keptBytes_);
        }
    }
    unmapLargeBuffer(start, bytes);  // the smaller of the two, or this one where a larger is out
}

}  // namespace whisper
