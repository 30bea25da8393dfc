// Events to the page and the operator notice. Header-only so that every subsystem can emit
// without linking anything of the shell.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/json.h"
#include "core/host.h"

namespace ruze::core {

namespace event {
inline constexpr std::string_view media_updated = "media-updated";
inline constexpr std::string_view dorv_notify = "dorv-notify";
inline constexpr std::string_view confirm_exit_jobs = "confirm-exit-jobs";
inline constexpr std::string_view url_dropped = "url-dropped";
inline constexpr std::string_view api_play = "api-play";
inline constexpr std::string_view api_stop = "api-stop";
inline constexpr std::string_view ndi_audio_level = "ndi-audio-level";
inline constexpr std::string_view ndi_audio_clip_level = "ndi-audio-clip-level";
inline constexpr std::string_view ndi_clip_ended = "ndi-clip-ended";
inline constexpr std::string_view qzm_audio_level = "qzm-audio-level";
inline constexpr std::string_view qzm_video_audio_level = "qzm-video-audio-level";
inline constexpr std::string_view qzm_clip_ended = "qzm-clip-ended";
}  // namespace event

struct OperatorNotice {
    std::string source;
    std::string severity;  // "info", "warning" or "error"
    std::string message;
};

// {"source":..,"severity":..,"message":..} in that order.
inline std::string notify_payload(const OperatorNotice& n) {
    std::string out = "{\"source\":";
    out += model::json::quoted(n.source);
    out += ",\"severity\":";
    out += model::json::quoted(n.severity);
    out += ",\"message\":";
    out += model::json::quoted(n.message);
    out += '}';
    return out;
}

// Sends one "dorv-notify" event; delivery failures are the host's and are dropped.
inline void emit_notify(Host& host, std::string_view source, std::string_view severity,
                        std::string message) {
    host.emit(event::dorv_notify,
              notify_payload(OperatorNotice{std::string(source), std::string(severity), std::move(message)}));
}

inline void emit_notify(Host& host, const OperatorNotice& notice) {
    host.emit(event::dorv_notify, notify_payload(notice));
}

inline void emit_media_updated(Host& host, std::string_view id) {
    host.emit(event::media_updated, model::json::quoted(id));
}

// The backend's own listeners of an event name, beside the page. Start-up registers them once per
// host; emit_event delivers to the page first and then to them.
using BackendListener = std::function<void(std::string_view payload_json)>;

struct BackendListeners {
    std::mutex mutex;
    std::vector<std::pair<const Host*, std::pair<std::string, BackendListener>>> entries;
};

inline BackendListeners& backend_listeners() {
    static BackendListeners* registry = new BackendListeners;  // outlives every emitter
    return *registry;
}

inline void listen_backend(const Host& host, std::string event_name, BackendListener fn) {
    auto& r = backend_listeners();
    std::lock_guard lock(r.mutex);
    r.entries.push_back({&host, {std::move(event_name), std::move(fn)}});
}

// Forgets the listeners of a host that goes away.
inline void forget_backend_listeners(const Host& host) {
    auto& r = backend_listeners();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.entries, [&](const auto& e) { return e.first == &host; });
}

// Emits to the page and then to the host's backend listeners of that name, outside the lock.
inline void emit_event(Host& host, std::string_view name, std::string payload_json) {
    std::vector<BackendListener> targets;
    {
        auto& r = backend_listeners();
        std::lock_guard lock(r.mutex);
        for (const auto& [h, entry] : r.entries)
            if (h == &host && entry.first == name) targets.push_back(entry.second);
    }
    if (targets.empty()) {
        host.emit(name, std::move(payload_json));
        return;
    }
    host.emit(name, payload_json);
    for (const auto& fn : targets) fn(payload_json);
}

}  // namespace ruze::core
