/*
 * Carries out the operator's volume, mix and stop commands on the shared application state. Sound
 * goes out as commands to the audio side through app.qzm_audio, whose outcome is not reported
 * back, while volumes are also written to the library and saved. Stopping a clip may end the
 * titler's feed as well. Each piece of shared state has its own mutex, and no two are held at once
 * here.
 */
#include "playback/mix_commands.h"

#include <algorithm>
#include <mutex>

#include "core/integrations.h"
#include "model/state_store.h"
#include "qzm_sender/qzm_command.h"

namespace ruze::playback {

core::CommandResult set_clip_volume(core::AppState& app, core::Host&, const std::string& id, double vol) {
    // Clamped to 0..1: 1.7 becomes 1.0 and -0.2 becomes 0.0. A NaN becomes 0.0 too, because max
    // keeps its first argument when the comparison is false.
    const double v = std::min(1.0, std::max(0.0, vol));
    // The outputs hear the new volume before the save, even while the library is busy.
    if (app.clip_volumes) {
        std::lock_guard lock(app.clip_volumes->mutex);
        app.clip_volumes->value[id] = v;
    }
    std::lock_guard lock(app.library->mutex);
    auto& media = app.library->state.media;
    auto it = std::find_if(media.begin(), media.end(), [&](const MediaItem& m) { return m.id == id; });
    if (it == media.end()) return core::CommandResult::error("media not found");
    it->volume_scale = v;
    Status saved = save_state(app.library->state);
    if (!saved) return core::CommandResult::error(saved.error().message);
    return core::CommandResult::null();
}

core::CommandResult mix_audio(core::AppState& app, core::Host&, const std::string& path, const std::string& id,
                              double start_secs, std::optional<double> end_secs) {
    qzm_sender::qzm_mix_clip(app.qzm_audio, end_secs, path, id, start_secs, start_secs, false);
    return core::CommandResult::null();
}

core::CommandResult stop_mix_clip(core::AppState& app, core::Host&, const std::string& id) {
    qzm_sender::send_qzm_command(app.qzm_audio, qzm_sender::QzmCommand{qzm_sender::QzmCommand::StopMixClip{id}});
    bool matched = false;
    if (app.titler_clip) {
        std::lock_guard lock(app.titler_clip->mutex);
        // Compared and reset under one lock, so a clip that another thread puts there in between
        // is not cleared by mistake. With another clip on the titler, the command ends after the
        // audio stop.
        if (app.titler_clip->value == id) {
            app.titler_clip->value.reset();
            matched = true;
        }
    }
    if (!matched) return core::CommandResult::null();
    // A running titler feed sees the new generation and stops posting; the titler is cleared.
    if (app.play_generation) app.play_generation->fetch_add(1);
    std::optional<std::string> url;
    if (app.titler_url) {
        std::lock_guard lock(app.titler_url->mutex);
        url = app.titler_url->value;
    }
    if (!url) return core::CommandResult::null();
    std::string sender_id;
    {
        std::lock_guard lock(app.live_settings->mutex);
        sender_id = core::titler_sender_id(app.live_settings->value.announce_name);
    }
    // Posted from copies once the locks are released, so a slow post holds up nobody who needs the
    // address or the settings.
    core::integrations()->post_titler_final(std::move(*url), std::move(sender_id));
    return core::CommandResult::null();
}

core::CommandResult stop_audio(core::AppState& app, core::Host&) {
    qzm_sender::send_qzm_command(app.qzm_audio, qzm_sender::QzmCommand{qzm_sender::QzmCommand::Stop{}});
    return core::CommandResult::null();
}

}  // namespace ruze::playback
