#include "ingest/remote_media.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <set>
#include <thread>

#include "ingest/download.h"
#include "ingest/folders.h"
#include "ingest/job_steps.h"
#include "model/state_store.h"
#include "platform/log.h"
#include "core/events.h"

namespace ruze::ingest {

namespace {

// Whether the download stage is over, and the last progress update stored; read and written
// under the library lock. Each update is a task of its own and they may run in any order, so one
// that lost the race to the lock (to an end or to a later fraction) cannot bring the bar back.
struct DownloadStage {
    bool ended = false;
    std::uint64_t stored = 0;                // the number of the last fraction stored
    std::atomic<std::uint64_t> reported{0};  // fractions handed on so far, in the tool's order
};

void update_item_and_notify_task(const JobEnv& env, const std::string& id, float fraction, std::uint64_t number,
                                 const std::shared_ptr<DownloadStage>& stage) {
    {
        std::lock_guard lock(env.library->mutex);
        if (stage->ended || number <= stage->stored) return;
        stage->stored = number;
        if (model::MediaItem* m = model::find_media(env.library->state, id)) m->download_progress = fraction;
    }
    (void)core::save_library(*env.library);
    if (env.host) core::emit_event(*env.host, core::event::media_updated, model::json::quoted(id));
}

void notify(const JobEnv& env, const char* source, std::string message) {
    if (env.host) core::emit_notify(*env.host, source, "error", std::move(message));
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

model::MediaKind remote_kind_for_url(std::string_view url) {
    if (contains(url, "youtube.com") || contains(url, "youtu.be")) return model::MediaKind::YouTube;
    if (contains(url, "vimeo.com")) return model::MediaKind::Vimeo;
    return model::MediaKind::RemoteVideo;
}

void download_remote_media(const JobFlow& job, const std::string& clip_id, const std::string& url,
                           const model::Settings& settings, model::MediaKind kind, std::size_t retries) {
    const JobEnv& env = job.env();
    StopHandle& stop = job.stop();
    auto token = stop.token();
    // A failure that may pass (a limit, yt-dlp not starting) has the stage tried again after a
    // pause, facts and download both; the bar stays meanwhile.
    auto again = [&](const platform::Error& error) {
        return try_again_later(
            job, Lane::Download, error, retries,
            [&](const std::string& why) { platform::log::warn("[download] " + url + ": " + why); },
            [clip_id, url, settings, kind](const JobFlow& next, std::size_t n) {
                download_remote_media(next, clip_id, url, settings, kind, n);
            });
    };
    std::string path;
    {
        // One download per clip at a time: a retry's job waits until the stopped one has let go,
        // so two yt-dlp runs never write the same file.
        ClipGate::Hold hold(download_gate(), clip_id, stop, ClipGate::Entry::Wait);
        if (!hold.held()) return;

        auto info = fetch_video_info(url, token);
        if (stop.stop_requested()) return;
        if (info) {
            write_back(env, clip_id, [&](model::MediaItem& m) {
                m.name = info.value().title;
                m.duration_secs = info.value().duration;
                m.download_progress = 0.0f;
            });
        } else if (again(info.error())) {
            return;
        } else {
            platform::log::error("[download] yt-dlp info failed for " + url + ": " + info.error().full());
            notify(env, "Download", "Couldn't read source info: " + info.error().full());
        }

        std::atomic<std::uint32_t> counter{0};
        auto stage = std::make_shared<DownloadStage>();
        auto sink = [&env, &clip_id, stage](float fraction) {
            const std::uint64_t number = ++stage->reported;
            env.post_task([env, clip_id, fraction, number, stage] {
                update_item_and_notify_task(env, clip_id, fraction, number, stage);
            });
        };
        const std::string folder = folder_for_job(settings.download_path, MediaFolder::Downloads, env.host);
        auto downloaded = run_ytdlp_download(clip_id, url, folder, settings.output_height, counter, sink, token);
        if (stop.stop_requested()) return;
        {
            std::lock_guard lock(env.library->mutex);
            stage->ended = true;
        }
        if (!downloaded) {
            if (again(downloaded.error())) return;
            platform::log::error("[download] FAILED for " + url + ": " + downloaded.error().full());
            notify(env, "Download", "Download failed: " + downloaded.error().full());
            write_back(env, clip_id, [&](model::MediaItem& m) { m.download_progress.reset(); });
            return;
        }
        path = downloaded.value();
    }
    platform::log::info("[download] completed: " + path);
    write_back(env, clip_id, [&](model::MediaItem& m) {
        m.local_path = path;
        m.download_progress.reset();
        m.available = true;
    });
    // The download slot goes to the next link while the file is probed and pictured.
    FileWork work{.clip_id = clip_id, .path = path, .settings = settings, .kind = kind, .seen = stamp_of(path)};
    job.then(Lane::Quick, [work = std::move(work)](const JobFlow& next) { import_media_job(next, work); });
}

void spawn_download_job(const JobEnv& env, const std::string& clip_id, const std::string& url, model::MediaKind kind,
                        model::Settings settings) {
    spawn_flow(env, Lane::Download, JobKind::Download, clip_id,
               [clip_id, url, kind, settings = std::move(settings)](const JobFlow& job) {
                   download_remote_media(job, clip_id, url, settings, kind);
               });
}

DownloadStarter download_starter(const JobEnv& env) {
    return [env](const ResumeDownload& d, model::Settings settings) {
        spawn_download_job(env, d.id, d.source, d.kind, std::move(settings));
    };
}

platform::Result<model::MediaItem> add_remote_media(core::AppState& app, const JobEnv& env, const std::string& url) {
    std::optional<model::MediaItem> existing;
    {
        std::shared_lock lock(app.library->mutex);
        for (const auto& m : app.library->state.media)
            if (m.source == url) {
                existing = m;
                break;
            }
    }
    if (existing) {
        RejoinedWork work;
        {
            std::lock_guard lock(app.library->mutex);
            model::State& st = app.library->state;
            if (model::Scene* scene = model::find_active_scene(st)) {
                auto& ids = scene->media_ids;
                if (std::find(ids.begin(), ids.end(), existing->id) == ids.end()) ids.push_back(existing->id);
            }
            if (model::MediaItem* m = model::find_media(st, existing->id)) {
                work = drop_again(*m);
                existing = *m;
            }
        }
        if (platform::Status saved = core::save_library(*app.library); !saved) return saved.error();
        start_rejoined_work(env, existing->id, work, copy_settings(app));
        return *existing;
    }
    // Only web links reach yt-dlp; a file path or an option-like text is refused before a clip exists.
    if (!is_downloadable_url(url)) return platform::Error{"only http and https links can be added", {}};

    model::MediaItem item = model::new_media_item(url, remote_kind_for_url(url), url);
    item.download_progress = 0.0f;
    {
        std::lock_guard lock(app.library->mutex);
        model::State& st = app.library->state;
        st.media.push_back(item);
        if (model::Scene* scene = model::find_active_scene(st)) scene->media_ids.push_back(item.id);
    }
    if (platform::Status saved = core::save_library(*app.library); !saved) return saved.error();
    spawn_download_job(env, item.id, url, item.kind, copy_settings(app));
    return item;
}

platform::Status retry_download(core::AppState& app, const JobEnv& env, const std::string& id) {
    std::string source;
    model::MediaKind kind;
    {
        std::shared_lock lock(app.library->mutex);
        const model::MediaItem* m = model::find_media(app.library->state, id);
        if (!m) return platform::Error{"media not found", {}};
        source = m->source;
        kind = m->kind;
    }
    // A download of this clip that still runs would write the same file: stop it first (the new
    // job waits until it has let go).
    abort_media_jobs(id, JobKind::Download);
    write_back(env, id, [](model::MediaItem& m) { m.download_progress = 0.0f; });
    spawn_download_job(env, id, source, kind, copy_settings(app));
    return {};
}

}  // namespace ruze::ingest
