#include "live/mix_commands.h"

#include <algorithm>

#include "core/clip_markers.h"
#include "core/on_air.h"
#include "core/titler_state.h"
#include "output/ndi_command.h"
#include "qzm_sender/qzm_command.h"

namespace ruze::live {

core::CommandResult set_clip_volume(core::AppState& app, core::Host&, const std::string& id, double vol,
                                    core::CallOrder order) {
    const double v = std::min(1.0, std::max(0.0, vol));
    // The outputs hear the new volume before the library is touched, even while it is busy; a
    // call sent before this one that runs later leaves it alone.
    if (app.clip_volumes) core::set_live_volume(*app.clip_volumes, id, v, order);
    // Stored without waiting for the library's readers; the next save stores it in the library.
    if (!core::store_volume(*app.library, id, v, order)) return core::CommandResult::error("media not found");
    if (app.library_saves) {
        // A drag sends one call per pointer move: saved by the coalescing worker off the live path.
        app.library_saves->request();
        if (app.volume_saves) app.volume_saves->request();
        return core::CommandResult::null();
    }
    platform::Status saved = core::save_library(*app.library);
    if (!saved) return core::CommandResult::error(saved.error().message);
    return core::CommandResult::null();
}

core::CommandResult mix_audio(core::AppState& app, core::Host&, const std::string& path, const std::string& id,
                              double start_secs, std::optional<double> end_secs) {
    const bool back = qzm_sender::qzm_mix_clip(app.qzm_audio, end_secs, path, id, start_secs, start_secs, false);
    if (app.on_air && !back)
        app.on_air->mix({id, start_secs, start_secs, core::playable_end(end_secs, start_secs), std::nullopt, false});
    return output::refused_or_null(false, qzm_sender::qzm_order_refused(app.qzm_audio, back));
}

core::CommandResult stop_mix_clip(core::AppState& app, core::Host&, const std::string& id) {
    const bool back =
        qzm_sender::send_qzm_command(app.qzm_audio, qzm_sender::QzmCommand{qzm_sender::QzmCommand::StopMixClip{id}})
            .has_value();
    if (app.on_air && !back) app.on_air->stop_mix(id);
    // A running titler feed of this clip stops posting; the titler is cleared.
    core::end_titler_feed(app, id);
    return output::refused_or_null(false, qzm_sender::qzm_order_refused(app.qzm_audio, back));
}

core::CommandResult stop_audio(core::AppState& app, core::Host&) {
    const bool back =
        qzm_sender::send_qzm_command(app.qzm_audio, qzm_sender::QzmCommand{qzm_sender::QzmCommand::Stop{}}).has_value();
    if (app.on_air && !back) app.on_air->stop_mix();
    return output::refused_or_null(false, qzm_sender::qzm_order_refused(app.qzm_audio, back));
}

}  // namespace ruze::live
