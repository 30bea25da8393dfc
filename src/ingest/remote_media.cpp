#include "ingest/remote_media.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "ingest/decodable.h"
#include "ingest/download.h"
#include "ingest/job_steps.h"
#include "ingest/probe.h"
#include "ingest/proxy.h"
#include "ingest/thumbnail.h"
#include "ingest/waveform.h"
#include "model/state_store.h"
#include "platform/log.h"
#include "core/events.h"

namespace ruze::ingest {

namespace {

// Whether the download stage is over; read and written under the library lock, so a progress
// update that lost the race to the lock cannot bring the bar back.
struct DownloadStage {
    bool ended = false;
};

void update_item_and_notify_task(const JobEnv& env, const std::string& id, float fraction,
                                 const std::shared_ptr<DownloadStage>& stage) {
    {
        std::lock_guard lock(env.library->mutex);
        if (stage->ended) return;
        if (MediaItem* m = find_media(env.library->state, id)) m->download_progress = fraction;
        (void)save_state(env.library->state);
    }
    if (env.host) core::emit_event(*env.host, core::event::media_updated, json::quoted(id));
}

void notify(const JobEnv& env, const char* source, std::string message) {
    if (env.host) core::emit_notify(*env.host, source, "error", std::move(message));
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

MediaKind remote_kind_for_url(std::string_view url) {
    if (contains(url, "youtube.com") || contains(url, "youtu.be")) return MediaKind::YouTube;
    if (contains(url, "vimeo.com")) return MediaKind::Vimeo;
    return MediaKind::RemoteVideo;
}

void download_remote_media(const JobEnv& env, const std::string& clip_id, const std::string& url,
                           const Settings& settings, MediaKind kind, StopHandle& stop) {
    auto token = stop.token();
    // One download per clip at a time: a retry's job waits until the stopped one has let go, so
    // two yt-dlp runs never write the same file.
    ClipGate::Hold hold(download_gate(), clip_id, stop, ClipGate::Entry::Wait);
    if (!hold.held()) return;

    auto info = fetch_video_info(url, token);
    if (stop.stop_requested()) return;
    if (info) {
        write_back(env, clip_id, [&](MediaItem& m) {
            m.name = info.value().title;
            m.duration_secs = info.value().duration;
            m.download_progress = 0.0f;
        });
    } else {
        log::error("[download] yt-dlp info failed for " + url + ": " + info.error().full());
        notify(env, "Download", "Couldn't read source info: " + info.error().full());
    }

    std::atomic<std::uint32_t> counter{0};
    auto stage = std::make_shared<DownloadStage>();
    auto sink = [&env, &clip_id, stage](float fraction) {
        env.post_task([env, clip_id, fraction, stage] { update_item_and_notify_task(env, clip_id, fraction, stage); });
    };
    auto downloaded =
        run_ytdlp_download(clip_id, url, settings.download_path, settings.output_height, counter, sink, token);
    if (stop.stop_requested()) return;
    if (!downloaded) {
        log::error("[download] FAILED for " + url + ": " + downloaded.error().full());
        notify(env, "Download", "Download failed: " + downloaded.error().full());
        {
            std::lock_guard lock(env.library->mutex);
            stage->ended = true;
        }
        write_back(env, clip_id, [&](MediaItem& m) { m.download_progress.reset(); });
        return;
    }
    const std::string path = downloaded.value();
    log::info("[download] completed: " + path);
    {
        std::lock_guard lock(env.library->mutex);
        stage->ended = true;
    }
    write_back(env, clip_id, [&](MediaItem& m) {
        m.local_path = path;
        m.download_progress.reset();
        m.available = true;
    });

    auto probed = probe_media(path, token);
    if (stop.stop_requested() || !probed) return;
    const MediaProbe& p = probed.value();

    bool decodable = false;
    try {
        decodable = directly_decodable(path);
    } catch (...) {
        decodable = false;
    }
    if (stop.stop_requested()) return;
    if (!decodable) {
        std::string line = "[dorv-ruze] '" + p.video_codec.value_or("video") + "' not directly decodable on this build/GPU -> proxy\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    const bool due = proxy_due(p, decodable, kind, settings);

    std::optional<std::string> thumb;
    std::optional<std::vector<float>> peaks;
    if (!p.audio_only) {
        auto t = generate_thumbnail(path, settings.thumbnail_cache_path, clip_id, p.duration_secs, false, token);
        if (t) thumb = t.value();
    } else {
        auto w = extract_waveform(path, token);
        if (w) peaks = std::move(w.value());
    }
    if (stop.stop_requested()) return;

    write_back(env, clip_id, [&](MediaItem& m) {
        store_processed_media(m, p, thumb, peaks, settings.proxy_media_path, due);
    });
    if (!due) return;

    auto proxy = proxy_for_job(proxy_request(clip_id, path, settings), stop, ClipGate::Entry::Wait);
    if (!proxy) return;
    if (!*proxy) notify(env, "Proxy", "Proxy generation failed: " + proxy->error().full());
    write_back(env, clip_id, [&](MediaItem& m) {
        if (*proxy) take_proxy(m, proxy->value());
        m.proxying = false;
    });
}

void spawn_download_job(const JobEnv& env, const std::string& clip_id, const std::string& url, MediaKind kind,
                        Settings settings) {
    spawn_job(env.executor, JobKind::Download, clip_id,
              [env, clip_id, url, kind, settings = std::move(settings)](StopHandle& stop) {
                  download_remote_media(env, clip_id, url, settings, kind, stop);
              });
}

DownloadStarter download_starter(const JobEnv& env) {
    return [env](const ResumeDownload& d, Settings settings) {
        spawn_download_job(env, d.id, d.source, d.kind, std::move(settings));
    };
}

Result<MediaItem> add_remote_media(core::AppState& app, const JobEnv& env, const std::string& url) {
    std::optional<MediaItem> existing;
    {
        std::lock_guard lock(app.library->mutex);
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
            State& st = app.library->state;
            if (Scene* scene = find_active_scene(st)) {
                auto& ids = scene->media_ids;
                if (std::find(ids.begin(), ids.end(), existing->id) == ids.end()) ids.push_back(existing->id);
            }
            if (MediaItem* m = find_media(st, existing->id)) {
                work = rejoin_scene(*m);
                existing = *m;
            }
            Status saved = save_state(st);
            if (!saved) return saved.error();
        }
        start_rejoined_work(env, existing->id, work, copy_settings(app));
        return *existing;
    }
    // Only web links reach yt-dlp; a file path or an option-like text is refused before a clip exists.
    if (!is_downloadable_url(url)) return Error{"only http and https links can be added", {}};

    MediaItem item = new_media_item(url, remote_kind_for_url(url), url);
    item.download_progress = 0.0f;
    {
        std::lock_guard lock(app.library->mutex);
        State& st = app.library->state;
        st.media.push_back(item);
        if (Scene* scene = find_active_scene(st)) scene->media_ids.push_back(item.id);
        Status saved = save_state(st);
        if (!saved) return saved.error();
    }
    spawn_download_job(env, item.id, url, item.kind, copy_settings(app));
    return item;
}

Status retry_download(core::AppState& app, const JobEnv& env, const std::string& id) {
    std::string source;
    MediaKind kind;
    {
        std::lock_guard lock(app.library->mutex);
        const MediaItem* m = find_media(app.library->state, id);
        if (!m) return Error{"media not found", {}};
        source = m->source;
        kind = m->kind;
    }
    // A download of this clip that still runs would write the same file: stop it first (the new
    // job waits until it has let go).
    abort_media_jobs(id, JobKind::Download);
    {
        std::lock_guard lock(app.library->mutex);
        if (MediaItem* m = find_media(app.library->state, id)) m->download_progress = 0.0f;
        (void)save_state(app.library->state);
    }
    if (env.host) core::emit_event(*env.host, core::event::media_updated, json::quoted(id));
    spawn_download_job(env, id, source, kind, copy_settings(app));
    return {};
}

}  // namespace ruze::ingest
