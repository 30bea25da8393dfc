// What the program sender's benchmarks share: their figures' printing, the test clips made with
// ffmpeg, and the task's clock noted at its start (the origin of every link timestamp).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "qzm_sender/sender_io.h"

extern char** environ;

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

// Starts a program with an argument vector (posix_spawn: no copy of this process's memory), its
// input and output on /dev/null; -1 when it does not start.
inline pid_t spawn_quiet(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// The same, waited for; true when it exits 0.
inline bool run_quiet(const std::vector<std::string>& args) {
    const pid_t pid = spawn_quiet(args);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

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
