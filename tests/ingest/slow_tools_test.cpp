// A busy machine makes a job slow, never failed: stand-in tools first on the search path that are
// slow but working (on the CPU, or printing, for longer than their limit) against stalled ones
// (asleep, silent), for every kind of tool run of the jobs; a step that failed for a reason that
// can pass tried again; a clip without its metadata looked at again; a file still being written
// followed until it has stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <fstream>
#include <functional>
#include <utility>
#include <mutex>
#include <thread>

#include "ingest/decodable.h"
#include "ingest/download.h"
#include "ingest/job_registry.h"
#include "ingest/jobs.h"
#include "ingest/probe.h"
#include "ingest/proxy.h"
#include "ingest/remote_media.h"
#include "ingest/thumbnail.h"
#include "ingest/tool_limits.h"
#include "ingest/waveform.h"
#include "core/process.h"
#include "core/tools.h"
#include "job_fixture.h"
#include "media_fixture.h"
#include "model/state_store.h"
#include "test_util.h"

namespace ruze::ingest {
namespace {
using namespace testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// On the CPU for 2.5 s of wall time, more than twice the stall limit.
const std::string kBusy = busy_shell(250);

class SlowTools : public ::testing::Test {
protected:
    void SetUp() override {
        work = make_temp_dir("slow-tools");
        init_job_app(app, env, host, work);
        fake = work / "fake";
        fs::create_directories(fake);
        limits = restore.saved;
        limits.probe = limits.picture = limits.peaks = limits.encode = limits.link_info = limits.download = 1s;
        limits.retry_pauses = {10ms, 10ms};
        set_tool_limits(limits);
        path = std::make_unique<PathPrefix>(fake);
    }
    void TearDown() override {
        abort_all_jobs();
        EXPECT_TRUE(wait_for_no_jobs());
        path.reset();
        fs::remove_all(work);
    }
    // A stand-in for the tool that reads what to do from its mode file at each run: "working"
    // (busy, then the real tool), "stalled" (asleep), "once" (asleep the first time, then the
    // real tool), or the real tool when there is no mode.
    void stand_in(const std::string& tool) {
        const std::string real = core::find_tool(tool).value_or("/usr/bin/" + tool);
        const std::string mode = (work / (tool + ".mode")).string();
        const std::string tries = (work / (tool + ".tries")).string();
        write_file(fake / tool,
                   "#!/bin/sh\necho >> '" + tries + "'\ncase \"$(cat '" + mode + "' 2>/dev/null)\" in\n"
                   "working) " + kBusy + ";;\nstalled) exec sleep 60;;\n"
                   "once) [ \"$(wc -l < '" + tries + "')\" -gt 1 ] || exec sleep 60;;\nesac\nexec " + real +
                       " \"$@\"\n",
                   true);
    }
    void set_mode(const std::string& tool, const std::string& mode) {
        write_file(work / (tool + ".mode"), mode);
        fs::remove(work / (tool + ".tries"));
    }
    std::size_t tries(const std::string& tool) {
        const std::string t = read_file(work / (tool + ".tries"));
        return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
    }
    model::MediaItem clip(const std::string& id) {
        std::lock_guard lock(app.library->mutex);
        return *model::find_media(app.library->state, id);
    }

    fs::path work, fake;
    core::AppState app;
    NoticeHost host;
    JobEnv env;
    ScopedToolLimits restore;
    ToolLimits limits;
    std::unique_ptr<PathPrefix> path;
};

template <class T>
std::string error_of(const platform::Result<T>& r) {
    return r ? std::string() : r.error().full();
}

TEST_F(SlowTools, EveryRunGoesOnWhileItWorksAndStopsWhenItStalls) {
    const Media& m = media();
    // yt-dlp for a link it cannot reach: its facts after a while on the CPU, its download as
    // progress lines now and then (idle in between), its file where it said.
    const fs::path downloaded = work / "downloads" / "x.mp4";
    write_file(fake / "yt-dlp-real",
               "#!/bin/sh\ncase \" $* \" in\n*\" -j \"*) echo '{\"title\":\"slow\",\"duration\":2}';;\n"
               "*\" --get-filename \"*) echo '" + downloaded.string() + "';;\n"
               "*) for p in 10 20 30 40 50 60 70 80 90 100; do echo \"[download] $p.0% of 1.00MiB\"; sleep 0.2; "
               "done; : > '" + downloaded.string() + "';;\nesac\n",
               true);
    stand_in("ffprobe");
    stand_in("ffmpeg");
    // The stand-in's real tool is the script above; it is busy only for the facts.
    write_file(fake / "yt-dlp",
               "#!/bin/sh\ncase \"$(cat '" + (work / "yt-dlp.mode").string() + "')\" in\n"
               "working) case \" $* \" in *\" -j \"*) " + kBusy + ";; esac;;\nstalled) exec sleep 60;;\nesac\n"
               "exec '" + (fake / "yt-dlp-real").string() + "' \"$@\"\n",
               true);
    const std::string url = "http://127.0.0.1:9/x.mp4";
    std::atomic<std::uint32_t> counter{0};
    struct Step {
        const char* name;
        const char* tool;
        std::function<std::string()> run;  // the error's text, empty on success
    } steps[] = {
        {"probe", "ffprobe", [&] { return error_of(probe_media(m.av)); }},
        {"thumbnail", "ffmpeg",
         [&] { return error_of(generate_thumbnail(m.av, (work / "thumbs").string(), "id", 3.0, false)); }},
        {"peaks", "ffmpeg", [&] { return error_of(extract_waveform(m.tone)); }},
        {"proxy", "ffmpeg",
         [&] {
             return error_of(generate_proxy(ProxyRequest{"id", m.fps25, (work / "proxies").string(), "libx264", 160,
                                                         120, true}));
         }},
        {"link info", "yt-dlp", [&] { return error_of(fetch_video_info(url)); }},
        {"download", "yt-dlp",
         [&] {
             return error_of(run_ytdlp_download("id", url, (work / "downloads").string(), 0, counter, {}));
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        set_mode(step.tool, "working");
        EXPECT_EQ(step.run(), "");
        set_mode(step.tool, "stalled");
        const std::string stalled = step.run();
        EXPECT_NE(stalled.find("stopped at its time limit: no progress for 1 s"), std::string::npos) << stalled;
        EXPECT_TRUE(may_pass(platform::Error{stalled, {}})) << stalled;
        fs::remove(work / (std::string(step.tool) + ".mode"));
    }
    EXPECT_EQ(core::live_tool_process_count(), 0u);
}

// The in-process decode test is watched by its thread's CPU time as a tool run is by its
// processes': work on the CPU goes on past the limit, work that waits (a stalled read) is stopped
// at it, and work that throws ends the watch before the throw goes on.
TEST(ThreadWatch, WorkOnTheCallersThreadIsJudgedByItsCpuTime) {
    const core::RunLimits limits{60s, 1s};
    bool stopped = false;
    auto busy = [&](std::stop_token end) {
        // More than twice the limit of wall time, all of it on the CPU.
        const auto until = std::chrono::steady_clock::now() + 2500ms;
        while (std::chrono::steady_clock::now() < until && !end.stop_requested()) {
        }
        stopped = end.stop_requested();
    };
    EXPECT_EQ(run_watching_thread_cpu(limits, {}, busy), core::LimitHit::None);
    EXPECT_FALSE(stopped);

    auto stalled = [&](std::stop_token end) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        stopped = wake.wait_for(lock, end, 60s, [] { return false; }) || end.stop_requested();
    };
    EXPECT_EQ(run_watching_thread_cpu(limits, {}, stalled), core::LimitHit::Stall);
    EXPECT_TRUE(stopped);

    std::stop_source told;
    told.request_stop();
    EXPECT_EQ(run_watching_thread_cpu(limits, told.get_token(), stalled), core::LimitHit::None);
    EXPECT_TRUE(stopped);

    EXPECT_THROW(run_watching_thread_cpu(limits, {}, [](std::stop_token) { throw std::runtime_error("no memory"); }),
                 std::runtime_error);
}

// A step stopped at its limit is tried again and the job ends well, with nothing to tell; one
// that stays stopped is told once, when it finally fails.
TEST_F(SlowTools, AStepStoppedAtItsLimitIsTriedAgain) {
    const Media& m = media();
    stand_in("ffprobe");
    stand_in("ffmpeg");
    app.live_settings->value.output_width = 640;  // no proxy: the tools run only for the quick steps
    app.live_settings->value.output_height = 480;
    struct Case {
        const char* name;
        const char* tool;
        const char* mode;
        bool ends_well;
        std::size_t tries;  // of the tool
    } cases[] = {
        {"the probe, once", "ffprobe", "once", true, 2},
        {"the thumbnail, once", "ffmpeg", "once", true, 2},
        {"the probe, for good", "ffprobe", "stalled", false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_mode(c.tool, c.mode);
        auto added = add_local_media(app, env, m.no_audio);
        ASSERT_TRUE(added.ok());
        ASSERT_TRUE(wait_for_no_jobs());
        const model::MediaItem v = clip(added.value().id);
        EXPECT_EQ(v.duration_secs.has_value() && v.thumbnail_path.has_value(), c.ends_well);
        EXPECT_EQ(tries(c.tool), c.tries);
        const std::vector<std::string> notices = host.take();
        if (c.ends_well) {
            EXPECT_TRUE(notices.empty()) << notices.front();
        } else {
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_NE(notices[0].find("\"source\":\"Import\""), std::string::npos);
            EXPECT_NE(notices[0].find("Couldn't read " + m.no_audio + ": ffprobe failed for " + m.no_audio +
                                      ": stopped at its time limit: no progress for 1 s"),
                      std::string::npos)
                << notices[0];
        }
        fs::remove(work / (std::string(c.tool) + ".mode"));
        std::lock_guard lock(app.library->mutex);
        app.library->state.media.clear();
    }
}

// A download stopped at its limit is tried again (the facts and the download both), and ends
// downloaded with nothing to tell.
TEST_F(SlowTools, ADownloadStoppedAtItsLimitIsTriedAgain) {
    const Media& m = media();
    app.live_settings->value.download_path = (work / "downloads").string();
    const fs::path file = work / "downloads" / "x.mp4";
    const std::string tries = (work / "yt-dlp.tries").string();
    write_file(fake / "yt-dlp",
               "#!/bin/sh\ncase \" $* \" in\n*\" -j \"*) echo '{\"title\":\"held\",\"duration\":3}';;\n"
               "*\" --get-filename \"*) echo '" + file.string() + "';;\n"
               "*) echo >> '" + tries + "'; [ \"$(wc -l < '" + tries + "')\" -gt 1 ] || exec sleep 60\n"
               "   echo '[download] 100.0% of 1.00MiB'; cp '" + m.av + "' '" + file.string() + "';;\nesac\n",
               true);
    auto added = add_remote_media(app, env, "http://127.0.0.1:9/x.mp4");
    ASSERT_TRUE(added.ok());
    ASSERT_TRUE(wait_for_no_jobs());
    const model::MediaItem v = clip(added.value().id);
    EXPECT_EQ(v.local_path, file.string());
    EXPECT_FALSE(v.download_progress);
    EXPECT_EQ(v.name, "held");
    EXPECT_TRUE(v.width && v.thumbnail_path);
    EXPECT_EQ(read_file(tries), "\n\n");
    for (const auto& n : host.take()) ADD_FAILURE() << n;
}

// A clip without its metadata (an import that an exit cut short, one that failed) is looked at
// again at the next start and when its path is dropped again; a drop while it is being looked at
// adds nothing, and a file that has gone away since is no news.
TEST_F(SlowTools, AClipWithoutItsMetadataIsProbedAgainAtStartAndOnASecondDrop) {
    const Media& m = media();
    auto blank = [&](const std::string& name, const std::string& file, model::MediaKind kind) {
        model::MediaItem it = model::new_media_item(name, kind, file);
        it.local_path = file;
        return it;
    };
    model::State st;
    st.media = {
        blank("video", m.av, model::MediaKind::LocalVideo),
        blank("sound", m.tone, model::MediaKind::LocalAudio),
        blank("downloaded", m.no_audio, model::MediaKind::RemoteVideo),
        blank("gone", (work / "gone.mp4").string(), model::MediaKind::LocalVideo),
        blank("stale", m.av, model::MediaKind::LocalVideo),
        blank("probed", m.av, model::MediaKind::LocalVideo),
    };
    st.media[4].stale = true;
    st.media[5].width = 320;
    st.media[5].duration_secs = 3.0;
    InterruptedJobs jobs = collect_interrupted_jobs(st);
    ASSERT_EQ(jobs.imports.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(jobs.imports[i].id, st.media[i].id);
    app.library->state.media = st.media;
    resume_interrupted_jobs(env, jobs, app.live_settings->value, {});
    ASSERT_TRUE(wait_for_no_jobs());
    EXPECT_TRUE(clip(st.media[0].id).width && clip(st.media[0].id).thumbnail_path);
    EXPECT_TRUE(clip(st.media[1].id).duration_secs && clip(st.media[1].id).waveform_peaks);
    EXPECT_TRUE(clip(st.media[2].id).width);
    EXPECT_EQ(clip(st.media[3].id), st.media[3]);
    EXPECT_TRUE(host.take().empty());

    // Dropped again: a blank clip is imported again, once however often it is dropped meanwhile;
    // a clip with its metadata is only put into the scene.
    stand_in("ffprobe");
    set_mode("ffprobe", "working");
    const model::MediaItem again = blank("again", m.fps25, model::MediaKind::LocalVideo);
    {
        std::lock_guard lock(app.library->mutex);
        app.library->state.media.push_back(again);
    }
    ASSERT_TRUE(add_local_media(app, env, m.fps25).ok());
    ASSERT_TRUE(poll_until([&] { return tries("ffprobe") == 1; }));
    ASSERT_TRUE(add_local_media(app, env, m.fps25).ok());
    EXPECT_EQ(running_job_count(), 1u);
    ASSERT_TRUE(wait_for_no_jobs());
    EXPECT_TRUE(clip(again.id).width && clip(again.id).proxy_path);
    const std::size_t looked = tries("ffprobe");  // the import's probe and the proxy's
    ASSERT_TRUE(add_local_media(app, env, m.fps25).ok());
    ASSERT_TRUE(wait_for_no_jobs());
    EXPECT_EQ(tries("ffprobe"), looked);
}

// When a file counts as settled, on a clock of the test's own.
TEST(FileStamps, AFileIsSettledOnceLeftAloneForTheSettlingTime) {
    const auto now = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);
    const auto ns = [&](std::chrono::system_clock::duration ago) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>((now - ago).time_since_epoch()).count();
    };
    struct Case {
        FileStamp stamp;
        std::optional<std::chrono::milliseconds> wait;
    } cases[] = {
        {{true, 10, ns(0s)}, 5000ms},
        {{true, 10, ns(4500ms)}, 500ms},
        {{true, 10, ns(5s)}, std::nullopt},
        {{true, 10, ns(-1h)}, std::nullopt},  // a time ahead: another machine's clock
        {{false, 0, 0}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(unsettled_for(c.stamp, 5s, now), c.wait) << c.stamp.mtime_ns;
}

// A file dropped while it is still being written is followed: what it holds so far is shown, and
// it is probed again until it has been left alone, so that it ends with its whole length. An
// MPEG-TS can be read in part; an MP4 says nothing until its index is written at the end.
TEST_F(SlowTools, AFileStillBeingWrittenIsFollowedToItsEnd) {
    // Settling takes far longer than the writer's pauses, however busy the machine.
    limits.settle = 5s;
    limits.retry_pauses = {100ms, 200ms};
    set_tool_limits(limits);
    app.live_settings->value.output_width = 640;
    app.live_settings->value.output_height = 480;
    stand_in("ffprobe");
    for (const char* format : {"mpegts", "mp4"}) {
        SCOPED_TRACE(format);
        const std::string ext = std::string(".") + (format == std::string("mp4") ? "mp4" : "ts");
        const fs::path whole = work / ("whole" + ext);
        {
            core::ToolCommand c;
            c.program = "ffmpeg";
            c.args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                      "testsrc=size=320x240:rate=30:duration=6", "-c:v", "libx264", "-preset", "ultrafast", "-g",
                      "15", "-pix_fmt", "yuv420p", "-f", format, whole.string()};
            ASSERT_TRUE(core::run_tool(c).succeeded());
        }
        const std::string bytes = read_file(whole);
        const std::size_t head = bytes.size() / 4 / 188 * 188;
        set_mode("ffprobe", "");

        const fs::path recording = work / ("recording" + ext);
        write_file(recording, bytes.substr(0, head));
        auto added = add_local_media(app, env, recording.string());
        ASSERT_TRUE(added.ok());
        // The rest comes in pieces once the first probe has begun, then the writer stops.
        ASSERT_TRUE(poll_until([&] { return tries("ffprobe") >= 1; }));
        for (std::size_t at = head; at < bytes.size();) {
            const std::size_t n = std::min(bytes.size() - at, bytes.size() / 4);
            std::ofstream(recording, std::ios::binary | std::ios::app) << bytes.substr(at, n);
            at += n;
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(wait_for_no_jobs());
        const model::MediaItem v = clip(added.value().id);
        ASSERT_TRUE(v.duration_secs);
        EXPECT_NEAR(*v.duration_secs, 6.0, 0.2);
        EXPECT_GE(tries("ffprobe"), 2u);
        EXPECT_TRUE(v.thumbnail_path);
        EXPECT_FALSE(v.proxying);
        for (const auto& n : host.take()) ADD_FAILURE() << n;
    }
}

// An end while an import waits to try a step again leaves the clip marked for its proxy: the next
// start makes it.
TEST_F(SlowTools, AnEndWhileAnImportWaitsToTryAgainLeavesItsProxyToTheNextStart) {
    const Media& m = media();
    stand_in("ffmpeg");
    set_mode("ffmpeg", "once");  // the thumbnail stalls, and the import waits long to try it again
    limits.retry_pauses = {60s};
    set_tool_limits(limits);
    auto added = add_local_media(app, env, m.fps25);
    ASSERT_TRUE(added.ok());
    const std::string id = added.value().id;
    ASSERT_TRUE(poll_until([&] { return clip(id).duration_secs.has_value(); }));
    abort_all_jobs();
    ASSERT_TRUE(wait_for_no_jobs());
    EXPECT_TRUE(clip(id).proxying);
    EXPECT_FALSE(clip(id).proxy_path);

    model::State next_start;
    {
        std::lock_guard lock(app.library->mutex);
        next_start = app.library->state;
    }
    const InterruptedJobs jobs = collect_interrupted_jobs(next_start);
    ASSERT_EQ(jobs.proxies.size(), 1u);
    EXPECT_EQ(jobs.proxies[0].id, id);
    EXPECT_TRUE(jobs.imports.empty());
    {
        std::lock_guard lock(app.library->mutex);
        app.library->state = next_start;
    }
    resume_interrupted_jobs(env, jobs, app.live_settings->value, {});
    ASSERT_TRUE(wait_for_no_jobs());
    EXPECT_TRUE(clip(id).proxy_path);
    EXPECT_FALSE(clip(id).proxying);
}

// The regenerations try a step stopped at its limit again, as the import does, and end well with
// nothing to tell.
TEST_F(SlowTools, ARegenerationStoppedAtItsLimitIsTriedAgain) {
    const Media& m = media();
    stand_in("ffmpeg");
    struct Case {
        const char* name;
        std::function<platform::Status(const std::string&)> start;
        std::function<bool(const model::MediaItem&)> done;
    } cases[] = {
        {"proxy", [&](const std::string& id) { return regenerate_proxy(app, env, id); },
         [](const model::MediaItem& v) { return v.proxy_path && !v.proxying; }},
        {"thumbnail", [&](const std::string& id) { return regenerate_thumbnail(app, env, id); },
         [](const model::MediaItem& v) { return v.thumbnail_path && v.thumbnail_version == 1; }},
        {"thumbnail at", [&](const std::string& id) { return generate_thumbnail_at(app, env, id, 1.0); },
         [](const model::MediaItem& v) { return v.thumbnail_path && v.thumbnail_version == 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model::MediaItem it = model::new_media_item("clip", model::MediaKind::LocalVideo, m.fps25);
        it.local_path = m.fps25;
        it.duration_secs = 2.0;
        {
            std::lock_guard lock(app.library->mutex);
            app.library->state.media = {it};
        }
        set_mode("ffmpeg", "once");
        ASSERT_TRUE(c.start(it.id).ok());
        ASSERT_TRUE(wait_for_no_jobs());
        EXPECT_TRUE(c.done(clip(it.id)));
        EXPECT_GE(tries("ffmpeg"), 2u);
        for (const auto& n : host.take()) ADD_FAILURE() << n;
    }
}

}  // namespace
}  // namespace ruze::ingest
