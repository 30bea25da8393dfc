// The program output's commands: fire, pause, stop and live end, each ordered to NDI and to a link
// sender.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/command_result.h"
#include "core/host.h"
#include "model/records.h"

namespace ruze::live {

core::CommandResult play_to_ndi(core::AppState& app, core::Host& host, const std::string& id,
                                std::optional<double> start_secs, std::optional<bool> force);
core::CommandResult pause_ndi(core::AppState& app, core::Host& host);
core::CommandResult stop_video(core::AppState& app, core::Host& host);
core::CommandResult set_ndi_end(core::AppState& app, core::Host& host, const std::string& id,
                                std::optional<double> end_secs);

}  // namespace ruze::live
