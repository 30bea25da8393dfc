// Library commands that read and edit scenes and the whole library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands/frame.h"

namespace ruze::commands {

// {"media":[..],"scenes":[..],"active_scene_id":..,"api_port":..}; the port is the live one.
CommandResult get_full_state(shell::AppState& app);
// The distinct tags of all clips, ascending byte order.
CommandResult get_all_tags(shell::AppState& app);

CommandResult add_scene(shell::AppState& app, const std::string& name);
CommandResult remove_scene(shell::AppState& app, const std::string& id);
CommandResult rename_scene(shell::AppState& app, const std::string& id, const std::string& name);
CommandResult set_active_scene(shell::AppState& app, const std::string& id);
CommandResult reorder_media_in_scene(shell::AppState& app, const std::string& scene_id,
                                     const std::vector<std::string>& media_ids);
CommandResult set_scene_grid(shell::AppState& app, const std::string& scene_id, std::uint8_t cols,
                             std::uint8_t rows);
CommandResult reorder_scenes(shell::AppState& app, const std::vector<std::string>& scene_ids);

}  // namespace ruze::commands
