#include "ingest/jobs.h"
#include "ingest/job_steps.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <sys/stat.h>

#include "ingest/decodable.h"
#include "ingest/folders.h"
#include "ingest/job_lock.h"
#include "ingest/probe.h"
#include "core/process.h"
#include "ingest/proxy.h"
#include "ingest/remote_media.h"
#include "ingest/thumbnail.h"
#include "ingest/tool_limits.h"
#include "core/tools.h"
#include "ingest/waveform.h"
#include "model/state_store.h"
#include "platform/log.h"
#include "core/events.h"

namespace ruze::ingest {
namespace fs = std::filesystem;

namespace {

// Progress and failure lines of the jobs go to standard error, one line each.
void say(const std::string& line) {
    std::string out = "[dorv-ruze] " + line + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
}


std::string last_component(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string fixed1(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

}  // namespace

void notify_if_out_of_time(const JobEnv& env, const char* source, const Error& error) {
    const std::string text = error.full();
    if (env.host && stopped_at_time_limit(text)) core::emit_notify(*env.host, source, "error", text);
}

bool decodable_for_job(const JobEnv& env, const std::string& path, const StopHandle& stop) {
    const Decodable d = decode_test(path, stop.token());
    if (d != Decodable::OutOfTime) return d == Decodable::Yes;
    if (!stop.stop_requested()) {
        // The proxy's own run then says whether the file can be read at all.
        const std::string text =
            "decode test of " + path + " " + time_limit_text(LimitHit::Total, tool_limits().decode_test);
        say(text + " -> proxy");
        if (env.host) core::emit_notify(*env.host, "Import", "error", text);
    }
    return false;
}

std::string media_name_for_path(const std::string& path) {
    std::string name = last_component(path);
    if (name.empty() || name == "." || name == ".." || name == "/") return "unknown";
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) name = name.substr(0, dot);
    return name;
}

MediaKind media_kind_for_path(const std::string& path) {
    std::string name = last_component(path);
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return MediaKind::LocalVideo;
    std::string ext = name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* a : {"mp3", "wav", "ogg", "aac", "m4a", "flac", "opus"})
        if (ext == a) return MediaKind::LocalAudio;
    return MediaKind::LocalVideo;
}

void JobFlow::then(Lane lane, Stage stage) const {
    // The task's copy of the flow keeps the job registered while the stage waits in its lane; a
    // lane that drops the task unrun lets go of it, and the job leaves the registry with it.
    env_.lane(lane)([flow = *this, stage = std::move(stage)] {
        if (!flow.stopped()) stage(flow);
    });
}

void spawn_flow(const JobEnv& env, Lane first, JobKind kind, std::string label, JobFlow::Stage stage) {
    JobFlow flow(register_job(kind, std::move(label)), env);
    flow.then(first, std::move(stage));
}

namespace {

// The proxy stage of an import, in the proxy lane: the clip was marked as proxying by the quick
// stage and keeps the mark while it waits there.
void import_proxy_stage(const JobFlow& job, const std::string& clip_id, const std::string& path,
                        const Settings& settings) {
    const JobEnv& env = job.env();
    say("starting proxy generation for " + path);
    ProxyRequest req = proxy_request(clip_id, path, settings);
    req.folder = folder_for_job(settings.proxy_media_path, MediaFolder::Proxies, env.host);
    auto proxy = proxy_for_job(req, job.stop(), ClipGate::Entry::Wait);
    if (!proxy) return;
    if (!*proxy) notify_if_out_of_time(env, "Proxy", proxy->error());
    write_back(env, clip_id, [&](MediaItem& m) {
        if (*proxy) {
            say("proxy written: " + proxy->value().path);
            take_proxy(m, proxy->value());
        } else {
            say("proxy FAILED for " + path + ": " + proxy->error().full());
        }
        m.proxying = false;
    });
}

}  // namespace

void import_media_job(const JobFlow& job, const std::string& clip_id, const std::string& path,
                      const Settings& settings) {
    const JobEnv& env = job.env();
    StopHandle& stop = job.stop();
    auto token = stop.token();
    auto probe = probe_media(path, token);
    if (stop.stop_requested()) return;
    if (!probe) {
        say("metadata discovery FAILED for " + path + ": " + probe.error().full());
        notify_if_out_of_time(env, "Import", probe.error());
        return;
    }
    const MediaProbe& p = probe.value();
    bool decodable = decodable_for_job(env, path, stop);
    if (stop.stop_requested()) return;
    bool due;
    if (!decodable) {
        say("'" + p.video_codec.value_or("video") + "' not directly decodable on this build/GPU -> proxy");
        due = true;
    } else {
        due = proxy_needed(p, true, settings.output_width, settings.output_height);
    }

    std::optional<std::string> thumb;
    std::optional<std::vector<float>> peaks;
    if (!p.audio_only) {
        const std::string folder = folder_for_job(settings.thumbnail_cache_path, MediaFolder::Thumbnails, env.host);
        auto t = generate_thumbnail(path, folder, clip_id, p.duration_secs, false, token);
        if (stop.stop_requested()) return;
        if (t) {
            say("thumbnail: " + t.value());
            thumb = t.value();
        } else {
            say("thumbnail FAILED for " + path + ": " + t.error().full());
            notify_if_out_of_time(env, "Import", t.error());
        }
    } else {
        auto w = extract_waveform(path, token);
        if (stop.stop_requested()) return;
        if (w) {
            say("waveform peaks extracted");
            peaks = std::move(w.value());
        } else {
            say("waveform FAILED for " + path + ": " + w.error().full());
            notify_if_out_of_time(env, "Import", w.error());
        }
    }

    const std::string peaks_folder =
        peaks ? folder_for_job(settings.proxy_media_path, MediaFolder::Proxies, env.host) : std::string();
    write_back(env, clip_id, [&](MediaItem& m) {
        store_processed_media(m, p, thumb, peaks, peaks_folder, due);
    });
    if (!due) return;
    job.then(Lane::Proxy, [clip_id, path, settings](const JobFlow& next) {
        import_proxy_stage(next, clip_id, path, settings);
    });
}

void run_proxy_job(const JobFlow& job, const std::string& clip_id, const std::string& source,
                   const Settings& settings, std::optional<MediaKind> check_first) {
    const JobEnv& env = job.env();
    StopHandle& stop = job.stop();
    if (check_first) {
        // The clip's record does not say whether the file decodes directly: look before marking,
        // in the quick lane, and only then wait for a proxy slot.
        auto probe = probe_media(source, stop.token());
        if (stop.stop_requested()) return;
        if (!probe) {
            notify_if_out_of_time(env, "Proxy", probe.error());
            return;
        }
        bool decodable = decodable_for_job(env, source, stop);
        if (stop.stop_requested() || !proxy_due(probe.value(), decodable, *check_first, settings)) return;
        write_back(env, clip_id, [](MediaItem& m) { m.proxying = true; });
        job.then(Lane::Proxy, [clip_id, source, settings](const JobFlow& next) {
            run_proxy_job(next, clip_id, source, settings);
        });
        return;
    }
    ProxyRequest req = proxy_request(clip_id, source, settings);
    req.folder = folder_for_job(settings.proxy_media_path, MediaFolder::Proxies, env.host);
    auto proxy = proxy_for_job(req, stop, ClipGate::Entry::Wait);
    if (!proxy) return;
    if (!*proxy && env.host)
        core::emit_notify(*env.host, "Proxy", "error", "Proxy generation failed: " + proxy->error().full());
    write_back(env, clip_id, [&](MediaItem& m) {
        if (*proxy) take_proxy(m, proxy->value());
        m.proxying = false;
    });
}

void run_proxy_regeneration(const JobFlow& job, const std::string& clip_id, const std::string& source,
                            const std::optional<std::string>& old_proxy, const Settings& settings) {
    // A new request makes the proxy anew: whatever proxy work of the clip still runs stops first.
    // The new proxy replaces the old one only when complete: a failed run keeps the working proxy.
    const std::string folder = folder_for_job(settings.proxy_media_path, MediaFolder::Proxies, job.env().host);
    ProxyRequest req = proxy_request(clip_id, source, settings);
    req.folder = folder;
    req.replace = true;
    auto proxy = proxy_for_job(req, job.stop(), ClipGate::Entry::Restart);
    if (!proxy) return;
    if (*proxy && old_proxy && *old_proxy != proxy->value().path) {
        std::error_code ec;
        if (!fs::remove(*old_proxy, ec))
            say("could not remove old proxy " + *old_proxy + ": " + (ec ? ec.message() : "No such file or directory"));
    }
    // The peaks are a quick step: the proxy slot goes to the next encode meanwhile.
    auto made = std::make_shared<Result<MadeProxy>>(std::move(*proxy));
    job.then(Lane::Quick, [clip_id, source, folder, made](const JobFlow& next) {
        const JobEnv& env = next.env();
        auto peaks = extract_waveform(source, next.stop().token());
        if (next.stopped()) return;
        write_back(env, clip_id, [&](MediaItem& m) {
            if (*made) {
                say("proxy regenerated: " + made->value().path);
                take_proxy(m, made->value());
            } else {
                say("proxy regeneration FAILED for " + source + ": " + made->error().full());
                if (env.host)
                    core::emit_notify(*env.host, "Proxy", "error",
                                       "Proxy generation failed for " + m.name + ": " + made->error().full());
            }
            if (peaks) {
                (void)write_peaks_file(folder, clip_id, peaks.value());
                m.waveform_peaks = peaks.value();
            }
            m.proxying = false;
        });
    });
}

void run_thumbnail_regeneration(const JobFlow& job, const std::string& clip_id, const std::string& source,
                                std::optional<double> duration, const Settings& settings) {
    const JobEnv& env = job.env();
    StopHandle& stop = job.stop();
    auto token = stop.token();
    bool audio = false;
    {
        std::shared_lock lock(env.library->mutex);
        if (const MediaItem* m = find_media(env.library->state, clip_id)) audio = m->kind == MediaKind::LocalAudio;
    }
    const std::string folder = folder_for_job(settings.thumbnail_cache_path, MediaFolder::Thumbnails, env.host);
    auto thumb = generate_thumbnail(source, folder, clip_id, duration, audio, token);
    if (stop.stop_requested()) return;
    if (!thumb) notify_if_out_of_time(env, "Thumbnail", thumb.error());
    bool want_peaks = false;
    {
        std::shared_lock lock(env.library->mutex);
        if (const MediaItem* m = find_media(env.library->state, clip_id))
            want_peaks = !m->waveform_peaks && m->kind == MediaKind::LocalAudio;
    }
    std::optional<std::vector<float>> peaks;
    if (want_peaks) {
        auto w = extract_waveform(source, token);
        if (stop.stop_requested()) return;
        if (w) peaks = std::move(w.value());
    }
    const std::string peaks_folder =
        peaks ? folder_for_job(settings.proxy_media_path, MediaFolder::Proxies, env.host) : std::string();
    write_back(env, clip_id, [&](MediaItem& m) {
        if (thumb) {
            m.thumbnail_path = thumb.value();
            ++m.thumbnail_version;
        } else {
            say("thumbnail regen failed: " + thumb.error().full());
        }
        if (peaks) {
            (void)write_peaks_file(peaks_folder, clip_id, *peaks);
            m.waveform_peaks = peaks;
        }
    });
}

void run_thumbnail_at(const JobFlow& job, const std::string& clip_id, const std::string& source, double secs,
                      const Settings& settings) {
    const JobEnv& env = job.env();
    std::string error;
    std::error_code ec;
    const std::string folder = folder_for_job(settings.thumbnail_cache_path, MediaFolder::Thumbnails, env.host);
    fs::create_directories(folder, ec);
    std::string out = thumbnail_path(folder, clip_id);
    if (ec) {
        error = "create thumbnail dir: " + ec.message();
    } else {
        PictureRun grab = grab_picture(secs, source, out, job.stop().token());
        const ToolRun& run = grab.run;
        if (run.outcome == ToolRun::Outcome::Aborted || job.stopped()) return;
        if (run.outcome == ToolRun::Outcome::TimedOut)
            error = "thumbnail at " + fixed1(secs) + "s failed for " + source + ": " + time_limit_text(run);
        else if (!run.exited())
            error = "ffmpeg thumbnail at " + fixed1(secs) + "s: " + run.error;
        else if (run.exit_code != 0)
            error = "thumbnail at " + fixed1(secs) + "s failed for " + source + ": " + last_meaningful_line(run.err);
        else if (!grab.written)
            error = "thumbnail at " + fixed1(secs) + "s failed for " + source + ": no picture at that time";
    }
    if (!error.empty()) {
        say("generate_thumbnail_at failed: " + error);
        notify_if_out_of_time(env, "Thumbnail", Error{error, {}});
        return;
    }
    write_back(env, clip_id, [&](MediaItem& m) {
        m.thumbnail_path = out;
        ++m.thumbnail_version;
    });
}

void spawn_proxy_job(const JobEnv& env, const std::string& clip_id, const std::string& source, Settings settings) {
    spawn_flow(env, Lane::Proxy, JobKind::Proxy, clip_id,
               [clip_id, source, settings = std::move(settings)](const JobFlow& job) {
                   run_proxy_job(job, clip_id, source, settings);
               });
}

RejoinedWork rejoin_scene(MediaItem& m) {
    RejoinedWork work;
    if (!m.stale) return work;
    m.stale = false;
    work.media_kind = m.kind;
    if (!m.local_path && m.download_progress) {
        m.download_progress = 0.0f;
        work.kind = RejoinedWork::Kind::Download;
        work.source = m.source;
    } else if (m.local_path && !m.proxy_path) {
        work.kind = RejoinedWork::Kind::Proxy;
        work.source = *m.local_path;
    }
    return work;
}

void start_rejoined_work(const JobEnv& env, const std::string& clip_id, const RejoinedWork& work,
                         Settings settings) {
    switch (work.kind) {
        case RejoinedWork::Kind::None: return;
        case RejoinedWork::Kind::Download:
            spawn_download_job(env, clip_id, work.source, work.media_kind, std::move(settings));
            return;
        case RejoinedWork::Kind::Proxy:
            spawn_flow(env, Lane::Quick, JobKind::Proxy, clip_id,
                       [clip_id, work, settings = std::move(settings)](const JobFlow& job) {
                           run_proxy_job(job, clip_id, work.source, settings, work.media_kind);
                       });
            return;
    }
}

Result<MediaItem> add_local_media(core::AppState& app, const JobEnv& env, const std::string& path) {
    std::optional<std::string> existing;
    {
        std::shared_lock lock(app.library->mutex);
        for (const auto& m : app.library->state.media)
            if (m.source == path) {
                existing = m.id;
                break;
            }
    }
    if (existing) {
        RejoinedWork work;
        MediaItem copy;
        bool found = false;
        {
            std::lock_guard lock(app.library->mutex);
            State& st = app.library->state;
            if (Scene* scene = find_active_scene(st)) {
                auto& ids = scene->media_ids;
                if (std::find(ids.begin(), ids.end(), *existing) == ids.end()) ids.push_back(*existing);
            }
            MediaItem* m = find_media(st, *existing);
            if (m) {
                work = rejoin_scene(*m);
                copy = *m;
            }
            found = m != nullptr;
        }
        if (Status saved = core::save_library(*app.library); !saved) return saved.error();
        if (!found) return Error{"media not found", {}};
        start_rejoined_work(env, copy.id, work, copy_settings(app));
        return copy;
    }

    // Only a regular file is a clip: a pipe, a device or a folder would hold its probe for ever
    // (or feed it without end). A path that does not exist yet is a clip that is not available.
    struct stat st {};
    const bool found = ::stat(path.c_str(), &st) == 0;
    if (!found && errno == ELOOP) return Error{"not a regular file: " + path, {std::strerror(ELOOP)}};
    if (found && !S_ISREG(st.st_mode)) return Error{"not a regular file: " + path, {}};
    MediaItem item = new_media_item(media_name_for_path(path), media_kind_for_path(path), path);
    item.local_path = path;
    item.available = found;
    {
        std::lock_guard lock(app.library->mutex);
        State& s = app.library->state;
        s.media.push_back(item);
        if (Scene* scene = find_active_scene(s)) scene->media_ids.push_back(item.id);
    }
    if (Status saved = core::save_library(*app.library); !saved) return saved.error();
    Settings settings = copy_settings(app);
    spawn_flow(env, Lane::Quick, JobKind::Proxy, item.id,
               [id = item.id, path, settings](const JobFlow& job) { import_media_job(job, id, path, settings); });
    return item;
}

Status regenerate_thumbnail(core::AppState& app, const JobEnv& env, const std::string& id) {
    std::string source;
    std::optional<double> duration;
    {
        std::shared_lock lock(app.library->mutex);
        const MediaItem* m = find_media(app.library->state, id);
        if (!m) return Error{"media not found", {}};
        const auto& first = m->kind == MediaKind::LocalAudio ? m->local_path : m->proxy_path;
        const auto& second = m->kind == MediaKind::LocalAudio ? m->proxy_path : m->local_path;
        if (!first && !second) return Error{"no local file", {}};
        source = first ? *first : *second;
        duration = m->duration_secs;
    }
    Settings settings = copy_settings(app);
    spawn_flow(env, Lane::Quick, JobKind::Thumb, id, [id, source, duration, settings](const JobFlow& job) {
        run_thumbnail_regeneration(job, id, source, duration, settings);
    });
    return {};
}

Status generate_thumbnail_at(core::AppState& app, const JobEnv& env, const std::string& id, double secs) {
    std::string source;
    {
        std::shared_lock lock(app.library->mutex);
        const MediaItem* m = find_media(app.library->state, id);
        if (!m) return Error{"media not found", {}};
        if (!m->proxy_path && !m->local_path) return Error{"no local file", {}};
        source = m->proxy_path ? *m->proxy_path : *m->local_path;
    }
    Settings settings = copy_settings(app);
    spawn_flow(env, Lane::Quick, JobKind::Thumb, id, [id, source, secs, settings](const JobFlow& job) {
        run_thumbnail_at(job, id, source, secs, settings);
    });
    return {};
}

Status regenerate_proxy(core::AppState& app, const JobEnv& env, const std::string& id) {
    std::string source;
    std::optional<std::string> old_proxy;
    {
        std::shared_lock lock(app.library->mutex);
        const MediaItem* m = find_media(app.library->state, id);
        if (!m) return Error{"media not found", {}};
        if (!m->local_path) return Error{"no local file", {}};
        source = *m->local_path;
        old_proxy = m->proxy_path;
    }
    write_back(env, id, [](MediaItem& m) { m.proxying = true; });
    Settings settings = copy_settings(app);
    spawn_flow(env, Lane::Proxy, JobKind::Proxy, id, [id, source, old_proxy, settings](const JobFlow& job) {
        run_proxy_regeneration(job, id, source, old_proxy, settings);
    });
    return {};
}

std::vector<std::string> get_available_encoders(const core::AppState& app) { return app.proxy_encoders; }

InterruptedJobs collect_interrupted_jobs(State& state) {
    InterruptedJobs jobs;
    for (const auto& m : state.media)
        if (m.download_progress && !m.local_path && !m.stale) jobs.downloads.push_back({m.id, m.source, m.kind});
    for (const auto& m : state.media) {
        if (!m.proxying || m.proxy_path || m.stale || !m.local_path) continue;
        // A path that is gone, or is no longer a regular file (a pipe would hold the encode's
        // slot until its limit at every start), has nothing to make a proxy of.
        struct stat st {};
        if (::stat(m.local_path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        jobs.proxies.push_back({m.id, *m.local_path});
    }
    if (!jobs.downloads.empty() || !jobs.proxies.empty())
        log::info("[startup] resuming " + std::to_string(jobs.downloads.size()) + " download(s), " +
                  std::to_string(jobs.proxies.size()) + " proxy job(s)");
    for (auto& m : state.media) {
        m.proxying = false;
        m.download_progress.reset();
    }
    for (const auto& d : jobs.downloads)
        if (MediaItem* m = find_media(state, d.id)) m->download_progress = 0.0f;
    for (const auto& p : jobs.proxies)
        if (MediaItem* m = find_media(state, p.id)) m->proxying = true;
    return jobs;
}

void resume_interrupted_jobs(const JobEnv& env, const InterruptedJobs& jobs, const Settings& settings,
                             const DownloadStarter& start_download) {
    for (const auto& d : jobs.downloads) {
        clear_stale_job_lock(d.id, JobLockKind::Download);
        if (start_download) start_download(d, settings);
    }
    for (const auto& p : jobs.proxies) {
        clear_stale_job_lock(p.id, JobLockKind::Proxy);
        spawn_proxy_job(env, p.id, p.local_path, settings);
    }
}

}  // namespace ruze::ingest
