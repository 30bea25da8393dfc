// What the job tests share: an application state wired to a work folder, and waiting for jobs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "ingest/job_registry.h"
#include "ingest/jobs.h"
#include "core/app_state.h"
#include "core/process.h"

namespace ruze::ingest::testing {

// Threads started by init_job_app's executor (the jobs and their follow-up tasks, such as
// progress saves) that have not ended yet.
inline std::atomic<int>& executor_threads() {
    static std::atomic<int> n{0};
    return n;
}

// Data and runtime folders inside work, small output frames, one active scene, jobs on threads.
// The downloads and encodes keep normal priority: on a loaded machine a background tool waits
// behind every other process there, and nothing checked here depends on its priority.
inline void init_job_app(core::AppState& app, JobEnv& env, core::Host& host, const std::filesystem::path& work) {
    set_background_tool_nice(0);
    ::setenv("LOCALAPPDATA", (work / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (work / "run").c_str(), 1);
    std::filesystem::create_directories(work / "run");
    app.library = std::make_shared<core::Library>();
    app.live_settings = std::make_shared<core::SettingsSlot>();
    Settings& s = app.live_settings->value;
    s.proxy_media_path = (work / "proxies").string();
    s.thumbnail_cache_path = (work / "thumbs").string();
    s.output_width = 160;
    s.output_height = 120;
    Scene scene = new_scene("Scene 1");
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
    while (running_job_count() != 0 || executor_threads() != 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace ruze::ingest::testing
