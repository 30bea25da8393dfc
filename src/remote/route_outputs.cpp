#include "remote/route_outputs.h"

#include "output/ndi_command.h"
#include "qzm_sender/qzm_command.h"

namespace ruze::remote {

namespace {
std::optional<std::string> refusal(bool ndi_refused, bool link_refused) {
    core::CommandResult r = output::refused_or_null(ndi_refused, link_refused);
    if (r.ok) return std::nullopt;
    return r.text;
}

// The three transport orders, NDI first, each within its bound.
std::optional<std::string> queue_transport(const ApiState& api, output::NdiCommand ndi,
                                           const qzm_sender::QzmCommand& link) {
    const bool ndi_back = output::send_ndi_command(api.ndi, std::move(ndi)).has_value();
    const bool program_back = qzm_sender::send_qzm_command(api.qzm_program, link).has_value();
    const bool audio_back = qzm_sender::send_qzm_command(api.qzm_audio, link).has_value();
    return refusal(output::ndi_order_refused(api.ndi, ndi_back),
                   qzm_sender::qzm_order_refused(api.qzm_program, program_back) ||
                       qzm_sender::qzm_order_refused(api.qzm_audio, audio_back));
}
}  // namespace

std::optional<std::string> queue_play(const ApiState& api, const ApiPlayRequest& req) {
    const bool ndi_back = output::ndi_play(api.ndi, req.end, req.path, req.clip_id, req.start, req.in_point,
                                           req.frame_rate, req.audio_only, req.loop);
    std::optional<std::pair<std::uint32_t, std::uint32_t>> rate;
    if (req.frame_rate && req.frame_rate->first > 0 && req.frame_rate->second > 0)
        rate = std::make_pair(static_cast<std::uint32_t>(req.frame_rate->first),
                              static_cast<std::uint32_t>(req.frame_rate->second));
    // An audio clip reaches the audio sender as a play of its own, not as a mix.
    const core::QzmHandle& link = req.audio_only ? api.qzm_audio : api.qzm_program;
    const bool link_back =
        qzm_sender::qzm_play(link, req.end, req.path, req.clip_id, req.start, req.in_point, rate, req.audio_only, req.loop);
    return refusal(output::ndi_order_refused(api.ndi, ndi_back), qzm_sender::qzm_order_refused(link, link_back));
}

std::optional<std::string> queue_stop(const ApiState& api) {
    return queue_transport(api, output::NdiCommand{output::NdiCommand::Stop{}},
                           qzm_sender::QzmCommand{qzm_sender::QzmCommand::Stop{}});
}

std::optional<std::string> queue_pause(const ApiState& api) {
    return queue_transport(api, output::NdiCommand{output::NdiCommand::Pause{}},
                           qzm_sender::QzmCommand{qzm_sender::QzmCommand::Pause{}});
}

// libmpv's failures are dropped: the routes answer success whatever the player did.
void resume_preview(const ApiState& api) {
    if (api.preview_player) (void)api.preview_player->resume();
}

void rewind_preview(const ApiState& api) {
    if (api.preview_player) (void)api.preview_player->rewind();
}

HttpResponse preview_frame_response(const ApiState& api) {
    playback::PreviewReply reply = playback::preview_frame_handler(api.preview_frame.get());
    HttpResponse r;
    r.status = reply.status;
    r.add_header("content-type", reply.content_type);
    r.body.assign(reply.body.begin(), reply.body.end());
    return r;
}

}  // namespace ruze::remote
