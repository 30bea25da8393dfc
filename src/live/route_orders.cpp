#include "live/route_orders.h"

#include "core/clip_markers.h"
#include "output/ndi_command.h"
#include "qzm_sender/qzm_command.h"

namespace ruze::live {

namespace {
// The three transport orders, NDI first, each within its bound. The video on air follows the
// order when NDI or the program sender took it; the audio sender ends its whole mix on a pause
// as on a stop.
core::CommandResult queue_transport(const Outputs& to, output::NdiCommand ndi, const qzm_sender::QzmCommand& link,
                                    bool pause) {
    const bool ndi_back = output::send_ndi_command(to.ndi, std::move(ndi)).has_value();
    const bool program_back = qzm_sender::send_qzm_command(to.qzm_program, link).has_value();
    const bool audio_back = qzm_sender::send_qzm_command(to.qzm_audio, link).has_value();
    if (to.on_air && (!ndi_back || !program_back)) {
        if (pause)
            to.on_air->pause_video();
        else
            to.on_air->stop_video();
    }
    if (to.on_air && !audio_back) to.on_air->stop_mix();
    return output::refused_or_null(output::ndi_order_refused(to.ndi, ndi_back),
                                   qzm_sender::qzm_order_refused(to.qzm_program, program_back) ||
                                       qzm_sender::qzm_order_refused(to.qzm_audio, audio_back));
}
}  // namespace

core::CommandResult queue_play(const Outputs& to, const PlayOrder& req) {
    const bool ndi_back = output::ndi_play(to.ndi, req.end, req.path, req.clip_id, req.start, req.in_point,
                                           req.frame_rate, req.audio_only, req.loop);
    std::optional<std::pair<std::uint32_t, std::uint32_t>> rate;
    if (req.frame_rate && req.frame_rate->first > 0 && req.frame_rate->second > 0)
        rate = std::make_pair(static_cast<std::uint32_t>(req.frame_rate->first),
                              static_cast<std::uint32_t>(req.frame_rate->second));
    // An audio clip reaches the audio sender as a play of its own, not as a mix.
    const core::QzmHandle& link = req.audio_only ? to.qzm_audio : to.qzm_program;
    const bool link_back =
        qzm_sender::qzm_play(link, req.end, req.path, req.clip_id, req.start, req.in_point, rate, req.audio_only, req.loop);
    if (to.on_air && (!ndi_back || !link_back)) {
        const core::OnAir::Play play{req.clip_id, req.start, req.in_point, core::playable_end(req.end, req.in_point),
                                     req.duration_secs, req.loop};
        if (req.audio_only)
            to.on_air->mix(play);
        else
            to.on_air->play_video(play);
    }
    return output::refused_or_null(output::ndi_order_refused(to.ndi, ndi_back),
                                   qzm_sender::qzm_order_refused(link, link_back));
}

core::CommandResult queue_stop(const Outputs& to) {
    return queue_transport(to, output::NdiCommand{output::NdiCommand::Stop{}},
                           qzm_sender::QzmCommand{qzm_sender::QzmCommand::Stop{}}, false);
}

core::CommandResult queue_pause(const Outputs& to) {
    return queue_transport(to, output::NdiCommand{output::NdiCommand::Pause{}},
                           qzm_sender::QzmCommand{qzm_sender::QzmCommand::Pause{}}, true);
}

}  // namespace ruze::live
