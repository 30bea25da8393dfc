// Frame-sized byte blocks that are made once and reused: a picture moves from its decoder through
// the queues to the link and back to its pool without a thread allocating or freeing megabytes
// (which takes the process's memory-map lock that every page fault of every thread needs, so a
// pacing thread would wait behind another thread's frame). A `FrameBuffer` is a shared handle:
// copying it shares the bytes, and the last handle to go gives the block back.
//
// A buffer is written by whoever took it from the pool, before it is shared; from then on it is
// only read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <stdexcept>
#include <vector>

namespace ruze::core {

namespace detail {

struct FrameBlock {
    std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
};

inline std::uint8_t* alloc_frame_bytes(std::size_t n) {
    // 64-byte rows suit swscale's and the encoders' vector code.
    const std::size_t rounded = (n + 63) / 64 * 64;
    void* p = std::aligned_alloc(64, rounded == 0 ? 64 : rounded);
    if (!p) throw std::bad_alloc();
    return static_cast<std::uint8_t*>(p);
}

// Frame-sized blocks made so far by any pool or unpooled buffer of the process: what a test or a
// benchmark watches to see that steady playback makes none.
inline std::atomic<std::uint64_t>& frame_blocks_made() {
    static std::atomic<std::uint64_t> n{0};
    return n;
}

struct PoolState {
    std::size_t block_bytes = 0;
    std::size_t max_spare = 0;
    std::mutex mu;
    std::vector<std::uint8_t*> spare;  // capacity max_spare, so a give-back never allocates
    bool retired = false;              // its pool is gone: blocks given back are freed
    std::atomic<std::uint64_t> made{0};

    ~PoolState() {
        for (auto* p : spare) std::free(p);
    }
    void give_back(std::uint8_t* p) {
        {
            std::lock_guard lock(mu);
            if (!retired && spare.size() < max_spare) {
                spare.push_back(p);
                return;
            }
        }
        std::free(p);
    }
};

}  // namespace detail

class FramePool;

class FrameBuffer {
public:
    FrameBuffer() = default;
    // An unpooled buffer of n bytes set to `fill` (a black frame, a test's picture).
    explicit FrameBuffer(std::size_t n, std::uint8_t fill = 0) : FrameBuffer(own(n)) {
        if (n) std::memset(block_->bytes, fill, n);
    }
    // A copy of the bytes in an unpooled buffer.
    FrameBuffer(std::span<const std::uint8_t> bytes) : FrameBuffer(own(bytes.size())) {
        if (!bytes.empty()) std::memcpy(block_->bytes, bytes.data(), bytes.size());
    }
    FrameBuffer(const std::vector<std::uint8_t>& bytes) : FrameBuffer(std::span<const std::uint8_t>(bytes)) {}

    std::uint8_t* data() { return block_ ? block_->bytes : nullptr; }
    const std::uint8_t* data() const { return block_ ? block_->bytes : nullptr; }
    std::size_t size() const { return block_ ? block_->size : 0; }
    bool empty() const { return size() == 0; }
    std::uint8_t* begin() { return data(); }
    std::uint8_t* end() { return data() + size(); }
    const std::uint8_t* begin() const { return data(); }
    const std::uint8_t* end() const { return data() + size(); }
    std::uint8_t& operator[](std::size_t i) { return block_->bytes[i]; }
    std::uint8_t operator[](std::size_t i) const { return block_->bytes[i]; }
    std::uint8_t at(std::size_t i) const {
        if (i >= size()) throw std::out_of_range("FrameBuffer::at");
        return block_->bytes[i];
    }
    operator std::span<const std::uint8_t>() const { return {data(), size()}; }
    // Same bytes (not the same block).
    friend bool operator==(const FrameBuffer& a, const FrameBuffer& b) {
        return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
    }
    // Handles sharing this block, for tests of the hand-off.
    long use_count() const { return block_.use_count(); }

private:
    friend class FramePool;
    explicit FrameBuffer(std::shared_ptr<detail::FrameBlock> b) : block_(std::move(b)) {}
    static std::shared_ptr<detail::FrameBlock> own(std::size_t n) {
        if (n == 0) return nullptr;
        detail::frame_blocks_made().fetch_add(1, std::memory_order_relaxed);
        auto* bytes = detail::alloc_frame_bytes(n);
        return std::shared_ptr<detail::FrameBlock>(new detail::FrameBlock{bytes, n}, [](detail::FrameBlock* b) {
            std::free(b->bytes);
            delete b;
        });
    }
    std::shared_ptr<detail::FrameBlock> block_;
};

// Blocks of one size. A block is made only when no spare one is there; a given-back block is
// kept while fewer than `max_spare` are, so the pool never holds more than that beyond the frames
// in flight (which the bounded queues limit). `prefill` makes the `max_spare` blocks at once and
// touches their pages, so that while no more than that are in flight, however the threads are
// scheduled, none is made later and none of their pages faults in. Dropping the pool frees its
// spare blocks, and blocks still out are freed when they come back. Thread-safe: any thread
// takes, any thread gives back.
class FramePool {
public:
    FramePool(std::size_t block_bytes, std::size_t max_spare, bool prefill = false)
        : state_(std::make_shared<detail::PoolState>()) {
        state_->block_bytes = block_bytes;
        state_->max_spare = max_spare;
        state_->spare.reserve(max_spare);
        for (std::size_t i = 0; prefill && i < max_spare; ++i) {
            std::uint8_t* p = detail::alloc_frame_bytes(block_bytes);
            std::memset(p, 0, block_bytes);
            state_->spare.push_back(p);
            state_->made.fetch_add(1, std::memory_order_relaxed);
            detail::frame_blocks_made().fetch_add(1, std::memory_order_relaxed);
        }
    }
    ~FramePool() {
        std::vector<std::uint8_t*> spare;
        {
            std::lock_guard lock(state_->mu);
            state_->retired = true;
            spare.swap(state_->spare);
        }
        for (auto* p : spare) std::free(p);
    }
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // A block of block_bytes() bytes, its contents whatever the last user left.
    FrameBuffer get() {
        std::uint8_t* bytes = nullptr;
        {
            std::lock_guard lock(state_->mu);
            if (!state_->spare.empty()) {
                bytes = state_->spare.back();
                state_->spare.pop_back();
            }
        }
        if (!bytes) {
            bytes = detail::alloc_frame_bytes(state_->block_bytes);
            state_->made.fetch_add(1, std::memory_order_relaxed);
            detail::frame_blocks_made().fetch_add(1, std::memory_order_relaxed);
        }
        return FrameBuffer(std::shared_ptr<detail::FrameBlock>(
            new detail::FrameBlock{bytes, state_->block_bytes}, [state = state_](detail::FrameBlock* b) {
                state->give_back(b->bytes);
                delete b;
            }));
    }

    std::size_t block_bytes() const { return state_->block_bytes; }
    std::size_t max_spare() const { return state_->max_spare; }
    // Blocks this pool has made.
    std::uint64_t made() const { return state_->made.load(std::memory_order_relaxed); }
    std::size_t spare() const {
        std::lock_guard lock(state_->mu);
        return state_->spare.size();
    }

private:
    std::shared_ptr<detail::PoolState> state_;
};

// How many spare blocks of `block_bytes` a pool may keep: `wanted`, but at most `budget_bytes`
// worth and never fewer than `least` (a very large output keeps fewer and makes the rest).
inline std::size_t spare_within(std::size_t block_bytes, std::size_t wanted, std::size_t least,
                                std::size_t budget_bytes) {
    const std::size_t fit = block_bytes ? budget_bytes / block_bytes : wanted;
    return fit < least ? least : fit < wanted ? fit : wanted;
}

// Frame-sized blocks made in the whole process so far (pools and unpooled buffers).
inline std::uint64_t frame_blocks_made() { return detail::frame_blocks_made().load(std::memory_order_relaxed); }

}  // namespace ruze::core
