#include "ingest/decodable.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <pthread.h>
#include <time.h>

#include "core/process.h"
#include "ingest/tool_limits.h"
#include "playback/probes.h"

namespace ruze::ingest {
namespace {

std::optional<std::uint64_t> thread_cpu_ns(clockid_t clock) {
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

core::LimitHit run_watching_thread_cpu(const core::RunLimits& limits, std::stop_token stop,
                                       const std::function<void(std::stop_token)>& work) {
    clockid_t clock{};
    const bool have_clock = ::pthread_getcpuclockid(::pthread_self(), &clock) == 0;

    // The work reads and decodes on this thread; a watch beside it stops it (its reads are
    // interrupted) once this thread has used no CPU time for the limit, or at the bound.
    std::stop_source end;
    std::stop_callback forward(stop, [&] { end.request_stop(); });
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    core::LimitHit hit = core::LimitHit::None;
    std::thread watcher([&] {
        core::ProgressWatch watch(limits, std::chrono::steady_clock::now());
        std::unique_lock lock(mutex);
        while (!done) {
            wake.wait_for(lock, watch.reading_interval());
            if (done) return;
            const auto now = std::chrono::steady_clock::now();
            if (watch.wants_cpu(now)) watch.cpu(now, have_clock ? thread_cpu_ns(clock) : std::nullopt);
            if ((hit = watch.reached(now)) != core::LimitHit::None) {
                end.request_stop();
                return;
            }
        }
    });
    // However the work ends, by a throw too, the watch ends before what it reads goes.
    struct EndWatch {
        std::mutex& mutex;
        std::condition_variable& wake;
        bool& done;
        std::thread& watcher;
        ~EndWatch() {
            {
                std::lock_guard lock(mutex);
                done = true;
            }
            wake.notify_one();
            watcher.join();
        }
    } end_watch{mutex, wake, done, watcher};
    work(end.get_token());
    return hit;
}

// The same probe the link sender's decoder stands behind, so that what ingest calls decodable is
// what the decode threads can play.
DecodeTest decode_test(const std::string& path, std::stop_token stop) {
    const core::RunLimits limits = quick_run(tool_limits().decode_test);
    std::optional<bool> needs_proxy;
    core::LimitHit hit = core::LimitHit::None;
    try {
        hit = run_watching_thread_cpu(limits, std::move(stop), [&](std::stop_token end) {
            needs_proxy =
                playback::decode_probe_frames_until(path, end, std::chrono::steady_clock::time_point::max());
        });
    } catch (...) {
        return DecodeTest{Decodable::No, {}};
    }

    DecodeTest out;
    if (needs_proxy) out.answer = *needs_proxy ? Decodable::No : Decodable::Yes;
    else if (hit != core::LimitHit::None)
        out.limit_text = core::time_limit_text(hit, hit == core::LimitHit::Total ? limits.total : limits.stall);
    return out;
}

}  // namespace ruze::ingest
