#include "live/mix_commands.h"

#include <algorithm>
#include <mutex>

#include "core/titler_state.h"
#include "model/state_store.h"
#include "output/ndi_command.h"
#include "qzm_sender/qzm_command.h"

namespace ruze::playback {

core::CommandResult set_clip_volume(core::AppState& app, core::Host&, const std::string& id, double vol) {
    const double v = std::min(1.0, std::max(0.0, vol));
    // The outputs hear the new volume before the library is touched, even while it is busy.
    if (app.clip_volumes) {
        std::lock_guard lock(app.clip_volumes->mutex);
        app.clip_volumes->value[id] = v;
    }
    std::unique_lock lock(app.library->mutex);
    auto& media = app.library->state.media;
    auto it = std::find_if(media.begin(), media.end(), [&](const MediaItem& m) { return m.id == id; });
    if (it == media.end()) return core::CommandResult::error("media not found");
    it->volume_scale = v;
    if (app.library_saves) {
        // A drag sends one call per pointer move: the save is coalesced off the live path.
        lock.unlock();
        app.library_saves->request();
        return core::CommandResult::null();
    }
    Status saved = save_state(app.library->state);
    if (!saved) return core::CommandResult::error(saved.error().message);
    return core::CommandResult::null();
}

core::CommandResult mix_audio(core::AppState& app, core::Host&, const std::string& path, const std::string& id,
                              double start_secs, std::optional<double> end_secs) {
    const bool back = qzm_sender::qzm_mix_clip(app.qzm_audio, end_secs, path, id, start_secs, start_secs, false);
    return output::refused_or_null(false, qzm_sender::qzm_order_refused(app.qzm_audio, back));
}

core::CommandResult stop_mix_clip(core::AppState& app, core::Host&, const std::string& id) {
    const bool back =
        qzm_sender::send_qzm_command(app.qzm_audio, qzm_sender::QzmCommand{qzm_sender::QzmCommand::StopMixClip{id}})
            .has_value();
    // A running titler feed of this clip stops posting; the titler is cleared.
    core::end_titler_feed(app, id);
    return output::refused_or_null(false, qzm_sender::qzm_order_refused(app.qzm_audio, back));
}

core::CommandResult stop_audio(core::AppState& app, core::Host&) {
    const bool back =
        qzm_sender::send_qzm_command(app.qzm_audio, qzm_sender::QzmCommand{qzm_sender::QzmCommand::Stop{}}).has_value();
    return output::refused_or_null(false, qzm_sender::qzm_order_refused(app.qzm_audio, back));
}

}  // namespace ruze::playback
