// The audio mix commands: clips mixed into the link audio sender, and live clip volumes.
#pragma once

#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/command_result.h"
#include "core/host.h"

namespace ruze::playback {

core::CommandResult mix_audio(core::AppState& app, core::Host& host, const std::string& path,
                              const std::string& id, double start_secs, std::optional<double> end_secs);
core::CommandResult stop_mix_clip(core::AppState& app, core::Host& host, const std::string& id);
core::CommandResult stop_audio(core::AppState& app, core::Host& host);
core::CommandResult set_clip_volume(core::AppState& app, core::Host& host, const std::string& id, double vol);

}  // namespace ruze::playback
