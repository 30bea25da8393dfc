// Times the import of a 60 s 1080p clip: probe, thumbnail, waveform peaks, proxy, and the whole
// import job, each library stage beside the same tool command line run directly.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "ingest/job_registry.h"
#include "ingest/jobs.h"
#include "ingest/probe.h"
#include "core/process.h"
#include "ingest/proxy.h"
#include "ingest/thumbnail.h"
#include "ingest/waveform.h"

using namespace ruze;
using namespace ruze::ingest;
namespace fs = std::filesystem;

namespace {

// Measures each import stage twice on one generated clip, through the library and then by running
// the tool itself, and prints the pair with its difference as a row. The seconds helper times
// whatever it is given, raw runs a tool with its output captured or discarded, and the stages
// follow one another so that they don't compete for the machine. The last measurement runs the
// complete job through add_local_media and waits for the job count to fall to zero. The stages
// share one temporary directory, which is emptied at the start and removed at the end.
double seconds(const std::function<void()>& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Pass out as true when the tool writes its result to standard output, so that the cost of reading
// it is in the time, as it is for a caller that needs the data; otherwise the output is discarded.
// The cap of 1 << 30 bytes is 1 GiB.
core::ToolRun raw(const std::string& program, std::vector<std::string> args, bool out = false) {
    core::ToolCommand c;
    c.program = program;
    c.args = std::move(args);
    c.out = out ? core::Stream::Capture : core::Stream::Null;
    c.out_cap = std::size_t(1) << 30;
    c.err = core::Stream::Capture;
    return core::run_tool(c);
}

// The overhead is the library's time minus the tool's: 1.250 s against 1.200 s prints +0.050, and
// a negative figure means the library was faster.
void row(const char* stage, double lib, double direct) {
    std::printf("%-10s library %7.3f s   direct ffmpeg/ffprobe %7.3f s   overhead %+7.3f s\n", stage, lib, direct,
                lib - direct);
}

}  // namespace

int main() {
    fs::path dir = fs::temp_directory_path() / "ruze-ingest-bench";
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::setenv("LOCALAPPDATA", (dir / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    std::string clip = (dir / "clip1080.mp4").string();
    std::printf("making a 60 s 1920x1080 25 fps clip with a tone...\n");
    double make = seconds([&] {
        core::ToolRun r = raw("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc2=size=1920x1080:rate=25:duration=60", "-f", "lavfi", "-i",
                                   "sine=frequency=440:duration=60", "-c:v", "libx264", "-preset", "veryfast",
                                   "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", clip});
        if (!r.succeeded()) std::fprintf(stderr, "%s\n", r.err.c_str());
    });
    std::printf("made in %.1f s\n\n", make);

    std::string thumbs = (dir / "thumbs").string(), proxies = (dir / "proxies").string();
    // The directories must exist beforehand, because the direct ffmpeg commands write into them
    // and ffmpeg does not create missing directories.
    fs::create_directories(thumbs);
    fs::create_directories(proxies);

    double lib = seconds([&] { (void)probe_media(clip); });
    double direct = seconds([&] {
        raw("ffprobe", {"-v", "quiet", "-print_format", "json", "-show_streams", "-show_format", clip}, true);
    });
    row("probe", lib, direct);

    lib = seconds([&] { (void)generate_thumbnail(clip, thumbs, "bench", 60.0, false); });
    direct = seconds([&] { raw("ffmpeg", frame_grab_args(6.0, clip, thumbs + "/direct.jpg")); });
    row("thumbnail", lib, direct);

    lib = seconds([&] { (void)extract_waveform(clip); });
    // The tool sends raw mono samples to the pipe: 60 s at 4000 samples a second and 4 bytes each
    // is 960,000 bytes, far below the cap in raw.
    direct = seconds([&] {
        raw("ffmpeg", {"-i", clip, "-vn", "-map", "0:a:0", "-ac", "1", "-ar", "4000", "-f", "f32le", "pipe:1"}, true);
    });
    row("peaks", lib, direct);

    lib = seconds([&] {
        auto r = generate_proxy(ProxyRequest{"bench", clip, proxies, "libx264", 1920, 1080, false});
        if (!r) std::fprintf(stderr, "proxy: %s\n", r.error().message.c_str());
    });
    // The filter comes from the library's own proxy_filter, so both sides are given the same one.
    // The question mark in the audio map makes sound optional, so a clip without it would still
    // encode.
    direct = seconds([&] {
        raw("ffmpeg", {"-i", clip, "-map", "0:v:0", "-map", "0:a:0?", "-vf", proxy_filter(1920, 1080), "-pix_fmt",
                       "yuv420p", "-c:v", "libx264", "-crf", "23", "-preset", "fast", "-c:a", "aac", "-ac", "2",
                       "-movflags", "+faststart", "-y", proxies + "/direct_proxy.mp4"});
    });
    row("proxy", lib, direct);

    // The whole import job as add_local_media starts it (probe, decodability, thumbnail, proxy).
    core::AppState app;
    app.library = std::make_shared<core::Library>();
    app.live_settings = std::make_shared<core::SettingsSlot>();
    // A proxy directory of its own keeps the proxy made in the earlier stage apart from the
    // import's.
    app.live_settings->value.proxy_media_path = (dir / "import-proxies").string();
    app.live_settings->value.thumbnail_cache_path = thumbs;
    JobEnv env;
    env.library = app.library;
    // Each piece of work gets a detached thread, with no lane to wait in. Such threads can't be
    // joined, which is why the end of the import is found by polling the job count.
    env.executor = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };
    // The wait relies on the job being counted by the time add_local_media returns, since a count
    // of zero at the first look would end the timing. Polling every 10 ms can add about that much
    // to the result.
    double import = seconds([&] {
        (void)add_local_media(app, env, clip);
        while (running_job_count() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    std::printf("%-10s %.3f s end to end (probe + decode test + thumbnail + proxy; peaks are for sound-only files)\n",
                "import", import);
    fs::remove_all(dir);
    return 0;
}
