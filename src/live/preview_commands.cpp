/*
 * Runs the preview player's commands and, for play and stop, the matching orders to the NDI and
 * link outputs. A clip is copied out of the library under its lock, and the file choice, the
 * player and the outputs then work from that copy with the lock released. load_preview touches the
 * player alone, while play_media and stop_media also deal with the titler feed. Without a player
 * the control commands answer an error, but the state queries still give a plain answer and
 * stop_media still stops the outputs.
 */
#include "live/preview_commands.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <shared_mutex>

#include "core/titler_state.h"
#include "model/json.h"
#include "output/ndi_command.h"
#include "platform/log.h"
#include "platform/panic.h"
#include "playback/preview_player.h"
#include "qzm_sender/qzm_command.h"

namespace ruze::live {

namespace {

using core::CommandResult;

CommandResult answer(const platform::Status& s) {
    return s.ok() ? CommandResult::null() : CommandResult::error(s.error().message);
}

// A player is always there once start-up has run; records built by hand may have none.
CommandResult no_player() { return CommandResult::error("the preview player is not running"); }

// The clip, and the stamp of the call that stored its volume; under the read lock, which waits
// only for an edit under way.
struct FoundItem {
    // A full copy, so it stays valid after the library's lock is released.
    model::MediaItem item;
    // Goes with the volume into the live table, so that a volume call sent later keeps its value.
    core::CallOrder volume_order = 0;
};
// A missing library and an unknown id both give nullopt, so callers report "media not found" for
// either.
std::optional<FoundItem> find_preview_item(core::AppState& app, const std::string& id) {
    if (!app.library) return std::nullopt;
    std::shared_lock lock(app.library->mutex);
    for (const model::MediaItem& m : app.library->state.media)
        if (m.id == id) return FoundItem{m, core::applied_order(*app.library, id, core::ClipField::Volume)};
    return std::nullopt;
}

// The proxy when something exists at its path, else the local file.
std::optional<std::string> choose_file(const model::MediaItem& item) {
    if (item.proxy_path) {
        // With the error code, exists does not throw; a path that cannot be examined counts as no
        // proxy and the local file is used.
        std::error_code ec;
        if (std::filesystem::exists(*item.proxy_path, ec) && !ec) return item.proxy_path;
    }
    // May be empty, and its existence is not tested here; callers turn an empty answer into "no
    // local file for this media item".
    return item.local_path;
}

}  // namespace

CommandResult play_media(core::AppState& app, core::Host&, const std::string& id) {
    const std::optional<FoundItem> found = find_preview_item(app, id);
    if (!found) return CommandResult::error("media not found");
    const model::MediaItem& item = found->item;
    const std::optional<std::string> file = choose_file(item);
    if (!file) return CommandResult::error("no local file for this media item");
    if (!app.preview_player) return no_player();
    // The player loads first: if that fails, the command ends before the titler, the volume table
    // or an output has been touched.
    if (platform::Status s = app.preview_player->load(*file, item.in_marker_secs,
                                                      static_cast<std::int64_t>(app.main_window_handle),
                                            id);
        !s.ok())
        return CommandResult::error(s.error().message);

    const double start = item.in_marker_secs.value_or(0.0);
    const double duration = item.duration_secs.value_or(0.0);
    // An unknown duration counts as 0 and so starts no feed, nor does a clip of exactly 30 s.
    if (duration > 30.0) {
        if (std::optional<std::string> url = core::titler_url(app)) {
            // Drawn only once a titler URL is known, so a play without a feed takes no new
            // generation.
            const std::uint64_t generation = core::next_play_generation(app);
            core::TitlerFeed feed;
            feed.titler_url = std::move(*url);
            feed.sender_id = core::titler_sender(app);
            feed.title = item.name;
            feed.started = std::chrono::steady_clock::now();
            feed.play_generation = app.play_generation;
            feed.start_secs = start;
            feed.duration_secs = duration;
            // With an in marker at 10 s and a duration of 60 s this is 50 s, or 40 s when the out
            // marker is at 50 s.
            feed.remaining_secs = item.out_marker_secs.value_or(duration) - start;
            feed.generation = generation;
            core::integrations()->start_titler_feed(std::move(feed));
        }
    }

    // Done before the play orders go out, so the table already holds this clip's volume when an
    // output starts it.
    if (app.clip_volumes) core::set_live_volume(*app.clip_volumes, id, item.volume_scale, found->volume_order);

    const bool audio = item.kind == model::MediaKind::LocalAudio;
    std::optional<std::pair<std::int32_t, std::int32_t>> rate;
    if (item.fps_num && item.fps_den) rate = std::make_pair(*item.fps_num, *item.fps_den);
    // Unlike play_to_ndi, this passes no end and a start of 0.0; the in marker goes along
    // separately as the in point.
    const bool ndi_back = output::ndi_play(app.ndi, std::nullopt, *file, id, 0.0, start, rate, audio, item.loop_mode);

    std::optional<std::pair<std::uint32_t, std::uint32_t>> link_rate;
    // The link takes unsigned numbers, and a cast of -1 would become 4294967295; a rate with a
    // negative half is left out instead.
    if (rate && rate->first >= 0 && rate->second >= 0)
        link_rate = std::make_pair(static_cast<std::uint32_t>(rate->first), static_cast<std::uint32_t>(rate->second));
    // An audio clip plays on the audio sender (not mixed into it).
    const core::QzmHandle& link = audio ? app.qzm_audio : app.qzm_program;
    const bool link_back = qzm_sender::qzm_play(link, std::nullopt, *file, id, 0.0, start, link_rate, audio, item.loop_mode);
    // Refusals are judged after both orders were sent, so one output refusing does not keep the
    // clip from the other.
    return output::refused_or_null(output::ndi_order_refused(app.ndi, ndi_back),
                                   qzm_sender::qzm_order_refused(link, link_back));
}

CommandResult load_preview(core::AppState& app, core::Host&, const std::optional<std::string>& id,
                           std::optional<double> start_secs) {
    if (!app.preview_player) return no_player();
    // No id means that the preview is to be emptied, which counts as success.
    if (!id) {
        (void)app.preview_player->stop();
        return CommandResult::null();
    }
    const std::optional<FoundItem> found = find_preview_item(app, *id);
    const std::optional<std::string> file = found ? choose_file(found->item) : std::nullopt;
    if (!found || !file) {
        // What it held is no longer the clip the screen names.
        (void)app.preview_player->stop();
        return CommandResult::error(found ? "no local file for this media item" : "media not found");
    }
    // Tested for presence, not value: a given start of 0.0 wins over an in marker at 5 s, which
    // applies only when no start was given.
    platform::Status s = app.preview_player->show(*file, *id, start_secs ? start_secs : found->item.in_marker_secs,
                                                  found->item.out_marker_secs,
                                                  static_cast<std::int64_t>(app.main_window_handle));
    // A failed show also empties the player, so it does not go on holding an earlier clip. The
    // answer carries the error from show; the result of the stop is dropped.
    if (!s.ok()) {
        (void)app.preview_player->stop();
        return CommandResult::error(s.error().message);
    }
    return CommandResult::null();
}

CommandResult get_preview_clip(core::AppState& app, core::Host&) {
    // No player and a player without a clip look the same to the caller: both answer null.
    std::optional<std::string> clip = app.preview_player ? app.preview_player->current_clip() : std::nullopt;
    return clip ? CommandResult::json(model::json::quoted(*clip)) : CommandResult::null();
}

CommandResult pause_media(core::AppState& app, core::Host&) {
    if (!app.preview_player) return no_player();
    // A toggle, so the same command both pauses and resumes.
    return answer(app.preview_player->toggle_pause());
}

CommandResult stop_media(core::AppState& app, core::Host&) {
    // The player's lock is let go before the first send: a full output queue never holds up
    // the page's polling of the player.
    if (app.preview_player) (void)app.preview_player->stop();
    // A full queue holds each stop at most its short bound; the others are sent all the same.
    using qzm_sender::QzmCommand;
    // A value back means the output did not take the order. Each result gets its own variable, so
    // all three stops are sent before any refusal is looked at.
    const bool ndi_back = output::send_ndi_command(app.ndi, output::NdiCommand{output::NdiCommand::Stop{}}).has_value();
    const bool program_back = qzm_sender::send_qzm_command(app.qzm_program, QzmCommand{QzmCommand::Stop{}}).has_value();
    const bool audio_back = qzm_sender::send_qzm_command(app.qzm_audio, QzmCommand{QzmCommand::Stop{}}).has_value();

    core::end_titler_feed(app);
    // The answer has one flag for the link side, so a refusal by either link sender sets it.
    return output::refused_or_null(output::ndi_order_refused(app.ndi, ndi_back),
                                   qzm_sender::qzm_order_refused(app.qzm_program, program_back) ||
                                       qzm_sender::qzm_order_refused(app.qzm_audio, audio_back));
}

CommandResult seek_media(core::AppState& app, core::Host&, double secs) {
    if (!app.preview_player) return no_player();
    return answer(app.preview_player->seek(secs));
}

CommandResult rewind_media(core::AppState& app, core::Host&) {
    if (!app.preview_player) return no_player();
    return answer(app.preview_player->rewind());
}

CommandResult get_playback_state(core::AppState& app, core::Host&) {
    // Without a player the answer is the stopped state, not an error, so polling gets a usable
    // reply.
    const playback::PreviewState s = app.preview_player ? app.preview_player->state() : playback::PreviewState::Stopped;
    return CommandResult::json(model::json::quoted(playback::preview_state_text(s)));
}

CommandResult get_playback_position(core::AppState& app, core::Host&) {
    std::optional<double> pos = app.preview_player ? app.preview_player->position() : std::nullopt;
    // JSON has no form for NaN or infinity, so such a position is answered as null, like a missing
    // one.
    if (!pos || !std::isfinite(*pos)) return CommandResult::null();
    return CommandResult::json(model::json::number_text(*pos));
}

// A null player is accepted and the result is dropped, so the caller learns nothing of a failure.
// It calls resume, not the toggle of pause_media, so that a repeated start does not pause.
void api_start(playback::PreviewPlayer* player) {
    if (player) (void)player->resume();
}

void api_rewind(playback::PreviewPlayer* player) {
    if (player) (void)player->rewind();
}

std::shared_ptr<playback::PreviewPlayer> start_preview_player() {
    platform::Result<std::shared_ptr<playback::PreviewPlayer>> made = playback::PreviewPlayer::create();
    if (!made) {
        // Logged before the panic, whose own text is fixed and does not carry the reason.
        platform::log::error("libmpv init: " + made.error().message);
        platform::panic("libmpv init");
    }
    return std::move(made.value());
}

}  // namespace ruze::live
