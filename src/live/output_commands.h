// The program output's commands, and the NDI output's start at start-up.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/command_result.h"
#include "core/host.h"
#include "model/records.h"

namespace ruze::output {

core::CommandResult play_to_ndi(core::AppState& app, core::Host& host, const std::string& id,
                                std::optional<double> start_secs, std::optional<bool> force);
core::CommandResult pause_ndi(core::AppState& app, core::Host& host);
core::CommandResult stop_video(core::AppState& app, core::Host& host);
core::CommandResult set_ndi_end(core::AppState& app, core::Host& host, const std::string& id,
                                std::optional<double> end_secs);

// Creates the NDI handle and the one consumer of its channel (the worker, or the drain when
// ndi_enabled is off).
core::NdiHandle start_ndi_output(core::Host& host, const Settings& live,
                                 const std::shared_ptr<core::ClipVolumes>& clip_volumes);

}  // namespace ruze::output
