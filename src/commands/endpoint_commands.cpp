/*
 * Reads copy the list under the shared library lock and encode it after release; a replacement
 * goes through edit_library, which locks exclusively and then saves.
 */
#include "commands/endpoint_commands.h"

#include <shared_mutex>
#include <utility>

#include "model/serialize.h"

namespace ruze::commands {

core::CommandResult get_endpoints(core::AppState& app) {
    std::vector<model::Endpoint> copy;
    {
        std::shared_lock lib(app.library->mutex);
        copy = app.library->state.endpoints;
    }
    std::string out;
    model::json::Writer w(out, false);
    w.begin_array();
    for (const auto& e : copy) model::write_endpoint(w, e);
    w.end_array();
    return core::CommandResult::json(std::move(out));
}

core::CommandResult update_endpoints(core::AppState& app, std::vector<model::Endpoint> endpoints) {
    return edit_library(app, [&](model::State& s) -> std::optional<core::CommandResult> {
        // Moving out of the captured argument is fine because edit_library calls the edit just
        // once.
        s.endpoints = std::move(endpoints);
        return std::nullopt;
    });
}

}  // namespace ruze::commands
