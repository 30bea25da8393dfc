// What the program sender's benchmarks share: their figures' printing, their options' lists and
// scratch folder, the test clips made with ffmpeg, the busy processes that load the machine, and
// the task's clock noted at its start (the origin of every link timestamp).
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/child_process.h"
#include "qzm_sender/sender_io.h"

namespace ruze::qzm_sender::bench {

inline double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// p50, p99 and max of milliseconds beside a label.
inline void print_ms(const std::string& what, std::vector<double> v) {
    if (v.empty()) {
        std::printf("  %-46s no samples\n", what.c_str());
        return;
    }
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))]; };
    std::printf("  %-46s p50 %8.3f  p99 %8.3f  max %8.3f ms (n=%zu)\n", what.c_str(), at(0.5), at(0.99), v.back(),
                v.size());
}

// The names of a comma-separated list (an option's value), empty ones left out.
inline std::set<std::string> comma_list(const std::string& list) {
    std::set<std::string> names;
    for (std::size_t p = 0; p <= list.size();) {
        auto q = list.find(',', p);
        if (q == std::string::npos) q = list.size();
        if (q > p) names.insert(list.substr(p, q - p));
        p = q + 1;
    }
    return names;
}

// A folder of this run's own in the temporary folder, removed with everything in it at the end.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix)
        : path_(std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()))) {
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Runs a program (args[0], looked up on PATH) through the application's own child start, its
// input and output on /dev/null and its errors on ours; true when it exits 0.
inline bool run_quiet(const std::vector<std::string>& args) {
    pid_t pid = -1;
    if (args.empty() || platform::spawn_child({args[0], {args.begin() + 1, args.end()}, -1, 2}, pid) != 0) return false;
    const int status = platform::reap_child(pid);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Shells that spin flat out, one pinned to each given core, started as the application starts its
// tools; killed and reaped at the end.
class BusyLoops {
public:
    explicit BusyLoops(const std::vector<int>& cores) {
        for (int c : cores) {
            pid_t pid = -1;
            if (platform::spawn_child({"sh", {"-c", "while :; do :; done"}}, pid) != 0) continue;
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(c, &set);
            ::sched_setaffinity(pid, sizeof set, &set);
            pids_.push_back(pid);
        }
    }
    ~BusyLoops() {
        for (pid_t p : pids_) platform::kill_child_group(p);
        for (pid_t p : pids_) platform::reap_child(p);
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    std::vector<pid_t> pids_;
};

// A clip of testsrc2 pictures with a sine tone, H.264 as the operator's files mostly are.
inline bool make_test_clip(const std::string& out, std::uint32_t w, std::uint32_t h, int fps, double seconds) {
    const std::string d = std::to_string(seconds), size = std::to_string(w) + "x" + std::to_string(h);
    return run_quiet({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                      "testsrc2=size=" + size + ":rate=" + std::to_string(fps) + ":duration=" + d, "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=48000:duration=" + d, "-c:v", "libx264", "-preset", "ultrafast",
                      "-pix_fmt", "yuv420p", "-g", std::to_string(fps), "-c:a", "aac", "-shortest", out});
}

// The task's command queue and clock, noting the instant the task takes as its start (its first
// reading of the clock), the origin of every link timestamp.
class TimedIo final : public SenderIo {
public:
    TimedIo(std::shared_ptr<QzmCommandChannel> q, std::atomic<std::int64_t>* first) : inner_(std::move(q)), first_(first) {}
    TimePoint now() override {
        auto t = inner_.now();
        std::int64_t none = 0;
        first_->compare_exchange_strong(none, t.time_since_epoch().count());
        return t;
    }
    Received recv_until(TimePoint d) override { return inner_.recv_until(d); }
    Received try_recv() override { return inner_.try_recv(); }
    void sleep_until(TimePoint d) override { inner_.sleep_until(d); }

private:
    ChannelIo inner_;
    std::atomic<std::int64_t>* first_;
};

}  // namespace ruze::qzm_sender::bench
