// What the job tests share: an application state wired to a work folder, and waiting for jobs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ingest/job_registry.h"
#include "ingest/jobs.h"
#include "ingest/tool_limits.h"
#include "core/app_state.h"
#include "core/host.h"
#include "core/process.h"

namespace ruze::ingest::testing {

// A host that keeps the operator notices ("dorv-notify" payloads).
class NoticeHost : public core::Host {
public:
    void emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(mutex_);
        if (event == "dorv-notify") notices_.push_back(std::move(payload));
    }
    void run_on_main(std::function<void()> fn) override { fn(); }
    std::uintptr_t native_window_handle() const override { return 0; }
    int window_count() const override { return 0; }
    void exit(int) override {}
    // The notices so far; take() also forgets them.
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex_);
        return notices_;
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(notices_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> notices_;
};

// The tool limits as they were, back when it goes; a test changes them through set_tool_limits.
struct ScopedToolLimits {
    const ToolLimits saved = tool_limits();
    ~ScopedToolLimits() { set_tool_limits(saved); }
};

// Threads started by init_job_app's executor (the jobs and their follow-up tasks, such as
// progress saves) that have not ended yet.
inline std::atomic<int>& executor_threads() {
    static std::atomic<int> n{0};
    return n;
}

// Data and runtime folders inside work, small output frames, one active scene, jobs on threads.
// The downloads and encodes keep normal priority: on a loaded machine a background tool waits
// behind every other process there, and nothing checked here depends on its priority.
// The media files are made as the test program starts, so every file is a fresh one: nothing waits
// for them to settle unless a test asks for it.
inline void init_job_app(core::AppState& app, JobEnv& env, core::Host& host, const std::filesystem::path& work) {
    core::set_background_tool_nice(0);
    ToolLimits limits = tool_limits();
    limits.settle = std::chrono::milliseconds(0);
    set_tool_limits(limits);
    ::setenv("LOCALAPPDATA", (work / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (work / "run").c_str(), 1);
    std::filesystem::create_directories(work / "run");
    app.library = std::make_shared<core::Library>();
    app.live_settings = std::make_shared<core::SettingsSlot>();
    model::Settings& s = app.live_settings->value;
    s.proxy_media_path = (work / "proxies").string();
    s.thumbnail_cache_path = (work / "thumbs").string();
    s.output_width = 160;
    s.output_height = 120;
    model::Scene scene = model::new_scene("Scene 1");
    app.library->state.active_scene_id = scene.id;
    app.library->state.scenes.push_back(scene);
    env.library = app.library;
    env.host = &host;
    env.executor = [](std::function<void()> fn) {
        ++executor_threads();
        std::thread([fn = std::move(fn)]() mutable {
            fn();
            fn = nullptr;  // what it holds goes before it counts as ended
            --executor_threads();
        }).detach();
    };
}

// No job runs and none of their follow-up tasks is left. The limit is a guard against a hang: a
// loaded machine may take many times as long as an idle one.
inline bool wait_for_no_jobs(std::chrono::seconds limit = std::chrono::seconds(300)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (registered_job_count() != 0 || executor_threads() != 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace ruze::ingest::testing
