/*
 * Answers every preview command with a not-available result that carries the command's own name,
 * and creates no player. The arguments are left unnamed because nothing reads them, and no
 * application state is touched.
 */
#include "playback/preview_commands.h"

#include "playback/preview_player.h"

namespace ruze::playback {

core::CommandResult play_media(core::AppState&, core::Host&, const std::string&) {
    return core::not_available("play_media");
}
core::CommandResult pause_media(core::AppState&, core::Host&) { return core::not_available("pause_media"); }
core::CommandResult stop_media(core::AppState&, core::Host&) { return core::not_available("stop_media"); }
core::CommandResult seek_media(core::AppState&, core::Host&, double) { return core::not_available("seek_media"); }
core::CommandResult rewind_media(core::AppState&, core::Host&) { return core::not_available("rewind_media"); }
core::CommandResult get_playback_state(core::AppState&, core::Host&) {
    return core::not_available("get_playback_state");
}
core::CommandResult get_playback_position(core::AppState&, core::Host&) {
    return core::not_available("get_playback_position");
}

// The pointer is null, so whoever receives it must test it before use.
std::shared_ptr<PreviewPlayer> start_preview_player() { return nullptr; }

}  // namespace ruze::playback
