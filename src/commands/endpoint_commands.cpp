#include "commands/endpoint_commands.h"

#include <shared_mutex>
#include <utility>

#include "model/serialize.h"

namespace ruze::commands {

core::CommandResult get_endpoints(core::AppState& app) {
    std::vector<Endpoint> copy;
    {
        std::shared_lock lib(app.library->mutex);
        copy = app.library->state.endpoints;
    }
    std::string out;
    json::Writer w(out, false);
    w.begin_array();
    for (const auto& e : copy) write_endpoint(w, e);
    w.end_array();
    return core::CommandResult::json(std::move(out));
}

core::CommandResult update_endpoints(core::AppState& app, std::vector<Endpoint> endpoints) {
    return edit_library(app, [&](State& s) -> std::optional<core::CommandResult> {
        s.endpoints = std::move(endpoints);
        return std::nullopt;
    });
}

}  // namespace ruze::commands
