// The audio mix commands: clips mixed into the link audio sender, and live clip volumes.
#pragma once

#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/command_result.h"
#include "core/host.h"

namespace ruze::live {

core::CommandResult mix_audio(core::AppState& app, core::Host& host, const std::string& path,
                              const std::string& id, double start_secs, std::optional<double> end_secs);
core::CommandResult stop_mix_clip(core::AppState& app, core::Host& host, const std::string& id);
core::CommandResult stop_audio(core::AppState& app, core::Host& host);
// Writes the live table at once, then stores the volume in the library and saves it (through the
// coalescing worker when the state has one). `order` is the call's place in the page's order: a
// call that runs after a later one of the same clip changes neither the table nor the library.
core::CommandResult set_clip_volume(core::AppState& app, core::Host& host, const std::string& id, double vol,
                                    core::CallOrder order = core::next_call_order());

}  // namespace ruze::live
