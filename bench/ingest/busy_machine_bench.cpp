// An operator's import on a machine busy with other work: ten 60 s 1080p25 files dropped at once
// with 4 links downloading (real yt-dlp) from a throttled HTTP server on 127.0.0.1, and the
// preflight asked meanwhile, on the application's own job lanes; first on a quiet machine, then
// with busy loops, one pinned to each core this run may use (or --busy N of them, on those cores
// in turn), in the same run. Counts how many files were probed and pictured and how many links
// downloaded, what the preflight said, and the times beside the quiet run's.
//   ingest_busy_machine_bench [--busy N] [--files N] [--links N]
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/process.h"
#include "ingest/job_registry.h"
#include "ingest/job_runner.h"
#include "ingest/jobs.h"
#include "ingest/preflight.h"
#include "ingest/remote_media.h"
#include "model/state_store.h"
#include "bench_media.h"
#include "job_fixture.h"

using namespace ruze;
using namespace ruze::ingest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ruze::bench::make;
using ruze::bench::slurp;

namespace {

// Runs the same import round twice in one process, first alone and then while shell loops occupy
// the cores, and prints both sets of figures. A round copies its files, starts the clock, adds the
// files and links as jobs, asks the preflight, and then polls the library until the items are
// complete or the time limit passes. Jobs report back only through the shared library, which is
// read under its mutex, and through the host's notices. Both rounds use one app state, one server
// and the process-wide job lanes, so each round aborts its remaining jobs and waits for them to go
// before it returns.
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }


// Takes the cores from the process's affinity mask, so a run under taskset or in a restricted
// cpuset loads just the cores it was given. When the mask can't be read the list is empty, and
// then no busy loop is started.
std::vector<int> allowed_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cores;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return cores;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cores.push_back(c);
    return cores;
}

// Shells spinning flat out, each pinned to a core; killed with their groups when it goes.
class BusyLoops {
public:
    // The core is chosen by the loop's number modulo the number of cores: with 4 cores and 6
    // loops, loops 4 and 5 share the first two cores with loops 0 and 1. The test for an empty
    // list also keeps that modulo from dividing by zero. A shell that fails to start is skipped.
    BusyLoops(int n, const std::vector<int>& cores) {
        for (int i = 0; i < n && !cores.empty(); ++i) {
            core::ToolCommand c;
            c.program = "/bin/sh";
            c.args = {"-c", "while :; do :; done"};
            auto p = core::ToolProcess::start(c);
            if (!p) continue;
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cores[static_cast<std::size_t>(i) % cores.size()], &set);
            ::sched_setaffinity(p.value().pid(), sizeof set, &set);
            loops_.push_back(std::move(p.value()));
        }
    }

private:
    std::vector<core::ToolProcess> loops_;
};

struct Figures {
    std::vector<double> v;
    double at(double q) const {
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        return s.empty() ? -1 : s[std::min(s.size() - 1, static_cast<std::size_t>(q * double(s.size() - 1) + 0.5))];
    }
};

// The files and links fields hold what was asked for, while pictured and downloaded count what was
// seen to finish; each finished item also adds one time to picture or download.
struct Round {
    std::size_t pictured = 0, downloaded = 0, files = 0, links = 0;
    Figures picture, download;  // seconds from the drop
    double preflight_secs = 0;
    std::vector<core::OperatorNotice> preflight;
    std::vector<std::string> notices;
};

Round run_round(const std::string& name, core::AppState& app, JobEnv& env, testing::NoticeHost& host, const fs::path& dir,
                const std::string& file, const bench::ThrottledServer& server, int files, int links) {
    Round r;
    r.files = static_cast<std::size_t>(files);
    r.links = static_cast<std::size_t>(links);
    std::vector<std::string> dropped, linked;
    for (int i = 0; i < files; ++i) {
        // The round's name is part of each copy's path and of each link's path, so the second
        // round brings in new sources instead of the first round's. Copying comes before the clock
        // starts and is not in the times.
        const fs::path copy = dir / (name + "-" + std::to_string(i) + ".mp4");
        fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
    }
    const auto t0 = Clock::now();
    for (int i = 0; i < files; ++i) {
        auto added = add_local_media(app, env, (dir / (name + "-" + std::to_string(i) + ".mp4")).string());
        // An item that was refused has no id to look for. The wait covers the accepted ones only,
        // while the printed total still shows how many were asked for.
        if (added) dropped.push_back(added.value().id);
    }
    for (int i = 0; i < links; ++i) {
        auto added = add_remote_media(app, env, server.url("/" + name + std::to_string(i) + ".mp4"));
        if (added) linked.push_back(added.value().id);
    }
    // The preflight runs on this thread while the jobs have just been started. Polling begins
    // after its answer, so no picture or download time can be shorter than the time it took.
    const auto p0 = Clock::now();
    r.preflight = preflight_check(app);
    r.preflight_secs = since(p0);

    std::vector<bool> seen_picture(dropped.size()), seen_download(linked.size());
    // The limit of 1800 s lets a round end with its counts short when some item never completes,
    // for instance after a failed download.
    while (since(t0) < 1800 && (r.pictured < dropped.size() || r.downloaded < linked.size())) {
        {
            // The lock is shared because this loop only reads, and it is held while the item
            // pointers are in use, since they point into the library's state. It is released
            // before the sleep so that writers can get in.
            std::shared_lock lock(app.library->mutex);
            for (std::size_t i = 0; i < dropped.size(); ++i) {
                const model::MediaItem* m = model::find_media(app.library->state, dropped[i]);
                if (!seen_picture[i] && m && m->duration_secs && m->thumbnail_path) {
                    seen_picture[i] = true;
                    ++r.pictured;
                    r.picture.v.push_back(since(t0));
                }
            }
            for (std::size_t i = 0; i < linked.size(); ++i) {
                const model::MediaItem* m = model::find_media(app.library->state, linked[i]);
                // A link counts only when it has a local path, a width and a thumbnail, that is,
                // when the downloaded file has been examined as well as fetched. The seen flag
                // makes each item count once.
                if (!seen_download[i] && m && m->local_path && m->width && m->thumbnail_path) {
                    seen_download[i] = true;
                    ++r.downloaded;
                    r.download.v.push_back(since(t0));
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The proxies are not what is measured: they go with the round.
    abort_all_jobs();
    while (registered_job_count() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Notices are taken once no job is registered, so those raised while jobs were being aborted
    // still belong to this round.
    r.notices = host.take();
    return r;
}

void print(const char* what, const Round& r) {
    std::printf("%s\n", what);
    std::printf("  files probed and pictured %zu of %zu: p50 %6.1f s  p99 %6.1f s  max %6.1f s after the drop\n",
                r.pictured, r.files, r.picture.at(0.5), r.picture.at(0.99), r.picture.at(1.0));
    std::printf("  links downloaded and probed %zu of %zu: p50 %6.1f s  p99 %6.1f s  max %6.1f s after the drop\n",
                r.downloaded, r.links, r.download.at(0.5), r.download.at(0.99), r.download.at(1.0));
    std::printf("  preflight: %zu notice(s), answered in %.1f s\n", r.preflight.size(), r.preflight_secs);
    for (const auto& n : r.preflight) std::printf("    %s %s: %.100s\n", n.severity.c_str(), n.source.c_str(), n.message.c_str());
    std::printf("  operator notices of the jobs: %zu\n", r.notices.size());
    for (const auto& n : r.notices) std::printf("    %.160s\n", n.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering shows each line as it is finished, even when the output goes to a pipe or a
    // file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::vector<int> cores = allowed_cores();
    int busy = static_cast<int>(cores.size()), files = 10, links = 4;
    // Options are read in pairs, so a last option without its value is ignored and the default
    // stays. A value that is not a number becomes 0, and --busy 0 makes the second round run
    // without loops.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--busy")) busy = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--files")) files = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--links")) links = std::atoi(argv[i + 1]);
    }
    // The process id in the name keeps runs at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("ruze-busy-machine-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::setenv("LOCALAPPDATA", (dir / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);

    const std::string file = (dir / "src.mp4").string(), body = (dir / "link.mp4").string();
    std::printf("making the media...\n");
    // 60 s 1080p at 25 fps (a proxy is due, as for most cameras' files), and the links' 10 s 720p.
    if (!make({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=60", "-f", "lavfi", "-i",
               "sine=frequency=440:duration=60", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
               "-c:a", "aac", "-shortest", file}) ||
        !make({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=10", "-f", "lavfi", "-i",
               "sine=frequency=440:duration=10", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
               "-c:a", "aac", "-shortest", body}))
        return 1;
    bench::ThrottledServer server(slurp(body));

    core::AppState app;
    app.library = std::make_shared<core::Library>();
    app.live_settings = std::make_shared<core::SettingsSlot>();
    model::Settings& s = app.live_settings->value;
    s.download_path = (dir / "downloads").string();
    s.proxy_media_path = (dir / "proxies").string();
    s.thumbnail_cache_path = (dir / "thumbs").string();
    s.ndi_enabled = false;
    model::Scene scene = model::new_scene("Scene 1");
    app.library->state.active_scene_id = scene.id;
    app.library->state.scenes.push_back(scene);
    testing::NoticeHost host;
    JobEnv env;
    env.library = app.library;
    env.host = &host;
    // The three executors belong to the process-wide lanes, so encodes and downloads wait in lanes
    // of their own instead of holding up the quick steps. The same lanes are stopped at the end of
    // main.
    env.executor = job_executor(Lane::Quick);
    env.proxies = job_executor(Lane::Proxy);
    env.downloads = job_executor(Lane::Download);
    const LaneBounds bounds = default_lane_bounds();
    std::printf("%zu cores for this run; lanes: quick %zu, proxy %zu, download %zu at once\n\n", cores.size(),
                bounds.quick, bounds.proxy, bounds.download);

    const Round quiet = run_round("quiet", app, env, host, dir, file, server, files, links);
    Round loaded;
    {
        // The block limits the loops to the second round: they are gone before the results are
        // printed and the directory is cleaned up.
        BusyLoops loops(busy, cores);
        loaded = run_round("busy", app, env, host, dir, file, server, files, links);
    }
    print("quiet machine", quiet);
    std::printf("\n");
    char what[96];
    std::snprintf(what, sizeof what, "%d busy loops on %zu cores, the same run", busy, cores.size());
    print(what, loaded);

    // The lanes are stopped before the directory is removed, because their jobs read and write
    // files in it.
    job_lanes().stop();
    fs::remove_all(dir);
    return 0;
}
