// How the C library's heap treats large blocks in this process. Our own pictures come from pools,
// but each clip start opens decoders (libav) whose picture buffers are made and freed per clip:
// with the library's defaults those blocks are mapped and unmapped, or trimmed off the heap, every
// time, and every page of them faults in again (thousands of faults per clip start, under the
// memory-map lock that the pacing threads' own faults need). Kept on the heap, the next clip
// reuses them. The cost: freed memory stays with the process (its peak), rather than going back.
//
// That peak is kept per arena, and the library gives every thread that allocates at once an arena
// of its own, up to eight per core (64 on 8 cores): the page's reloads, saves and jobs run on many
// threads, and each of their arenas came to keep its own largest answer or text, free, so the
// process grew through a show (at 3,000 clips 60 MB in 15 minutes, nearly all of it free memory in
// the arenas). A few arenas shared by all the threads keep a few peaks. An arena's lock is held
// for one allocation, and the live threads, whose pictures and packets come from pools, seldom
// take it.
#pragma once

#include <malloc.h>

namespace ruze::core {

inline constexpr int kHeapMmapThreshold = 32 << 20;   // blocks up to 32 MB come from the heap
inline constexpr int kHeapTrimThreshold = 512 << 20;  // the heap's top is given back past 512 MB
inline constexpr int kHeapArenas = 4;                 // arenas shared by all threads, the main one included

// Call once at start, before any thread runs.
inline void keep_large_blocks_on_heap() {
    (void)mallopt(M_MMAP_THRESHOLD, kHeapMmapThreshold);
    (void)mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
    (void)mallopt(M_ARENA_MAX, kHeapArenas);
}

}  // namespace ruze::core
