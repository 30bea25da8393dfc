// Stop and fire round trips through the real dispatcher of a whole application without a
// window while a clip card's volume is dragged at 50 and 200 changes a second, with a 3,000-clip
// library, each beside the idle figure of the same run. Goal: p99 under 50 ms.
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
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "gui_tests/app_process.h"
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

const std::vector<std::pair<std::string, std::string>> kCommands = {
    {"stop_video", "{}"},
    {"play_to_ndi", R"({"id":"clip0","force":true})"},
};

// Each command sampled every 25 ms for `secs`.
std::vector<Figures> measure(core::AppState& app, core::Host& host, double secs) {
    std::vector<Figures> out;
    for (const auto& [name, args] : kCommands) {
        std::vector<double> ms;
        const auto until = Clock::now() + std::chrono::duration<double>(secs);
        while (Clock::now() < until) {
            ms.push_back(round_trip(app, host, name, args));
            std::this_thread::sleep_for(25ms);
        }
        out.push_back(figures(ms));
    }
    return out;
}

// The state file's replacements seen while sampling its inode every millisecond.
struct SaveWatch {
    std::atomic<bool> on{true};
    std::atomic<int> saves{0};
    std::thread t;
    explicit SaveWatch(std::string path) {
        t = std::thread([this, path] {
            ino_t last = 0;
            while (on) {
                struct stat st {};
                if (::stat(path.c_str(), &st) == 0 && st.st_ino != last) {
                    if (last != 0) ++saves;
                    last = st.st_ino;
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    int stop() {
        on = false;
        t.join();
        return saves.load();
    }
};

}  // namespace

int main() {
    const fs::path work = fs::temp_directory_path() / ("ruze-volume-drag-bench-" + std::to_string(::getpid()));
    fs::create_directories(work / "data" / "dorv-ruze");
    ::setenv("LOCALAPPDATA", (work / "data").c_str(), 1);

    State st;
    Settings s = default_settings();
    s.announce_name = "ruze-volume-drag-bench-" + std::to_string(::getpid());
    s.output_width = 320;
    s.output_height = 180;
    s.ndi_enabled = false;
    s.api_port = free_port();
    s.qzm_video_codec = "raw";
    s.proxy_media_path = (work / "proxies").string();
    s.thumbnail_cache_path = (work / "thumbs").string();
    s.download_path = (work / "downloads").string();
    st.settings = s;
    Scene scene = new_scene("Scene 1");
    constexpr int kClips = 3000;
    for (int i = 0; i < kClips; ++i) {
        MediaItem m;
        m.id = "clip" + std::to_string(i);
        m.name = "Clip number " + std::to_string(i) + " of the evening show";
        m.local_path = (work / ("media/clip" + std::to_string(i) + ".mp4")).string();
        m.duration_secs = 60.0 + i;
        m.tags = {"show", "evening", "take " + std::to_string(i % 7)};
        st.media.push_back(m);
        scene.media_ids.push_back(m.id);
    }
    st.active_scene_id = scene.id;
    st.scenes.push_back(scene);
    if (!save_state(st)) return 1;
    std::printf("%d clips, state file %.1f MB\n", kClips, double(fs::file_size(state_file_path())) / 1e6);

    shell::HeadlessHost host(nullptr);
    auto app = shell::setup_app(host);
    constexpr double kSecs = 5.0;
    std::printf("round trips through the dispatcher, sampled every 25 ms for %.0f s\n", kSecs);
    const auto idle = measure(*app, host, kSecs);
    auto print = [&](const std::string& state, const std::vector<Figures>& busy) {
        for (std::size_t k = 0; k < kCommands.size(); ++k) {
            const Figures& b = busy[k];
            const Figures& i = idle[k];
            std::printf("%-28s %-12s p50 %7.2f  p99 %7.2f  max %7.2f ms   | idle p50 %6.2f  p99 %6.2f  max %6.2f ms\n",
                        state.c_str(), kCommands[k].first.c_str(), b.p50, b.p99, b.max, i.p50, i.p99, i.max);
        }
    };
    print("idle", idle);

    for (int rate : {50, 200}) {
        std::atomic<bool> dragging{true};
        std::atomic<int> sent{0};
        SaveWatch watch(state_file_path());
        std::thread drag([&] {
            const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
            auto next = Clock::now();
            std::vector<std::unique_ptr<Call>> pending;
            for (int i = 0; dragging; ++i) {
                // One call per pointer move, as the page sends them: not waiting for the answer.
                const double v = 0.5 + 0.4 * ((i % 100) / 100.0);
                pending.push_back(invoke(*app, host, "set_clip_volume",
                                         R"({"id":"clip0","vol":)" + std::to_string(v) + "}"));
                ++sent;
                next += period;
                std::this_thread::sleep_until(next);
            }
            for (auto& c : pending) c->answered.wait();
        });
        const auto busy = measure(*app, host, kSecs);
        dragging = false;
        drag.join();
        std::this_thread::sleep_for(400ms);  // the last coalesced save
        const int saves = watch.stop();
        print("drag at " + std::to_string(rate) + " changes/s", busy);
        std::printf("%-28s %d volume changes, %d saves of the state file\n", "", sent.load(), saves);
    }

    const auto left = shell::shutdown_app(*app);
    std::error_code ec;
    fs::remove_all(work, ec);
    shell::leave_process(0, left);
}
