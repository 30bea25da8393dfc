// What the job tests share: an application state wired to a work folder, and waiting for jobs.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "ingest/job_registry.h"
#include "ingest/jobs.h"
#include "core/app_state.h"

namespace ruze::ingest::testing {

// Data and runtime folders inside work, small output frames, one active scene, jobs on threads.
inline void init_job_app(core::AppState& app, JobEnv& env, core::Host& host, const std::filesystem::path& work) {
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
    env.executor = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
}

inline bool wait_for_no_jobs(std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (running_job_count() != 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace ruze::ingest::testing
