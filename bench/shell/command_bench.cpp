// Command round trips (fire, stop, get_full_state) through the real dispatcher of a whole
// application without a window: idle, with 50 queued imports and 16 downloads behind stand-in
// tools that sleep, during a 300,000-file orphan scan, and under bursts of 40 fires. Each busy
// figure is printed beside the idle figure of the same run. Goal: p99 under 50 ms.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gui_tests/app_process.h"
#include "ingest/job_registry.h"
#include "core/process.h"
#include "model/state_store.h"
#include "shell/dispatcher.h"
#include "shell/headless_host.h"
#include "shell/shutdown.h"
#include "shell/startup.h"
#include "bench_calls.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ruze;

using ruze::test::free_port;
using namespace ruze::bench;

// The order of the printed rows comes from this list, since the maps of figures sort by name. The
// id "clip" has to match the media item that main saves.
const std::vector<std::pair<std::string, std::string>> kCommands = {
    {"play_to_ndi", R"({"id":"clip","force":true})"},
    {"stop_video", "{}"},
    {"get_full_state", "{}"},
};

// For each command in each state: three commands make 600 timed trips per measure call, and the
// pauses of 2 ms alone add at least 1.2 s.
constexpr int kSamples = 200;

// Samples each command; before_each runs before every sample (the burst's fires).
std::map<std::string, Figures> measure(core::AppState& app, core::Host& host,
                                       const std::function<void()>& before_each = {}) {
    std::map<std::string, Figures> out;
    for (const auto& [name, args] : kCommands) {
        std::vector<double> ms;
        for (int i = 0; i < kSamples; ++i) {
            // Runs ahead of the timed call, so the time spent waiting for and sending a burst is
            // not part of the sample.
            if (before_each) before_each();
            ms.push_back(round_trip(app, host, name, args));
            std::this_thread::sleep_for(2ms);
        }
        out[name] = figures(ms);
    }
    return out;
}

// at() throws on a missing name, so both maps must come from measure, which fills an entry for
// each command in the list.
void print(const std::string& state, const std::map<std::string, Figures>& busy,
           const std::map<std::string, Figures>& idle) {
    for (const auto& [name, args] : kCommands) {
        const Figures& b = busy.at(name);
        const Figures& i = idle.at(name);
        std::printf("%-34s %-15s p50 %7.2f  p99 %7.2f  max %7.2f ms   | idle p50 %6.2f  p99 %6.2f  max %6.2f ms\n",
                    state.c_str(), name.c_str(), b.p50, b.p99, b.max, i.p50, i.p99, i.max);
    }
}

}  // namespace

int main() {
    const fs::path work = fs::temp_directory_path() / ("ruze-command-bench-" + std::to_string(::getpid()));
    fs::create_directories(work / "bin");
    fs::create_directories(work / "data" / "dorv-ruze");
    for (const char* tool : {"ffprobe", "yt-dlp"}) {
        // exec replaces the shell with sleep, so a kill of the started process ends the sleep
        // itself. The folder goes to the front of PATH below, which makes these scripts win over
        // installed tools.
        std::ofstream(work / "bin" / tool) << "#!/bin/sh\nexec sleep 600\n";
        fs::permissions(work / "bin" / tool, fs::perms::owner_all);
    }
    ::setenv("PATH", ((work / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
    ::setenv("LOCALAPPDATA", (work / "data").c_str(), 1);

    model::State st;
    model::Settings s = model::default_settings();
    // The process id here and in the folder's name, with a free port, keeps two runs at once from
    // colliding.
    s.announce_name = "ruze-command-bench-" + std::to_string(::getpid());
    s.output_width = 320;
    s.output_height = 180;
    s.ndi_enabled = false;
    s.api_port = free_port();
    s.qzm_video_codec = "raw";
    s.proxy_media_path = (work / "proxies").string();
    s.thumbnail_cache_path = (work / "thumbs").string();
    s.download_path = (work / "downloads").string();
    st.settings = s;
    model::MediaItem m;
    m.id = "clip";
    m.name = "Clip";
    m.local_path = (work / "clip.mp4").string();
    m.duration_secs = 60.0;
    st.media.push_back(m);
    model::Scene scene = model::new_scene("Scene 1");
    scene.media_ids.push_back("clip");
    st.active_scene_id = scene.id;
    st.scenes.push_back(scene);
    if (!model::save_state(st)) return 1;

    // Declared before app and therefore destroyed after it.
    shell::HeadlessHost host(nullptr);
    auto app = shell::setup_app(host);
    std::printf("command round trips through the dispatcher, %d samples each\n", kSamples);

    const auto idle = measure(*app, host);
    print("idle", idle, idle);

    // 50 imports and 16 downloads: a few run their stand-in tool, the rest wait as queued jobs.
    for (int i = 0; i < 50; ++i) {
        const fs::path file = work / ("import" + std::to_string(i) + ".mp4");
        std::ofstream(file) << "x";
        // Each import is answered before the next is sent. The temporary call lives until the end
        // of the statement, so it outlasts the wait.
        invoke(*app, host, "add_local_media", R"({"path":")" + file.string() + R"("})")->answered.wait();
    }
    for (int i = 0; i < 16; ++i)
        invoke(*app, host, "add_remote_media", R"({"url":"https://example.invalid/)" + std::to_string(i) + R"("})")
            ->answered.wait();
    // Time for the jobs to start their tools before the counts are printed.
    std::this_thread::sleep_for(500ms);
    std::printf("jobs registered %zu, tools running %zu\n", ingest::running_job_count(),
                core::live_tool_process_count());
    print("50 imports + 16 downloads queued", measure(*app, host), idle);
    ingest::abort_all_jobs();
    core::kill_all_tool_processes();
    while (ingest::running_job_count() > 0) std::this_thread::sleep_for(20ms);

    // Orphan scans of 300,000 files, one after another, while the commands are measured.
    fs::create_directories(work / "proxies");
    // Each temporary stream closes at the end of its statement, leaving an empty file and no open
    // descriptor.
    for (int i = 0; i < 300000; ++i) std::ofstream(work / "proxies" / ("f" + std::to_string(i) + "_proxy.mp4"));
    std::atomic<bool> scanning{true};
    std::atomic<int> scans{0};
    std::atomic<double> scan_ms{0};
    std::thread scanner([&] {
        // The flag is read only between scans, so the join below also waits for the scan in
        // progress. That one is counted too and may be the "last" whose time is printed.
        while (scanning) {
            const auto t0 = Clock::now();
            invoke(*app, host, "scan_orphans", "{}")->answered.wait();
            scan_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            ++scans;
        }
    });
    const auto during_scan = measure(*app, host);
    scanning = false;
    scanner.join();
    std::printf("orphan scans run: %d, last took %.0f ms\n", scans.load(), scan_ms.load());
    print("during a 300,000-file orphan scan", during_scan, idle);
    fs::remove_all(work / "proxies");

    // A burst of 40 fires, then the measured command.
    std::vector<std::unique_ptr<Call>> burst;
    // Each sample first waits out the previous 40 fires, then sends 40 more without waiting, so
    // the timed command competes with up to 40 unanswered ones.
    const auto under_burst = measure(*app, host, [&] {
        for (auto& c : burst) c->answered.wait();
        burst.clear();
        for (int i = 0; i < 40; ++i) burst.push_back(invoke(*app, host, "play_to_ndi", R"({"id":"clip","force":true})"));
    });
    // The last sample's fires may still be pending; they must be answered before their calls are
    // destroyed and the application shuts down.
    for (auto& c : burst) c->answered.wait();
    print("under a burst of 40 fires", under_burst, idle);

    const auto left = shell::shutdown_app(*app);
    std::error_code ec;
    // With an error code, a failed removal does not throw and the exit below still runs.
    fs::remove_all(work, ec);
    shell::leave_process(0, left);
}
