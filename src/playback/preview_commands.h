// The preview player's commands, and its creation at start-up.
#pragma once

#include <memory>
#include <string>

#include "core/app_state.h"
#include "core/command_result.h"
#include "core/host.h"

namespace ruze::playback {

class PreviewPlayer;

core::CommandResult play_media(core::AppState& app, core::Host& host, const std::string& id);
core::CommandResult pause_media(core::AppState& app, core::Host& host);
core::CommandResult stop_media(core::AppState& app, core::Host& host);
core::CommandResult seek_media(core::AppState& app, core::Host& host, double secs);
core::CommandResult rewind_media(core::AppState& app, core::Host& host);
core::CommandResult get_playback_state(core::AppState& app, core::Host& host);
core::CommandResult get_playback_position(core::AppState& app, core::Host& host);

// Start-up's player; null while there is none in this build.
std::shared_ptr<PreviewPlayer> start_preview_player();

}  // namespace ruze::playback
