// Minor page faults of the live threads, counted over steady playback. A pacing or sending thread
// that faults once it runs has met a page that was given back, mapped anew or made copy-on-write
// (a fork of the process), and it stalls for the fault. Counts of what happened, so a verdict on
// them does not depend on how busy the machine is.
#pragma once

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace ruze::testing {

// The address sanitizer's allocator keeps freed blocks aside (its quarantine) and hands out fresh
// memory, whose pages fault as they are first written, and it maps its shadow of a mapping as it
// first reads it: there a fault count measures the sanitizer, so tests check one only without it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kFaultsAreOurs = false;
#else
inline constexpr bool kFaultsAreOurs = true;
#endif

// The calling thread's minor faults so far.
inline std::uint64_t own_minor_faults() {
    rusage r{};
    ::getrusage(RUSAGE_THREAD, &r);
    return static_cast<std::uint64_t>(r.ru_minflt);
}

// Whether the calling thread has this name.
inline bool this_thread_named(std::string_view name) {
    char buf[16] = {};
    return ::pthread_getname_np(::pthread_self(), buf, sizeof buf) == 0 && name == buf;
}

// The faults each thread takes between its consecutive calls of step() (one a frame): its start up
// to its first call aside. Every later interval counts, a clip's loop start among them. The
// bookkeeping's own faults are not counted.
//
// A single fault in a frame now and then is the kernel's, not ours: it moves pages while it
// compacts memory (/proc/vmstat's pgmigrate_success grows by hundreds a minute on a busy machine),
// and the first run of a rarely taken branch maps its page of code. What a steady-playback test
// looks for shows otherwise: tens or hundreds in one frame (a fork made the pages copy-on-write,
// a ring slot or a packet list written for the first time), or a fault frame after frame.
class StepFaults {
public:
    void step() { mark(); }
    // Intervals counted.
    std::uint64_t steps() const {
        std::lock_guard lock(mu_);
        return steps_;
    }
    // No more than the kernel's own now and then (above): at most one fault in a frame, in at
    // most two frames.
    bool steady() const {
        std::lock_guard lock(mu_);
        return worst_ <= 1 && faulting_ <= 2;
    }
    // Threads that stepped.
    std::size_t threads() const {
        std::lock_guard lock(mu_);
        return threads_.size();
    }
    std::string summary() const {
        std::lock_guard lock(mu_);
        return std::to_string(total_) + " fault(s) over " + std::to_string(steps_) + " frames, in " +
               std::to_string(faulting_) + " of them, at most " + std::to_string(worst_) + " in one";
    }

private:
    struct Thread {
        std::uint64_t at = 0;
        bool counted_next = false;
    };
    void mark() {
        const std::uint64_t now = own_minor_faults();
        std::lock_guard lock(mu_);
        Thread& t = threads_[::gettid()];
        if (t.counted_next) {
            const std::uint64_t d = now - t.at;
            total_ += d;
            ++steps_;
            faulting_ += d > 0;
            worst_ = std::max(worst_, d);
        }
        t.counted_next = true;
        t.at = own_minor_faults();
    }
    mutable std::mutex mu_;
    std::map<pid_t, Thread> threads_;
    // worst_: the most faults in one interval; faulting_: the intervals that took any.
    std::uint64_t total_ = 0, steps_ = 0, worst_ = 0, faulting_ = 0;
};

}  // namespace ruze::testing
