// The jobs end to end: commands, job registry, library writes and events, with real tools.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "commands/scene_membership.h"
#include "ingest/job_lock.h"
#include "ingest/job_registry.h"
#include "ingest/jobs.h"
#include "ingest/probe.h"
#include "core/process.h"
#include "ingest/thumbnail.h"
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

class RecordingHost : public core::Host {
public:
    void emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), std::move(payload));
    }
    void run_on_main(std::function<void()> fn) override { fn(); }
    std::uintptr_t native_window_handle() const override { return 0; }
    int window_count() const override { return 0; }
    void exit(int) override {}
    int count(std::string_view event, std::string_view payload_part = {}) {
        std::lock_guard lock(mutex);
        int n = 0;
        for (auto& [e, p] : events) n += e == event && p.find(payload_part) != std::string::npos;
        return n;
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
};


// The proxy job's lock file appears once its tool runs.
std::string wait_for_proxy_lock(const std::string& clip_id) {
    std::string lock = job_lock_path(clip_id, JobLockKind::Proxy);
    poll_until([&] { return std::filesystem::exists(lock); });
    return lock;
}

class Jobs : public ::testing::Test {
protected:
    void SetUp() override {
        work = make_temp_dir("jobs");
        init_job_app(app, env, host, work);
        fake = work / "fake";
        fs::create_directories(fake);
    }
    void TearDown() override {
        abort_all_jobs();
        wait_for_no_jobs();
        fs::remove_all(work);
    }
    model::MediaItem clip(const std::string& id) {
        std::lock_guard lock(app.library->mutex);
        return *model::find_media(app.library->state, id);
    }
    fs::path work, fake;
    core::AppState app;
    RecordingHost host;
    JobEnv env;
};

TEST(JobNaming, NameAndKindFromPath) {
    EXPECT_EQ(media_name_for_path("/clips/intro.final.MP4"), "intro.final");
    EXPECT_EQ(media_kind_for_path("/clips/intro.final.MP4"), model::MediaKind::LocalVideo);
    EXPECT_EQ(media_name_for_path("/a/song.FLAC"), "song");
    EXPECT_EQ(media_kind_for_path("/a/song.FLAC"), model::MediaKind::LocalAudio);
    EXPECT_EQ(media_name_for_path("/a/.mp3"), ".mp3");
    EXPECT_EQ(media_kind_for_path("/a/.mp3"), model::MediaKind::LocalVideo);
    EXPECT_EQ(media_name_for_path("/a/noext"), "noext");
    EXPECT_EQ(media_name_for_path("/a/.."), "unknown");
}

TEST_F(Jobs, ImportEndToEnd) {
    const Media& m = media();
    auto added = add_local_media(app, env, m.fps25);
    ASSERT_TRUE(added.ok()) << added.error().message;
    const std::string id = added.value().id;
    EXPECT_EQ(added.value().name, "fps25");
    EXPECT_TRUE(added.value().available);
    ASSERT_TRUE(wait_for_no_jobs());

    model::MediaItem v = clip(id);
    EXPECT_EQ(host.count("media-updated", "\"" + id + "\""), 2);
    ASSERT_TRUE(v.thumbnail_path);
    EXPECT_TRUE(fs::exists(*v.thumbnail_path));
    ASSERT_TRUE(v.proxy_path);  // 25 fps needs a proxy
    EXPECT_TRUE(fs::exists(*v.proxy_path));
    EXPECT_FALSE(v.proxying);
    EXPECT_EQ(v.width, 160u);
    EXPECT_EQ(v.height, 120u);
    EXPECT_EQ(v.fps_num, 30);
    EXPECT_EQ(v.fps_den, 1);
    ASSERT_TRUE(v.duration_secs);
    EXPECT_NEAR(*v.duration_secs, 2.0, 0.1);
    EXPECT_EQ(app.library->state.scenes[0].media_ids, std::vector<std::string>{id});
    auto saved = model::load_state();
    ASSERT_TRUE(saved.ok());
    ASSERT_EQ(saved.value().media.size(), 1u);
    EXPECT_EQ(saved.value().media[0].proxy_path, v.proxy_path);

    // A sound-only file gets peaks and their cache file, no thumbnail; one update without a proxy.
    auto song = add_local_media(app, env, m.cover_mp3);
    ASSERT_TRUE(song.ok());
    ASSERT_TRUE(wait_for_no_jobs());
    model::MediaItem a = clip(song.value().id);
    EXPECT_EQ(a.kind, model::MediaKind::LocalAudio);
    ASSERT_TRUE(a.waveform_peaks);
    EXPECT_EQ(a.waveform_peaks->size(), 2000u);
    EXPECT_EQ(fs::file_size(work / "proxies" / (a.id + ".peaks.bin")), 8000u);
    EXPECT_FALSE(a.thumbnail_path);
    EXPECT_EQ(host.count("media-updated", a.id), 1);

    // A garbage file: the probe fails, the clip stays as created, no event, and the operator is
    // told (once: a file that does not change fails the same way every time).
    auto junk = add_local_media(app, env, m.garbage);
    ASSERT_TRUE(junk.ok());
    ASSERT_TRUE(wait_for_no_jobs());
    EXPECT_EQ(clip(junk.value().id), junk.value());
    EXPECT_EQ(host.count("media-updated", junk.value().id), 0);
    EXPECT_EQ(host.count("dorv-notify", "Couldn't read " + m.garbage + ": ffprobe failed for " + m.garbage), 1);
    EXPECT_EQ(host.count("dorv-notify"), 1);
}

// A stale clip that comes back into a scene gets a proxy only when its format needs one, however
// it comes back (added again as a file, or put into a scene).
TEST_F(Jobs, StaleClipBackInASceneGetsAProxyOnlyWhenItNeedsOne) {
    const Media& m = media();
    struct Case {
        const char* name;
        std::string file;
        bool has_proxy;
        bool via_add_local;
        bool proxy_made;
    } cases[] = {
        {"25 fps needs one, added again", m.fps25, false, true, true},
        {"25 fps needs one, put into a scene", m.fps25, false, false, true},
        {"30 fps within the output size needs none", m.no_audio, false, true, false},
        {"30 fps within the output size needs none, put into a scene", m.no_audio, false, false, false},
        {"a clip with its proxy gets nothing", m.fps25, true, false, false},
    };
    app.live_settings->value.output_width = 640;  // the 320 x 240 files fit
    app.live_settings->value.output_height = 480;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model::MediaItem item = model::new_media_item("clip", model::MediaKind::LocalVideo, c.file);
        item.local_path = c.file;
        item.stale = true;
        if (c.has_proxy) item.proxy_path = c.file;
        app.library->state.media = {item};
        app.library->state.scenes[0].media_ids.clear();
        if (c.via_add_local) {
            auto again = add_local_media(app, env, c.file);
            ASSERT_TRUE(again.ok());
            EXPECT_EQ(again.value().id, item.id);
            EXPECT_FALSE(again.value().stale);
        } else {
            EXPECT_EQ(commands::add_media_to_scene(app, env, app.library->state.scenes[0].id, item.id).text, "null");
        }
        EXPECT_EQ(app.library->state.scenes[0].media_ids, std::vector<std::string>{item.id});
        ASSERT_TRUE(wait_for_no_jobs());
        model::MediaItem v = clip(item.id);
        EXPECT_FALSE(v.stale);
        EXPECT_FALSE(v.proxying);
        EXPECT_EQ(v.proxy_path.has_value(), c.proxy_made || c.has_proxy);
        if (c.proxy_made) {
            EXPECT_TRUE(probe_media(*v.proxy_path).ok());
        }
        EXPECT_EQ(app.library->state.media.size(), 1u);
    }
}

// The faults of proxy jobs as operators met them: each row's fixture and what the clip holds
// once every job has ended.
TEST_F(Jobs, ProxyJobFaults) {
    const Media& m = media();
    // A tool that cannot start is tried again before the job fails; the pauses are kept short
    // here (the pauses themselves are the lanes' tests' business).
    ScopedToolLimits restore;
    ToolLimits limits = tool_limits();
    limits.retry_pauses = {10ms, 10ms, 10ms};
    set_tool_limits(limits);
    // ffmpeg that takes its time, so that jobs of one clip overlap.
    const std::string real_ffmpeg = core::find_tool("ffmpeg").value_or("/usr/bin/ffmpeg");
    fs::create_directories(fake / "slow");
    write_file(fake / "slow" / "ffmpeg", "#!/bin/sh\nsleep 0.5\nexec " + real_ffmpeg + " \"$@\"\n", true);
    fs::create_directories(fake / "no-ffprobe");
    fs::create_symlink(real_ffmpeg, fake / "no-ffprobe" / "ffmpeg");

    struct Case {
        const char* name;
        std::function<void(const std::string& id)> run;
        bool keeps_old;   // the clip's earlier proxy stays
        int failure_notices;
    } cases[] = {
        {"two regenerations at once",
         [&](const std::string& id) {
             PathPrefix slow(fake / "slow");
             ASSERT_TRUE(regenerate_proxy(app, env, id).ok());
             wait_for_proxy_lock(id);
             ASSERT_TRUE(regenerate_proxy(app, env, id).ok());
             ASSERT_TRUE(wait_for_no_jobs());
         },
         false, 0},
        {"a regeneration while ffprobe cannot run",
         [&](const std::string& id) {
             PathPrefix only(fake / "no-ffprobe", true);
             ASSERT_TRUE(regenerate_proxy(app, env, id).ok());
             ASSERT_TRUE(wait_for_no_jobs());
         },
         true, 1},
        {"a job resumed after an interrupted run",
         [&](const std::string& id) {
             const std::string part = *clip(id).proxy_path + ".777-1.part";
             write_file(part, "partial");
             {
                 std::lock_guard lock(app.library->mutex);
                 model::MediaItem* mi = model::find_media(app.library->state, id);
                 fs::remove(*mi->proxy_path);
                 mi->proxy_path.reset();
                 mi->proxying = true;
             }
             model::State copy = app.library->state;
             InterruptedJobs jobs = collect_interrupted_jobs(copy);
             ASSERT_EQ(jobs.proxies.size(), 1u);
             PathPrefix slow(fake / "slow");
             resume_interrupted_jobs(env, jobs, app.live_settings->value, {});
             wait_for_proxy_lock(id);
             EXPECT_TRUE(clip(id).proxying);  // shown as proxying while it runs
             ASSERT_TRUE(wait_for_no_jobs());
             EXPECT_FALSE(fs::exists(part));
         },
         false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.library->state.media.clear();
        host.events.clear();
        auto added = add_local_media(app, env, m.fps25);
        ASSERT_TRUE(added.ok());
        ASSERT_TRUE(wait_for_no_jobs());
        const std::string id = added.value().id;
        const model::MediaItem before = clip(id);
        ASSERT_TRUE(before.proxy_path);
        c.run(id);
        model::MediaItem v = clip(id);
        EXPECT_FALSE(v.proxying);
        ASSERT_TRUE(v.proxy_path);
        auto probe = probe_media(*v.proxy_path);
        ASSERT_TRUE(probe.ok()) << *v.proxy_path;
        EXPECT_FALSE(probe.value().audio_only);  // never a sound-only proxy of a video clip
        EXPECT_EQ(fs::path(*v.proxy_path).extension(), ".mp4");
        if (c.keeps_old) {
            EXPECT_EQ(v.proxy_path, before.proxy_path);
        }
        EXPECT_EQ(host.count("dorv-notify", "Proxy generation failed"), c.failure_notices);
        EXPECT_EQ(host.count("dorv-notify", "Success"), 0);
        for (const auto& e : fs::directory_iterator(work / "proxies"))
            EXPECT_NE(e.path().extension(), ".part") << e.path();
        fs::remove_all(work / "proxies");
    }
}

TEST_F(Jobs, RegenerationKeepsTheOldProxyOnFailure) {
    const Media& m = media();
    auto added = add_local_media(app, env, m.fps25);
    ASSERT_TRUE(added.ok());
    ASSERT_TRUE(wait_for_no_jobs());
    const std::string id = added.value().id;
    std::string old = *clip(id).proxy_path;
    std::string before = read_file(old);

    app.live_settings->value.proxy_encoder = "no_such_encoder";
    ASSERT_TRUE(regenerate_proxy(app, env, id).ok());
    ASSERT_TRUE(wait_for_no_jobs());
    model::MediaItem v = clip(id);
    EXPECT_EQ(v.proxy_path, old);
    EXPECT_EQ(read_file(old), before);
    EXPECT_FALSE(v.proxying);
    EXPECT_EQ(host.count("dorv-notify", "Proxy generation failed for fps25: ffmpeg failed for"), 1);
    ASSERT_TRUE(v.waveform_peaks);  // peaks are made whatever the proxy run gave

    EXPECT_EQ(regenerate_proxy(app, env, "nope").error().message, "media not found");
}

TEST_F(Jobs, AbortingAClipsJobsKillsItsTool) {
    const Media& m = media();
    model::MediaItem item = model::new_media_item("av", model::MediaKind::LocalVideo, m.av);
    item.local_path = m.av;
    app.library->state.media.push_back(item);
    write_file(fake / "ffmpeg", "#!/bin/sh\nsleep 60\n", true);
    PathPrefix path(fake);

    ASSERT_TRUE(regenerate_proxy(app, env, item.id).ok());
    std::string lock = wait_for_proxy_lock(item.id);
    ASSERT_TRUE(fs::exists(lock));
    EXPECT_EQ(running_job_count(), 1u);

    abort_media_jobs(item.id);
    ASSERT_TRUE(wait_for_no_jobs());
    EXPECT_EQ(core::live_tool_process_count(), 0u);
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_TRUE(clip(item.id).proxying);  // an aborted job writes nothing back
}

// Scene membership decides whether a clip's work goes on: leaving the last scene stops it, and
// coming back to a scene resumes the proxy.
TEST_F(Jobs, LeavingTheLastSceneAbortsTheClipsJobsAndComingBackResumesThem) {
    const Media& m = media();
    model::MediaItem item = model::new_media_item("av", model::MediaKind::LocalVideo, m.av);
    item.local_path = m.av;
    item.duration_secs = 3.0;  // imported: only its proxy is missing
    item.width = 320;
    item.height = 240;
    model::Scene other = model::new_scene("Scene 2");
    other.media_ids = {item.id};
    app.library->state.scenes[0].media_ids = {item.id, item.id};
    app.library->state.scenes.push_back(other);
    app.library->state.media.push_back(item);
    const std::string first = app.library->state.scenes[0].id;
    write_file(fake / "ffmpeg", "#!/bin/sh\nsleep 60\n", true);
    PathPrefix path(fake);

    ASSERT_TRUE(regenerate_proxy(app, env, item.id).ok());
    std::string lock = wait_for_proxy_lock(item.id);
    ASSERT_TRUE(fs::exists(lock));

    // Another scene still holds it: both copies leave this scene, the job goes on.
    EXPECT_EQ(commands::remove_media_from_scene(app, first, item.id).text, "null");
    EXPECT_TRUE(app.library->state.scenes[0].media_ids.empty());
    EXPECT_EQ(running_job_count(), 1u);
    EXPECT_FALSE(clip(item.id).stale);

    EXPECT_EQ(commands::remove_media_from_scene(app, other.id, item.id).text, "null");
    ASSERT_TRUE(wait_for_no_jobs());
    EXPECT_EQ(core::live_tool_process_count(), 0u);
    EXPECT_TRUE(clip(item.id).stale);
    EXPECT_FALSE(clip(item.id).proxying);
    EXPECT_TRUE(fs::exists(item.local_path.value()));

    EXPECT_EQ(commands::remove_media_from_scene(app, "nope", item.id).text, "scene not found");

    // Back into a scene (twice: listed once): stale clears and exactly one proxy job starts.
    EXPECT_EQ(commands::add_media_to_scene(app, env, first, item.id).text, "null");
    EXPECT_EQ(commands::add_media_to_scene(app, env, first, item.id).text, "null");
    EXPECT_EQ(app.library->state.scenes[0].media_ids, std::vector<std::string>{item.id});
    EXPECT_FALSE(clip(item.id).stale);
    // The job looks at the file first (320 x 240 is larger than the output: a proxy is due).
    poll_until([&] { return clip(item.id).proxying; });
    EXPECT_TRUE(clip(item.id).proxying);
    EXPECT_EQ(running_job_count(), 1u);
    abort_all_jobs();
    ASSERT_TRUE(wait_for_no_jobs());

    // An id of no clip is listed all the same and starts nothing.
    EXPECT_EQ(commands::add_media_to_scene(app, env, first, "ghost").text, "null");
    EXPECT_EQ(running_job_count(), 0u);
    EXPECT_EQ(app.library->state.scenes[0].media_ids.back(), "ghost");
}

TEST_F(Jobs, ThumbnailCommands) {
    const Media& m = media();
    model::MediaItem item = model::new_media_item("av", model::MediaKind::LocalVideo, m.av);
    item.local_path = m.av;
    item.duration_secs = 3.0;
    model::MediaItem bare = model::new_media_item("bare", model::MediaKind::LocalVideo, "x");
    model::MediaItem junk = model::new_media_item("junk", model::MediaKind::LocalVideo, m.garbage);
    junk.local_path = m.garbage;
    app.library->state.media = {item, bare, junk};

    ASSERT_TRUE(regenerate_thumbnail(app, env, item.id).ok());
    ASSERT_TRUE(wait_for_no_jobs());
    ASSERT_TRUE(generate_thumbnail_at(app, env, item.id, 2.5).ok());
    ASSERT_TRUE(wait_for_no_jobs());
    model::MediaItem v = clip(item.id);
    EXPECT_EQ(v.thumbnail_version, 2u);
    EXPECT_EQ(v.thumbnail_path, (work / "thumbs" / (item.id + ".jpg")).string());
    EXPECT_EQ(host.count("media-updated", item.id), 2);

    EXPECT_EQ(generate_thumbnail_at(app, env, "nope", 1).error().message, "media not found");
    EXPECT_EQ(generate_thumbnail_at(app, env, bare.id, 1).error().message, "no local file");
    EXPECT_EQ(regenerate_thumbnail(app, env, bare.id).error().message, "no local file");

    // A grab past the clip's end (ffmpeg exits 0 without a picture) is no new thumbnail, and
    // neither is a regeneration whose record holds a wrong duration.
    ASSERT_TRUE(generate_thumbnail_at(app, env, item.id, 100.0).ok());
    ASSERT_TRUE(wait_for_no_jobs());
    {
        std::lock_guard lock(app.library->mutex);
        model::find_media(app.library->state, item.id)->duration_secs = 100.0;
    }
    ASSERT_TRUE(regenerate_thumbnail(app, env, item.id).ok());
    ASSERT_TRUE(wait_for_no_jobs());
    EXPECT_EQ(clip(item.id).thumbnail_version, 2u);
    EXPECT_FALSE(is_blank_frame(*clip(item.id).thumbnail_path));
    EXPECT_EQ(host.count("media-updated", item.id), 3);  // the regeneration still tells the page

    // A failed grab at a time changes nothing and sends nothing.
    ASSERT_TRUE(generate_thumbnail_at(app, env, junk.id, 1).ok());
    ASSERT_TRUE(wait_for_no_jobs());
    EXPECT_EQ(clip(junk.id), junk);
    EXPECT_EQ(host.count("media-updated", junk.id), 0);
}

TEST_F(Jobs, InterruptedJobsResumeAtStartUp) {
    const Media& m = media();
    auto make = [&](const char* name, std::optional<std::string> local, bool proxying, std::optional<float> progress,
                    bool stale) {
        model::MediaItem it = model::new_media_item(name, model::MediaKind::LocalVideo, "https://example.invalid/"
                                                    + std::string(name));
        it.local_path = local;
        it.proxying = proxying;
        it.download_progress = progress;
        it.stale = stale;
        return it;
    };
    model::State st;
    st.media = {
        make("dl", std::nullopt, false, 0.4f, false),        // download resumes
        make("dl-done", m.av, false, 0.7f, false),           // has its file: mark cleared
        make("px", m.fps25, true, std::nullopt, false),      // proxy resumes
        make("px-gone", (work / "missing.mp4").string(), true, std::nullopt, false),
        make("px-stale", m.fps25, true, 0.2f, true),
        make("px-folder", work.string(), true, std::nullopt, false),  // no regular file: nothing to proxy
    };
    InterruptedJobs jobs = collect_interrupted_jobs(st);
    ASSERT_EQ(jobs.downloads.size(), 1u);
    EXPECT_EQ(jobs.downloads[0].id, st.media[0].id);
    ASSERT_EQ(jobs.proxies.size(), 1u);
    EXPECT_EQ(jobs.proxies[0].id, st.media[2].id);
    // With a file but no metadata and no job of their own: looked at again (the gone and the
    // folder's quietly).
    ASSERT_EQ(jobs.imports.size(), 3u);
    EXPECT_EQ(jobs.imports[0].id, st.media[1].id);
    EXPECT_EQ(jobs.imports[1].id, st.media[3].id);
    EXPECT_EQ(jobs.imports[2].id, st.media[5].id);
    EXPECT_EQ(st.media[0].download_progress, 0.0f);
    EXPECT_FALSE(st.media[1].download_progress);
    EXPECT_TRUE(st.media[2].proxying);
    EXPECT_FALSE(st.media[3].proxying);
    EXPECT_FALSE(st.media[4].proxying);
    EXPECT_FALSE(st.media[4].download_progress);
    EXPECT_FALSE(st.media[5].proxying);

    const std::string px = st.media[2].id, dl = st.media[0].id;
    write_job_lock(px, JobLockKind::Proxy, 1);
    write_file(job_lock_path(dl, JobLockKind::Download), "not a number");
    app.library->state = st;
    std::vector<std::string> downloads;
    resume_interrupted_jobs(env, jobs, app.live_settings->value,
                            [&](const ResumeDownload& d, model::Settings) { downloads.push_back(d.id); });
    EXPECT_EQ(downloads, std::vector<std::string>{dl});
    EXPECT_FALSE(fs::exists(job_lock_path(dl, JobLockKind::Download)));
    ASSERT_TRUE(wait_for_no_jobs());
    model::MediaItem v = clip(px);
    EXPECT_TRUE(v.proxy_path);
    EXPECT_FALSE(v.proxying);
    EXPECT_FALSE(fs::exists(job_lock_path(px, JobLockKind::Proxy)));
    EXPECT_TRUE(clip(st.media[1].id).width);
    EXPECT_EQ(host.count("dorv-notify"), 0);
}

}  // namespace
}  // namespace ruze::ingest
