#include "remote/remote_commands.h"

#include <nlohmann/json.hpp>

#include "core/events.h"

namespace ruze::remote {

core::CommandResult list_pending_clients(core::AppState&, core::Host&) {
    return core::not_available("list_pending_clients");
}
core::CommandResult approve_client(core::AppState&, core::Host&, const std::string&) {
    return core::not_available("approve_client");
}
core::CommandResult deny_client(core::AppState&, core::Host&, const std::string&) {
    return core::not_available("deny_client");
}
core::CommandResult webhook_fire(core::AppState&, core::Host&, const std::string&, std::optional<std::string>) {
    return core::not_available("webhook_fire");
}

void start_titler(core::Host&, const std::shared_ptr<core::Locked<std::optional<std::string>>>&) {}

void start_api_server(core::Host&, const core::AppState&) {}

std::optional<std::string> parse_clip_ended_payload(std::string_view payload_json) {
    nlohmann::json v = nlohmann::json::parse(payload_json, nullptr, /*allow_exceptions=*/false);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

void on_qzm_clip_ended(const std::string&, const std::shared_ptr<core::Library>&) {
    // The current clip of the remote API is cleared and the "end" webhooks fire here.
}

void start_clip_end_listener(core::Host& host, const std::shared_ptr<core::Library>& library) {
    core::listen_backend(host, std::string(core::event::qzm_clip_ended), [library](std::string_view payload) {
        if (auto id = parse_clip_ended_payload(payload)) on_qzm_clip_ended(*id, library);
    });
}

}  // namespace ruze::remote
