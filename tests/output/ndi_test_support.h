// Shared by the output tests: the stand-in runtime's call log, a host that records events, and
// small media made with ffmpeg's lavfi sources.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/host.h"
#include "output/ndi_worker.h"

namespace ruze::output::testing {

namespace fs = std::filesystem;
using nlohmann::json;

inline fs::path unique_temp_dir(const std::string& tag) {
    fs::path p = fs::temp_directory_path() / ("ruze-" + tag + "-" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

// Points the process at the stand-in runtime and its log. Set once, before any thread runs,
// since the runtime reads the environment on every call.
inline fs::path use_test_runtime(const fs::path& dir) {
    ::setenv("NDI_RUNTIME_DIR_V6", RUZE_NDI_TEST_RUNTIME_DIR, 1);
    ::unsetenv("NDI_RUNTIME_DIR_V5");
    fs::path log = dir / "ndi-calls.jsonl";
    ::setenv("NDI_TEST_RUNTIME_LOG", log.c_str(), 1);
    return log;
}

class CallLog {
public:
    explicit CallLog(fs::path path) : path_(std::move(path)) {}
    void clear() {
        std::lock_guard lock(m_);
        std::ofstream(path_, std::ios::trunc);
        read_ = 0;
        lines_.clear();
    }
    // The lines written so far; a line still being written (no line end yet) is left out. Only
    // what was added since the last look is read and parsed, so that polling a log that grows
    // for minutes on a slow machine stays cheap.
    std::vector<json> all() const {
        std::lock_guard lock(m_);
        std::ifstream in(path_, std::ios::binary);
        in.seekg(0, std::ios::end);
        const auto size = static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0));
        if (size < read_) {  // truncated by someone else: start again
            read_ = 0;
            lines_.clear();
        }
        in.seekg(static_cast<std::streamoff>(read_));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t at = 0;
        for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            if (end > at) lines_.push_back(json::parse(text.substr(at, end - at)));
        read_ += at;
        return lines_;
    }
    std::vector<json> of(const std::string& call) const {
        std::vector<json> out;
        for (auto& j : all())
            if (j["call"] == call) out.push_back(j);
        return out;
    }
    // Polls the log until pred holds for it; false after the limit, which is there for a run
    // that went wrong: a loaded machine can take many times longer than an idle one.
    bool wait_for(const std::function<bool(const std::vector<json>&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pred(all())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return pred(all());
    }

private:
    fs::path path_;
    mutable std::mutex m_;
    mutable std::size_t read_ = 0;  // bytes of the file parsed into lines_
    mutable std::vector<json> lines_;
};

inline std::size_t count_call(const std::vector<json>& calls, const std::string& call) {
    std::size_t n = 0;
    for (auto& j : calls) n += j["call"] == call;
    return n;
}

struct Event {
    std::string name;
    std::string payload;
};

class RecordingHost : public core::Host {
public:
    void emit(std::string_view event, std::string payload_json) override {
        if (on_emit) on_emit(event);
        std::lock_guard lock(m_);
        events_.push_back({std::string(event), std::move(payload_json)});
    }
    // Room for this many events, made now: a test that counts what the emitting thread does
    // then counts none of the recording.
    void reserve(std::size_t n) {
        std::lock_guard lock(m_);
        events_.reserve(events_.size() + n);
        const std::size_t held = events_.size();
        events_.resize(events_.capacity());  // its pages written once
        events_.resize(held);
    }
    // Called on the emitting thread before the event is recorded; set before the worker starts.
    std::function<void(std::string_view event)> on_emit;
    void run_on_main(std::function<void()> fn) override { fn(); }
    std::uintptr_t native_window_handle() const override { return 0; }
    int window_count() const override { return 0; }
    void exit(int) override {}

    std::vector<Event> events() {
        std::lock_guard lock(m_);
        return events_;
    }
    std::vector<std::string> payloads(const std::string& name) {
        std::vector<std::string> out;
        for (auto& e : events())
            if (e.name == name) out.push_back(e.payload);
        return out;
    }

private:
    std::mutex m_;
    std::vector<Event> events_;
};

// Runs ffmpeg with the arguments; fails the test when it fails.
inline void make_media(const std::vector<std::string>& args) {
    std::string cmd = "ffmpeg -v error -y";
    for (auto& a : args) cmd += " '" + a + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Child processes of this process that are still around (running or unreaped).
inline std::vector<int> child_pids() {
    std::vector<int> out;
    const int self = ::getpid();
    for (auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state;
        int ppid;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == self)
            out.push_back(std::stoi(name));
    }
    return out;
}

// Threads of this process running raised: real-time scheduling or a negative nice value.
inline std::size_t raised_threads() {
    std::size_t n = 0;
    for (auto& e : fs::directory_iterator("/proc/self/task")) {
        // The process's thread starter runs raised too, whatever the worker does.
        std::ifstream name(e.path() / "comm");
        std::string comm;
        std::getline(name, comm);
        if (comm == "thread starter") continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
        // After the name: state is field 3, nice field 19, policy field 41 (counted from 1).
        if (f.size() < 39) continue;
        n += std::stol(f[16]) < 0 || std::stol(f[38]) != 0;
    }
    return n;
}

// A clock that never waits: a timed wait with nothing queued jumps to its deadline. Idle
// ticks fall on a 33 ms grid from the start; pauses() gives the gaps between the deadlines off
// that grid (a restart's pauses, where no clip plays).
class JumpingSource : public NdiCommandSource {
public:
    using NdiCommandSource::NdiCommandSource;
    Taken take_until(SteadyClock::time_point deadline) override {
        auto t = try_take();
        if (t.kind != Taken::Empty) return t;
        std::lock_guard lock(m_);
        if (deadline > now_) {
            if ((deadline - start_) % std::chrono::milliseconds(33) != SteadyClock::duration::zero())
                off_grid_.push_back(deadline);
            now_ = deadline;
        }
        return t;
    }
    SteadyClock::time_point now() override {
        std::lock_guard lock(m_);
        return now_;
    }
    // The pauses between one restart and the next.
    std::vector<std::chrono::milliseconds> pauses() {
        std::lock_guard lock(m_);
        std::vector<std::chrono::milliseconds> out;
        for (std::size_t i = 1; i < off_grid_.size(); ++i)
            out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(off_grid_[i] - off_grid_[i - 1]));
        return out;
    }

private:
    std::mutex m_;
    const SteadyClock::time_point start_ = SteadyClock::now();
    SteadyClock::time_point now_ = start_;
    std::vector<SteadyClock::time_point> off_grid_;
};

// The worker on the stand-in runtime, with the tables, the host and the call log a test looks
// at. Mixed into a fixture whose suite has set the runtime up (use_test_runtime).
class WorkerHarness {
public:
    WorkerHarness(fs::path log_path, std::string name, std::uint32_t width, std::uint32_t height)
        : log(std::move(log_path)), name_(std::move(name)), config{width, height, {"ffmpeg", "ffprobe"}} {}
    ~WorkerHarness() { stop_worker(); }

    // The worker on its own clock, or on src's.
    void start_worker(std::unique_ptr<NdiCommandSource> src = nullptr) {
        auto sender = open_ndi_sender(name_, config.width, config.height);
        ASSERT_TRUE(sender.ok()) << sender.error().full();
        source = src ? std::move(src) : std::make_unique<NdiCommandSource>(channel);
        worker = std::thread([this, s = std::move(sender.value())]() mutable {
            run_ndi_worker(std::move(s), config, *source, host, volumes, loops);
        });
    }
    void stop_worker() {
        channel->close();
        if (worker.joinable()) worker.join();
    }
    void send(NdiCommand c) { (void)channel->send(std::move(c)); }

    CallLog log;

private:
    std::string name_;

public:
    std::shared_ptr<NdiCommandChannel> channel = std::make_shared<NdiCommandChannel>();
    RecordingHost host;
    std::shared_ptr<VolumeTable> volumes = std::make_shared<VolumeTable>();
    std::shared_ptr<LoopTable> loops = std::make_shared<LoopTable>();
    NdiWorkerConfig config;
    std::unique_ptr<NdiCommandSource> source;
    std::thread worker;
};

}  // namespace ruze::output::testing
