// The remote-control commands (client approval, webhooks), and the remote side of start-up: the
// HTTP server, the titler listener, the clip-end listener.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "core/command_result.h"
#include "core/host.h"

namespace ruze::remote {

core::CommandResult list_pending_clients(core::AppState& app, core::Host& host);
core::CommandResult approve_client(core::AppState& app, core::Host& host, const std::string& ip);
core::CommandResult deny_client(core::AppState& app, core::Host& host, const std::string& ip);
core::CommandResult webhook_fire(core::AppState& app, core::Host& host, const std::string& event,
                                 std::optional<std::string> clip_id);

void start_titler(core::Host& host, const std::shared_ptr<core::Locked<std::optional<std::string>>>& titler_url);
// Starts the server over the state's shared parts and keeps it in the state (api_server).
void start_api_server(core::Host& host, core::AppState& parts);

// Registers the backend listener of "qzm-clip-ended": a payload that is one JSON string (white
// space around it allowed) names the clip whose "end" webhooks fire; anything else is ignored.
void start_clip_end_listener(core::Host& host, const std::shared_ptr<core::Library>& library);
std::optional<std::string> parse_clip_ended_payload(std::string_view payload_json);
// Clears the remote API's current clip when it is this one and fires the clip's "end" webhooks.
void on_qzm_clip_ended(const std::string& clip_id, const std::shared_ptr<core::Library>& library);

}  // namespace ruze::remote
