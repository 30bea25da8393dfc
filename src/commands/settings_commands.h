// Reading and replacing the operator settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "commands/frame.h"

namespace ruze::commands {

// The stored record; a library without one first stores the live record and saves.
core::CommandResult get_settings(core::AppState& app);

// Replaces the live record (all but the running api_port), the exit-warning flag and the stored
// record, saves, and asks the program link sender to rebuild only when its codec, bit rate, GOP
// or FEC changed. Values the running system or the next start cannot work with are refused
// before anything changes.
core::CommandResult update_settings(core::AppState& app, const model::Settings& settings);

// The refusal text for a record update_settings will not take, or nullopt.
std::optional<std::string> settings_refusal(const model::Settings& settings);

// The link sender's parameters for a settings record: codec 1 for exactly "h264", 2 for exactly
// "h265", else 0 (raw).
core::QzmReconfig link_parameters(const model::Settings& settings);

}  // namespace ruze::commands
