// A new clip's quick steps never queue behind encodes and downloads: with stand-in proxy encodes
// and downloads that hold until the test lets them go, a dropped file still gets its duration,
// thumbnail and peaks. The verdict waits for no clock: the quick steps must be done while every
// slow tool is still held. Nor do they queue behind drops that never end their read.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include "ingest/job_registry.h"
#include "ingest/job_runner.h"
#include "ingest/jobs.h"
#include "ingest/remote_media.h"
#include "ingest/tool_limits.h"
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

constexpr LaneBounds kBounds{2, 2, 2};

class Lanes : public ::testing::Test {
protected:
    void SetUp() override {
        work = make_temp_dir("lanes");
        init_job_app(app, env, host, work);
        // The 30 fps clips fit and need no proxy; the 25 fps ones do.
        app.live_settings->value.output_width = 320;
        app.live_settings->value.output_height = 240;
        env.executor = lanes.executor(Lane::Quick);
        env.proxies = lanes.executor(Lane::Proxy);
        env.downloads = lanes.executor(Lane::Download);
        env.pauses = &lanes.pauses();
        held = work / "held";
        fs::create_directories(held);
        fs::create_directories(work / "fake");
        fs::create_directories(work / "src");
        // A slow tool notes that it started, then holds until the release file appears, and fails.
        const std::string hold = "touch " + (held / "$1.$$").string() + "; while [ ! -e " +
                                 (work / "release").string() + " ]; do sleep 0.05; done; exit 1\n";
        const std::string real_ffmpeg = core::find_tool("ffmpeg").value_or("/usr/bin/ffmpeg");
        write_file(work / "fake" / "slow", "#!/bin/sh\n" + hold, true);
        // Proxy encodes hold; every other ffmpeg run (thumbnails, peaks) is the real one.
        write_file(work / "fake" / "ffmpeg",
                   "#!/bin/sh\ncase \"$*\" in *_proxy.m*) exec " + (work / "fake" / "slow").string() +
                       " proxy;; esac\nexec " + real_ffmpeg + " \"$@\"\n",
                   true);
        // The link's facts come at once; the download holds.
        write_file(work / "fake" / "yt-dlp",
                   "#!/bin/sh\nif [ \"$1\" = -j ]; then echo '{\"title\":\"held\",\"duration\":2}'; exit 0; fi\n"
                   "exec " + (work / "fake" / "slow").string() + " download\n",
                   true);
        path = std::make_unique<PathPrefix>(work / "fake");
    }
    void TearDown() override {
        write_file(work / "release", "");
        abort_all_jobs();
        lanes.stop();
        EXPECT_TRUE(wait_for_no_jobs());
        path.reset();
        fs::remove_all(work);
    }
    std::size_t started(const std::string& kind) {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(held)) n += e.path().stem() == kind;
        return n;
    }
    model::MediaItem clip(const std::string& id) {
        std::lock_guard lock(app.library->mutex);
        return *model::find_media(app.library->state, id);
    }

    fs::path work, held;
    core::AppState app;
    NoticeHost host;
    JobEnv env;
    JobLanes lanes{kBounds};
    std::unique_ptr<PathPrefix> path;
};

TEST_F(Lanes, ANewClipIsProbedAndShownWhileEncodesAndDownloadsHold) {
    const Media& m = media();
    struct Row {
        std::size_t proxies, downloads;
    } rows[] = {{0, 0}, {3, 0}, {0, 3}, {6, 3}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.proxies) + " proxies, " + std::to_string(row.downloads) + " downloads");
        std::vector<std::string> slow;
        for (std::size_t i = 0; i < row.proxies; ++i) {
            const fs::path copy = work / "src" / ("p" + std::to_string(slow.size()) + ".mp4");
            fs::copy_file(m.fps25, copy, fs::copy_options::overwrite_existing);
            auto added = add_local_media(app, env, copy.string());
            ASSERT_TRUE(added.ok());
            slow.push_back(added.value().id);
        }
        for (std::size_t i = 0; i < row.downloads; ++i) {
            auto added = add_remote_media(app, env, "http://127.0.0.1:9/held" + std::to_string(i) + ".mp4");
            ASSERT_TRUE(added.ok());
            slow.push_back(added.value().id);
        }
        // Each slow lane fills up to its own bound, neither keeping the other out.
        const std::size_t proxies = std::min(row.proxies, kBounds.proxy);
        const std::size_t downloads = std::min(row.downloads, kBounds.download);
        ASSERT_TRUE(poll_until([&] { return started("proxy") == proxies && started("download") == downloads; }));

        auto video = add_local_media(app, env, m.av);
        auto audio = add_local_media(app, env, m.tone);
        ASSERT_TRUE(video.ok() && audio.ok());
        ASSERT_TRUE(poll_until([&] {
            const model::MediaItem v = clip(video.value().id), a = clip(audio.value().id);
            return v.duration_secs && v.thumbnail_path && a.duration_secs && a.waveform_peaks;
        }));
        EXPECT_TRUE(fs::exists(*clip(video.value().id).thumbnail_path));

        // All this while, the slow tools were held, no more of them ran than their bounds, and
        // every slow job is still counted and marked, those still queued included (a slow
        // clip's own quick steps, which mark it, may still be finishing beside the new clips').
        EXPECT_FALSE(fs::exists(work / "release"));
        EXPECT_GE(running_job_count(), slow.size());
        EXPECT_TRUE(poll_until([&] {
            for (std::size_t i = 0; i < row.proxies; ++i)
                if (!clip(slow[i]).proxying) return false;
            return true;
        }));
        for (std::size_t i = row.proxies; i < slow.size(); ++i) EXPECT_TRUE(clip(slow[i]).download_progress) << i;
        EXPECT_FALSE(fs::exists(work / "release"));
        EXPECT_EQ(started("proxy"), proxies);
        EXPECT_EQ(started("download"), downloads);

        write_file(work / "release", "");
        ASSERT_TRUE(wait_for_no_jobs(120s));
        // Released, the queued ones ran too, each within its lane's bound.
        EXPECT_EQ(started("download"), row.downloads);
        fs::remove(work / "release");
        for (const auto& e : fs::directory_iterator(held)) fs::remove(e.path());
        std::lock_guard lock(app.library->mutex);
        app.library->state.media.clear();
    }
}

// Drops that could hold a quick slot for good: a path that is no regular file is refused at once,
// and a probe that never answers is killed at its limit and gives its slot back; it is tried
// again, and the operator is told once when it finally fails.
TEST_F(Lanes, NoDropHoldsAQuickSlotForGood) {
    const Media& m = media();
    const fs::path src = work / "src";
    ASSERT_EQ(::mkfifo((src / "pipe.mp4").c_str(), 0600), 0);
    fs::create_directories(src / "folder.mp4");
    fs::create_symlink("loop-b.mp4", src / "loop-a.mp4");
    fs::create_symlink("loop-a.mp4", src / "loop-b.mp4");
    for (const std::string& path : {(src / "pipe.mp4").string(), (src / "folder.mp4").string(),
                                   (src / "loop-a.mp4").string(), std::string("/dev/zero")}) {
        auto added = add_local_media(app, env, path);
        ASSERT_FALSE(added.ok()) << path;
        EXPECT_EQ(added.error().message, "not a regular file: " + path);
    }
    EXPECT_TRUE(app.library->state.media.empty());
    EXPECT_EQ(running_job_count(), 0u);

    // More files whose ffprobe never answers (a stalled share) than the quick lane has slots.
    ScopedToolLimits restore;
    ToolLimits limits = restore.saved;
    limits.probe = 1s;
    limits.retry_pauses = {10ms, 10ms};
    set_tool_limits(limits);
    const std::string real_ffprobe = core::find_tool("ffprobe").value_or("/usr/bin/ffprobe");
    write_file(work / "fake" / "ffprobe",
               "#!/bin/sh\nfor last; do :; done\ncase \"$last\" in *hang*) echo >> \"$last.tries\"; exec sleep 60;; esac\n"
               "exec " + real_ffprobe + " \"$@\"\n",
               true);
    std::vector<std::string> hung;
    for (std::size_t i = 0; i < kBounds.quick + 1; ++i) {
        const fs::path copy = src / ("hang" + std::to_string(i) + ".mp4");
        fs::copy_file(m.av, copy);
        auto added = add_local_media(app, env, copy.string());
        ASSERT_TRUE(added.ok());
        hung.push_back(added.value().id);
    }
    // A normal file dropped after them, through a link (a link to a regular file is that file).
    fs::create_symlink(m.av, src / "normal.mp4");
    auto normal = add_local_media(app, env, (src / "normal.mp4").string());
    ASSERT_TRUE(normal.ok());
    ASSERT_TRUE(poll_until([&] {
        const model::MediaItem v = clip(normal.value().id);
        return v.duration_secs && v.thumbnail_path;
    }));
    ASSERT_TRUE(wait_for_no_jobs(120s));

    for (const auto& id : hung) {
        EXPECT_FALSE(clip(id).duration_secs) << id;  // left as created
        // Tried once and again after each of the two pauses.
        EXPECT_EQ(read_file(*clip(id).local_path + ".tries"), "\n\n\n") << id;
    }
    const std::vector<std::string> notices = host.taken();
    ASSERT_EQ(notices.size(), hung.size());
    for (const auto& n : notices) {
        EXPECT_NE(n.find("\"source\":\"Import\""), std::string::npos) << n;
        EXPECT_NE(n.find("ffprobe failed for " + src.string() + "/hang"), std::string::npos) << n;
        EXPECT_NE(n.find("stopped at its time limit: no progress for 1 s"), std::string::npos) << n;
    }
    EXPECT_EQ(lanes.lane(Lane::Quick).running(), 0u);
    EXPECT_EQ(lanes.lane(Lane::Quick).queued(), 0u);
    EXPECT_EQ(core::live_tool_process_count(), 0u);
}

}  // namespace
}  // namespace ruze::ingest
