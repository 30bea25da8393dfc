// Raised scheduling for the threads that pace output to the frame: real-time first-in first-out
// scheduling where the system grants it, else a lower nice value, else what the thread had.
// Each kind of thread logs once which it got, so that a log shows whether pacing ran raised.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/log.h"

namespace ruze::core {

enum class ThreadPriority { RealTime, Raised, Normal };

// Low in the real-time range: above every normal thread, below the kernel's own real-time
// threads. The kernel's real-time throttling still leaves others a share of each core.
inline constexpr int kPacingFifoPriority = 10;
inline constexpr int kPacingNice = -10;

// Back to normal scheduling and nice 0 for the calling thread: a thread inherits its starter's
// policy and nice value, and a decoder started by a raised pacer must not run flat out raised.
inline void drop_to_normal_priority() {
    sched_param normal{};
    (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    if (::getpriority(PRIO_PROCESS, tid) < 0) (void)::setpriority(PRIO_PROCESS, tid, 0);
}

// Names the calling thread (its first 15 bytes) for top, perf and /proc/PID/task/TID/comm.
inline void name_thread(std::string_view name) {
    if (name.rfind("[QZM] ", 0) == 0) name.remove_prefix(6);
    char buf[16] = {};
    name.copy(buf, sizeof buf - 1);
    (void)pthread_setname_np(pthread_self(), buf);
}

// Touches the next `bytes` of the calling thread's stack, so that a deeper call later (a send's
// batch of message headers, some 20 KB) finds its pages made: a pacing thread then takes no page
// fault on its stack after its start.
inline constexpr std::size_t kPacingStackTouch = 256 << 10;
[[gnu::noinline]] inline void touch_stack(std::size_t bytes = kPacingStackTouch) {
    auto* p = static_cast<volatile unsigned char*>(__builtin_alloca(bytes));
    for (std::size_t i = 0; i < bytes; i += 4096) p[i] = 0;
    p[bytes - 1] = 0;
}

// Asks for SCHED_FIFO for the calling thread, else nice -10 where that is refused; `kind` names
// the thread in the log line ("[QZM] video send"), written once per kind. With real_time false
// (threads that may run flat out, such as a decoder) only the nice value is asked for.
inline ThreadPriority raise_thread_priority(std::string_view kind, bool real_time = true) {
    name_thread(kind);
    if (real_time) touch_stack();
    ThreadPriority got = ThreadPriority::Normal;
    std::string detail;
    sched_param param{};
    param.sched_priority = kPacingFifoPriority;
    if (!real_time) drop_to_normal_priority();  // no inherited SCHED_FIFO under the nice value
    const int fifo = real_time ? pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) : EPERM;
    if (fifo == 0) {
        got = ThreadPriority::RealTime;
        detail = "SCHED_FIFO priority " + std::to_string(kPacingFifoPriority);
    } else {
        // On Linux a nice value set for a thread id holds for that thread alone.
        const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
        if (::setpriority(PRIO_PROCESS, tid, kPacingNice) == 0) {
            got = ThreadPriority::Raised;
            detail = "nice " + std::to_string(kPacingNice) +
                     (real_time ? std::string(" (SCHED_FIFO refused: ") + std::strerror(fifo) + ")" : "");
        } else {
            detail = std::string("normal priority (") +
                     (real_time ? std::string("SCHED_FIFO refused: ") + std::strerror(fifo) + "; " : "") +
                     "nice refused: " + std::strerror(errno) + ")";
        }
    }
    static std::mutex mu;
    static std::set<std::string, std::less<>> logged;
    bool first = false;
    {
        std::lock_guard lock(mu);
        first = logged.emplace(kind).second;
    }
    if (first) {
        const std::string line = std::string(kind) + " thread runs at " + detail;
        if (got == ThreadPriority::Normal) platform::log::warn(line);
        else platform::log::info(line);
    }
    return got;
}

}  // namespace ruze::core
