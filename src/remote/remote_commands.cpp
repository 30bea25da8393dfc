/*
 * Turns remote-control commands into calls on the client access state and the webhooks, and starts
 * the listeners and the HTTP server. The commands and the clip-end listener share the remote API's
 * current clip: a start event sets it, a stop event or the end of that same clip clears it, and a
 * webhook command without a clip id falls back to it.
 */
#include "remote/remote_commands.h"

#include "core/detached_threads.h"
#include "core/exit_flags.h"

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/events.h"
#include "core/integrations.h"
#include "model/json.h"
#include "remote/api_server.h"
#include "remote/client_access.h"
#include "remote/titler.h"
#include "remote/webhooks.h"

namespace ruze::remote {

core::CommandResult list_pending_clients(core::AppState& app, core::Host&) {
    std::string out;
    model::json::Writer w(out, false);
    w.begin_array();
    // Without client access the answer is an empty array, while approve and deny answer with an
    // error.
    if (app.client_access)
        for (const auto& ip : pending_clients(*app.client_access)) w.string(ip);
    w.end_array();
    return core::CommandResult::json(std::move(out));
}

core::CommandResult approve_client(core::AppState& app, core::Host& host, const std::string& ip) {
    if (!app.client_access) return core::CommandResult::error("invalid IP: " + ip);
    ApproveOutcome out = approve_client_ip(*app.client_access, ip, acl_file_path());
    if (out.error) return core::CommandResult::error(*out.error);
    // The approval holds for this run; the operator learns that it will not survive a restart.
    if (out.write_error)
        core::emit_notify(host, "API", "error",
                          "Client " + ip + " is approved until the next start only: " + *out.write_error);
    return core::CommandResult::null();
}

core::CommandResult deny_client(core::AppState& app, core::Host&, const std::string& ip) {
    if (!app.client_access) return core::CommandResult::error("invalid IP: " + ip);
    if (auto err = deny_client_ip(*app.client_access, ip)) return core::CommandResult::error(*err);
    return core::CommandResult::null();
}

core::CommandResult webhook_fire(core::AppState& app, core::Host&, const std::string& event,
                                 std::optional<std::string> clip_id) {
    // A given id wins over the current clip; with neither, the command returns null and fires
    // nothing.
    std::optional<std::string> id = clip_id ? std::move(clip_id) : current_clip();
    if (!id) return core::CommandResult::null();
    // The id is already held in a local, so a stop without a clip id still fires for the clip it
    // clears here. Other events leave the current clip alone.
    if (event == "stop")
        clear_current_clip();
    else if (event == "start")
        set_current_clip(*id);
    fire_webhooks(app.library, *id, event);
    return core::CommandResult::null();
}

void start_titler(core::Host&, const std::shared_ptr<core::Locked<std::optional<std::string>>>& titler_url) {
    // The output and preview commands reach the titler and the webhooks through this.
    core::install_integrations(std::make_shared<RemoteIntegrations>());
    if (!titler_url) return;
    // The listener lives until the application's shutdown.
    core::start_detached("titler listener",
                         [titler_url] { run_titler_listener(titler_url, kTitlerPort, core::stopping); });
}

void start_api_server(core::Host& host, core::AppState& parts) {
    raise_open_file_limit();
    ApiState api;
    api.app = &host;
    api.state = parts.library;
    api.preview_player = parts.preview_player;
    api.ndi = parts.ndi;
    api.qzm_program = parts.qzm_program;
    api.qzm_audio = parts.qzm_audio;
    api.on_air = parts.on_air;
    api.events = EventBroadcast::create(64);
    api.preview_frame = parts.qzm_program.preview;
    api.titler_url = parts.titler_url;
    api.play_generation = parts.play_generation;
    api.titler_clip = parts.titler_clip;
    api.access = parts.client_access;
    // These values stand when there are no live settings.
    std::uint16_t port = 7878;
    std::string announce;
    if (parts.live_settings) {
        // Port and name are read under one lock, so they belong to the same settings; it is
        // released before the server starts.
        std::lock_guard lock(parts.live_settings->mutex);
        port = parts.live_settings->value.api_port;
        announce = parts.live_settings->value.announce_name;
    }
    api.titler_sender_id = core::titler_sender_id(announce);
    parts.api_server = run_api_server(std::move(api), port);
}

std::optional<std::string> parse_clip_ended_payload(std::string_view payload_json) {
    // With exceptions off, malformed text gives a discarded value, which is no string and so ends
    // as nullopt too. A quoted "clip-7" gives clip-7, a bare clip-7 gives nothing.
    nlohmann::json v = nlohmann::json::parse(payload_json, nullptr, /*allow_exceptions=*/false);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

void on_qzm_clip_ended(const std::string& clip_id, const std::shared_ptr<core::Library>& library) {
    // When another clip has become current in the meantime, it stays; the ended clip's webhooks
    // fire either way.
    if (current_clip() == clip_id) clear_current_clip();
    core::integrations()->fire_webhooks("end", clip_id, library);
}

void start_clip_end_listener(core::Host& host, const std::shared_ptr<core::Library>& library) {
    core::listen_backend(host, std::string(core::event::qzm_clip_ended), [library](std::string_view payload) {
        if (auto id = parse_clip_ended_payload(payload)) on_qzm_clip_ended(*id, library);
    });
}

}  // namespace ruze::remote
