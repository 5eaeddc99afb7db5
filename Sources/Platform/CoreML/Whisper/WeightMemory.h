#pragma once
// Memory for a model's weights and a call's scratch: large buffers are mapped on their own, their
// whole 2 MiB stretches in huge pages where the system grants them on request (a buffer then faults
// in as a handful of pages, not thousands, and its reads miss the TLB less), and given back to the
// system when freed. Weight buffers are not zero-filled: loading writes every value before any is read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace whisper {

inline constexpr std::size_t hugePageBytes = std::size_t{2} << 20;

// At least `bytes` of fresh zero pages, starting on a 2 MiB boundary; throws std::bad_alloc.
std::byte* mapLargeBuffer(std::size_t bytes);
// Gives back what mapLargeBuffer(bytes) returned.
void unmapLargeBuffer(std::byte* start, std::size_t bytes) noexcept;

// A vector's allocator for weights: buffers of 2 MiB or more from mapLargeBuffer, smaller ones from
// the heap; an element made without a value is left unwritten (resize() does not zero-fill).
template <class T> struct WeightAllocator {
    using value_type = T;

    WeightAllocator() = default;
    template <class U> WeightAllocator(const WeightAllocator<U>&) noexcept {}  // NOLINT: rebinding

    T* allocate(std::size_t count) {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = count * sizeof(T);
        if (bytes >= hugePageBytes) return reinterpret_cast<T*>(mapLargeBuffer(bytes));
        return static_cast<T*>(::operator new(bytes, std::align_val_t{64}));
    }
    void deallocate(T* values, std::size_t count) noexcept {
        const std::size_t bytes = count * sizeof(T);
        if (bytes >= hugePageBytes)
            unmapLargeBuffer(reinterpret_cast<std::byte*>(values), bytes);
        else
            ::operator delete(values, std::align_val_t{64});
    }
    template <class U> void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args> void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
    friend bool operator==(const WeightAllocator&, const WeightAllocator&) { return true; }
};

// A model's 16-bit weight values.
using WeightBits = std::vector<std::uint16_t, WeightAllocator<std::uint16_t>>;

// Where the models' call-lived buffers come from (a window's features as they are computed, its
// encoder scratch, its cross-attention keys and values, their passes' scratch), shared by every model
// loaded: the largest buffer given back stays mapped and resident, and goes to the next request it
// is large enough for; a larger request unmaps it before it maps its own, and one given back while a
// larger one is still out is unmapped at once. One window's buffers thus take turns in the same
// pages: the encoder of the next window runs in those of the last window's keys and values, never
// beside them, and a later window faults nothing in. A buffer handed over again holds what its last
// user left.
class ScratchReserve : public std::enable_shared_from_this<ScratchReserve> {
public:
    // One buffer, given back when destroyed (empty once moved from).
    class Block {
    public:
        Block() = default;
        Block(Block&& other) noexcept { *this = std::move(other); }
        Block& operator=(Block&& other) noexcept;
        ~Block();
        std::byte* data() const { return start_; }
        std::size_t size() const { return bytes_; }
        // Lets the pages past the first `bytes` go while this holds them (from the next huge page's
        // boundary: those are kept whole), for a holder that keeps a larger block than it uses for
        // long; whoever takes the block next faults them in again as zeros.
        void releaseFrom(std::size_t bytes) noexcept;

    private:
        friend class ScratchReserve;
        std::shared_ptr<ScratchReserve> reserve_;
        std::byte* start_ = nullptr;
        std::size_t bytes_ = 0;
    };

    // The process's, for as long as a model or a block holds it: the buffer it keeps goes with the
    // last of them, so no model loaded means none kept.
    static std::shared_ptr<ScratchReserve> shared();
    ScratchReserve() = default;
    ~ScratchReserve();
    ScratchReserve(const ScratchReserve&) = delete;
    ScratchReserve& operator=(const ScratchReserve&) = delete;

    // At least `bytes` (64-byte aligned); throws std::bad_alloc.
    Block take(std::size_t bytes);
    // Bytes of the buffer kept for the next request (0 when none).
    std::size_t keptBytes() const;

private:
    void giveBack(std::byte* start, std::size_t bytes) noexcept;
    mutable std::mutex mutex_;
    std::byte* kept_ = nullptr;
    std::size_t keptBytes_ = 0;
    std::vector<std::size_t> out_;  // the sizes of the blocks out
};

}  // namespace whisper
