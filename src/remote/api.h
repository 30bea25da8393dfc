// The remote-control API: the router state, the layers (cross-origin, Host and client checks)
// and the routes behind them. Independent of the HTTP transport (http_server.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/events.h"
#include "core/host.h"
#include "playback/preview_frame.h"
#include "playback/preview_player.h"
#include "remote/event_broadcast.h"
#include "remote/http_server.h"

namespace ruze::remote {

// The router state that every handler receives; each member is shared with the rest of the
// application, so copies are cheap and see the same objects.
struct ApiState {
    core::Host* app = nullptr;
    std::shared_ptr<core::Library> state;
    std::shared_ptr<playback::PreviewPlayer> preview_player;  // null: /start and /rewind do nothing
    core::NdiHandle ndi;
    core::QzmHandle qzm_program;
    core::QzmHandle qzm_audio;
    std::shared_ptr<core::OnAir> on_air;  // follows the routes' plays, pauses and stops; null: none kept
    std::shared_ptr<EventBroadcast> events;
    std::shared_ptr<playback::PreviewFrameSlot> preview_frame;  // the program sender's
    std::shared_ptr<core::Locked<std::optional<std::string>>> titler_url;
    std::shared_ptr<std::atomic<std::uint64_t>> play_generation;
    std::shared_ptr<core::Locked<std::optional<std::string>>> titler_clip;
    std::string titler_sender_id;
    std::shared_ptr<core::Locked<core::ClientAccess>> access;
    // The names under which this machine may be addressed in a Host header, besides IP
    // literals and "localhost" (local_host_names()); compared with case ignored.
    std::vector<std::string> host_names;
};

// One request through every layer and the routes.
HttpResponse handle_api_request(const ApiState& api, const HttpRequest& req);
// The server's filter at accept: loopback and approved peers (all, without an approval record).
bool peer_trusted(const ApiState& api, const PeerAddress& peer);

// The API's reply bodies, keys in ascending order.
HttpResponse api_ok_response();
HttpResponse api_error_response(std::string_view message);

// The WebSocket event texts.
std::string play_event_text(std::string_view clip_id);
std::string stop_event_text();
std::string scene_event_text(std::string_view scene_id);

// %XX sequences decoded (a malformed one is kept as it is).
std::string percent_decode(std::string_view s);
// A Host header value this server answers to: an IP literal, "localhost" or one of the names,
// each with an optional port.
bool host_allowed(std::string_view host, const std::vector<std::string>& names);
// The names of this machine for the Host check: its host name, the short name and its ".local"
// form, and every name that the hosts file gives it (the fully qualified name among them).
std::vector<std::string> local_host_names();

}  // namespace ruze::remote
