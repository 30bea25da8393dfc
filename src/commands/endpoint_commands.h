// The webhook endpoint list: read and replaced whole.
#pragma once

#include <vector>

#include "commands/frame.h"

namespace ruze::commands {

// The list in stored order as a compact JSON array.
core::CommandResult get_endpoints(core::AppState& app);
// Replaces the whole list (already read from the arguments) and saves.
core::CommandResult update_endpoints(core::AppState& app, std::vector<model::Endpoint> endpoints);

}  // namespace ruze::commands
