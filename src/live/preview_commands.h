// The preview player's commands, the remote-control routes that drive it, and its creation at
// start-up.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/command_result.h"
#include "core/host.h"

namespace ruze::playback {
class PreviewPlayer;
}  // namespace ruze::playback

namespace ruze::live {

// Loads the clip into the player (its proxy when the file exists, else its local file), then
// fires it to both outputs from 0.0: live volume, NDI play, a link sender's play (the audio
// sender for an audio clip) and, for a clip over 30 s with a titler known, a titler feed.
// Errors: "media not found", "no local file for this media item", "mpv wid: {}",
// "mpv loadfile: {}"; after a failed load nothing else happens.
core::CommandResult play_media(core::AppState& app, core::Host& host, const std::string& id);
// The View screen's clip: loads the clip with this id into the player alone (no output is told),
// its proxy when the file exists, else its local file, playing from start_secs (where the
// outputs are), else from its in marker (see PreviewPlayer::show). Without an id the player stops and holds nothing. Errors: "media not
// found", "no local file for this media item", "mpv resume: {}", "mpv wid: {}",
// "mpv loadfile: {}"; a failed load leaves the player holding nothing of the named clip.
core::CommandResult load_preview(core::AppState& app, core::Host& host, const std::optional<std::string>& id,
                                 std::optional<double> start_secs = std::nullopt);
// The id of the clip the player holds, or null.
core::CommandResult get_preview_clip(core::AppState& app, core::Host& host);
// Pause toggle: "mpv pause: {}", "mpv resume: {}".
core::CommandResult pause_media(core::AppState& app, core::Host& host);
// Stops the player (its failure is dropped), then NDI, the program sender, the audio sender and
// the titler feed. Always null.
core::CommandResult stop_media(core::AppState& app, core::Host& host);
// "mpv seek: {}".
core::CommandResult seek_media(core::AppState& app, core::Host& host, double secs);
// Seek to the in marker of the clip loaded last (0 without one): "mpv seek: {}".
core::CommandResult rewind_media(core::AppState& app, core::Host& host);
// "stopped", "playing" or "paused".
core::CommandResult get_playback_state(core::AppState& app, core::Host& host);
// Seconds as a JSON number, null without a file (or a value that is not finite).
core::CommandResult get_playback_position(core::AppState& app, core::Host& host);

// GET "/start": resumes the player when it is paused. GET "/rewind": seeks it back to its
// rewind point. Failures are dropped; the routes answer success whatever happens here.
void api_start(playback::PreviewPlayer* player);
void api_rewind(playback::PreviewPlayer* player);

// Start-up's player. A failure is fatal: logged as "libmpv init: {}", then the process ends
// with the panic "libmpv init".
std::shared_ptr<playback::PreviewPlayer> start_preview_player();

}  // namespace ruze::live
