// Library commands that read and edit scenes and the whole library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands/frame.h"

namespace ruze::commands {

// {"media":[..],"scenes":[..],"active_scene_id":..,"api_port":..}; the port is the live one.
core::CommandResult get_full_state(core::AppState& app);
// The distinct tags of all clips, ascending byte order.
core::CommandResult get_all_tags(core::AppState& app);

core::CommandResult add_scene(core::AppState& app, const std::string& name);
core::CommandResult remove_scene(core::AppState& app, const std::string& id);
core::CommandResult rename_scene(core::AppState& app, const std::string& id, const std::string& name);
core::CommandResult set_active_scene(core::AppState& app, const std::string& id);
core::CommandResult reorder_media_in_scene(core::AppState& app, const std::string& scene_id,
                                     const std::vector<std::string>& media_ids);
core::CommandResult set_scene_grid(core::AppState& app, const std::string& scene_id, std::uint8_t cols,
                             std::uint8_t rows);
core::CommandResult reorder_scenes(core::AppState& app, const std::vector<std::string>& scene_ids);

}  // namespace ruze::commands
