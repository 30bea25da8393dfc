// Steps that every job shares: writing a result back into the clip, the pauses before a step is
// tried again, and copying the live settings.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ingest/clip_gate.h"
#include "ingest/jobs.h"
#include "ingest/probe.h"
#include "ingest/proxy.h"
#include "ingest/tool_limits.h"
#include "model/json.h"
#include "model/state_store.h"
#include "core/app_state.h"
#include "core/events.h"

namespace ruze::ingest {

// Finds the clip again under the library lock, lets f change it (when it is still there) and
// lets the lock go; then saves the whole state, its text made under the read lock and the file
// written after it, and tells the page. A failed save stays in memory for the next one.
template <class F>
void write_back(const JobEnv& env, const std::string& id, F&& f) {
    {
        std::lock_guard lock(env.library->mutex);
        if (model::MediaItem* m = model::find_media(env.library->state, id)) f(*m);
    }
    (void)core::save_library(*env.library);
    if (env.host) core::emit_event(*env.host, core::event::media_updated, model::json::quoted(id));
}

inline void take_probe_picture(model::MediaItem& m, const MediaProbe& p) {
    m.width = p.width;
    m.height = p.height;
    m.fps_num = p.fps_num;
    m.fps_den = p.fps_den;
}

// What probing, the thumbnail and the peaks gave a freshly processed file; the peaks go to their
// cache file too (a failed write leaves them in memory only).
inline void store_processed_media(model::MediaItem& m, const MediaProbe& p, const std::optional<std::string>& thumb,
                                  const std::optional<std::vector<float>>& peaks, const std::string& proxy_folder,
                                  bool proxy_due) {
    m.duration_secs = p.duration_secs;
    take_probe_picture(m, p);
    if (p.audio_only) m.kind = model::MediaKind::LocalAudio;
    if (thumb) m.thumbnail_path = thumb;
    if (peaks) {
        (void)model::write_peaks_file(proxy_folder, m.id, *peaks);
        m.waveform_peaks = peaks;
    }
    if (proxy_due) m.proxying = true;
}

// Whether a probed file needs a proxy: proxy_needed, and for a YouTube clip a first audio stream
// that is not stereo.
inline bool proxy_due(const MediaProbe& p, bool decodable, model::MediaKind kind, const model::Settings& s) {
    if (proxy_needed(p, decodable, s.output_width, s.output_height)) return true;
    return kind == model::MediaKind::YouTube && p.audio_channels && *p.audio_channels != 2;
}

inline ProxyRequest proxy_request(const std::string& id, const std::string& source, const model::Settings& s) {
    return ProxyRequest{id, source, s.proxy_media_path, s.proxy_encoder, s.output_width, s.output_height, false};
}

// generate_proxy while the job holds the clip's proxy gate. Nullopt when the job was told to stop
// (an abort, or a later request that restarts the clip's proxy): the job then writes nothing.
inline std::optional<platform::Result<MadeProxy>> proxy_for_job(const ProxyRequest& req, StopHandle& stop,
                                                      ClipGate::Entry entry) {
    ClipGate::Hold hold(proxy_gate(), req.media_id, stop, entry);
    if (!hold.held()) return std::nullopt;
    platform::Result<MadeProxy> made = generate_proxy(req, stop.token());
    if (stop.stop_requested()) return std::nullopt;
    return made;
}

// A new proxy's picture replaces the clip's; a sound-only proxy leaves it alone.
inline void take_proxy(model::MediaItem& m, const MadeProxy& made) {
    m.proxy_path = made.path;
    if (!made.probe.audio_only) take_probe_picture(m, made.probe);
}

// The pause before the next try of a step: the n-th of the pauses, the last one from then on.
inline std::chrono::milliseconds retry_pause(std::size_t n) {
    const std::vector<std::chrono::milliseconds> pauses = tool_limits().retry_pauses;
    if (pauses.empty()) return std::chrono::milliseconds(0);
    return pauses[std::min(n, pauses.size() - 1)];
}

// Whether a step that failed for a reason that can pass, tried again `retries` times in a row
// already, is tried once more.
inline bool may_try_again(std::size_t retries) { return retries < tool_limits().retry_pauses.size(); }

// A step that failed for a reason that can pass, with tries left, is queued again in its lane
// after the next pause and handed its count of tries in a row; the line saying why and when goes
// to tell. False when the failure is final: the caller then tells it.
using RetriedStep = std::function<void(const JobFlow&, std::size_t retries)>;
bool try_again_later(const JobFlow& job, Lane lane, const platform::Error& error, std::size_t retries,
                     const std::function<void(const std::string&)>& tell, RetriedStep step);

inline model::Settings copy_settings(core::AppState& app) {
    std::lock_guard lock(app.live_settings->mutex);
    return app.live_settings->value;
}

}  // namespace ruze::ingest
