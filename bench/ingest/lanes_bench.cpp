// How long a dropped file waits for its duration and thumbnail (or peaks) while 10 proxy encodes
// and 4 downloads are under way, beside the same drop on a quiet machine and the same steps called
// directly, all in one run, on the application's own job lanes. The downloads are real yt-dlp runs
// against a throttled HTTP server on 127.0.0.1.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ingest/decodable.h"
#include "ingest/job_registry.h"
#include "ingest/job_runner.h"
#include "ingest/jobs.h"
#include "ingest/probe.h"
#include "core/process.h"
#include "ingest/remote_media.h"
#include "ingest/thumbnail.h"
#include "ingest/waveform.h"
#include "bench_media.h"

using namespace ruze;
using namespace ruze::ingest;
using ruze::bench::make;
using ruze::bench::slurp;
using ruze::bench::ThrottledServer;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRepeats = 20;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }


struct Stats {
    std::vector<double> v;
    void print(const char* what) {
        std::sort(v.begin(), v.end());
        auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))]; };
        std::printf("  %-44s p50 %7.3f s   p99 %7.3f s   max %7.3f s   (n=%zu)\n", what, at(0.5), at(0.99), v.back(),
                    v.size());
    }
};

struct Bench {
    fs::path dir;
    core::AppState app;
    JobEnv env;
    JobLanes lanes{default_lane_bounds()};
    int copies = 0;
    std::size_t most_ahead = 0;  // quick stages running or queued when a file was dropped

    // Drops a copy of the file (a new source each time) and waits until the clip shows its
    // duration and its thumbnail or peaks. The seconds from the drop.
    double drop_and_wait(const std::string& file) {
        const fs::path copy = dir / ("drop" + std::to_string(copies++) + fs::path(file).extension().string());
        fs::copy_file(file, copy);
        most_ahead = std::max(most_ahead, lanes.lane(Lane::Quick).running() + lanes.lane(Lane::Quick).queued());
        const auto t0 = Clock::now();
        auto added = add_local_media(app, env, copy.string());
        if (!added) return -1;
        for (;;) {
            {
                std::lock_guard lock(app.library->mutex);
                const model::MediaItem* m = model::find_media(app.library->state, added.value().id);
                if (m && m->duration_secs && (m->thumbnail_path || m->waveform_peaks)) return since(t0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
};

}  // namespace

int main() {
    Bench b;
    b.dir = fs::temp_directory_path() / ("ruze-lanes-bench-" + std::to_string(::getpid()));
    fs::remove_all(b.dir);
    fs::create_directories(b.dir);
    ::setenv("LOCALAPPDATA", (b.dir / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", b.dir.c_str(), 1);

    const std::string heavy = (b.dir / "heavy.mp4").string(), small = (b.dir / "small.mp4").string(),
                      tone = (b.dir / "tone.wav").string(), heavy30 = (b.dir / "heavy30.mp4").string();
    std::printf("making the media...\n");
    // 20 s 1080p at 25 fps: a proxy is due (frame rate), and each takes a while to encode.
    if (!make({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=20", "-f", "lavfi", "-i",
               "sine=frequency=440:duration=20", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
               "-c:a", "aac", "-shortest", heavy}) ||
        // The dropped file needs no proxy: 10 s 720p at 30 fps; the sound file gets peaks.
        !make({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=10", "-f", "lavfi", "-i",
               "sine=frequency=440:duration=10", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
               "-c:a", "aac", "-shortest", small}) ||
        !make({"-f", "lavfi", "-i", "sine=frequency=440:duration=10", tone}) ||
        // The same picture at 30 fps: no proxy is due, so it makes quick steps only.
        !make({"-i", heavy, "-vf", "fps=30", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "copy", heavy30}))
        return 1;

    b.app.library = std::make_shared<core::Library>();
    b.app.live_settings = std::make_shared<core::SettingsSlot>();
    model::Settings& s = b.app.live_settings->value;
    s.download_path = (b.dir / "downloads").string();
    s.proxy_media_path = (b.dir / "proxies").string();
    s.thumbnail_cache_path = (b.dir / "thumbs").string();
    b.env.library = b.app.library;
    b.env.executor = b.lanes.executor(Lane::Quick);
    b.env.proxies = b.lanes.executor(Lane::Proxy);
    b.env.downloads = b.lanes.executor(Lane::Download);
    const LaneBounds bounds = default_lane_bounds();
    std::printf("lanes: quick %zu, proxy %zu, download %zu at once\n\n", bounds.quick, bounds.proxy, bounds.download);

    // The same steps called directly, one after another, and the same drop on a quiet machine.
    Stats direct_video, direct_audio, quiet_video, quiet_audio, busy_video, busy_audio;
    for (int i = 0; i < kRepeats; ++i) {
        auto t0 = Clock::now();
        auto p = probe_media(small);
        (void)decode_test(small);
        (void)generate_thumbnail(small, s.thumbnail_cache_path, "direct", p ? p.value().duration_secs : std::nullopt,
                                 false);
        direct_video.v.push_back(since(t0));
        t0 = Clock::now();
        (void)probe_media(tone);
        (void)decode_test(tone);
        (void)extract_waveform(tone);
        direct_audio.v.push_back(since(t0));
    }
    for (int i = 0; i < kRepeats; ++i) {
        quiet_video.v.push_back(b.drop_and_wait(small));
        quiet_audio.v.push_back(b.drop_and_wait(tone));
    }
    while (running_job_count() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The reference for the 11th file: the same drops, but of 10 files that need no proxy, so that
    // it waits for their quick steps alone.
    for (int i = 0; i < 10; ++i) {
        const fs::path p = b.dir / ("plain" + std::to_string(i) + ".mp4");
        fs::copy_file(heavy30, p);
        (void)add_local_media(b.app, b.env, p.string());
    }
    const std::size_t ahead_alone = b.lanes.lane(Lane::Quick).running() + b.lanes.lane(Lane::Quick).queued();
    const double eleventh_alone = b.drop_and_wait(small);
    while (running_job_count() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // The load: 10 files that need proxies, then 4 downloads.
    ThrottledServer server(slurp(heavy));
    for (int i = 0; i < 10; ++i) {
        const fs::path p = b.dir / ("heavy" + std::to_string(i) + ".mp4");
        fs::copy_file(heavy, p);
        (void)add_local_media(b.app, b.env, p.string());
    }
    for (int i = 0; i < 4; ++i) (void)add_remote_media(b.app, b.env, server.url(i));
    // The 11th file, dropped at once: its quick steps queue behind the 10 files' own, first come
    // first served, but behind no encode or download.
    const std::size_t ahead = b.lanes.lane(Lane::Quick).running() + b.lanes.lane(Lane::Quick).queued();
    const double eleventh = b.drop_and_wait(small);
    // Until the encodes and downloads all run (their quick steps and link look-ups come first).
    const auto load_t0 = Clock::now();
    while ((b.lanes.lane(Lane::Proxy).running() < bounds.proxy ||
            b.lanes.lane(Lane::Download).running() < std::min<std::size_t>(4, bounds.download)) &&
           since(load_t0) < 60)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("load up after %.1f s: %zu encodes and %zu downloads running, %zu and %zu queued\n", since(load_t0),
                b.lanes.lane(Lane::Proxy).running(), b.lanes.lane(Lane::Download).running(),
                b.lanes.lane(Lane::Proxy).queued(), b.lanes.lane(Lane::Download).queued());

    b.most_ahead = 0;
    std::size_t least_proxies = 99, least_downloads = 99;
    for (int i = 0; i < kRepeats; ++i) {
        busy_video.v.push_back(b.drop_and_wait(small));
        busy_audio.v.push_back(b.drop_and_wait(tone));
        least_proxies = std::min(least_proxies, b.lanes.lane(Lane::Proxy).running());
        least_downloads = std::min(least_downloads, b.lanes.lane(Lane::Download).running());
    }
    std::printf("during the drops at least %zu encodes and %zu downloads ran at every drop's end; at most %zu quick\n"
                "stages ran or waited in the quick lane when a file was dropped\n\n",
                least_proxies, least_downloads, b.most_ahead);

    std::printf("the 11th file, dropped right after the load: duration + thumbnail after %.3f s, behind %zu quick\n"
                "stages of the files dropped before it\n\n",
                eleventh, ahead);
    std::printf("the same 11th file after 10 files that need no proxy (their quick steps alone): %.3f s, behind %zu\n\n",
                eleventh_alone, ahead_alone);
    std::printf("then, one drop after another while the load runs on:\n");
    std::printf("video file: drop to duration + thumbnail\n");
    busy_video.print("10 encodes + 4 downloads under way");
    quiet_video.print("same drop on a quiet machine");
    direct_video.print("same steps called directly (probe, decode test, thumb)");
    std::printf("sound file: drop to duration + peaks\n");
    busy_audio.print("10 encodes + 4 downloads under way");
    quiet_audio.print("same drop on a quiet machine");
    direct_audio.print("same steps called directly (probe, decode test, peaks)");

    abort_all_jobs();
    core::kill_all_tool_processes();
    b.lanes.stop();
    while (running_job_count() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fs::remove_all(b.dir);
    return 0;
}
