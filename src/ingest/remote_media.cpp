#include "ingest/remote_media.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <set>
#include <thread>

#include "ingest/decodable.h"
#include "ingest/download.h"
#include "ingest/folders.h"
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
        if (MediaItem* m = find_media(env.library->state, id)) m->download_progress = fraction;
    }
    (void)core::save_library(*env.library);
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

namespace {

// After the download, in the proxy lane: the clip shows as proxying while it waits there.
void downloaded_proxy_stage(const JobFlow& job, const std::string& clip_id, const std::string& path,
                            const Settings& settings) {
    const JobEnv& env = job.env();
    ProxyRequest req = proxy_request(clip_id, path, settings);
    req.folder = folder_for_job(settings.proxy_media_path, MediaFolder::Proxies, env.host);
    auto proxy = proxy_for_job(req, job.stop(), ClipGate::Entry::Wait);
    if (!proxy) return;
    if (!*proxy) notify(env, "Proxy", "Proxy generation failed: " + proxy->error().full());
    write_back(env, clip_id, [&](MediaItem& m) {
        if (*proxy) take_proxy(m, proxy->value());
        m.proxying = false;
    });
}

// After the download, in the quick lane: what the file is, its thumbnail or peaks.
void downloaded_file_stage(const JobFlow& job, const std::string& clip_id, const std::string& path,
                           const Settings& settings, MediaKind kind) {
    const JobEnv& env = job.env();
    StopHandle& stop = job.stop();
    auto token = stop.token();
    auto probed = probe_media(path, token);
    if (stop.stop_requested()) return;
    if (!probed) {
        notify_if_out_of_time(env, "Import", probed.error());
        return;
    }
    const MediaProbe& p = probed.value();

    bool decodable = false;
    try {
        decodable = decodable_for_job(env, path, stop);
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
        const std::string folder = folder_for_job(settings.thumbnail_cache_path, MediaFolder::Thumbnails, env.host);
        auto t = generate_thumbnail(path, folder, clip_id, p.duration_secs, false, token);
        if (t) thumb = t.value();
        else notify_if_out_of_time(env, "Import", t.error());
    } else {
        auto w = extract_waveform(path, token);
        if (w) peaks = std::move(w.value());
        else notify_if_out_of_time(env, "Import", w.error());
    }
    if (stop.stop_requested()) return;

    const std::string peaks_folder =
        peaks ? folder_for_job(settings.proxy_media_path, MediaFolder::Proxies, env.host) : std::string();
    write_back(env, clip_id, [&](MediaItem& m) {
        store_processed_media(m, p, thumb, peaks, peaks_folder, due);
    });
    if (!due) return;
    job.then(Lane::Proxy, [clip_id, path, settings](const JobFlow& next) {
        downloaded_proxy_stage(next, clip_id, path, settings);
    });
}

}  // namespace

void download_remote_media(const JobFlow& job, const std::string& clip_id, const std::string& url,
                           const Settings& settings, MediaKind kind) {
    const JobEnv& env = job.env();
    StopHandle& stop = job.stop();
    auto token = stop.token();
    std::string path;
    {
        // One download per clip at a time: a retry's job waits until the stopped one has let go,
        // so two yt-dlp runs never write the same file.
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
            log::error("[download] FAILED for " + url + ": " + downloaded.error().full());
            notify(env, "Download", "Download failed: " + downloaded.error().full());
            write_back(env, clip_id, [&](MediaItem& m) { m.download_progress.reset(); });
            return;
        }
        path = downloaded.value();
    }
    log::info("[download] completed: " + path);
    write_back(env, clip_id, [&](MediaItem& m) {
        m.local_path = path;
        m.download_progress.reset();
        m.available = true;
    });
    // The download slot goes to the next link while the file is probed and pictured.
    job.then(Lane::Quick, [clip_id, path, settings, kind](const JobFlow& next) {
        downloaded_file_stage(next, clip_id, path, settings, kind);
    });
}

void spawn_download_job(const JobEnv& env, const std::string& clip_id, const std::string& url, MediaKind kind,
                        Settings settings) {
    spawn_flow(env, Lane::Download, JobKind::Download, clip_id,
               [clip_id, url, kind, settings = std::move(settings)](const JobFlow& job) {
                   download_remote_media(job, clip_id, url, settings, kind);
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
            State& st = app.library->state;
            if (Scene* scene = find_active_scene(st)) {
                auto& ids = scene->media_ids;
                if (std::find(ids.begin(), ids.end(), existing->id) == ids.end()) ids.push_back(existing->id);
            }
            if (MediaItem* m = find_media(st, existing->id)) {
                work = rejoin_scene(*m);
                existing = *m;
            }
        }
        if (Status saved = core::save_library(*app.library); !saved) return saved.error();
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
    }
    if (Status saved = core::save_library(*app.library); !saved) return saved.error();
    spawn_download_job(env, item.id, url, item.kind, copy_settings(app));
    return item;
}

Status retry_download(core::AppState& app, const JobEnv& env, const std::string& id) {
    std::string source;
    MediaKind kind;
    {
        std::shared_lock lock(app.library->mutex);
        const MediaItem* m = find_media(app.library->state, id);
        if (!m) return Error{"media not found", {}};
        source = m->source;
        kind = m->kind;
    }
    // A download of this clip that still runs would write the same file: stop it first (the new
    // job waits until it has let go).
    abort_media_jobs(id, JobKind::Download);
    write_back(env, id, [](MediaItem& m) { m.download_progress = 0.0f; });
    spawn_download_job(env, id, source, kind, copy_settings(app));
    return {};
}

}  // namespace ruze::ingest
