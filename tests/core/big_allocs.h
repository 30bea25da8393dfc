// Counts the C++ allocations of at least a given size made by any thread while counting is on:
// what a test of steady playback watches beside the frame pools' own counts. It replaces the
// global operator new, so include it in exactly one source file of a test executable.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace ruze::testing {

inline std::atomic<bool> g_counting_big{false};
inline std::atomic<std::size_t> g_big_from{SIZE_MAX};
inline std::atomic<std::size_t> g_big_count{0};
inline std::atomic<std::size_t> g_big_largest{0};
inline thread_local bool t_watching = false;  // the thread that counts: its own are not counted

// Counts allocations of `from` bytes or more by the other threads from now until the guard goes.
class CountBigAllocs {
public:
    explicit CountBigAllocs(std::size_t from) {
        t_watching = true;
        g_big_count = 0;
        g_big_largest = 0;
        g_big_from = from;
        g_counting_big = true;
    }
    ~CountBigAllocs() {
        g_counting_big = false;
        t_watching = false;
    }
    std::size_t count() const { return g_big_count.load(); }
    std::size_t largest() const { return g_big_largest.load(); }
};

inline void note_alloc(std::size_t n) {
    if (!g_counting_big.load(std::memory_order_relaxed) || n < g_big_from.load(std::memory_order_relaxed) || t_watching)
        return;
    g_big_count.fetch_add(1);
    std::size_t seen = g_big_largest.load();
    while (n > seen && !g_big_largest.compare_exchange_weak(seen, n)) {}
}

}  // namespace ruze::testing

// Out of line, so that no caller sees malloc behind new and free behind delete.
#define RUZE_ALLOC_HOOK __attribute__((noinline, used))
RUZE_ALLOC_HOOK void* operator new(std::size_t n) {
    ruze::testing::note_alloc(n);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
RUZE_ALLOC_HOOK void* operator new[](std::size_t n) { return operator new(n); }
RUZE_ALLOC_HOOK void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    ruze::testing::note_alloc(n);
    return std::malloc(n ? n : 1);
}
RUZE_ALLOC_HOOK void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
RUZE_ALLOC_HOOK void operator delete(void* p) noexcept { std::free(p); }
RUZE_ALLOC_HOOK void operator delete[](void* p) noexcept { std::free(p); }
RUZE_ALLOC_HOOK void operator delete(void* p, std::size_t) noexcept { std::free(p); }
RUZE_ALLOC_HOOK void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#undef RUZE_ALLOC_HOOK
